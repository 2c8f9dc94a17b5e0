// The secret store with no session bus: every secret goes through "secrets.toml".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <span>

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

// Before the first secret-store call of the process: no bus to reach.
const bool no_bus = [] {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pilsar-test-bus", 1);
  ::unsetenv("DISPLAY");
  // Returning true makes these environment changes a side effect of initialising a namespace-scope
  // constant, so they run before main and before any test; tests assert on no_bus so the constant
  // is used.
  return true;
}();

// Masks with 07777 so only permission and special bits are compared, not the file-type bits; a
// path stat cannot reach leaves the zero-initialised struct and yields 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Each test gets a fresh temporary folder as the place's data folder, and SetUp installs debug
// logging so the DEBUG lines some tests search for reach the capture.
class SecretsFile : public ::testing::Test {
 protected:
  void SetUp() override { log::install("debug", "1"); }
  TempDir dir;
  // Declared after dir, so dir.path is already built when place copies it; swapping the two
  // members would read an unconstructed path.
  SecretPlace place{"pilsar-test", dir.path};
  std::filesystem::path file() const { return dir.path / "secrets.toml"; }
};

TEST_F(SecretsFile, StoreFailureMovesSecretsIntoAnOwnerOnlyFile) {
  ASSERT_TRUE(no_bus);
  {
    StdoutCapture cap;
    save_secret(place, "device-key", "AAAA");
    // The store error inside the parentheses varies with the system, so only the text on each side
    // of it is matched.
    EXPECT_NE(cap.text().find("WARN pilsar_client::store: credential store unavailable ("), std::string::npos);
    EXPECT_NE(cap.text().find("); storing device-key in a local file"), std::string::npos);
  }
  // One line per name, key = "value"; the file is created owner-only (0600) even though no file
  // existed before.
  EXPECT_EQ(read_text(file()), "device-key = \"AAAA\"\n");
  EXPECT_EQ(mode_of(file()), 0600u);

  // The value holds a quote and a backslash, and read_secrets_file must return it unchanged next
  // to the first entry.
  save_secret(place, "session", "{\"session_token\":\"t\\\"q\"}");
  EXPECT_EQ(read_secrets_file(dir.path),
            (std::map<std::string, std::string>{{"device-key", "AAAA"}, {"session", "{\"session_token\":\"t\\\"q\"}"}}));
  {
    StdoutCapture cap;
    EXPECT_EQ(load_secret(place, "device-key"), "AAAA");
    // A load through the file while the store is unreachable logs at DEBUG, not WARN, so every
    // start does not warn again.
    EXPECT_NE(cap.text().find("DEBUG pilsar_client::store: credential store unavailable ("), std::string::npos);
    EXPECT_NE(cap.text().find("); using file"), std::string::npos);
  }
  EXPECT_EQ(load_secret(place, "other"), std::nullopt);

  // Deleting while the store fails: out of the file, no warning; the last one removes it.
  StdoutCapture cap;
  // Passing std::nullopt deletes the name instead of storing a value.
  save_secret(place, "session", std::nullopt);
  EXPECT_EQ(read_text(file()), "device-key = \"AAAA\"\n");
  save_secret(place, "device-key", std::nullopt);
  // Removing the last name deletes the file rather than leaving it empty.
  EXPECT_FALSE(std::filesystem::exists(file()));
  save_secret(place, "device-key", std::nullopt);  // nothing there: fine
  // The capture spans all three deletions, including the one with nothing to delete, and none of
  // them logs a warning or an error.
  EXPECT_EQ(cap.text().find("WARN"), std::string::npos);
  EXPECT_EQ(cap.text().find("ERROR"), std::string::npos);
}

// With no bus, lookup_secret reports the store as missing with a "no session bus: " error;
// load_device_key then makes a lasting key in the file instead of a temporary one.
TEST_F(SecretsFile, NoBusIsNoSecretServiceSoTheKeyIsMadeInTheFile) {
  const SecretLookup none = lookup_secret(place, "device-key");
  EXPECT_EQ(none.store, StoreState::missing);
  EXPECT_TRUE(none.store_error.starts_with("no session bus: ")) << none.store_error;
  const LoadedDeviceKey loaded = load_device_key(place);
  EXPECT_FALSE(loaded.temporary);
  EXPECT_EQ(read_secrets_file(dir.path), (std::map<std::string, std::string>{{"device-key", loaded.key.seed_text()}}));
}

TEST_F(SecretsFile, NeverReadableByOthersEvenOverLooseLeftovers) {
  // A leftover temporary file and an old secrets file with loose bits.
  write_text(dir.path / "secrets.toml.tmp", "junk");
  ::chmod((dir.path / "secrets.toml.tmp").c_str(), 0644);
  write_text(file(), "a = \"1\"\n");
  ::chmod(file().c_str(), 0644);
  // A umask of 0 clears nothing, so the 0600 result comes from the store itself and not from the
  // process mask; the old mask is restored right after the save.
  const mode_t old = ::umask(0);
  save_secret(place, "device-key", "k");
  ::umask(old);
  EXPECT_EQ(mode_of(file()), 0600u);
  // The existing entry is kept, and device-key follows "a" because keys are written in byte order.
  EXPECT_EQ(read_text(file()), "a = \"1\"\ndevice-key = \"k\"\n");
}

// Each text is damaged in a different way: a non-string value, a table in place of the name, an
// unterminated string, raw bytes, and a repeated key; each reads as an empty map rather than an
// error.
TEST_F(SecretsFile, DamagedFileCountsAsEmpty) {
  for (const char* text : {"device-key = 5\n", "[device-key]\nx = \"1\"\n", "device-key = \"unterminated\n", "\xff\xfe",
                           "a = \"1\"\na = \"2\"\n"}) {
    write_text(file(), text);
    EXPECT_TRUE(read_secrets_file(dir.path).empty()) << text;
  }
  write_text(file(), "device-key = 5\n");
  // The number in the file counts as no key, so a new one is made and the file is rewritten
  // holding only that key, with the damaged line gone.
  const DeviceKey key = load_or_create_device_key(place);
  EXPECT_EQ(read_text(file()), "device-key = \"" + key.seed_text() + "\"\n");
  // The next start finds the same key.
  EXPECT_EQ(load_or_create_device_key(place).seed, key.seed);
}

TEST_F(SecretsFile, WriterQuotesAnyValueSoItReadsBack) {
  const std::map<std::string, std::string> secrets{
      {"session", "{\"a\":\"b\\\\c\"}"}, {"device-key", "it's"}, {"odd name", "line\nbreak\ttab\x01"}};
  write_text(file(), secrets_to_toml(secrets));
  EXPECT_EQ(read_secrets_file(dir.path), secrets);
  // Keys are sorted by bytes: 'd' comes before 'o' and 's', so device-key is written first.
  EXPECT_TRUE(secrets_to_toml(secrets).starts_with("device-key = "));  // byte order of keys
}

TEST(DeviceKeyText, OnlyCanonicalPaddedBase64OfThirtyTwoBytes) {
  const DeviceKey k = DeviceKey::from_seed({1, 2, 3});
  const std::string good = k.seed_text();
  // 32 bytes are ten groups of three plus two bytes, so 11 groups of four characters give 44, the
  // last ending in one '='.
  ASSERT_EQ(good.size(), 44u);
  EXPECT_EQ(parse_device_key_text(good), k.seed);
  std::string noncanonical = good;
  // With seed {1, 2, 3} followed by zero bytes, the last two bytes are zero, so character 42 is
  // 'A' (0) and becomes 'B' (1), setting one of the two low bits that 32 bytes leave unused.
  noncanonical[42] = noncanonical[42] == 'A' ? 'B' : 'A';  // non-zero bits in the padding
  const std::string cases[] = {
      good.substr(0, 43),                                      // no padding
      "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw==",          // 31 bytes
      "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh",          // 33 bytes
      noncanonical,
      std::string(44, '*'),
      " " + good.substr(1),
      "",
  };
  // Every case must yield an empty optional: wrong length, missing padding, non-canonical padding,
  // characters outside the alphabet, a leading space, or empty text.
  for (const auto& c : cases) EXPECT_FALSE(parse_device_key_text(c)) << c;
  // The public key and signatures follow from the seed alone.
  EXPECT_EQ(DeviceKey::from_seed(k.seed).public_key, k.public_key);
  EXPECT_EQ(k.public_key_text().size(), 44u);
  // Signatures depend only on the seed, so two keys built from the same seed sign "x" identically.
  EXPECT_EQ(k.sign("x"), DeviceKey::from_seed(k.seed).sign("x"));
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

TEST(DeviceKeyMemory, SeedIsWipedWhenTheKeyIsDestroyedOrMovedFrom) {
  const std::array<std::uint8_t, 32> seed{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                          7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  {
    // The storage outlives the key, so what the destructor left can be read.
    alignas(DeviceKey) std::array<std::uint8_t, sizeof(DeviceKey)> storage{};
    // Placement new puts the key inside storage, so after the explicit destructor the bytes still
    // belong to the array and can be read; offsetof finds the seed within them.
    auto* key = new (storage.data()) DeviceKey(DeviceKey::from_seed(seed));
    ASSERT_EQ(key->seed, seed);
    key->~DeviceKey();
    EXPECT_TRUE(all_zero(std::span(storage).subspan(offsetof(DeviceKey, seed), 32)));
  }
  {
    DeviceKey from = DeviceKey::from_seed(seed);
    const DeviceKey to(std::move(from));
    EXPECT_EQ(to.seed, seed);
    // A move does more than leave the source valid: it zeroes the source's seed.
    EXPECT_TRUE(all_zero(from.seed));  // NOLINT(bugprone-use-after-move): the point
  }
  {
    DeviceKey from = DeviceKey::from_seed(seed);
    // The target starts with a different seed, so the assignment is seen to replace both the seed
    // and the public key.
    DeviceKey to = DeviceKey::from_seed({1});
    to = std::move(from);
    EXPECT_EQ(to.seed, seed);
    EXPECT_EQ(to.public_key, DeviceKey::from_seed(seed).public_key);
    EXPECT_TRUE(all_zero(from.seed));  // NOLINT(bugprone-use-after-move)
  }
  // A copy is a key of its own: the original keeps its bytes.
  const DeviceKey original = DeviceKey::from_seed(seed);
  {
    // Destroying the copy wipes only the copy's own bytes.
    const DeviceKey copy = original;
    (void)copy;
  }
  EXPECT_EQ(original.seed, seed);
}

TEST(SecretText, WipeClearsTheWholeBuffer) {
  std::string text(64, 'k');
  text.resize(10);  // the old bytes stay in the buffer past the end
  const char* buffer = text.data();
  // The capacity is taken before the wipe, so the scan covers all of it, including the 54 'k'
  // bytes that lie past the size of 10.
  const std::size_t capacity = text.capacity();
  wipe(text);
  EXPECT_TRUE(text.empty());
  // The test stops here if the buffer moved, because the old pointer would no longer belong to
  // text and the scan below could not be made.
  ASSERT_EQ(text.data(), buffer);
  EXPECT_EQ(std::string_view(buffer, capacity).find('k'), std::string_view::npos);
}

}  // namespace
}  // namespace pilsar::store
