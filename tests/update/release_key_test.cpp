// Built with the test release key in place of the build's own, so the whole
// check runs as it does in a release: address from the environment, the
// built-in key, the manifest and its signature over HTTP.
#include <gtest/gtest.h>
#include <pilsar/protocol/helpers.hpp>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "fake_account/test_http_server.hpp"
#include "http/http.hpp"
#include "update/update.hpp"

using namespace pilsar;
using pilsar::testing::RecordedRequest;
using pilsar::testing::Reply;

namespace {

// The private half of the test key, from the fixtures.
std::array<std::uint8_t, 64> test_secret_key() {
  // The fixture holds the base64 of a 32-byte seed, and deriving a keypair from a seed is
  // deterministic, so this secret half always pairs with the same public key: the test key built
  // into this binary.
  std::ifstream in(std::string(std::getenv("PILSAR_SOURCE_DIR")) + "/tests/update/fixtures/release-test-key.txt");
  std::string seed_text;
  in >> seed_text;
  auto seed = protocol::base64_decode(seed_text);
  EXPECT_TRUE(seed && seed->size() == 32);
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed->data());
  return sk;
}

std::string sign(const std::string& text, const std::array<std::uint8_t, 64>& sk) {
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), sk.data());
  return protocol::base64_encode(sig);
}

}  // namespace

TEST(ReleaseKey, BuiltInKeyVerifiesReleasesAndNothingElse) {
  ASSERT_GE(sodium_init(), 0);
  ASSERT_TRUE(update::release_key());
  std::map<std::string, std::string> files;
  // Serves whatever `files` holds for the request path and a 404 otherwise. The map is captured by
  // reference, so changing an entry later changes the next reply without restarting the server.
  pilsar::testing::TestHttpServer server([&](const RecordedRequest& r) {
    auto it = files.find(r.path());
    if (it == files.end()) return Reply::empty(404);
    Reply reply;
    reply.body = it->second;
    return reply;
  });
  http::ClientOptions options;
  options.user_agent = update::UPDATE_USER_AGENT;
  options.timeout = std::chrono::seconds(10);
  // Installed before either check, so both checks below go through a client with the updater's
  // user agent and a 10 s timeout.
  update::set_update_http_client_for_tests(*http::Client::make(options));
  ::setenv("PILSAR_UPDATE_URL", (server.base_url() + "/client/latest.json").c_str(), 1);

  const std::string manifest = R"({"version":"0.4.0","files":{}})";
  files["/client/latest.json"] = manifest;
  // The signature is served at the manifest address plus ".sig" and covers the manifest's exact
  // bytes.
  files["/client/latest.json.sig"] = sign(manifest, test_secret_key());
  auto ok = update::check_for_update_task(update::InstallKind{});
  ASSERT_TRUE(std::holds_alternative<update::AvailableUpdate>(ok));
  EXPECT_EQ(std::get<update::AvailableUpdate>(ok).version, "0.4.0");

  std::array<std::uint8_t, 32> other_pk{};
  std::array<std::uint8_t, 64> other_sk{};
  crypto_sign_keypair(other_pk.data(), other_sk.data());
  // This is the same manifest, signed this time by a fresh random key. Only the built-in key may
  // be accepted, so this check must fail with the mismatch text.
  files["/client/latest.json.sig"] = sign(manifest, other_sk);
  auto forged = update::check_for_update_task(update::InstallKind{});
  ASSERT_TRUE(std::holds_alternative<std::string>(forged));
  EXPECT_EQ(std::get<std::string>(forged), "the update manifest's signature doesn't match");
  ::unsetenv("PILSAR_UPDATE_URL");
}
