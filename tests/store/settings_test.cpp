/*
 * Checks the settings record's defaults, the exact TOML text settings_to_toml produces, and that
 * parse_settings reads it back, floats bit for bit. It also pins how lenient the reader is
 * (missing keys take defaults, unknown keys are ignored, positional arrays are accepted) and its
 * error messages, which begin with a line-and-column header and end with the fault. The file tests
 * work in a temporary folder through load_settings, save_settings and keep_unreadable_settings: a
 * bad settings.toml loads as defaults, is kept aside as settings.toml.bad, and is never replaced
 * while it cannot be kept aside. A folder at settings.toml.tmp makes a save fail and leaves the
 * old file as it was.
 */
#include "store/settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

#include "log/log.hpp"
#include "support/local/temp_dir.hpp"
#include "support/local/stdout_capture.hpp"

namespace pilsar::store {
namespace {

using test::read_text;
using test::StdoutCapture;
using test::TempDir;
using test::write_text;

// The exact text for a default Settings: unset optional fields (last_server, language,
// input_device) have no line, empty lists are written as [], the empty user_volumes map is a bare
// table header, and whole floats keep ".0".
constexpr std::string_view DEFAULT_FILE =
    "theme = \"dark\"\n"
    "servers = []\n"
    "dismissed_notices = []\n"
    "manual_updates = false\n"
    "notifications = \"mentions\"\n"
    "hide_link_previews = false\n"
    "hide_typing = false\n"
    "\n"
    "[voice]\n"
    "mode = \"voice_activity\"\n"
    "threshold_db = -50.0\n"
    "noise_suppression = true\n"
    "output_volume = 1.0\n"
    "ptt_key = \"F9\"\n"
    "\n"
    "[voice.user_volumes]\n"
    "\n"
    "[sounds]\n"
    "enabled = true\n"
    "volume = 0.8\n"
    "off = [\"ptt\"]\n";

class SettingsTest : public ::testing::Test {
 protected:
  // Logging at warn keeps DEBUG and INFO lines out of the captures, so loads that should be silent
  // capture nothing.
  void SetUp() override { log::install("warn", "1"); }
};

TEST_F(SettingsTest, DefaultRecordAndExactLayout) {
  const Settings s;
  EXPECT_EQ(s.theme, Theme::Dark);
  EXPECT_FALSE(s.last_server);
  EXPECT_TRUE(s.servers.empty());
  EXPECT_EQ(s.voice.mode, VoiceMode::VoiceActivity);
  EXPECT_EQ(s.voice.threshold_db, -50.0f);
  EXPECT_TRUE(s.voice.noise_suppression);
  EXPECT_EQ(s.voice.output_volume, 1.0f);
  EXPECT_EQ(s.voice.ptt_key, "F9");
  EXPECT_TRUE(s.sounds.enabled);
  EXPECT_EQ(s.sounds.volume, 0.8f);
  EXPECT_EQ(s.sounds.off, std::vector<SoundKind>{SoundKind::Ptt});
  EXPECT_FALSE(s.language);
  EXPECT_FALSE(s.manual_updates);
  EXPECT_EQ(s.notifications, NotificationLevel::Mentions);
  EXPECT_FALSE(s.hide_link_previews || s.hide_typing);
  // The text is compared as a whole, so any change to key order, spacing or blank lines fails
  // here.
  EXPECT_EQ(settings_to_toml(s), DEFAULT_FILE);
}

TEST_F(SettingsTest, LayoutWithChannelsAndLists) {
  Settings s;
  s.last_server = 7;
  s.language = Language::Spanish;
  s.dismissed_notices = {"a"};
  // Both servers are written as [[servers]] tables after the top-level keys, and the servers = []
  // line disappears once the list is not empty.
  s.servers.push_back({7, "Home", "example.org", 7700, "abc", DirectPolicy::Friends});
  // A std::nullopt fingerprint leaves out the fingerprint line, as server 8's table below shows.
  s.servers.push_back({8, "Lab", "10.0.0.1", 1, std::nullopt, DirectPolicy::Never});
  s.voice.input_device = "alsa:default";
  // With two entries, off is written over several lines with a trailing comma, while the single
  // default entry stays inline.
  s.sounds.off = {SoundKind::Voice, SoundKind::Ptt};
  const std::string text = settings_to_toml(s);
  EXPECT_EQ(text,
            "theme = \"dark\"\n"
            "last_server = 7\n"
            "language = \"es\"\n"
            "dismissed_notices = [\"a\"]\n"
            "manual_updates = false\n"
            "notifications = \"mentions\"\n"
            "hide_link_previews = false\n"
            "hide_typing = false\n"
            "\n[[servers]]\nid = 7\nname = \"Home\"\nhost = \"example.org\"\nport = 7700\nfingerprint = \"abc\"\n"
            "direct = \"friends\"\n"
            "\n[[servers]]\nid = 8\nname = \"Lab\"\nhost = \"10.0.0.1\"\nport = 1\ndirect = \"never\"\n"
            "\n[voice]\nmode = \"voice_activity\"\nthreshold_db = -50.0\nnoise_suppression = true\n"
            "input_device = \"alsa:default\"\noutput_volume = 1.0\nptt_key = \"F9\"\n"
            "\n[voice.user_volumes]\n"
            "\n[sounds]\nenabled = true\nvolume = 0.8\noff = [\n    \"voice\",\n    \"ptt\",\n]\n");
}

TEST_F(SettingsTest, EveryValueSurvivesSaveAndLoad) {
  Settings s;
  s.theme = Theme::Light;
  // INT64_MAX is the largest integer a TOML file can hold, so both last_server and the first id
  // sit at the top of that range.
  s.last_server = INT64_MAX;
  s.servers.push_back({INT64_MAX, "quote \" and \\ back", "it's\nmulti", 65535, "fp", DirectPolicy::Everyone});
  s.servers.push_back({0, "tab\there", "'single'", 0, std::nullopt, DirectPolicy::Never});
  s.voice = {VoiceMode::PushToTalk, -45.5f, false, "in", "out\x7f", 1.5f, "Ctrl+F9", {}};
  // A key with a dot and an empty key must both be quoted so each reads back as a single key.
  s.voice.user_volumes = {{"0b4e9d3a-7c2f-4e8a-9f1d-2b3c4d5e6f70", 0.98f}, {"odd key.with dot", 1.75f}, {"", 0.0f}};
  s.sounds = {false, 0.1f, {}};
  s.language = Language::English;
  s.dismissed_notices = {"one", "two", "three"};
  s.manual_updates = true;
  s.notifications = NotificationLevel::Off;
  s.hide_link_previews = s.hide_typing = true;
  TempDir dir;
  ASSERT_TRUE(save_settings(s, dir.path));
  EXPECT_EQ(load_settings(dir.path), s);
  // A successful save leaves no temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "settings.toml.tmp"));
}

TEST_F(SettingsTest, FloatTexts) {
  // Whole values keep ".0", and no text uses an exponent; 123456789 has no exact float, its
  // nearest is 123456792, and "123456790.0" is the shortest text that reads back to it.
  const std::pair<float, const char*> cases[] = {
      {-50.0f, "-50.0"}, {1.0f, "1.0"},       {0.8f, "0.8"},   {0.0f, "0.0"},
      {-0.0f, "-0.0"},   {NAN, "nan"},        {-NAN, "-nan"},  {INFINITY, "inf"},
      {-INFINITY, "-inf"}, {1e-7f, "0.0000001"}, {123456789.0f, "123456790.0"}, {0.1f, "0.1"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(toml_float(v), text);
  // Random values read back exactly.
  std::mt19937 rng(7);
  // Each random 32-bit pattern is reinterpreted as a float; non-finite ones are skipped, since the
  // table above pins their text.
  for (int i = 0; i < 2000; ++i) {
    std::uint32_t bits = rng();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (!std::isfinite(f)) continue;
    Settings s;
    s.voice.threshold_db = f;
    auto back = parse_settings(settings_to_toml(s));
    ASSERT_TRUE(back.settings) << toml_float(f) << back.error;
    // memcmp instead of == so that -0.0 against 0.0 and subnormal values must match exactly.
    ASSERT_EQ(std::memcmp(&back.settings->voice.threshold_db, &f, sizeof f), 0) << toml_float(f);
  }
}

TEST_F(SettingsTest, EnumNames) {
  EXPECT_EQ(to_name(VoiceMode::PushToTalk), "push_to_talk");
  EXPECT_EQ(to_name(SoundKind::Alerts), "alerts");
  // Each of the values 0 through 7 must turn into a name and back into the same value.
  for (int i = 0; i < 8; ++i) {
    auto k = static_cast<SoundKind>(i);
    EXPECT_EQ(sound_kind_from_name(to_name(k)).value, k);
  }
  // Names are case-sensitive, and the error lists the choices with "or" when there are two and
  // "one of" when there are three.
  EXPECT_EQ(theme_from_name("Dark").error, "unknown variant `Dark`, expected `dark` or `light`");
  EXPECT_EQ(direct_policy_from_name("some").error, "unknown variant `some`, expected one of `never`, `friends`, `everyone`");
  EXPECT_EQ(voice_mode_from_name("voice-activity").error,
            "unknown variant `voice-activity`, expected `voice_activity` or `push_to_talk`");
  EXPECT_EQ(language_from_name("es").value, Language::Spanish);
}

TEST_F(SettingsTest, TolerantReader) {
  struct Case {
    const char* text;
    Settings want;
  };
  Settings light;
  light.theme = Theme::Light;
  Settings threshold;
  threshold.voice.threshold_db = -45.0f;
  Settings all_sounds;
  all_sounds.sounds.off.clear();
  Settings by_position;
  // Positional arrays follow field order; five server fields are accepted with direct left at
  // Never, while the bad-file cases show four are rejected.
  by_position.servers.push_back({5, "n", "h", 9, "f", DirectPolicy::Never});
  by_position.voice.mode = VoiceMode::PushToTalk;
  by_position.voice.threshold_db = -20.0f;
  Settings unknown;
  unknown.servers.push_back({1, "a", "b", 2, std::nullopt, DirectPolicy::Never});
  Settings largest;
  // 3.4028235e38 rounds to FLT_MAX, but 3.4028236e38 lies past FLT_MAX plus half a step (about
  // 3.40282357e38), so it becomes -INFINITY instead of an error.
  largest.voice.output_volume = FLT_MAX;
  largest.voice.threshold_db = -INFINITY;
  const Case cases[] = {
      {"", Settings{}},
      {"# only a comment\n\n", Settings{}},
      {"theme = \"light\"\n", light},
      {"[voice]\nthreshold_db = -45\n", threshold},
      {"[sounds]\noff = []\n", all_sounds},
      {"servers = [[5, \"n\", \"h\", 9, \"f\"]]\nvoice = [\"push_to_talk\", -20]\n", by_position},
      {"extra = 1\n[voice]\nextra = 2\n[sounds]\nextra = 3\n[[servers]]\nid = 1\nname = \"a\"\nhost = \"b\"\nport = 2\n"
       "extra = {x = 1}\n",
       unknown},
      // Floats round to the nearest f32; only a value half a step past the largest overflows.
      {"[voice]\noutput_volume = 3.4028235e38\nthreshold_db = -3.4028236e38\n", largest},
  };
  for (const auto& c : cases) {
    auto got = parse_settings(c.text);
    ASSERT_TRUE(got.settings) << c.text << got.error;
    EXPECT_EQ(*got.settings, c.want) << c.text;
  }
  // An integer is accepted where a float is expected, and it is written back with ".0".
  EXPECT_EQ(parse_settings("[voice]\nthreshold_db = -45\n").settings->voice.threshold_db, -45.0f);
  EXPECT_NE(settings_to_toml(threshold).find("threshold_db = -45.0\n"), std::string::npos);
}

TEST_F(SettingsTest, BadFilesNameTheirFault) {
  const std::pair<const char*, const char*> cases[] = {
      {"[[servers]]\nid = 1\nname = \"a\"\nhost = \"b\"\nport = 70000\n", "invalid value: integer `70000`, expected u16"},
      {"[[servers]]\nid = 1\nname = \"a\"\nport = 1\n", "missing field `host`"},
      {"[[servers]]\nname = \"a\"\nport = 1\n", "missing field `id`"},
      {"theme = \"Light\"\n", "unknown variant `Light`, expected `dark` or `light`"},
      {"[voice]\nmode = \"push-to-talk\"\n", "unknown variant `push-to-talk`, expected `voice_activity` or `push_to_talk`"},
      {"[[servers]]\nid = 1\nname = \"a\"\nhost = \"b\"\nport = 1\ndirect = \"all\"\n",
       "unknown variant `all`, expected one of `never`, `friends`, `everyone`"},
      {"theme = 5\n", "wanted string or table"},
      {"manual_updates = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
      {"last_server = -1\n", "invalid value: integer `-1`, expected u64"},
      {"servers = [[1, \"a\", \"b\", 2]]\n", "invalid length 4, expected struct SavedServer with 6 elements"},
      {"[voice]\nuser_volumes = 3\n", "invalid type: integer `3`, expected a map"},
      {"[voice]\noutput_volume = true\n", "invalid type: boolean `true`, expected f32"},
      {"voice = 1\n", "invalid type: integer `1`, expected struct VoiceSettings"},
      {"dismissed_notices = \"x\"\n", "invalid type: string \"x\", expected a sequence"},
      {"[sounds]\noff = [\"ptt\", \"beeps\"]\n", "unknown variant `beeps`"},
      // With several faults, the first one in the text is named.
      {"theme = \"x\"\nnotifications = 5\n", "unknown variant `x`, expected `dark` or `light`"},
      {"[voice]\nthreshold_db = \"a\"\nmode = \"b\"\n", "invalid type: string \"a\", expected f32"},
  };
  // Each message starts with the location header and ends with the fault; only the "beeps" case is
  // allowed text after its tail.
  for (auto [text, tail] : cases) {
    auto got = parse_settings(text);
    ASSERT_FALSE(got.settings) << text;
    EXPECT_TRUE(got.error.starts_with("TOML parse error at line ")) << got.error;
    EXPECT_NE(got.error.find(tail), std::string::npos) << got.error;
    EXPECT_TRUE(got.error.ends_with(std::string_view{tail}) || std::string_view{tail}.starts_with("unknown variant `beeps`"))
        << got.error;
  }
  auto port = parse_settings("theme = \"light\"\n[[servers]]\nid = 1\nname = \"a\"\nhost = \"b\"\nport = 70000\n");
  EXPECT_EQ(port.error,
            "TOML parse error at line 6, column 8\n  |\n6 | port = 70000\n  |        ^^^^^\n"
            "invalid value: integer `70000`, expected u16");
  // Syntax errors: a repeated key, an id beyond what TOML integers hold, binary junk.
  for (const char* text : {"theme = \"dark\"\ntheme = \"dark\"\n", "last_server = 18446744073709551615\n", "\x01\x02["})
    EXPECT_FALSE(parse_settings(text).settings) << text;
}

TEST_F(SettingsTest, LoadingFilesAndLogging) {
  TempDir dir;
  {
    StdoutCapture cap;
    // An absent file, a folder in its place, and text that is not UTF-8 all load as defaults and
    // log nothing at warn level.
    EXPECT_EQ(load_settings(dir.path), Settings{});  // absent
    std::filesystem::create_directory(dir.path / "settings.toml");
    EXPECT_EQ(load_settings(dir.path), Settings{});  // a directory in its place
    std::filesystem::remove(dir.path / "settings.toml");
    write_text(dir.path / "settings.toml", "theme = \"light\"\n# \xff\xfe\n");
    EXPECT_EQ(load_settings(dir.path), Settings{});  // not UTF-8
    EXPECT_EQ(cap.text(), "");
  }
  write_text(dir.path / "settings.toml", "[[servers]]\nid = 1\nname = \"a\"\nhost = \"b\"\nport = 70000\n");
  StdoutCapture cap;
  // A parse error also loads as defaults, but logs one WARN line carrying the full multi-line
  // parser message.
  EXPECT_EQ(load_settings(dir.path), Settings{});
  const auto out = cap.text();
  EXPECT_NE(out.find("WARN pilsar_client::store: ignoring bad settings.toml: TOML parse error at line 5"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("expected u16\n")) << out;
}

TEST_F(SettingsTest, UnreadableFileIsKeptAtFirstSave) {
  TempDir dir;
  const std::string bad = "theme = \"light\"\n[[servers]]\nid = 1\nname = \"kept\"\nhost = \"b\"\nport = 70000\n";
  write_text(dir.path / "settings.toml", bad);
  StdoutCapture cap;
  Settings s = load_settings(dir.path);
  // The unreadable flag stays set after loading so the user can be told, and it clears once a save
  // has kept the bad file aside.
  EXPECT_TRUE(settings_unreadable(dir.path)) << "for the user to be told";
  s.theme = Theme::Light;
  ASSERT_TRUE(save_settings(s, dir.path));
  EXPECT_FALSE(settings_unreadable(dir.path));
  // The first save copies the unreadable text, byte for byte, to settings.toml.bad before writing
  // the new file.
  EXPECT_EQ(read_text(dir.path / "settings.toml.bad"), bad);
  EXPECT_EQ(load_settings(dir.path), s);
  EXPECT_NE(cap.text().find("kept the unreadable settings file as " + (dir.path / "settings.toml.bad").string()),
            std::string::npos);
  // Later saves leave the kept copy alone.
  write_text(dir.path / "settings.toml.bad", "old");
  // Replacing .bad with "old" shows that a later save does not write over a copy that was already
  // kept.
  ASSERT_TRUE(save_settings(Settings{}, dir.path));
  EXPECT_EQ(read_text(dir.path / "settings.toml.bad"), "old");
}

// A settings.toml that cannot be opened or understood is kept aside at start,
// before the notice says where it is; one that cannot be kept aside is never
// replaced. A folder in the way stands for a file without permission: tests
// run as root, whom permissions do not stop.
TEST_F(SettingsTest, UnreadableFileIsKeptAsideAtStartAndNeverReplacedUnkept) {
  namespace fs = std::filesystem;
  const std::string bad_text = "theme = \"light\"\nport = [\n";
  struct Case {
    const char* name;
    // Builds the folder's contents before loading; each case sets up one way the file can fail to
    // be read.
    std::function<void(const fs::path&)> make;  // the configuration folder's contents
    UnreadableSettings want;
  };
  const Case cases[] = {
      {"absent", [](const fs::path&) {}, UnreadableSettings::None},
      {"not TOML", [&](const fs::path& d) { write_text(d / "settings.toml", bad_text); }, UnreadableSettings::KeptAside},
      {"a folder in its place",
       [](const fs::path& d) {
         fs::create_directory(d / "settings.toml");
         write_text(d / "settings.toml" / "inside", "x");
       },
       UnreadableSettings::KeptAside},
      {"no permission",
       [&](const fs::path& d) {
         write_text(d / "settings.toml", "theme = \"light\"\n");
         fs::permissions(d / "settings.toml", fs::perms::none);
       },
       UnreadableSettings::KeptAside},
      {"not TOML, and a folder where it would be kept",
       [&](const fs::path& d) {
         write_text(d / "settings.toml", bad_text);
         fs::create_directory(d / "settings.toml.bad");
         write_text(d / "settings.toml.bad" / "older", "x");
       },
       UnreadableSettings::LeftInPlace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Running as root, removing permissions does not stop reading, so the case could not fail to
    // read and is skipped.
    if (std::string_view(c.name) == "no permission" && ::geteuid() == 0) {
      std::printf("skipped \"no permission\": root reads any file\n");
      continue;
    }
    TempDir dir;
    const fs::path file = dir.path / "settings.toml", bad = dir.path / "settings.toml.bad";
    c.make(dir.path);
    // Taken before loading, because keeping the file aside moves a folder away from this path.
    const bool was_dir = fs::is_directory(file);
    Settings loaded;
    UnreadableSettings kept{};
    std::string logged;
    {
      StdoutCapture cap;
      loaded = load_settings(dir.path);
      // Called right after load_settings, in the same order as at start, so the log tells where
      // the file went.
      kept = keep_unreadable_settings(dir.path);
      logged = cap.text();
    }
    EXPECT_EQ(loaded, Settings{});
    EXPECT_EQ(kept, c.want);
    Settings changed;
    changed.theme = Theme::Dark;
    changed.hide_typing = true;
    switch (c.want) {
      case UnreadableSettings::None: break;
      case UnreadableSettings::KeptAside:
        // Keeping aside happens at start, so the file is gone before any save.
        EXPECT_FALSE(fs::exists(file)) << "kept aside at start, before any save";
        if (was_dir) {
          EXPECT_EQ(read_text(bad / "inside"), "x");
        } else if (std::string_view(c.name) == "not TOML") {
          EXPECT_EQ(read_text(bad), bad_text);
        }
        EXPECT_NE(logged.find("kept the unreadable settings file as " + bad.string()), std::string::npos) << logged;
        break;
      case UnreadableSettings::LeftInPlace: {
        EXPECT_NE(logged.find("keeping the unreadable settings file " + file.string()), std::string::npos) << logged;
        // When settings.toml.bad is blocked by a folder, the save refuses with unreadable_in_place
        // set, leaving the original file untouched and no temporary file behind.
        auto refused = save_settings(changed, dir.path);
        EXPECT_TRUE(!refused && refused.error().unreadable_in_place);
        EXPECT_EQ(read_text(file), bad_text) << "never replaced while it is not kept";
        EXPECT_FALSE(fs::exists(dir.path / "settings.toml.tmp"));
        // Once the way is clear, the next save keeps it aside first.
        fs::remove_all(bad);
        break;
      }
    }
    // In the LeftInPlace case this save first keeps the old text as settings.toml.bad, as the
    // check just below it confirms.
    EXPECT_TRUE(save_settings(changed, dir.path));
    EXPECT_EQ(load_settings(dir.path), changed);
    if (c.want == UnreadableSettings::LeftInPlace) {
      EXPECT_EQ(read_text(bad), bad_text);
    }
    // After a good save nothing unreadable remains to keep aside.
    EXPECT_EQ(keep_unreadable_settings(dir.path), UnreadableSettings::None);
  }
}

TEST_F(SettingsTest, FailedSaveKeepsTheOldFile) {
  TempDir dir;
  ASSERT_TRUE(save_settings(Settings{}, dir.path));
  // A directory where the temporary file should go makes the write fail.
  std::filesystem::create_directory(dir.path / "settings.toml.tmp");
  Settings changed;
  changed.theme = Theme::Light;
  StdoutCapture cap;
  // The old file stays byte for byte the default text, and the logged reason carries the OS error
  // number (21 for a directory, 2 for a missing path).
  EXPECT_FALSE(save_settings(changed, dir.path));
  EXPECT_EQ(read_text(dir.path / "settings.toml"), DEFAULT_FILE);
  EXPECT_NE(cap.text().find("ERROR pilsar_client::store: saving settings failed: Is a directory (os error 21)"),
            std::string::npos);
  StdoutCapture cap2;
  EXPECT_FALSE(save_settings(changed, dir.path / "missing"));
  EXPECT_NE(cap2.text().find("saving settings failed: No such file or directory (os error 2)"), std::string::npos);
}

TEST_F(SettingsTest, ChangesKeepTheInvariants) {
  Settings s;
  for (int i = 0; i < 51; ++i) dismiss_notice(s, fmt::format("k{}", i));
  ASSERT_EQ(s.dismissed_notices.size(), 50u);
  // The list holds at most 50 notices: dismissing k0 through k50 drops the oldest, k0, so k1 is
  // first.
  EXPECT_EQ(s.dismissed_notices.front(), "k1");
  dismiss_notice(s, "k1");
  EXPECT_EQ(s.dismissed_notices.size(), 50u);
  // Dismissing k1 again moves it to the back instead of adding a copy, so k2 becomes first and the
  // size stays 50.
  EXPECT_EQ(s.dismissed_notices.back(), "k1");
  EXPECT_EQ(s.dismissed_notices.front(), "k2");

  set_user_volume(s.voice, "u", 0.98f);
  EXPECT_EQ(s.voice.user_volumes.at("u"), 0.98f);
  set_user_volume(s.voice, "u", 1.005f);
  // 0.98f is stored, but 1.005f removes the user's entry instead of storing it.
  EXPECT_FALSE(s.voice.user_volumes.contains("u"));

  set_sound_off(s.sounds, SoundKind::Voice, true);
  set_sound_off(s.sounds, SoundKind::Ptt, true);
  // The off list keeps the order in which sounds were turned off, and turning one back on removes
  // only that sound.
  EXPECT_EQ(s.sounds.off, (std::vector<SoundKind>{SoundKind::Voice, SoundKind::Ptt}));
  set_sound_off(s.sounds, SoundKind::Voice, false);
  EXPECT_EQ(s.sounds.off, std::vector<SoundKind>{SoundKind::Ptt});
}

TEST_F(SettingsTest, NewServerIdsFitTomlIntegers) {
  for (int i = 0; i < 1000; ++i) {
    const auto id = new_server_id();
    // 1000 new ids are drawn, and each must fit in a signed 64-bit TOML integer.
    ASSERT_LE(id, static_cast<std::uint64_t>(INT64_MAX));
  }
}

}  // namespace
}  // namespace pilsar::store
