/*
 * Applies one voice-setting change to the stored settings and then brings the running engines in
 * line. Values the engine threads read live are written in place, while a device or
 * noise-suppression change reopens the voice audio or restarts the microphone-test engine.
 * Per-user volumes are kept as a map from each sender's ssrc to its gain.
 */
#include "audio/settings.hpp"

#include "i18n/i18n.hpp"

namespace pilsar::audio {

namespace {
// An empty device name becomes none. Choosing the default device when none is already stored then
// leaves the setting equal and triggers no restart.
std::optional<std::string> device_text(const std::optional<std::string>& v) {
  return v && !v->empty() ? v : std::nullopt;
}
}  // namespace

void apply_live_settings(AudioShared& shared, const store::VoiceSettings& settings) {
  {
    // Mode is written under mode_mutex, while threshold and volume go through their own stores
    // without the lock.
    std::lock_guard lock(shared.mode_mutex);
    shared.mode = static_cast<std::uint8_t>(settings.mode);
  }
  shared.threshold_db.store(settings.threshold_db);
  shared.output_volume.store(settings.output_volume);
}

bool engine_restart_needed(const store::VoiceSettings& before, const store::VoiceSettings& after) {
  return before.input_device != after.input_device || before.output_device != after.output_device ||
         before.noise_suppression != after.noise_suppression;
}

void set_user_volumes(AudioShared& shared, std::map<std::uint32_t, float> volumes) {
  std::lock_guard lock(shared.volumes_mutex);
  // Comparing first avoids reassigning the map when the engine already holds exactly these gains.
  if (shared.volumes != volumes) shared.volumes = std::move(volumes);
}

std::string open_audio_failed_text(const AudioError& error) {
  return trf("Couldn't open audio: {}", "No se pudo abrir el audio: {}", error.chain());
}

void apply_voice_setting(VoiceSettingHost& host, const VoiceSettingChange& change) {
  store::VoiceSettings& settings = *host.settings;
  // The copy is compared after the change to choose between a live update and a restart.
  const store::VoiceSettings before = settings;
  std::visit(
      [&settings](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, VoiceSettingChange::Mode>) settings.mode = c.value;
        if constexpr (std::is_same_v<T, VoiceSettingChange::ThresholdDb>) settings.threshold_db = c.value;
        if constexpr (std::is_same_v<T, VoiceSettingChange::NoiseSuppression>) settings.noise_suppression = c.value;
        if constexpr (std::is_same_v<T, VoiceSettingChange::InputDevice>) settings.input_device = device_text(c.value);
        if constexpr (std::is_same_v<T, VoiceSettingChange::OutputDevice>) settings.output_device = device_text(c.value);
        if constexpr (std::is_same_v<T, VoiceSettingChange::OutputVolume>) settings.output_volume = c.value;
        if constexpr (std::is_same_v<T, VoiceSettingChange::PttKey>) settings.ptt_key = c.value;
      },
      change.value);

  // A live change reaches both engines. A restart goes to the voice engine when there is one,
  // otherwise to the test engine only while the mic test is shown. In any other case only the
  // stored settings change.
  if (!engine_restart_needed(before, settings)) {
    if (host.voice_engine != nullptr) apply_live_settings(*host.voice_engine->shared, settings);
    if (host.test_engine != nullptr && *host.test_engine) apply_live_settings(*(*host.test_engine)->shared, settings);
  } else if (host.voice_engine != nullptr) {
    if (host.reopen_voice_audio) {
      if (auto failure = host.reopen_voice_audio(); failure && host.notice != nullptr) *host.notice = *failure;
    }
  } else if (host.mic_test_shown && host.test_engine != nullptr) {
    host.test_engine->reset();  // its threads stop once nothing else holds it
    // If this fails, the test engine stays empty and the failure text goes into test_error; if it
    // succeeds, a stale error is cleared.
    auto engine = AudioEngine::start(settings, VoiceTransport{}, host.start_options);
    if (engine) {
      *host.test_engine = std::move(*engine);
      if (host.test_error != nullptr) host.test_error->reset();
    } else if (host.test_error != nullptr) {
      *host.test_error = open_audio_failed_text(engine.error());
    }
  }
  // The hotkey is registered again after every change, not only after PttKey.
  if (host.register_ptt_hotkey) host.register_ptt_hotkey();
}

void sync_user_volumes(AudioShared& shared, std::span<const protocol::VoiceState> voice_states,
                       const std::unordered_map<std::string, float>& user_volumes) {
  std::map<std::uint32_t, float> volumes;
  for (const auto& v : voice_states) {
    // Users without a stored volume are left out of the map. When two states share an ssrc, the
    // later one's gain wins.
    if (auto it = user_volumes.find(v.user_id.to_string()); it != user_volumes.end()) volumes[v.ssrc] = it->second;
  }
  set_user_volumes(shared, std::move(volumes));
}

}  // namespace pilsar::audio
