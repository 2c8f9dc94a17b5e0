// The secret store on a session bus where nothing provides the secret service (run
// through tests/support/bare-session-bus.sh): the file is the secrets' home.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

// SetUp fails unless a bus address is set, so this suite only runs under the bare-bus script;
// debug logging is on for the captures.
class SecretsNoService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through tests/support/bare-session-bus.sh";
    log::install("debug", "1");
  }
  TempDir dir;
  // The same app id in every test is fine, because each test has its own folder and nothing on
  // this bus holds entries.
  SecretPlace place{"pilsar-test", dir.path};
  std::filesystem::path file() const { return dir.path / "secrets.toml"; }
};

TEST_F(SecretsNoService, DeviceKeyIsMadeInTheFileAndKept) {
  // The bus is reachable but nothing answers for secrets, so the store counts as missing and its
  // error says "no secret service".
  const SecretLookup none = lookup_secret(place, "device-key");
  EXPECT_EQ(none.store, StoreState::missing);
  EXPECT_EQ(none.source, SecretSource::none);
  EXPECT_NE(none.store_error.find("no secret service"), std::string::npos) << none.store_error;

  LoadedDeviceKey first;
  {
    StdoutCapture cap;
    // The first load finds no key, warns once that the store is unavailable, and writes a new key
    // to the file.
    first = load_device_key(place);
    EXPECT_NE(cap.text().find("WARN pilsar_client::store: credential store unavailable ("), std::string::npos);
  }
  EXPECT_FALSE(first.temporary);
  EXPECT_EQ(read_text(file()), "device-key = \"" + first.key.seed_text() + "\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The new file is owner-only even though the secret service was never involved.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The next start uses it and writes nothing.
  const auto before = std::filesystem::last_write_time(file());
  StdoutCapture cap;
  // The second load reads the key from the file, leaves the file untouched and logs no warning.
  const LoadedDeviceKey next = load_device_key(place);
  EXPECT_FALSE(next.temporary);
  EXPECT_EQ(next.key.seed, first.key.seed);
  EXPECT_EQ(std::filesystem::last_write_time(file()), before);
  EXPECT_EQ(cap.text().find("WARN"), std::string::npos);
  EXPECT_EQ(lookup_secret(place, "device-key").source, SecretSource::file);
}

TEST_F(SecretsNoService, UnusableKeyInTheFileIsReplaced) {
  // "AAAA" is not a usable key, so it is replaced in place while the session line after it is
  // kept.
  write_text(file(), "device-key = \"AAAA\"\nsession = \"s\"\n");
  const LoadedDeviceKey loaded = load_device_key(place);
  EXPECT_FALSE(loaded.temporary);
  EXPECT_EQ(read_text(file()), "device-key = \"" + loaded.key.seed_text() + "\"\nsession = \"s\"\n");

  // Signing out needs no store: the name leaves the file, and that is a success.
  StdoutCapture cap;
  // With no store to ask, removing the name from the file counts as a full success and logs no
  // warning.
  EXPECT_TRUE(delete_secret(place, "session"));
  EXPECT_EQ(read_text(file()), "device-key = \"" + loaded.key.seed_text() + "\"\n");
  EXPECT_EQ(cap.text().find("WARN"), std::string::npos);
}

TEST_F(SecretsNoService, KeyThatCannotBeStoredAnywhereIsTemporary) {
  // The data folder's parent does not exist, so writing the file fails and the key can only last
  // for this run.
  const SecretPlace nowhere{"pilsar-test", dir.path / "missing" / "data"};
  StdoutCapture cap;
  const LoadedDeviceKey loaded = load_device_key(nowhere);
  EXPECT_TRUE(loaded.temporary);
  EXPECT_NE(loaded.failure.find("writing "), std::string::npos) << loaded.failure;
  EXPECT_NE(cap.text().find("ERROR pilsar_client::store: writing "), std::string::npos);
  // Neither the ERROR line nor any other output contains the temporary key's text.
  EXPECT_EQ(cap.text().find(loaded.key.seed_text()), std::string::npos);
}

}  // namespace
}  // namespace pilsar::store
