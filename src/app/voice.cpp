// Voice, audio devices and screens.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "app/core.hpp"
#include "audio/device.hpp"
#include "audio/settings.hpp"
#include "hotkey/keys.hpp"
#include "hotkey/service.hpp"
#include "i18n/i18n.hpp"
#include "log/log.hpp"
#include "net/voice_sink.hpp"
#include "screen/hub.hpp"
#include "screen/layers.hpp"
#include "screen/platform.hpp"

namespace pilsar::app {

namespace cm = protocol::client_message;
using protocol::ClientMessage;
using sounds::SoundCue;
using namespace std::chrono_literals;

// Uses the host injected through app.services when one is set, otherwise the shared ALSA host.
// Every device query and engine start in this file goes through here.
static std::shared_ptr<audio::DeviceHost> audio_device_host(const App& app) {
  return app.services.audio_host ? app.services.audio_host : audio::alsa_host();
}

// Only the device host is chosen here; the other options keep their defaults.
audio::StartOptions audio_start_options(const App& app) {
  audio::StartOptions options;
  options.host = audio_device_host(app);
  return options;
}

// ---- Voice room membership --------------------------------------------------------

void join_voice(App& app, std::uint64_t channel, std::int64_t room) {
  // Nothing happens when the channel has no entry. The mute and deafen state follows the join only
  // when one of them is set.
  ChannelEntry* entry = app.entry(channel);
  if (!entry) return;
  send_command(*entry, ClientMessage{cm::JoinVoice{room}});
  const auto& flags = app.voice_flags;
  if (flags.muted || flags.deafened) send_command(*entry, ClientMessage{cm::SetVoiceState{flags.muted, flags.deafened}});
}

// Stores the flags in the running engine's shared atomics, so audio follows them at once, then
// reports them to the voice channel if its entry still exists. Without a session nothing happens,
// and join_voice sends the flags at the next join.
void send_voice_state(App& app) {
  if (!app.voice) return;
  const auto& flags = app.voice_flags;
  app.voice->engine->shared->muted.store(flags.muted);
  app.voice->engine->shared->deafened.store(flags.deafened);
  if (ChannelEntry* entry = app.entry(app.voice->channel))
    send_command(*entry, ClientMessage{cm::SetVoiceState{flags.muted, flags.deafened}});
}

// Reacts only when the lost channel is the one carrying voice. The channel is recorded in
// voice_lost_channel before the session is torn down; JoinVoice and LeaveVoice clear that record.
void voice_connection_lost(App& app, std::uint64_t channel) {
  if (!app.voice || app.voice->channel != channel) return;
  play_cue_if_enabled(app, SoundCue::ConnectionLost);
  app.voice_lost_channel = channel;
  leave_voice(app);  // the pending join stays: the reconnection joins again
}

// Restarts the engine for the current voice channel, for example after a device change. Returns
// nullopt on success or when there is nothing to reopen, otherwise the failure text. The voice
// sink is detached before the session is dropped, so no packets are routed to the old engine while
// it is replaced.
std::optional<std::string> reopen_voice_audio(App& app) {
  if (!app.voice) return std::nullopt;
  ChannelEntry* entry = app.entry(app.voice->channel);
  if (!entry) return std::nullopt;
  // Copied because app.voice is reset on the next lines.
  const std::uint64_t channel = app.voice->channel;
  if (entry->slots.voice_sink) net::set_voice_sink(*entry->slots.voice_sink, std::nullopt);
  app.voice.reset();

  // The mute, deafen and push-to-talk flags are copied into the new engine before the sink is
  // attached, so the first audio already follows them. Per-user volumes are then applied again.
  auto engine = audio::AudioEngine::start(app.settings.voice, entry->slots.voice, audio_start_options(app));
  if (engine) {
    engine->shared->muted.store(app.voice_flags.muted);
    engine->shared->deafened.store(app.voice_flags.deafened);
    engine->shared->ptt_held.store(app.voice_flags.ptt_held);
    if (entry->slots.voice_sink) net::set_voice_sink(*entry->slots.voice_sink, *engine);
    app.voice = VoiceSession{std::make_shared<audio::AudioEngine>(std::move(*engine)), channel};
    sync_user_volumes(app);
    return std::nullopt;
  }
  // If the engine cannot start, voice is left completely. The channel is told, and the pending
  // join is cleared so a reconnection does not rejoin. Sharing and watching stop, the speaking set
  // empties, and the push-to-talk key is released because app.voice is now empty.
  send_command(*entry, ClientMessage{cm::LeaveVoice{}});
  app.pending_voice_join.reset();
  stop_own_share(app);
  stop_watching_channel(app, channel);
  app.speaking = {};
  register_ptt_hotkey(app);
  // The cue follows the alerts rule (cue_group(Error) is alerts).
  play_cue_if_enabled(app, SoundCue::Error);
  return audio::open_audio_failed_text(engine.error());
}

// Only a device that follows the system default is checked. Example: opened "y" while the host
// default is "x" gives true, and opened "x" gives false. With no host default, an empty opened
// name gives false.
bool default_device_changed(const std::optional<std::string>& configured, const std::string& opened,
                            const std::optional<std::string>& host_default) {
  if (configured) return false;  // only the system default is followed
  if (!host_default) return !opened.empty();
  return opened.empty() || opened != *host_default;
}

bool audio_device_changed(const store::VoiceSettings& settings, const audio::AudioEngine& engine,
                          audio::DeviceHost& host) {
  // A stream that reported a failure always counts as a change, so a broken device gets reopened.
  if (engine.shared->stream_failed->load()) return true;
  // Gives the identifier of the entry named kDefaultDeviceName in one direction's list. Gives
  // nullopt when listing fails or no such entry exists.
  const auto host_default = [&host](audio::Direction dir) -> std::optional<std::string> {
    auto list = host.devices(dir);
    if (!list) return std::nullopt;
    for (const auto& d : *list)
      if (d.name == audio::kDefaultDeviceName) return audio::device_identifier(d.name);
    return std::nullopt;
  };
  return default_device_changed(settings.input_device, engine.input_device_name, host_default(audio::Direction::Input)) ||
         default_device_changed(settings.output_device, engine.output_device_name,
                                host_default(audio::Direction::Output));
}

namespace {

// The first entry, with an empty id, stands for the system default. A failed listing leaves only
// that entry.
std::vector<AudioDevice> device_options(audio::DeviceHost& host, audio::Direction dir) {
  std::vector<AudioDevice> out{{"", tr("System default", "Predeterminado del sistema")}};
  if (auto list = host.devices(dir)) std::ranges::move(audio_device_options(*list), std::back_inserter(out));
  return out;
}

}  // namespace

// The label is the first line of the description with a trailing carriage return removed, or the
// device name when that is empty. Example: "Card\r\nAnalog" gives "Card".
std::vector<AudioDevice> audio_device_options(const std::vector<audio::DeviceInfo>& devices) {
  std::vector<AudioDevice> out;
  out.reserve(devices.size());
  for (const auto& d : devices) {
    std::string label = d.description.value_or("");
    label = label.substr(0, label.find('\n'));
    if (!label.empty() && label.back() == '\r') label.pop_back();
    if (label.empty()) label = d.name;
    // The id is what the settings store and what the engine resolves back to a device.
    out.push_back({audio::device_identifier(d.name), std::move(label)});
  }
  return out;
}

// Ignored while the settings screen is closed. Each switch records the section and hides the
// sign-out prompt. Leaving Voice and audio drops the mic test. Entering it builds a test only when
// none exists, so an existing test engine is kept.
void select_settings_section(App& app, SettingsSection section) {
  auto& screen = app.settings_screen;
  if (!screen.open) return;
  screen.section = section;
  screen.last_section = section;
  screen.sign_out_prompt = false;
  if (section != SettingsSection::VoiceAndAudio) {
    screen.mic_test.reset();
    return;
  }
  if (screen.mic_test) return;
  auto host = audio_device_host(app);
  MicTest test;
  test.inputs = device_options(*host, audio::Direction::Input);
  test.outputs = device_options(*host, audio::Direction::Output);
  // A separate test engine, with no transport, is started only outside voice; in voice, AudioTick
  // feeds the meter from the voice engine. A start failure is kept as text for the screen rather
  // than shown as a notice.
  if (!app.voice) {
    auto engine = audio::AudioEngine::start(app.settings.voice, audio::VoiceTransport{}, audio_start_options(app));
    if (engine) test.engine = std::make_shared<audio::AudioEngine>(std::move(*engine));
    else test.error = audio::open_audio_failed_text(engine.error());
  }
  // -100 dB is the same floor AudioTick uses when no engine feeds the meter.
  screen.meter_db = -100.0f;
  screen.mic_test = std::move(test);
}

// ---- Push-to-talk key ---------------------------------------------------------------

void register_ptt_hotkey(App& app) {
  // A key is wanted only in voice, in push-to-talk mode, with a key string that parses. In every
  // other case a registered key is released.
  std::optional<hotkey::GlobalHotkey> wanted;
  if (app.voice && app.settings.voice.mode == store::VoiceMode::PushToTalk)
    wanted = hotkey::parse_ptt_key(app.settings.voice.ptt_key);
  // Without a hotkey manager nothing is registered or released, and ptt_hotkey is left as it is.
  if (!app.hotkey_manager) return;
  if (app.ptt_hotkey) {
    const auto registered = hotkey::parse_ptt_key(*app.ptt_hotkey);
    // Returning here avoids releasing and registering the same key again on every call.
    if (wanted && registered && *wanted == *registered) return;
    // The record is cleared before unregistering, so it no longer names the old key even if
    // unregistering fails.
    app.ptt_hotkey.reset();
    if (registered) (void)app.hotkey_manager->unregister_hotkey(*registered);
  }
  if (!wanted) return;
  if (auto done = app.hotkey_manager->register_hotkey(*wanted); done) {
    // The raw setting string is stored, and it is parsed again on the next call for the comparison
    // above.
    app.ptt_hotkey = app.settings.voice.ptt_key;
  } else {
    log::warn(kTarget, "cannot register push-to-talk key: {}", done.error());
  }
}

// ---- Voice settings and per-user volumes ----------------------------------------------

void apply_voice_setting(App& app, const audio::VoiceSettingChange& change) {
  // Passes App state to audio::apply_voice_setting through a VoiceSettingHost made of pointers and
  // callbacks that exist only for this call.
  auto& screen = app.settings_screen;
  std::optional<audio::AudioEngine> test_engine;
  std::optional<std::string> test_error;
  if (screen.mic_test) {
    // The test engine and its error are held in locals that the setting code may replace through
    // host.test_engine and host.test_error; they are written back below.
    if (screen.mic_test->engine) test_engine = *screen.mic_test->engine;
    screen.mic_test->engine.reset();  // the copy above is the only holder while the change applies
    test_error = screen.mic_test->error;
  }
  std::optional<std::string> notice;
  audio::VoiceSettingHost host;
  host.settings = &app.settings.voice;
  host.voice_engine = app.voice ? app.voice->engine.get() : nullptr;
  host.mic_test_shown = screen.open && screen.mic_test.has_value();
  host.test_engine = &test_engine;
  host.test_error = &test_error;
  host.notice = &notice;
  // Both callbacks capture app by reference and are used only during this call.
  host.reopen_voice_audio = [&app] { return reopen_voice_audio(app); };
  host.register_ptt_hotkey = [&app] { register_ptt_hotkey(app); };
  host.start_options = audio_start_options(app);
  audio::apply_voice_setting(host, change);
  // Writes back the engine the setting code may have replaced, and its error. An empty optional
  // leaves the mic test without an engine.
  if (screen.mic_test) {
    screen.mic_test->engine =
        test_engine ? std::make_shared<audio::AudioEngine>(std::move(*test_engine)) : nullptr;
    screen.mic_test->error = std::move(test_error);
  }
  if (notice) set_notice(app, std::move(*notice));
}

// Collects every voice state of the connected voice channel, keyed by ssrc, and hands them with
// the saved per-user volumes to the engine's shared state. Without a session or a connected entry
// nothing changes.
void sync_user_volumes(App& app) {
  if (!app.voice) return;
  const ChannelEntry* entry = app.entry(app.voice->channel);
  if (!entry || !entry->connected()) return;
  std::vector<protocol::VoiceState> states;
  states.reserve(entry->connection->voice.size());
  for (const auto& [ssrc, state] : entry->connection->voice) states.push_back(state);
  audio::sync_user_volumes(*app.voice->engine->shared, states, app.settings.voice.user_volumes);
}

// ---- Screens and direct connections (nothing is shared or watched on this platform) ----

void stop_own_share(App& app) {
  // Own shares are never made here; dropping one ends it in order.
  app.screen_session.reset();
}

void stop_watching_channel(App&, std::uint64_t) {
  // No watch window can open on this platform, so the watch list stays empty.
}

namespace {

// A direct connection that finds no watch or share to belong to is closed.
Task refuse_direct(const DirectResult& result) {
  // A connection that succeeded is closed with a goodbye; a failed one is only logged.
  if (result) screen::close_with_bye(*result);
  else log::info(kTarget, "no direct share: {}", result.error());
  return Task::none();
}

// Needs a viewed channel. A session in another channel is left first. A session in the same
// channel stays, and the join is sent for the new room. The join is recorded as pending before it
// is sent, which is what a reconnection joins again. The lost-channel record is cleared.
Task on(App& app, msg::JoinVoice m) {
  if (!app.view_channel) return Task::none();
  const std::uint64_t channel = *app.view_channel;
  if (app.voice && app.voice->channel != channel) {
    if (ChannelEntry* old = app.entry(app.voice->channel)) send_command(*old, ClientMessage{cm::LeaveVoice{}});
    leave_voice(app);
  } else if (!app.voice && app.pending_voice_join && app.pending_voice_join->channel != channel) {
    // A join still waiting elsewhere is withdrawn, or that channel would put us in two rooms.
    if (ChannelEntry* old = app.entry(app.pending_voice_join->channel))
      send_command(*old, ClientMessage{cm::LeaveVoice{}});
  }
  app.pending_voice_join = VoiceJoin{channel, m.room};
  app.voice_lost_channel.reset();
  join_voice(app, channel, m.room);
  return Task::none();
}

// The leave goes to the voice channel, or else to the channel of a join still pending. The cue
// plays only when a session existed. The pending and lost records are cleared, so nothing rejoins
// later.
Task on(App& app, msg::LeaveVoice) {
  std::optional<std::uint64_t> tell;
  if (app.voice) {
    play_cue_if_enabled(app, SoundCue::VoiceLeave);
    tell = app.voice->channel;
  } else if (app.pending_voice_join) {
    tell = app.pending_voice_join->channel;
  }
  app.pending_voice_join.reset();
  app.voice_lost_channel.reset();
  leave_voice(app);
  if (tell)
    if (ChannelEntry* entry = app.entry(*tell)) send_command(*entry, ClientMessage{cm::LeaveVoice{}});
  return Task::none();
}

// Unmuting also undeafens, because deafen always implies mute. Example: muted and deafened, then
// toggled, gives both false. Muting leaves deafen as it is.
Task on(App& app, msg::ToggleMute) {
  auto& f = app.voice_flags;
  f.muted = !f.muted;
  if (!f.muted) f.deafened = false;
  send_voice_state(app);
  play_cue_if_enabled(app, f.muted ? SoundCue::Mute : SoundCue::Unmute);
  return Task::none();
}

// Deafening saves the mute state and forces mute; undeafening restores it. Example: unmuted,
// deafen gives muted=true and muted_before_deafen=false; undeafen gives muted=false.
Task on(App& app, msg::ToggleDeafen) {
  auto& f = app.voice_flags;
  f.deafened = !f.deafened;
  if (f.deafened) {
    f.muted_before_deafen = f.muted;
    f.muted = true;
  } else {
    f.muted = f.muted_before_deafen;
  }
  send_voice_state(app);
  play_cue_if_enabled(app, f.deafened ? SoundCue::Deafen : SoundCue::Undeafen);
  return Task::none();
}

// The cue plays only in push-to-talk mode, in voice, and when the key really changes state, so
// repeated presses stay silent. The held flag is stored in every case, and reopen_voice_audio
// copies it into a new engine.
Task on(App& app, msg::PushToTalk m) {
  auto& f = app.voice_flags;
  if (app.settings.voice.mode == store::VoiceMode::PushToTalk && m.pressed != f.ptt_held && app.voice)
    play_cue_if_enabled(app, m.pressed ? SoundCue::PttDown : SoundCue::PttUp);
  f.ptt_held = m.pressed;
  if (app.voice) app.voice->engine->shared->ptt_held.store(m.pressed);
  return Task::none();
}

// Gains within 0.01 of 1.0 are erased rather than stored, so only users with a changed volume are
// saved. Example: 0.995 erases the key, and 1.2 stores it.
Task on(App& app, msg::UserVolumeChanged m) {
  auto& volumes = app.settings.voice.user_volumes;
  const std::string key = m.user.to_string();
  if (std::fabs(m.gain - 1.0f) < 0.01f) volumes.erase(key);
  else volumes[key] = m.gain;
  sync_user_volumes(app);
  save_settings(app);
  return Task::none();
}

// Refreshes the speaking set and the settings meter: from the voice engine, else the test engine,
// else the -100 dB floor. It then applies user volumes again and, at most every two seconds,
// checks whether the voice devices changed.
Task on(App& app, msg::AudioTick) {
  if (!app.voice) {
    app.speaking = {};
  } else {
    auto now = audio::AudioEngine::speaking(*app.voice->engine->shared);
    app.speaking.ssrcs = std::set<std::uint32_t>(now.ssrcs.begin(), now.ssrcs.end());
    app.speaking.self = now.self;
  }
  auto& screen = app.settings_screen;
  if (screen.open && screen.mic_test) {
    if (app.voice) screen.meter_db = app.voice->engine->shared->level_db.load();
    else if (screen.mic_test->engine) screen.meter_db = screen.mic_test->engine->shared->level_db.load();
    else screen.meter_db = -100.0f;
  }
  sync_user_volumes(app);  // the watch list is always empty here, so there is nothing to poll first
  const Instant now = app.services.now();
  // The time is recorded before checking, so a failed reopen is tried again only after the next
  // interval.
  if (now - app.last_device_check > 2s) {
    app.last_device_check = now;
    if (app.voice && audio_device_changed(app.settings.voice, *app.voice->engine, *audio_device_host(app))) {
      log::info(kTarget, "audio device changed; reopening");
      // A failed reopen has already left voice; its text is shown as a notice.
      if (auto failure = reopen_voice_audio(app)) set_notice(app, std::move(*failure));
    }
  }
  return Task::none();
}

Task on(App& app, msg::VoiceSettingChanged m) {
  apply_voice_setting(app, m.change);  // written to the file when the settings screen closes
  return Task::none();
}

// Opening the picker lists the capture sources, each with its index as the id. Closing it discards
// any choice.
Task on(App& app, msg::ShowSharePicker m) {
  if (m.shown) {
    app.share_picker = SharePicker{};
    for (const auto& name : screen::capture_sources())
      app.share_picker->sources.push_back({app.share_picker->sources.size(), name});
  } else {
    app.share_picker.reset();
  }
  return Task::none();
}

Task on(App& app, msg::ShareSourceSelected m) {
  if (app.share_picker) app.share_picker->source = m.source;
  return Task::none();
}

Task on(App& app, msg::ShareModeChanged m) {
  if (app.share_picker) app.share_picker->mode = m.mode;
  return Task::none();
}

Task on(App& app, msg::ShareQualityChanged m) {
  if (app.share_picker) app.share_picker->quality = m.height;
  return Task::none();
}

// The picker is taken out first, so it closes whatever the outcome. When no source was chosen,
// chosen is sources.size(), one past the last index.
Task on(App& app, msg::StartSharing) {
  auto picker = std::exchange(app.share_picker, std::nullopt);
  if (!picker) return Task::none();
  screen::SharePicker taken;
  for (const auto& s : picker->sources) taken.sources.push_back(s.name);
  taken.chosen = picker->source.value_or(taken.sources.size());
  taken.quality = picker->quality;
  taken.text_mode = picker->mode == protocol::ShareMode::Text;
  const ChannelEntry* voice_entry = app.voice ? app.entry(app.voice->channel) : nullptr;
  // screen::start_screen_share decides the outcome from the picker and from whether voice is
  // active and connected. Only its flags and notice are applied here.
  auto outcome = screen::start_screen_share(taken, app.voice.has_value(), voice_entry && voice_entry->connected());
  if (outcome.stop_own_share) stop_own_share(app);
  if (outcome.error_cue) play_cue_if_enabled(app, SoundCue::Error);
  if (outcome.notice) set_notice(app, std::move(*outcome.notice));
  return Task::none();
}

Task on(App& app, msg::StopSharing) {
  stop_own_share(app);
  return Task::none();
}

// Gathers what the connected voice channel knows about the share: whether it is listed, who shares
// it, and the layer labels when the connection has the share-layers feature.
// screen::open_screen_window may answer with a notice.
Task on(App& app, msg::WatchShare m) {
  screen::WatchRequest request;
  request.in_voice = app.voice.has_value();
  if (const ChannelEntry* entry = app.voice ? app.entry(app.voice->channel) : nullptr; entry && entry->connected()) {
    const auto& c = *entry->connection;
    if (auto share = c.shares.find(m.share); share != c.shares.end()) {
      request.share_listed = true;
      if (auto member = c.members.find(share->second.user_id); member != c.members.end())
        request.sharer = member->second.display_name;
      if (c.has_feature("share-layers")) request.layer_labels = screen::plan_share_layers(share->second.spec);
    }
  }
  if (auto notice = screen::open_screen_window(request)) set_notice(app, std::move(*notice));
  return Task::none();
}

// The policy is stored on the channel's server entry. The saved server list is then rebuilt from
// every channel in order before saving, so it matches the live entries.
Task on(App& app, msg::DirectPolicyChanged m) {
  ChannelEntry* entry = app.entry(m.channel);
  if (!entry) return Task::none();
  entry->server.direct = m.policy;
  app.settings.servers.clear();
  for (const auto& e : app.channels) app.settings.servers.push_back(e.server);
  save_settings(app);
  return Task::none();
}

// A finished connect or accept is refused the same way.
Task on(App&, msg::DirectConnectFinished m) { return refuse_direct(m.result); }
Task on(App&, msg::DirectAcceptFinished m) { return refuse_direct(m.result); }
// Without watches or an own share there is no direct connection to give up.
Task on(App&, msg::StopWatching) { return Task::none(); }
Task on(App&, msg::DirectSessionClosed) { return Task::none(); }

}  // namespace

// Sends each voice message to its matching on overload by visiting the variant.
Task update_voice(App& app, VoiceMessage m) {
  return std::visit([&](auto&& one) { return on(app, std::move(one)); }, std::move(m));
}

}  // namespace pilsar::app
