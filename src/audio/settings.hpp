#pragma once
// Voice settings changes and per-user volumes brought into running engines.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>

#include "audio/mod.hpp"
#include "pilsar/protocol/records.hpp"
#include "store/settings.hpp"

namespace pilsar::audio {

// One changed voice setting (tags 0 to 6 in this order).
struct VoiceSettingChange {
  struct Mode {
    store::VoiceMode value;
  };
  struct ThresholdDb {
    float value;
  };
  struct NoiseSuppression {
    bool value;
  };
  struct InputDevice {
    std::optional<std::string> value;  // an empty text means the system default
  };
  struct OutputDevice {
    std::optional<std::string> value;
  };
  struct OutputVolume {
    float value;
  };
  struct PttKey {
    std::string value;
  };
  std::variant<Mode, ThresholdDb, NoiseSuppression, InputDevice, OutputDevice, OutputVolume, PttKey> value;
};

// What applying a change needs of the application.
struct VoiceSettingHost {
  store::VoiceSettings* settings = nullptr;
  AudioEngine* voice_engine = nullptr;           // present while in a voice room
  bool mic_test_shown = false;                   // the settings screen shows its microphone test
  std::optional<AudioEngine>* test_engine = nullptr;
  std::optional<std::string>* test_error = nullptr;
  std::optional<std::string>* notice = nullptr;
  std::function<std::optional<std::string>()> reopen_voice_audio;  // a failure text for the notice
  std::function<void()> register_ptt_hotkey;
  StartOptions start_options;  // how a new test engine is started
};

// Stores the change, writes live values into the running engines, replaces an
// engine when a device or noise suppression changed, and registers the key again.
void apply_voice_setting(VoiceSettingHost& host, const VoiceSettingChange& change);

// The engine half of following the per-user volumes: maps each voice state's ssrc to
// its user's stored gain (users without one get none) and stores the map unless the
// engine already has exactly it.
void sync_user_volumes(AudioShared& shared, std::span<const protocol::VoiceState> voice_states,
                       const std::unordered_map<std::string, float>& user_volumes);

// Writes the values the engine threads read live: mode, threshold and output volume.
void apply_live_settings(AudioShared& shared, const store::VoiceSettings& settings);

// True when going from one settings value to another needs a new engine.
bool engine_restart_needed(const store::VoiceSettings& before, const store::VoiceSettings& after);

// Replaces the per-sender gains unless they are already exactly these.
void set_user_volumes(AudioShared& shared, std::map<std::uint32_t, float> volumes);

// "Couldn't open audio: {}" in the interface language.
std::string open_audio_failed_text(const AudioError& error);

}  // namespace pilsar::audio
