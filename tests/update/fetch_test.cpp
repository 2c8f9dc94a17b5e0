/*
 * Runs the updater against a local HTTP server: a manifest signed with a fresh libsodium key pair
 * is fetched, verified, its package downloaded and installed over a fake AppImage, which is then
 * started. Server maps request paths to canned replies and installs, for the updater, an HTTP
 * client with the update user agent and a 10-second timeout. Further tests check that failed
 * downloads leave no files and that oversized manifests and endless redirect bodies stop the
 * fetch.
 */
#include <gtest/gtest.h>
#include <pilsar/protocol/helpers.hpp>
#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "fake_account/test_http_server.hpp"
#include "http/http.hpp"
#include "update/update.hpp"

namespace fs = std::filesystem;
using namespace pilsar;
using pilsar::testing::RecordedRequest;
using pilsar::testing::Reply;

#include "support/local/temp_dir.hpp"

using pilsar::test::TempDir;
using pilsar::test::read_text;

namespace {

// SHA-256 of the bytes of s as lowercase hex, matching what the manifest's sha256 field carries.
std::string hex_digest(std::string_view s) {
  return pilsar::protocol::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Any path without a route gets an empty 404 reply; routes may be added after construction, since
// the handler looks them up per request.
struct Server {
  std::map<std::string, Reply> routes;
  pilsar::testing::TestHttpServer http{[this](const RecordedRequest& r) {
    auto it = routes.find(r.path());
    return it == routes.end() ? Reply::empty(404) : it->second;
  }};
  Server() {
    http::ClientOptions o;
    o.user_agent = update::UPDATE_USER_AGENT;
    o.timeout = std::chrono::seconds(10);
    // Must run before any update call, since every fetch in these tests goes through this client.
    update::set_update_http_client_for_tests(*http::Client::make(o));
  }
  std::string url(const std::string& path) const { return http.base_url() + path; }
};

Reply body(std::string b) {
  Reply r;
  r.body = std::move(b);
  return r;
}

}  // namespace

TEST(UpdateNetwork, SignedManifestToInstalledImage) {
  ASSERT_GE(sodium_init(), 0);
  update::PublicKey pk{};
  std::array<std::uint8_t, 64> sk{};
  // A fresh key pair per run; the public key is what check_for_update verifies against.
  crypto_sign_keypair(pk.data(), sk.data());

  TempDir t;
  const fs::path marker = t.path / "started";
  const std::string program = "#!/bin/sh\necho new > '" + marker.string() + "'\n";
  Server server;
  // The manifest announces the package's URL, digest and exact size, all derived from the program
  // text.
  const std::string manifest = R"({"version":"0.4.0","files":{"linux-appimage":{"url":")" + server.url("/dl/pilsar.AppImage") +
                               R"(","sha256":")" + hex_digest(program) + R"(","size":)" + std::to_string(program.size()) + "}}}";
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size(), sk.data());
  char sig_b64[128];
  // A 64-byte signature needs 88 base64 characters plus the terminator, which fits the 128-byte
  // buffer.
  sodium_bin2base64(sig_b64, sizeof sig_b64, sig.data(), sig.size(), sodium_base64_VARIANT_ORIGINAL);
  server.routes["/client/latest.json"] = body(manifest);
  // The signature file carries a trailing newline, which the check must tolerate.
  server.routes["/client/latest.json.sig"] = body(std::string(sig_b64) + "\n");
  server.routes["/dl/pilsar.AppImage"] = body(program);

  const fs::path image = t.path / "pilsar-x86_64.AppImage";
  std::ofstream(image) << "old image";
  const update::InstallKind kind{update::InstallKind::AppImage{image.string()}};

  auto outcome = update::check_for_update(update::fetch_bytes, server.url("/client/latest.json"), kind, pk);
  auto* available = std::get_if<update::AvailableUpdate>(&outcome);
  ASSERT_NE(available, nullptr);
  ASSERT_TRUE(available->package);

  // The package is written first to a .part file and renamed to its final name once complete; the
  // check shows no .part remains.
  auto downloaded = update::download_update_task(available->version, *available->package, t.path / "cache");
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(downloaded->path, t.path / "cache" / "updates" / "pilsar.AppImage");
  EXPECT_FALSE(fs::exists(t.path / "cache" / "updates" / "pilsar.AppImage.part"));

  // The old image is kept beside the new one as pilsar-x86_64.old, and the new one becomes
  // executable with mode 0755.
  ASSERT_TRUE(update::apply_update(downloaded->path, kind));
  EXPECT_EQ(read_text(image), program);
  EXPECT_EQ(read_text(t.path / "pilsar-x86_64.old"), "old image");
  struct stat st{};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Up to a minute: the started program runs late on a machine busy with builds,
  // and its file exists before the line is in it.
  for (int i = 0; i < 6000 && read_text(marker) != "new\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_text(marker), "new\n");

  // Every request the server received, manifest, signature and package, must carry the same
  // User-Agent.
  for (const auto& r : server.http.requests()) EXPECT_EQ(*r.header("User-Agent"), "pilsar/0.3.10");
}

TEST(UpdateNetwork, DownloadFailures) {
  Server server;
  TempDir t;
  const std::string data = "0123456789";
  server.routes["/ok"] = body(data);
  struct Case {
    std::string path;
    std::uint64_t size;
    std::string digest;
    std::string error_start;
  } cases[] = {
      {"/ok", data.size() - 1, hex_digest(data), "the update is bigger than announced"},
      {"/ok", data.size() + 1, hex_digest(data), "the downloaded update doesn't match its signed checksum"},
      {"/ok", data.size(), std::string(64, '0'), "the downloaded update doesn't match its signed checksum"},
      {"/missing", data.size(), hex_digest(data), "HTTP status client error (404 Not Found)"},
  };
  for (const auto& c : cases) {
    auto r = update::download_update_task("1.0", update::Package{server.url(c.path), c.digest, c.size}, t.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    // Whatever the failure, the updates directory is left empty.
    EXPECT_TRUE(fs::is_empty(t.path / "updates")) << "nothing is left behind";
  }
}

TEST(UpdateNetwork, FetchBytesReportsStatus) {
  Server server;
  server.routes["/x"] = body("abc");
  auto ok = update::fetch_bytes(server.url("/x"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "abc");
  auto missing = update::fetch_bytes(server.url("/nope"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("404"), std::string::npos);
  // Without a public key, the check reports an error beginning "signature: ".
  auto outcome = update::check_for_update(update::fetch_bytes, server.url("/x"), update::InstallKind{}, std::nullopt);
  EXPECT_TRUE(std::get<std::string>(outcome).starts_with("signature: ")) << std::get<std::string>(outcome);

  // Nothing vouches for a manifest while it arrives: an endless one is cut off.
  server.routes["/big"] = body(std::string(update::MAX_MANIFEST_BYTES, 'x'));
  server.routes["/bigger"] = body(std::string(update::MAX_MANIFEST_BYTES + 1, 'x'));
  auto at_limit = update::fetch_bytes(server.url("/big"));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), update::MAX_MANIFEST_BYTES);
  auto over = update::check_for_update(update::fetch_bytes, server.url("/bigger"), update::InstallKind{}, std::nullopt);
  EXPECT_EQ(std::get<std::string>(over), "manifest: the reply is longer than 1048576 bytes");

  // Nor does anything read a redirect's body, so an endless one ends the fetch.
  Reply moved = body(std::string(65536, 'r'));
  moved.status = 302;
  moved.headers.emplace_back("Location", "/x");
  moved.endless = true;
  server.routes["/moved"] = moved;
  // The count taken before the fetch isolates the bytes this one request made the server send.
  const std::uint64_t sent_before = server.http.body_bytes_sent();
  auto redirected = update::fetch_bytes(server.url("/moved"));
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error(), "error reading response body from url (" + server.url("/moved") + ")");
  // Whatever the kernel buffers on the way, nowhere near the 10 seconds of reading.
  EXPECT_LE(server.http.body_bytes_sent() - sent_before, 16u << 20);
}
