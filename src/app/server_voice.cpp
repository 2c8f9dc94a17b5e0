// What the server says about members, voice states and screen shares, and
// keeping local voice in line with it.
#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "net/voice_sink.hpp"
#include "screen/layers.hpp"

namespace pilsar::app {
namespace {

namespace sm = protocol::server_message;
namespace cm = protocol::client_message;
using sounds::SoundCue;

// The room of the user's own voice state in this channel, if any.
std::optional<std::int64_t> own_room(const ChannelEntry& entry) {
  if (!entry.connection) return std::nullopt;
  const auto& c = *entry.connection;
  auto it = c.voice.find(c.your_ssrc);
  return it == c.voice.end() ? std::nullopt : it->second.room_id;
}

// The user's voice room here, for the cue rules: only while voice runs in this channel.
std::optional<std::int64_t> cue_room(const App& app, const ChannelEntry& entry) {
  if (!app.voice || app.voice->channel != entry.id()) return std::nullopt;
  return own_room(entry);
}

void on(App& app, ChannelEntry& entry, const sm::MemberUpserted& m, Task* avatar) {
  if (app.gallery) {
    Task task = gallery_task(app.gallery->request_avatar(m.value.avatar ? std::optional<std::string_view>(*m.value.avatar)
                                                                        : std::nullopt));
    if (avatar) *avatar = std::move(task);
  }
  auto& c = *entry.connection;
  if (m.value.user_id == c.you.user_id) c.you = m.value;
  c.members.upsert(m.value);
}

void on(App&, ChannelEntry& entry, const sm::MemberRemoved& m, Task*) { entry.connection->members.erase(m.user_id); }

void on(App& app, ChannelEntry& entry, const sm::VoiceStateChanged& m, Task*) {
  auto& c = *entry.connection;
  const auto& state = m.value;
  if (const auto room = cue_room(app, entry); room && state.ssrc != c.your_ssrc) {
    std::optional<std::int64_t> old;
    if (auto it = c.voice.find(state.ssrc); it != c.voice.end()) old = it->second.room_id;
    const bool was_here = old == room, is_here = state.room_id == room;
    if (!was_here && is_here) play_cue_if_enabled(app, SoundCue::PersonJoin);
    if (was_here && !is_here) play_cue_if_enabled(app, SoundCue::PersonLeave);
  }
  // A state in a room the channel does not have could never be shown, and
  // would let a server grow the map without bound.
  if (state.room_id && c.has_room(*state.room_id)) c.voice[state.ssrc] = state;
  else c.voice.erase(state.ssrc);
}

void on(App& app, ChannelEntry& entry, const sm::ShareStarted& m, Task*) {
  if (!entry.connection->has_room(m.value.room_id)) return;
  if (const auto room = cue_room(app, entry); room && m.value.room_id == *room)
    play_cue_if_enabled(app, SoundCue::ShareStart);
  entry.connection->shares[m.value.share_id] = m.value;
}

void on(App& app, ChannelEntry& entry, const sm::ShareEnded& m, Task*) {
  auto& shares = entry.connection->shares;
  auto it = shares.find(m.share_id);
  if (it == shares.end()) return;
  if (const auto room = cue_room(app, entry); room && it->second.room_id == *room)
    play_cue_if_enabled(app, SoundCue::ShareEnd);
  shares.erase(it);
}

void on(App& app, ChannelEntry& entry, const sm::ShareLayer& m, Task*) {
  const auto& shares = entry.connection->shares;
  auto it = shares.find(m.share_id);
  if (it == shares.end()) return;
  const auto labels = screen::plan_share_layers(it->second.spec);
  if (m.layer >= labels.size()) return;
  const std::string& label = labels[m.layer];
  using R = protocol::ShareLayerReason;
  switch (m.reason.kind) {
    case R::Chosen: break;
    case R::Network:
      set_notice(app, trf("The screen's quality dropped to {}: your connection can't take more",
                          "La calidad de la pantalla bajó a {}: tu conexión no da para más", label));
      break;
    case R::Crowd:
      set_notice(app, trf("The screen's quality dropped to {} because {} people are watching",
                          "La calidad de la pantalla bajó a {} porque hay {} personas mirando", label,
                          m.reason.viewers));
      break;
    case R::Restored:
      set_notice(app, trf("The screen's quality is back to {}", "La calidad de la pantalla volvió a {}", label));
      break;
  }
}

// Accepting needs an own share, which never exists on this platform.
void on(App&, ChannelEntry& entry, const sm::DirectOffer& m, Task*) {
  send_command(entry, protocol::ClientMessage{cm::DirectAnswer{m.share_id, m.from, std::nullopt}});
}

// They concern an own share or an open screen window: neither exists here.
void on(App&, ChannelEntry&, const sm::KeyframeRequested&, Task*) {}
void on(App&, ChannelEntry&, const sm::ShareViewers&, Task*) {}
void on(App&, ChannelEntry&, const sm::ShareLayersWanted&, Task*) {}
void on(App&, ChannelEntry&, const sm::DirectAnswer&, Task*) {}

template <class T>
concept VoiceKind = requires(App& a, ChannelEntry& e, const T& m, Task* t) { on(a, e, m, t); };

void start_voice(App& app, ChannelEntry& entry) {
  if (app.settings_screen.mic_test) app.settings_screen.mic_test->engine.reset();
  auto engine = audio::AudioEngine::start(app.settings.voice, entry.slots.voice, audio_start_options(app));
  if (!engine) {
    send_command(entry, protocol::ClientMessage{cm::LeaveVoice{}});
    app.pending_voice_join.reset();
    play_cue_if_enabled(app, SoundCue::Error);
    set_notice(app, audio::open_audio_failed_text(engine.error()));
    return;
  }
  engine->shared->muted.store(app.voice_flags.muted);
  engine->shared->deafened.store(app.voice_flags.deafened);
  if (entry.slots.voice_sink) net::set_voice_sink(*entry.slots.voice_sink, *engine);
  app.voice = VoiceSession{std::make_shared<audio::AudioEngine>(std::move(*engine)), entry.id()};
  register_ptt_hotkey(app);
  const bool back = app.voice_lost_channel == entry.id();
  app.voice_lost_channel.reset();
  play_cue_if_enabled(app, back ? SoundCue::ConnectionBack : SoundCue::VoiceJoin);
}

}  // namespace

bool apply_voice_message(App& app, ChannelEntry& entry, const protocol::ServerMessage& message, Task* avatar) {
  if (!entry.connection) return false;
  return std::visit(
      [&](const auto& m) {
        using T = std::remove_cvref_t<decltype(m)>;
        if constexpr (VoiceKind<T>) {
          on(app, entry, m, avatar);
          return true;
        } else {
          return false;
        }
      },
      message.value);
}

Task sync_voice_session(App& app, std::uint64_t channel) {
  ChannelEntry* entry = app.entry(channel);
  if (!entry) return Task::none();
  const bool in_room = own_room(*entry).has_value();
  const bool here = app.voice && app.voice->channel == channel;
  if (here && !in_room) {
    app.pending_voice_join.reset();
    leave_voice(app);
    play_cue_if_enabled(app, SoundCue::VoiceLeave);
    return Task::none();
  }
  if (!in_room || here) return Task::none();
  // Only a join this client asked for starts audio: a listing that arrives
  // after a leave (before the server has applied it) must not reopen the microphone.
  if (!app.pending_voice_join || app.pending_voice_join->channel != channel) return Task::none();
  if (app.voice) leave_voice(app);
  start_voice(app, *entry);
  return Task::none();
}

}  // namespace pilsar::app
