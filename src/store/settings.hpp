#pragma once
// The persisted user settings ("settings.toml") and their defaults.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pilsar::store {

enum class Theme : std::uint8_t { Dark, Light };
enum class VoiceMode : std::uint8_t { VoiceActivity, PushToTalk };
enum class DirectPolicy : std::uint8_t { Never, Friends, Everyone };
enum class NotificationLevel : std::uint8_t { Mentions, All, Off };
enum class Language : std::uint8_t { English, Spanish };
enum class SoundKind : std::uint8_t { Voice, People, Mic, Ptt, Messages, Screens, Connection, Alerts };

struct VoiceSettings {
  VoiceMode mode = VoiceMode::VoiceActivity;
  float threshold_db = -50.0f;
  bool noise_suppression = true;
  std::optional<std::string> input_device;
  std::optional<std::string> output_device;
  float output_volume = 1.0f;
  std::string ptt_key = "F9";
  std::unordered_map<std::string, float> user_volumes;  // user id text -> gain
  bool operator==(const VoiceSettings&) const = default;
};

struct SoundSettings {
  bool enabled = true;
  float volume = 0.8f;
  std::vector<SoundKind> off{SoundKind::Ptt};
  bool operator==(const SoundSettings&) const = default;
};

struct SavedServer {
  std::uint64_t id = 0;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> fingerprint;
  DirectPolicy direct = DirectPolicy::Never;
  bool operator==(const SavedServer&) const = default;
};

struct Settings {
  Theme theme = Theme::Dark;
  std::optional<std::uint64_t> last_server;
  std::vector<SavedServer> servers;
  VoiceSettings voice;
  SoundSettings sounds;
  std::optional<Language> language;
  std::vector<std::string> dismissed_notices;
  bool manual_updates = false;
  NotificationLevel notifications = NotificationLevel::Mentions;
  bool hide_link_previews = false;
  bool hide_typing = false;
  bool operator==(const Settings&) const = default;
};

// Changes that keep the record's invariants.
// The key moves to the end (added when new); at most 50 keys stay, the oldest go first.
void dismiss_notice(Settings& settings, std::string_view key);
// A gain within 0.01 of 1.0 removes the user's entry instead of storing it.
void set_user_volume(VoiceSettings& voice, std::string_view user, float gain);
// Switching a kind off moves it to the end of `off`; switching it on removes it.
void set_sound_off(SoundSettings& sounds, SoundKind kind, bool off);

// Names as written in the file. from_name fails with
// "unknown variant `{}`, expected {}".
std::string_view to_name(Theme v);
std::string_view to_name(VoiceMode v);
std::string_view to_name(DirectPolicy v);
std::string_view to_name(NotificationLevel v);
std::string_view to_name(Language v);
std::string_view to_name(SoundKind v);

template <class E>
struct NameResult {
  std::optional<E> value;
  std::string error;  // set when value is empty
};
NameResult<Theme> theme_from_name(std::string_view s);
NameResult<VoiceMode> voice_mode_from_name(std::string_view s);
NameResult<DirectPolicy> direct_policy_from_name(std::string_view s);
NameResult<NotificationLevel> notification_level_from_name(std::string_view s);
NameResult<Language> language_from_name(std::string_view s);
NameResult<SoundKind> sound_kind_from_name(std::string_view s);

// Reads "settings.toml" in the configuration directory; never fails (defaults on any
// problem, with a WARN when the file exists but cannot be understood).
Settings load_settings(const std::filesystem::path& config_dir);
// Whether load_settings found a "settings.toml" it could not open or understand that
// has not yet been kept aside as "settings.toml.bad".
bool settings_unreadable(const std::filesystem::path& config_dir);

// What became of a "settings.toml" that load_settings could not open or understand.
enum class UnreadableSettings : std::uint8_t {
  None,         // there was none
  KeptAside,    // renamed to "settings.toml.bad"
  LeftInPlace,  // it could not be renamed: saves leave it alone until it can be
};
// Keeps such a file aside at start, before any save could replace it.
UnreadableSettings keep_unreadable_settings(const std::filesystem::path& config_dir);

struct SaveFailure {
  int error = 0;                     // the system's error number
  bool unreadable_in_place = false;  // an unreadable settings.toml could not be kept aside, so it was not replaced
};
// Writes the whole record through "settings.toml.tmp" (first keeping aside an unreadable
// file still in place); failures are logged and returned for the user to be told.
std::expected<void, SaveFailure> save_settings(const Settings& settings, const std::filesystem::path& config_dir);

// The exact file text for a record.
std::string settings_to_toml(const Settings& settings);

// Parses file text; the error text is what load_settings logs.
struct ParsedSettings {
  std::optional<Settings> settings;
  std::string error;
};
ParsedSettings parse_settings(std::string_view text);

// A fresh id for a saved channel: random, below 2^63 so that every TOML reader can
// read it back.
std::uint64_t new_server_id();

// Text forms the file uses, shared with tests and other writers.
std::string toml_float(float v);
std::string toml_string(std::string_view s);
std::string toml_key(std::string_view s);
// The same written at the end of out, with no text of their own in between.
void append_toml_string(std::string& out, std::string_view s);
void append_toml_key(std::string& out, std::string_view s);

}  // namespace pilsar::store
