// Damaged and hostile files give defaults or errors, never a crash.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "log/log.hpp"
#include "store/boot.hpp"
#include "store/read_marks.hpp"
#include "store/secrets.hpp"
#include "store/settings.hpp"
#include "support/local/stdout_capture.hpp"
#include "support/local/temp_dir.hpp"

namespace pilsar::store {
namespace {

using test::StdoutCapture;
using test::TempDir;
using test::write_text;

// Fills servers, a fingerprint, a table of volumes, a set of sound kinds and a list, so random
// edits reach many kinds of TOML structure.
std::string sample_settings() {
  Settings s;
  s.servers.push_back({1, "a", "b", 2, "fp", DirectPolicy::Friends});
  s.voice.user_volumes["u"] = 0.5f;
  s.sounds.off = {SoundKind::Voice, SoundKind::Mic};
  s.dismissed_notices = {"x", "y"};
  return settings_to_toml(s);
}

// Nesting 100000 deep, a 1 MiB bare word, a NUL inside a string (the length 16 keeps it), a
// duplicated table, a long run of spaces, 5000 nested arrays, an integer too large, and a lone
// surrogate escape: each must be refused.
TEST(Hostile, CraftedFiles) {
  log::install("", "1");
  const std::string crafted[] = {
      "a = " + std::string(100000, '['),
      "a = " + std::string(100000, '{'),
      std::string(1 << 20, 'x'),
      std::string("theme = \"da\0rk\"\n", 16),
      "[voice]\n[voice]\n",
      "[[servers]]\n" + std::string(50000, ' ') + "id = 1",
      "servers = " + std::string(5000, '[') + std::string(5000, ']'),
      "last_server = 99999999999999999999999999999\n",
      "[voice.user_volumes]\n\"\\uD800\" = 1\n",
  };
  // The read-marks parser expects JSON, so every crafted text must be refused there too.
  for (const auto& text : crafted) {
    EXPECT_FALSE(parse_settings(text).settings) << text.substr(0, 40);
    EXPECT_FALSE(parse_read_marks(text)) << text.substr(0, 40);
  }
  const std::string json[] = {std::string(100000, '{'), "{\"1\":" + std::string(100000, '{'),
                              "{\"" + std::string(100000, '9') + "\":{}}", std::string("{\"1\":{\"2\":3}}\0", 14)};
  for (const auto& text : json) EXPECT_FALSE(parse_read_marks(text)) << text.substr(0, 40);
}

// The results are discarded, so this only proves that parsing damaged input returns instead of
// crashing.
TEST(Hostile, RandomDamageToGoodFiles) {
  log::install("", "1");
  std::mt19937 rng(99);
  const std::string bases[] = {sample_settings(), "{\"12\":{\"3\":480,\"7\":512},\"40\":{}}",
                               secrets_to_toml({{"device-key", "abc"}, {"session", "{\"a\":1}"}})};
  TempDir dir;
  for (int i = 0; i < 1200; ++i) {
    std::string text = bases[static_cast<std::size_t>(i) % 3];
    // Makes 1 to 4 edits, and stops early if the text becomes empty.
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        // Overwrites one random byte, erases 1 to 8 bytes, or cuts the rest off.
        case 0: text[at] = static_cast<char>(rng()); break;
        case 1: text.erase(at, 1 + rng() % 8); break;
        default: text.resize(at); break;  // truncated mid-write
      }
    }
    (void)parse_settings(text);
    (void)parse_read_marks(text);
    // i % 3 is 2 exactly on these iterations, so the damaged secrets base goes through the file
    // reader, 100 times in all.
    if (i % 12 == 2) {
      write_text(dir.path / "secrets.toml", text);
      (void)read_secrets_file(dir.path);
    }
  }
}

TEST(Hostile, OversizedFilesAreRefused) {
  TempDir dir;
  log::install("warn", "1");
  // The content is just a comment and parses as TOML. Only its size, just past 16 MiB, makes the
  // file bad.
  write_text(dir.path / "settings.toml", "# " + std::string((16u << 20) + 1, 'x'));
  StdoutCapture cap;
  EXPECT_EQ(load_settings(dir.path), Settings{});
  EXPECT_NE(cap.text().find("ignoring bad settings.toml: the file is larger than"), std::string::npos);
}

// A FIFO blocks an open for reading until a writer appears, and /dev/zero never ends. All three
// loaders must still give defaults and log nothing.
TEST(Hostile, SpecialFilesInPlaceGiveDefaults) {
  TempDir dir;
  log::install("warn", "1");
  ASSERT_EQ(::mkfifo((dir.path / "settings.toml").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir.path / "secrets.toml").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir.path / "read.json");
  StdoutCapture cap;
  EXPECT_EQ(load_settings(dir.path), Settings{});
  EXPECT_TRUE(load_read_marks(dir.path).marks.empty());
  EXPECT_TRUE(read_secrets_file(dir.path).empty());
  EXPECT_EQ(cap.text(), "");
}

// take_boot_record empties the slot, so the second call must die with the message. The DeathTest
// suffix makes gtest run this test first.
TEST(BootRecordDeathTest, BootsOnce) {
  std::optional<BootRecord> slot = BootRecord{};
  slot->app_id = "pilsar";
  EXPECT_EQ(take_boot_record(slot).app_id, "pilsar");
  EXPECT_DEATH(take_boot_record(slot), "application boots once");
}

}  // namespace
}  // namespace pilsar::store
