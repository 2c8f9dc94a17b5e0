// The secret store against a real Secret Service (run inside a private D-Bus session).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "log/log.hpp"
#include "store/device_key.hpp"
#include "store/secrets.hpp"
#include "support/local/stdout_capture.hpp"
#include "support/local/temp_dir.hpp"

namespace pilsar::store {
namespace {

using test::read_text;
using test::StdoutCapture;
using test::TempDir;
using test::write_text;

// What `secret-tool lookup` finds for (service, user); none when it finds nothing.
std::optional<std::string> lookup(const std::string& service, const std::string& user) {
  const std::string cmd = "secret-tool lookup service '" + service + "' username '" + user + "' 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) return std::nullopt;
  return out;
}

class SecretsKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through tests/support/secret-service.sh";
    log::install("debug", "1");
  }
  TempDir dir;
  // Each test has its own service name so tests do not see each other's entries.
  SecretPlace place{"pilsar-" + std::string{::testing::UnitTest::GetInstance()->current_test_info()->name()}, dir.path};
  std::filesystem::path file() const { return dir.path / "secrets.toml"; }
};

TEST_F(SecretsKeyring, FirstStartKeepsEverythingInTheStore) {
  StdoutCapture cap;
  const DeviceKey key = load_or_create_device_key(place);
  EXPECT_EQ(lookup(place.app_id, "device-key"), key.seed_text());
  EXPECT_EQ(load_or_create_device_key(place).seed, key.seed);
  save_secret(place, "session", "{\"session_token\":\"t\"}");
  EXPECT_EQ(lookup(place.app_id, "session"), "{\"session_token\":\"t\"}");
  EXPECT_EQ(load_secret(place, "session"), "{\"session_token\":\"t\"}");
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(cap.text(), "");  // no fallback, nothing to say

  // Signing out: the entry goes; a file that does not hold the name is not touched.
  write_text(file(), "other = \"x\"\n");
  const auto before = std::filesystem::last_write_time(file());
  save_secret(place, "session", std::nullopt);
  EXPECT_EQ(lookup(place.app_id, "session"), std::nullopt);
  EXPECT_EQ(load_secret(place, "session"), std::nullopt);
  EXPECT_EQ(std::filesystem::last_write_time(file()), before);
  save_secret(place, "session", std::nullopt);  // deleting twice is fine
}

TEST_F(SecretsKeyring, SecretsLeaveTheFileWhenSavedAgain) {
  write_text(file(), "device-key = \"from-file\"\nsession = \"s-file\"\n");
  EXPECT_EQ(load_secret(place, "device-key"), "from-file");
  EXPECT_EQ(load_secret(place, "session"), "s-file");
  save_secret(place, "session", "s-store");
  EXPECT_EQ(read_text(file()), "device-key = \"from-file\"\n");
  EXPECT_EQ(load_secret(place, "session"), "s-store");
  save_secret(place, "device-key", "k-store");
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(lookup(place.app_id, "device-key"), "k-store");
}

TEST_F(SecretsKeyring, ProfilesDoNotSeeEachOther) {
  TempDir other_dir;
  const SecretPlace other{place.app_id + "-work", other_dir.path};
  save_secret(place, "session", "a");
  save_secret(other, "session", "b");
  EXPECT_EQ(load_secret(place, "session"), "a");
  EXPECT_EQ(load_secret(other, "session"), "b");
  save_secret(other, "session", std::nullopt);
  EXPECT_EQ(load_secret(place, "session"), "a");
  EXPECT_EQ(lookup(other.app_id, "session"), std::nullopt);
}

}  // namespace
}  // namespace pilsar::store
