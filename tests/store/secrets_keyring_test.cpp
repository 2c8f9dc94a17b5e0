// The secret store against a real Secret Service (run inside a private D-Bus session).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "log/log.hpp"
#include "store/device_key.hpp"
#include "store/secrets.hpp"
#include "support/local/stdout_capture.hpp"
#include "support/local/temp_dir.hpp"
#include "support/local/test_keyring.hpp"

namespace pilsar::store {
namespace {

using test::lock_test_keyring;
using test::read_text;
using test::StdoutCapture;
using test::TempDir;
using test::unlock_test_keyring;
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

// Stores a value with `secret-tool` as an earlier run would have: the same attributes,
// so the program's own writes replace this item instead of adding a second one.
void store_outside(const std::string& service, const std::string& user, const std::string& value,
                   const std::string& collection = "default") {
  const std::string cmd = "secret-tool store --label=x --collection=" + collection +
                          " xdg:schema org.pilsar.Secret service '" + service + "' username '" + user + "'";
  std::FILE* p = ::popen(cmd.c_str(), "w");
  ASSERT_NE(p, nullptr);
  std::fwrite(value.data(), 1, value.size(), p);
  ASSERT_EQ(::pclose(p), 0);
}

// The file after a deletion the store could not make, with each mark's own number
// taken out by without_mark_number.
constexpr const char* kMarked = "deleted-session = \"not deleted from the keyring\"\n";

std::string without_mark_number(const std::string& text) {
  static const std::regex number{" \\([0-9a-f]{16}\\)\""};
  return std::regex_replace(text, number, "\"");
}

class SecretsKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through tests/support/secret-service.sh";
    log::install("debug", "1");
  }
  void TearDown() override {
    if (locked) {
      EXPECT_TRUE(unlock_test_keyring());  // for the next test, even after a failure
    }
  }
  void lock() {
    ASSERT_TRUE(lock_test_keyring());
    locked = true;
  }
  void unlock() {
    ASSERT_TRUE(unlock_test_keyring());
    locked = false;
  }
  bool locked = false;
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

TEST_F(SecretsKeyring, KeyInTheStoreIsUsedAndNothingIsWritten) {
  const DeviceKey stored = DeviceKey::from_seed({7});
  store_outside(place.app_id, "device-key", stored.seed_text());
  // A different key left in the file does not count while the store has one.
  write_text(file(), "device-key = \"" + DeviceKey::from_seed({8}).seed_text() + "\"\n");
  const auto before = std::filesystem::last_write_time(file());
  StdoutCapture cap;
  const LoadedDeviceKey loaded = load_device_key(place);
  EXPECT_EQ(loaded.key.seed, stored.seed);
  EXPECT_FALSE(loaded.temporary);
  EXPECT_EQ(lookup(place.app_id, "device-key"), stored.seed_text());
  EXPECT_EQ(std::filesystem::last_write_time(file()), before);
  EXPECT_EQ(cap.text(), "");
}

TEST_F(SecretsKeyring, UnusableKeyInTheStoreIsReplacedThere) {
  const std::string good = DeviceKey::from_seed({1}).seed_text();
  for (const std::string& text : {std::string{"not a key"}, good.substr(0, 43),
                                 std::string{"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw=="}}) {
    store_outside(place.app_id, "device-key", text);
    const LoadedDeviceKey loaded = load_device_key(place);
    EXPECT_FALSE(loaded.temporary) << text;
    EXPECT_EQ(lookup(place.app_id, "device-key"), loaded.key.seed_text()) << text;
    EXPECT_FALSE(std::filesystem::exists(file())) << text;
  }
}

TEST_F(SecretsKeyring, LockedStoreNeverReplacesTheKey) {
  const DeviceKey stored = DeviceKey::from_seed({9});
  store_outside(place.app_id, "device-key", stored.seed_text());
  lock();

  const SecretLookup found = lookup_secret(place, "device-key");
  EXPECT_EQ(found.store, StoreState::failed);
  EXPECT_EQ(found.source, SecretSource::none);
  EXPECT_FALSE(found.store_error.empty());

  {
    // Nothing usable anywhere: a key for this run only, nothing written, and a warning
    // that names the failure but no key.
    StdoutCapture cap;
    const LoadedDeviceKey loaded = load_device_key(place);
    EXPECT_TRUE(loaded.temporary);
    EXPECT_EQ(loaded.failure, found.store_error);
    EXPECT_NE(loaded.key.seed, stored.seed);
    EXPECT_FALSE(std::filesystem::exists(file()));
    const std::string out = cap.text();
    EXPECT_NE(out.find("WARN pilsar_client::store: credential store failed (" + found.store_error +
                       "); using a temporary device key for this run"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find(loaded.key.seed_text()), std::string::npos);
    EXPECT_EQ(out.find(stored.seed_text()), std::string::npos);
  }

  // An unusable key in the file is not replaced either: the store may hold the real one.
  write_text(file(), "device-key = \"junk\"\n");
  EXPECT_TRUE(load_device_key(place).temporary);
  EXPECT_EQ(read_text(file()), "device-key = \"junk\"\n");

  // A usable key in the file is used as it is.
  const DeviceKey in_file = DeviceKey::from_seed({10});
  write_text(file(), "device-key = \"" + in_file.seed_text() + "\"\n");
  const LoadedDeviceKey from_file = load_device_key(place);
  EXPECT_FALSE(from_file.temporary);
  EXPECT_EQ(from_file.key.seed, in_file.seed);
  EXPECT_EQ(read_text(file()), "device-key = \"" + in_file.seed_text() + "\"\n");
  std::filesystem::remove(file());

  // The next start with the store working finds the key it always had.
  unlock();
  EXPECT_EQ(lookup(place.app_id, "device-key"), stored.seed_text());
  const LoadedDeviceKey next = load_device_key(place);
  EXPECT_FALSE(next.temporary);
  EXPECT_EQ(next.key.seed, stored.seed);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SecretsKeyring, UnusableKeyThatCannotBeReplacedInTheStoreIsTemporary) {
  // Readable junk in the daemon's in-memory collection, while the default collection,
  // where new entries go, is locked.
  store_outside(place.app_id, "device-key", "junk", "session");
  lock();
  const LoadedDeviceKey loaded = load_device_key(place);
  EXPECT_TRUE(loaded.temporary);
  EXPECT_FALSE(loaded.failure.empty());
  EXPECT_EQ(lookup_secret(place, "device-key").value, "junk");
}

TEST_F(SecretsKeyring, SessionWhileTheStoreIsLocked) {
  store_outside(place.app_id, "session", "old");
  lock();
  EXPECT_EQ(lookup_secret(place, "session").store, StoreState::failed);

  // Signing in keeps the session in the file.
  EXPECT_EQ(store_secret(place, "session", "new"), SecretSource::file);
  EXPECT_EQ(read_text(file()), "session = \"new\"\n");

  // Signing out takes it out of the file, says the store's copy may remain, and marks
  // that copy as deleted.
  StdoutCapture cap;
  const auto deleted = delete_secret(place, "session");
  ASSERT_FALSE(deleted);
  EXPECT_FALSE(deleted.error().empty());
  EXPECT_EQ(without_mark_number(read_text(file())), kMarked);
  EXPECT_NE(cap.text().find("WARN pilsar_client::store: credential store failed ("), std::string::npos);
  EXPECT_NE(cap.text().find("); session may remain in it"), std::string::npos);
  EXPECT_EQ(load_secret(place, "session"), std::nullopt);

  unlock();
  EXPECT_TRUE(delete_secret(place, "session"));
  EXPECT_EQ(lookup(place.app_id, "session"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// The keyring locked at sign-out (or given up at quit): the session it still holds never
// signs anyone in again. The next read deletes it once the keyring lets it, and a new
// session saved meanwhile is the one read.
TEST_F(SecretsKeyring, SessionTheStoreCouldNotDeleteNeverComesBack) {
  struct Case {
    const char* name;
    std::optional<std::string> saved_while_locked;  // a sign-in after the sign-out
    const char* file_after;                         // once the store is unlocked and read
  };
  const Case cases[] = {
      {"signed out", std::nullopt, nullptr},
      {"signed in again", "newer", "session = \"newer\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_outside(place.app_id, "session", "older");
    lock();
    EXPECT_FALSE(delete_secret(place, "session"));
    if (c.saved_while_locked) {
      EXPECT_EQ(store_secret(place, "session", *c.saved_while_locked), SecretSource::file);
    }
    unlock();
    ASSERT_EQ(lookup(place.app_id, "session"), "older") << "the store kept its copy";

    const SecretLookup found = lookup_secret(place, "session");
    EXPECT_EQ(found.store, StoreState::working);
    EXPECT_EQ(found.source, c.saved_while_locked ? SecretSource::file : SecretSource::none);
    EXPECT_EQ(found.value, c.saved_while_locked.value_or(""));
    EXPECT_EQ(lookup(place.app_id, "session"), std::nullopt);
    if (c.file_after) {
      EXPECT_EQ(read_text(file()), c.file_after);
    } else {
      EXPECT_FALSE(std::filesystem::exists(file()));
    }
    std::filesystem::remove(file());
  }
}

TEST_F(SecretsKeyring, SessionStoredAfterAFailedDeletionTakesTheMarkAway) {
  store_outside(place.app_id, "session", "older");
  write_text(file(), "device-key = \"k\"\n");
  lock();
  EXPECT_FALSE(delete_secret(place, "session"));
  EXPECT_EQ(without_mark_number(read_text(file())), std::string{kMarked} + "device-key = \"k\"\n");
  unlock();
  EXPECT_EQ(store_secret(place, "session", "newer"), SecretSource::keyring);
  EXPECT_EQ(read_text(file()), "device-key = \"k\"\n");
  EXPECT_EQ(load_secret(place, "session"), "newer");
}

// A sign-in saved in the store while the file still holds the mark of an earlier failed
// deletion and cannot be rewritten: the mark would have deleted the new session at the
// next start. The store itself answers that mark; a later failed deletion's mark is not
// answered by it.
TEST_F(SecretsKeyring, SessionSavedWhileTheMarkCannotLeaveTheFileOutlastsTheRun) {
  struct Case {
    const char* name;
    bool signed_out_again;  // the store locked again at that sign-out
    std::optional<std::string> next_start;
  };
  const Case cases[] = {
      {"signed in", false, "newer"},
      {"signed out again", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_outside(place.app_id, "session", "older");
    write_text(file(), "device-key = \"k\"\n");  // so the file is rewritten, not removed
    lock();
    EXPECT_FALSE(delete_secret(place, "session"));
    unlock();
    // The file cannot be rewritten: its temporary file's name is taken by a folder.
    const auto blocked = dir.path / "secrets.toml.tmp";
    std::filesystem::create_directory(blocked);
    EXPECT_EQ(store_secret(place, "session", "newer"), SecretSource::keyring);
    const std::string marked = std::string{kMarked} + "device-key = \"k\"\n";
    EXPECT_EQ(without_mark_number(read_text(file())), marked) << "the mark stays in the file";
    EXPECT_EQ(load_secret(place, "session"), "newer") << "the next start, the file as it was";
    EXPECT_EQ(without_mark_number(read_text(file())), marked);
    std::filesystem::remove(blocked);
    if (c.signed_out_again) {
      lock();
      EXPECT_FALSE(delete_secret(place, "session"));
      unlock();
    }

    EXPECT_EQ(load_secret(place, "session"), c.next_start);
    EXPECT_EQ(lookup(place.app_id, "session"), c.next_start);
    EXPECT_EQ(load_secret(place, "session"), c.next_start) << "and at the start after";
    EXPECT_EQ(read_text(file()), "device-key = \"k\"\n") << "the file could be written again: the mark went";
    EXPECT_EQ(lookup(place.app_id, "deleted-session"), std::nullopt) << "and its answer with it";
    save_secret(place, "session", std::nullopt);
    std::filesystem::remove(file());
  }
}

TEST_F(SecretsKeyring, SignOutDeletesTheSessionFromBothPlaces) {
  // A session stored in the file while the store failed, and an older one in the store.
  store_outside(place.app_id, "session", "older");
  write_text(file(), "other = \"x\"\nsession = \"newer\"\n");
  EXPECT_EQ(lookup_secret(place, "session").source, SecretSource::keyring);
  EXPECT_TRUE(delete_secret(place, "session"));
  EXPECT_EQ(lookup(place.app_id, "session"), std::nullopt);
  EXPECT_EQ(read_text(file()), "other = \"x\"\n");
  const SecretLookup gone = lookup_secret(place, "session");
  EXPECT_EQ(gone.source, SecretSource::none);
  EXPECT_EQ(gone.store, StoreState::working);
}

}  // namespace
}  // namespace pilsar::store
