/*
 * Tests the update module mostly as plain functions fed bytes held in memory. The tests cover
 * version parsing and comparison, the signature and manifest checks of evaluate_manifest, and
 * check_for_update with an injected fetcher. They also cover file naming, the size and digest
 * limits of DownloadBuffer, and the install steps run inside a temporary directory. Keys makes a
 * fresh Ed25519 keypair for each test, so every manifest is checked against a key only that test
 * knows. Tests that set APPIMAGE or PILSAR_UPDATE_URL unset them again, because the environment is
 * shared by the whole process.
 */
#include "update/update.hpp"

#include <gtest/gtest.h>
#include <pilsar/protocol/helpers.hpp>
#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace pilsar::update;

#include "support/local/temp_dir.hpp"

using pilsar::test::TempDir;
using pilsar::test::read_text;

namespace {

std::string hex_digest(std::string_view s) {
  return pilsar::protocol::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

struct Keys {
  PublicKey pk{};
  std::array<std::uint8_t, 64> sk{};
  Keys() {
    // The constructor cannot return an error, and libsodium must be initialised before any key is
    // made, so a failed init stops the process.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
  }
  Bytes sign_b64(std::string_view msg) const {
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size(), sk.data());
    // A 64-byte signature encodes to 88 base64 characters plus the NUL, so 128 bytes leaves room.
    char b64[128];
    sodium_bin2base64(b64, sizeof b64, sig.data(), sig.size(), sodium_base64_VARIANT_ORIGINAL);
    return Bytes(b64, b64 + std::strlen(b64));
  }
};

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Error outcomes return their own text, so the starts_with checks below can read them. The other
// outcomes get a placeholder, so a failed assertion still prints something readable.
std::string text_of(const CheckOutcome& o) {
  if (auto* s = std::get_if<std::string>(&o)) return *s;
  return std::holds_alternative<NoUpdate>(o) ? "<no update>" : "<available>";
}

const InstallKind appimage{InstallKind::AppImage{"/opt/pilsar.AppImage"}};
const InstallKind manual{InstallKind::Manual{}};

}  // namespace

TEST(Version, ParsesAndCompares) {
  struct Case {
    const char* text;
    std::vector<std::uint64_t> list;
    bool newer;
  } cases[] = {
      {"0.3.10", {0, 3, 10}, false},
      {"0.3.10-beta", {0, 3, 10}, false},
      {"0.3.9", {0, 3, 9}, false},
      {"0.3", {0, 3}, false},
      {"", {0}, false},
      {"0.3.10.0", {0, 3, 10, 0}, true},
      {"0.3.11", {0, 3, 11}, true},
      {"0.4", {0, 4}, true},
      {"1", {1}, true},
      {"v0.4.0", {0, 4, 0}, true},
      {"0.3.x", {0, 3, 0}, false},
      {"0.3.+11", {0, 3, 11}, true},
      {"0.3.-1", {0, 3, 0}, false},
      {"0.18446744073709551616", {0, 0}, false},
      {"0.18446744073709551615", {0, UINT64_MAX}, true},
      {"00.003.0011", {0, 3, 11}, true},
      {"0.3.", {0, 3, 0}, false},
      {"0..4", {0, 0, 4}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version(c.text), c.list) << c.text;
    EXPECT_EQ(is_newer(c.text), c.newer) << c.text;
  }
}

// Unknown fields such as "notes" and "extra" are ignored, and so are entries for other platforms.
// An AppImage install takes the "linux-appimage" entry with its url, digest and size exactly as
// written.
TEST(Manifest, SignedNewerManifestPicksThisPlatformsPackage) {
  Keys k;
  const std::string m =
      R"({"version":"0.4.0","notes":1,"files":{"linux-appimage":{"url":"https://x/p.AppImage","sha256":"AB","size":5,"extra":true},"windows-msi":{"url":"u","sha256":"s","size":1}}})";
  auto o = evaluate_manifest(bytes(m), k.sign_b64(m), appimage, k.pk);
  auto* a = std::get_if<AvailableUpdate>(&o);
  ASSERT_NE(a, nullptr) << text_of(o);
  EXPECT_EQ(a->version, "0.4.0");
  ASSERT_TRUE(a->package);
  EXPECT_EQ(*a->package, (Package{"https://x/p.AppImage", "AB", 5}));

  // A manual install still learns that a newer version exists but gets no package to download.
  auto manual_outcome = evaluate_manifest(bytes(m), k.sign_b64(m), manual, k.pk);
  ASSERT_TRUE(std::holds_alternative<AvailableUpdate>(manual_outcome));
  EXPECT_FALSE(std::get<AvailableUpdate>(manual_outcome).package);

  const std::string no_linux = R"({"version":"1","files":{}})";
  auto o2 = evaluate_manifest(bytes(no_linux), k.sign_b64(no_linux), appimage, k.pk);
  ASSERT_TRUE(std::holds_alternative<AvailableUpdate>(o2));
  EXPECT_FALSE(std::get<AvailableUpdate>(o2).package);

  // A version equal to the running one gives NoUpdate even when a matching package is listed.
  const std::string same = R"({"version":"0.3.10","files":{"linux-appimage":{"url":"u","sha256":"s","size":1}}})";
  EXPECT_TRUE(std::holds_alternative<NoUpdate>(evaluate_manifest(bytes(same), k.sign_b64(same), appimage, k.pk)));
}

// A repeated platform key is not an error: the later entry replaces the earlier one. Contrast this
// with a repeated top-level or package field, which the next test rejects.
TEST(Manifest, RepeatedPlatformKeyKeepsLastValue) {
  Keys k;
  const std::string m =
      R"({"version":"9","files":{"linux-appimage":{"url":"a","sha256":"s","size":1},"linux-appimage":{"url":"b","sha256":"s","size":2}}})";
  auto o = evaluate_manifest(bytes(m), k.sign_b64(m), appimage, k.pk);
  ASSERT_TRUE(std::holds_alternative<AvailableUpdate>(o)) << text_of(o);
  EXPECT_EQ(std::get<AvailableUpdate>(o).package->url, "b");

  // The dropped value is not read at all, so a field repeated in it is no fault either.
  const std::string dropped_repeat =
      R"({"version":"9","files":{"linux-appimage":{"url":"a","url":"c","sha256":"s","size":1},"linux-appimage":{"url":"b","sha256":"s","size":2}}})";
  o = evaluate_manifest(bytes(dropped_repeat), k.sign_b64(dropped_repeat), appimage, k.pk);
  ASSERT_TRUE(std::holds_alternative<AvailableUpdate>(o)) << text_of(o);
  EXPECT_EQ(std::get<AvailableUpdate>(o).package->url, "b");
}

TEST(Manifest, FailuresCarryTheirContext) {
  Keys k;
  const std::string good = R"({"version":"1.0","files":{}})";
  auto sig = k.sign_b64(good);

  // One trailing newline after the base64 signature is tolerated, so a signature file saved with a
  // line break still verifies.
  auto with_lf = sig;
  with_lf.push_back('\n');
  EXPECT_TRUE(std::holds_alternative<AvailableUpdate>(evaluate_manifest(bytes(good), with_lf, appimage, k.pk)));

  // The signature covers bytes, not JSON meaning, so one added space makes the same document fail
  // verification.
  const std::string spaced = R"({"version":"1.0", "files":{}})";
  EXPECT_EQ(text_of(evaluate_manifest(bytes(spaced), sig, appimage, k.pk)),
            "the update manifest's signature doesn't match");

  struct Case {
    std::string manifest;
    Bytes signature;
    std::string prefix;
  };
  // Encodes n bytes of value 7, giving well-formed base64 of the wrong length, so only the length
  // check can reject it.
  auto b64 = [](std::size_t n) {
    Bytes raw(n, 7);
    char out[256];
    sodium_bin2base64(out, sizeof out, raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
    return Bytes(out, out + std::strlen(out));
  };
  const std::string not_json = "not json";
  const std::string no_size = R"({"version":"2","files":{"linux-appimage":{"url":"u","sha256":"s"}}})";
  const std::string twice = R"({"version":"2","version":"3","files":{}})";
  const std::string dup_field = R"({"version":"2","files":{"x":{"url":"u","url":"v","sha256":"s","size":1}}})";
  const std::string neg_size = R"({"version":"2","files":{"x":{"url":"u","sha256":"s","size":-1}}})";
  // Content after a NUL still counts as trailing data, so the parser reads the whole buffer rather
  // than stopping at the first zero byte.
  const std::string nul_tail = R"({"version":"2","files":{}})" + std::string(1, '\0') + "{}";
  const std::string garbage_tail = R"({"version":"2","files":{}} x)";
  // Every "manifest: " case carries a valid signature, so each of them shows that parsing runs
  // only after verification succeeds. The prefix tells which stage refused the input.
  Case cases[] = {
      {good, b64(63), "signature length: "},
      {good, b64(65), "signature length: "},
      {good, bytes("@@@@"), "signature encoding: "},
      {good, bytes("AAA"), "signature encoding: "},
      {not_json, k.sign_b64(not_json), "manifest: "},
      {no_size, k.sign_b64(no_size), "manifest: "},
      {twice, k.sign_b64(twice), "manifest: "},
      {dup_field, k.sign_b64(dup_field), "manifest: "},
      {neg_size, k.sign_b64(neg_size), "manifest: "},
      {nul_tail, k.sign_b64(nul_tail), "manifest: "},
      {garbage_tail, k.sign_b64(garbage_tail), "manifest: "},
  };
  for (const auto& c : cases) {
    const auto t = text_of(evaluate_manifest(bytes(c.manifest), c.signature, appimage, k.pk));
    EXPECT_TRUE(t.starts_with(c.prefix)) << c.manifest << " -> " << t;
  }
}

TEST(Check, FetchFailuresAndMissingKey) {
  Keys k;
  const std::string m = R"({"version":"1","files":{}})";
  auto fetch = [&](bool sig_ok) {
    // sig_ok is copied because the returned fetcher outlives the call that made it. m and k are
    // captured by reference because they live for the whole test.
    return [&, sig_ok](const std::string& url) -> std::expected<Bytes, std::string> {
      if (url == "https://u/latest.json") return bytes(m);
      if (url == "https://u/latest.json.sig" && sig_ok) return k.sign_b64(m);
      return std::unexpected("HTTP status client error (404 Not Found) for url (" + url + ")");
    };
  };
  EXPECT_TRUE(std::holds_alternative<AvailableUpdate>(check_for_update(fetch(true), "https://u/latest.json", appimage, k.pk)));
  // A failed signature fetch is reported with the "signature: " prefix, and the fetcher's own
  // message follows it.
  EXPECT_TRUE(text_of(check_for_update(fetch(false), "https://u/latest.json", appimage, k.pk)).starts_with("signature: "));
  EXPECT_TRUE(text_of(check_for_update(fetch(true), "", appimage, k.pk)).starts_with("manifest: "));
  // Having no built-in key gives the same text as a forged signature, so without a key no manifest
  // is ever accepted.
  EXPECT_EQ(text_of(check_for_update(fetch(true), "https://u/latest.json", appimage, std::nullopt)),
            "the update manifest's signature doesn't match");
}

// The file name is the text after the last slash, with the query kept; an empty tail becomes
// "update". side_path replaces only the last extension: "a.b.c" becomes "a.b.old". A name with no
// extension, or a dot-file like ".hidden", has the suffix appended instead.
TEST(Names, DownloadAndSideFiles) {
  EXPECT_EQ(download_file_name("https://x/dl/"), "update");
  EXPECT_EQ(download_file_name("https://x/pilsar.AppImage?x=1"), "pilsar.AppImage?x=1");
  EXPECT_EQ(download_file_name("noslash"), "noslash");
  EXPECT_EQ(side_path("/a/pilsar-x86_64.AppImage", "new"), fs::path("/a/pilsar-x86_64.new"));
  EXPECT_EQ(side_path("/a/pilsar", "old"), fs::path("/a/pilsar.old"));
  EXPECT_EQ(side_path("/a/.hidden", "old"), fs::path("/a/.hidden.old"));
  EXPECT_EQ(side_path("/a/a.b.c", "old"), fs::path("/a/a.b.old"));
}

TEST(Download, SizeAndDigestChecks) {
  const std::string body = "hello update";
  Package p{"https://x/f", hex_digest(body), body.size()};

  // Chunks may arrive in any split. finish consumes the buffer and checks the digest over all the
  // bytes received.
  DownloadBuffer exact(p);
  ASSERT_TRUE(exact.append(bytes(body.substr(0, 5))));
  ASSERT_TRUE(exact.append(bytes(body.substr(5))));
  auto done = std::move(exact).finish();
  ASSERT_TRUE(done);
  EXPECT_EQ(std::string(done->begin(), done->end()), body);

  DownloadBuffer longer(p);
  ASSERT_TRUE(longer.append(bytes(body)));
  // Going past the announced size fails at append time, before any digest is computed.
  auto over = longer.append(bytes("!"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "the update is bigger than announced");

  DownloadBuffer shorter(p);
  ASSERT_TRUE(shorter.append(bytes(body.substr(1))));
  // Being one byte short is caught only by the digest in finish, not by the size.
  EXPECT_EQ(std::move(shorter).finish().error(), "the downloaded update doesn't match its signed checksum");

  Package upper = p;
  // Hex digits are compared case-insensitively, so an uppercase checksum in the manifest still
  // matches.
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  DownloadBuffer u(upper);
  ASSERT_TRUE(u.append(bytes(body)));
  EXPECT_TRUE(std::move(u).finish());

  Package short_digest = p;
  short_digest.sha256.pop_back();
  DownloadBuffer s(short_digest);
  ASSERT_TRUE(s.append(bytes(body)));
  EXPECT_FALSE(std::move(s).finish());
}

TEST(Download, HugeAnnouncedSizeDoesNotReserveIt) {
  // 2^40 bytes is announced here. The buffer must grow with the data it receives, because
  // reserving the announced size would let a manifest force a huge allocation.
  Package p{"u", std::string(64, '0'), std::uint64_t{1} << 40};
  DownloadBuffer b(p);  // must not try to reserve a terabyte
  EXPECT_TRUE(b.append(bytes("abc")));
}

TEST(Download, StoresThroughPartFile) {
  TempDir t;
  // The updates directory does not exist yet, so store_download creates it. The data goes through
  // a ".part" file that is renamed into place, and no ".part" file is left behind.
  auto path = store_download(t.path / "updates", "https://x/pilsar.AppImage", bytes("data"));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, t.path / "updates" / "pilsar.AppImage");
  EXPECT_EQ(read_text(*path), "data");
  EXPECT_FALSE(fs::exists(t.path / "updates" / "pilsar.AppImage.part"));
}

TEST(Install, RefusedKinds) {
  EXPECT_EQ(apply_update("/x", manual).error(), "this copy of pilsar is updated by hand");
  EXPECT_EQ(apply_update("/x", InstallKind{InstallKind::Msi{}}).error(), "MSI updates only exist on Windows");
}

TEST(Install, ReplacesImageKeepsOldAndStartsNewOne) {
  TempDir t;
  const fs::path image = t.path / "pilsar-x86_64.AppImage";
  const fs::path marker = t.path / "started";
  {
    std::ofstream(image) << "#!/bin/sh\necho old\n";
  }
  const fs::path downloaded = t.path / "download";
  {
    std::ofstream(downloaded) << "#!/bin/sh\necho started > '" << marker.string() << "'\n";
  }
  // The download has mode 0600, so the 0755 checked below must come from the install step itself,
  // not from the copied file's mode.
  fs::permissions(downloaded, static_cast<fs::perms>(0600), fs::perm_options::replace);

  // The install writes "<stem>.new", keeps the current image as "<stem>.old", moves the new file
  // into place and launches it. Here that is pilsar-x86_64.new and pilsar-x86_64.old.
  auto r = apply_update(downloaded, InstallKind{InstallKind::AppImage{image.string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_text(image), read_text(downloaded));
  EXPECT_EQ(read_text(t.path / "pilsar-x86_64.old"), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(fs::exists(t.path / "pilsar-x86_64.new"));
  struct stat st{};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The new image runs on its own, so the test polls for its marker for up to 200 × 10 ms = 2 s.
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(marker));
}

TEST(Install, UnwritableNewFileLeavesImageAlone) {
  TempDir t;
  const fs::path image = t.path / "app.AppImage";
  std::ofstream(image) << "old";
  // A directory sitting at the ".new" path makes the copy fail before the image is touched, so the
  // old image keeps its contents.
  fs::create_directory(t.path / "app.new");  // the copy target cannot be written
  std::ofstream(t.path / "download") << "new";
  auto r = apply_update(t.path / "download", InstallKind{InstallKind::AppImage{image.string()}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("couldn't write next to the AppImage: ")) << r.error();
  EXPECT_EQ(read_text(image), "old");
}

TEST(Install, LeftoversAreRemovedAtStart) {
  TempDir t;
  fs::create_directories(t.path / "cache" / "updates");
  std::ofstream(t.path / "cache" / "updates" / "x.part") << "x";
  std::ofstream(t.path / "app.old") << "old";
  // Leftovers are found in two places: the updates directory under the cache, and the ".old" file
  // beside the AppImage, named from the image path by side_path.
  remove_update_leftovers(t.path / "cache", InstallKind{InstallKind::AppImage{(t.path / "app.AppImage").string()}});
  EXPECT_FALSE(fs::exists(t.path / "cache" / "updates"));
  EXPECT_FALSE(fs::exists(t.path / "app.old"));
}

TEST(InstallKindDetection, ReadsAppImageVariable) {
  ::unsetenv("APPIMAGE");
  EXPECT_EQ(detect_install_kind(), InstallKind{InstallKind::Manual{}});
  ::setenv("APPIMAGE", "", 1);
  EXPECT_EQ(detect_install_kind(), InstallKind{InstallKind::Manual{}});  // empty names no image
  ::setenv("APPIMAGE", "/opt/p.AppImage", 1);
  EXPECT_EQ(detect_install_kind(), (InstallKind{InstallKind::AppImage{"/opt/p.AppImage"}}));
  ::unsetenv("APPIMAGE");
}

TEST(ManifestAddress, EnvironmentOverridesEvenWhenEmpty) {
  ::unsetenv("PILSAR_UPDATE_URL");
  EXPECT_TRUE(manifest_url().ends_with("/client/latest.json"));
  ::setenv("PILSAR_UPDATE_URL", "", 1);
  EXPECT_EQ(manifest_url(), "");
  ::setenv("PILSAR_UPDATE_URL", "\xff", 1);
  EXPECT_TRUE(manifest_url().ends_with("/client/latest.json"));
  ::unsetenv("PILSAR_UPDATE_URL");
}
