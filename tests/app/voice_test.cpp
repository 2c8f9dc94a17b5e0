// Voice in the core: joining and leaving, the server's voice states starting and
// stopping the engine on the fake device host, lost connections, device reopen
// failures, mute and deafen, and the cues of people and shares.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app_driver/app_driver.hpp"
#include "audio/fake_device.hpp"
#include "hotkey/service.hpp"
#include "net/voice_sink.hpp"

namespace pilsar::test {
namespace {

namespace msg = app::msg;
namespace cm = protocol::client_message;
namespace sm = protocol::server_message;
using protocol::ClientMessage;
using sounds::SoundCue;
using namespace std::chrono_literals;

// The ssrc each Channel gives the user; voice states that carry it are the user's own.
constexpr std::uint32_t kOwnSsrc = 11;
// Every Channel has voice rooms kRoom to kRoom + 2; tests join kRoom.
constexpr std::int64_t kRoom = 7;

// Builds a distinct id from n in the last byte; user(1) is the local user that Channel sets.
protocol::Uuid user(std::uint8_t n) {
  protocol::Uuid u;
  u.bytes[15] = n;
  return u;
}

// A signed-in app whose voice opens on a fake device host.
struct Voice {
  // Shared with the app so tests can read open_streams and set build_error or source while the app
  // runs.
  std::shared_ptr<audio::FakeHost> host = std::make_shared<audio::FakeHost>();
  // The options come from a lambda called in place; host is declared first, so it is already built
  // when the lambda reads it.
  AppDriver d{[this] {
    DriverOptions o;
    o.audio_host = host;
    return o;
  }()};

  // The session is set directly, so the app counts as signed in without any network step.
  Voice() {
    account::Session s;
    s.session_token = "tok";
    s.user.username = "ana";
    d.app().session = s;
  }
  app::App& app() { return d.app(); }

  // Cue numbers queued since the last call.
  std::vector<SoundCue> cues() {
    // take_sounds drains the queue, so each call returns only the cues queued since the last call.
    std::vector<SoundCue> out;
    for (const auto& r : d.take_sounds()) out.push_back(static_cast<SoundCue>(r.cue));
    return out;
  }
};

// A connected channel with a voice room and a command queue the test reads.
struct Channel {
  std::uint64_t id;
  notify::Receiver<ClientMessage> sent;

  Channel(app::App& app, std::uint64_t channel) : id(channel) {
    app::ChannelEntry e;
    e.server.id = channel;
    // Makes the slots that hold the voice sink, whose has_engine the tests check.
    e.slots = net::ChannelSlots::make();
    e.status.value = app::ChannelStatus::Connected{};
    e.connection.emplace();
    // voice_state(kOwnSsrc, ...) matches this number, and that match is what starts or stops
    // audio.
    e.connection->your_ssrc = kOwnSsrc;
    e.connection->you.user_id = user(1);
    // Three voice rooms, ids 7 to 9, so moves between rooms the channel knows can be traced.
    for (std::int64_t r = kRoom; r <= kRoom + 2; ++r)
      e.connection->rooms.push_back(protocol::Room{r, protocol::RoomKind::Voice, "voice", std::int32_t(r)});
    app.channels.push_back(std::move(e));
    // The entry is moved into app.channels first, so reconnect can find it through app.entry.
    reconnect(app);
  }
  // A new session: a fresh command queue.
  void reconnect(app::App& app) {
    // Both ends are replaced, so commands sent before a reconnect can no longer be read.
    auto [tx, rx] = notify::unbounded_queue<ClientMessage>();
    sent = std::move(rx);
    app.entry(id)->commands = std::move(tx);
  }
  std::vector<ClientMessage> take() {
    std::vector<ClientMessage> out;
    while (auto m = sent.try_recv()) out.push_back(std::move(*m));
    return out;
  }
};

template <class T>
bool is(const ClientMessage& m) {
  return std::holds_alternative<T>(m.value);
}

// One server message for the channel, then the voice session sync, as the dispatcher runs them.
void server(app::App& app, std::uint64_t channel, protocol::ServerMessage m) {
  app::ChannelEntry* entry = app.entry(channel);
  ASSERT_NE(entry, nullptr);
  // The message must be reported as handled; the sync then starts or stops the engine to match the
  // stored voice state.
  EXPECT_TRUE(app::apply_voice_message(app, *entry, m));
  app::sync_voice_session(app, channel);
}

// A state for user who with the given ssrc; a room of nullopt means out of voice.
protocol::ServerMessage voice_state(std::uint32_t ssrc, std::optional<std::int64_t> room, std::uint8_t who = 1) {
  return protocol::ServerMessage{sm::VoiceStateChanged{protocol::VoiceState{user(who), room, ssrc, false, false}}};
}

// Joins the room and lets the server confirm it.
void enter_voice(Voice& v, Channel& ch) {
  // JoinVoice acts on the viewed channel, so view_channel is set first. After the confirmation,
  // commands and cues are drained so tests start from empty queues.
  v.app().view_channel = ch.id;
  v.d.send(msg::JoinVoice{kRoom});
  server(v.app(), ch.id, voice_state(kOwnSsrc, kRoom));
  ASSERT_TRUE(v.app().voice.has_value());
  ch.take();
  v.cues();
}

TEST(VoiceJoin, SendsTheJoinAndTheMuteStateOnlyWhenSet) {
  for (const bool muted : {true, false}) {
    Voice v;
    Channel ch(v.app(), 5);
    v.app().view_channel = 5;
    v.app().voice_flags.muted = muted;
    v.d.send(msg::JoinVoice{kRoom});
    const auto sent = ch.take();
    // When muted, a SetVoiceState follows the join; when unmuted, only the join is sent.
    ASSERT_EQ(sent.size(), muted ? 2u : 1u);
    EXPECT_EQ(std::get<cm::JoinVoice>(sent[0].value).room_id, kRoom);
    if (muted) {
      const auto& state = std::get<cm::SetVoiceState>(sent[1].value);
      EXPECT_TRUE(state.muted);
      EXPECT_FALSE(state.deafened);
    }
    ASSERT_TRUE(v.app().pending_voice_join);
    EXPECT_EQ(v.app().pending_voice_join->channel, 5u);
    EXPECT_FALSE(v.app().voice) << "audio waits for the server";
    // No stream opens before the server confirms the join.
    EXPECT_EQ(v.host->open_streams(), 0);
  }
}

TEST(VoiceJoin, TheServersVoiceStateStartsTheEngineAndItsEndStopsIt) {
  Voice v;
  Channel ch(v.app(), 5);
  v.app().view_channel = 5;
  v.app().voice_flags.muted = true;
  v.d.send(msg::JoinVoice{kRoom});
  server(v.app(), 5, voice_state(kOwnSsrc, kRoom));
  ASSERT_TRUE(v.app().voice);
  EXPECT_EQ(v.app().voice->channel, 5u);
  EXPECT_EQ(v.host->open_streams(), 2);
  EXPECT_TRUE(v.app().voice->engine->shared->muted.load()) << "the engine starts with the user's flags";
  EXPECT_TRUE(v.app().channels[0].slots.voice_sink->has_engine());
  EXPECT_EQ(v.cues(), std::vector{SoundCue::VoiceJoin});

  // The server takes the user out of voice.
  server(v.app(), 5, voice_state(kOwnSsrc, std::nullopt));
  EXPECT_FALSE(v.app().voice);
  EXPECT_FALSE(v.app().pending_voice_join);
  EXPECT_FALSE(v.app().channels[0].slots.voice_sink->has_engine());
  EXPECT_EQ(v.host->open_streams(), 0);
  EXPECT_EQ(v.cues(), std::vector{SoundCue::VoiceLeave});
}

TEST(VoiceJoin, LostConnectionEndsVoiceKeepsTheJoinAndTheReconnectionComesBack) {
  Voice v;
  Channel ch(v.app(), 5);
  enter_voice(v, ch);

  // The drop ends audio but keeps the pending join and notes voice_lost_channel, so the next
  // confirmation plays ConnectionBack instead of VoiceJoin.
  app::voice_connection_lost(v.app(), 5);
  EXPECT_EQ(v.cues(), std::vector{SoundCue::ConnectionLost});
  EXPECT_FALSE(v.app().voice);
  EXPECT_EQ(v.host->open_streams(), 0);
  ASSERT_TRUE(v.app().pending_voice_join) << "kept so the reconnection joins again";
  EXPECT_EQ(v.app().pending_voice_join->room, kRoom);
  EXPECT_EQ(v.app().voice_lost_channel, std::optional<std::uint64_t>(5));

  // Reconnected: the join goes out again and the server's answer restarts audio.
  ch.reconnect(v.app());
  // The fresh queue from reconnect receives the join that join_voice sends again for the pending
  // room.
  app::join_voice(v.app(), 5, v.app().pending_voice_join->room);
  const auto sent = ch.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(is<cm::JoinVoice>(sent[0]));
  server(v.app(), 5, voice_state(kOwnSsrc, kRoom));
  EXPECT_TRUE(v.app().voice);
  EXPECT_EQ(v.cues(), std::vector{SoundCue::ConnectionBack});
  EXPECT_FALSE(v.app().voice_lost_channel);

  // A drop of another channel leaves voice alone.
  app::voice_connection_lost(v.app(), 6);
  EXPECT_TRUE(v.app().voice);
}

TEST(VoiceJoin, AFailedDeviceReopenLeavesTheRoomWithTheErrorCueAndNotice) {
  Voice v;
  Channel ch(v.app(), 5);
  enter_voice(v, ch);
  // The first tick only records the check time; the flags set below are seen on a later check.
  v.d.send(msg::AudioTick{});  // the first tick only notes the check time
  v.host->build_error = audio::AudioError("device unplugged");
  // stream_failed marks the running engine's stream as failed; build_error makes the reopen that
  // follows fail.
  v.app().voice->engine->shared->stream_failed->store(true);

  // At 1 s the 2 s window has not passed, so no check runs.
  v.d.advance(1s);
  v.d.send(msg::AudioTick{});
  EXPECT_TRUE(v.app().voice) << "devices are checked at most every 2 seconds";

  // At 3 s in all the check runs and the reopen fails. The app then leaves: one LeaveVoice, the
  // Error cue, and a notice with the device error text.
  v.d.advance(2s);
  v.d.send(msg::AudioTick{});
  EXPECT_FALSE(v.app().voice);
  EXPECT_FALSE(v.app().pending_voice_join);
  const auto sent = ch.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(is<cm::LeaveVoice>(sent[0]));
  EXPECT_EQ(v.cues(), std::vector{SoundCue::Error});
  EXPECT_EQ(v.app().notice.text, "Couldn't open audio: device unplugged");
  EXPECT_EQ(v.host->open_streams(), 0);
}

TEST(VoiceJoin, ADeviceReopenThatWorksKeepsVoiceAndTheFlags) {
  Voice v;
  Channel ch(v.app(), 5);
  enter_voice(v, ch);
  v.app().voice_flags.deafened = true;
  v.app().voice_flags.ptt_held = true;
  // The old engine is kept to prove that a new one replaced it.
  const auto old = v.app().voice->engine;
  // nullopt means the reopen worked. The new engine takes deafened and ptt_held from voice_flags,
  // and it sends nothing and plays no cue.
  EXPECT_EQ(app::reopen_voice_audio(v.app()), std::nullopt);
  ASSERT_TRUE(v.app().voice);
  EXPECT_NE(v.app().voice->engine, old);
  EXPECT_TRUE(v.app().voice->engine->shared->deafened.load());
  EXPECT_TRUE(v.app().voice->engine->shared->ptt_held.load());
  EXPECT_TRUE(ch.take().empty());
  EXPECT_TRUE(v.cues().empty());
}

TEST(VoiceLeave, AListingThatArrivesAfterLeavingDoesNotReopenTheMicrophone) {
  Voice v;
  Channel ch(v.app(), 5);
  enter_voice(v, ch);
  // Leaving stops audio at once, without waiting for the server.
  v.d.send(msg::LeaveVoice{});
  auto sent = ch.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(is<cm::LeaveVoice>(sent[0]));
  EXPECT_EQ(v.cues(), std::vector{SoundCue::VoiceLeave});
  EXPECT_EQ(v.host->open_streams(), 0);

  // Before the server applies the leave it still lists the user in the room.
  server(v.app(), 5, voice_state(12, kRoom, 2));
  // With the pending join cleared, a late listing of the user's own ssrc must not start the engine
  // again.
  server(v.app(), 5, voice_state(kOwnSsrc, kRoom));
  EXPECT_FALSE(v.app().voice);
  EXPECT_EQ(v.host->open_streams(), 0);
  EXPECT_TRUE(ch.take().empty());
  EXPECT_TRUE(v.cues().empty());
}

TEST(VoiceLeave, LeavingWithOnlyAPendingJoinTellsThatChannel) {
  Voice v;
  Channel ch(v.app(), 5);
  v.app().view_channel = 5;
  v.d.send(msg::JoinVoice{kRoom});
  ch.take();
  // Audio never started, so no VoiceLeave cue plays, but the channel holding the pending join
  // still gets LeaveVoice.
  v.d.send(msg::LeaveVoice{});
  const auto sent = ch.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(is<cm::LeaveVoice>(sent[0]));
  EXPECT_TRUE(v.cues().empty());
  EXPECT_FALSE(v.app().pending_voice_join);
}

TEST(VoiceJoin, MovingToAnotherChannelLeavesTheFirstOnTheServerToo) {
  Voice v;
  Channel a(v.app(), 5);
  Channel b(v.app(), 6);
  // A join in A is still waiting when the user joins in B.
  v.app().view_channel = 5;
  v.d.send(msg::JoinVoice{kRoom});
  a.take();
  v.app().view_channel = 6;
  // Joining in B while A is still pending sends LeaveVoice to A first.
  v.d.send(msg::JoinVoice{kRoom});
  auto to_a = a.take();
  ASSERT_EQ(to_a.size(), 1u);
  EXPECT_TRUE(is<cm::LeaveVoice>(to_a[0]));
  EXPECT_TRUE(is<cm::JoinVoice>(b.take().at(0)));
  // A's late confirmation starts nothing; B's does.
  server(v.app(), 5, voice_state(kOwnSsrc, kRoom));
  EXPECT_FALSE(v.app().voice);
  server(v.app(), 6, voice_state(kOwnSsrc, kRoom));
  ASSERT_TRUE(v.app().voice);
  EXPECT_EQ(v.app().voice->channel, 6u);

  // Running in B, joining in A sends LeaveVoice to B and stops audio at once.
  v.app().view_channel = 5;
  v.d.send(msg::JoinVoice{kRoom});
  ASSERT_EQ(b.take().size(), 1u);
  EXPECT_FALSE(v.app().voice);
  EXPECT_EQ(v.host->open_streams(), 0);
  // Joining again in the channel already pending sends no leave.
  v.d.send(msg::JoinVoice{kRoom + 1});
  const auto again = a.take();
  EXPECT_TRUE(std::ranges::none_of(again, [](const auto& m) { return is<cm::LeaveVoice>(m); }));
}

TEST(VoiceFlags, MuteAndDeafenFollowEachOtherWithTheirCues) {
  // Each step toggles deafen or mute, then gives the expected flags and the cue that follows.
  struct Step {
    bool deafen;  // else mute
    bool muted, deafened;
    SoundCue cue;
  };
  struct Case {
    bool start_muted;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {true, {{true, true, true, SoundCue::Deafen}, {true, true, false, SoundCue::Undeafen}}},
      {false, {{true, true, true, SoundCue::Deafen}, {true, false, false, SoundCue::Undeafen}}},
      {false, {{true, true, true, SoundCue::Deafen}, {false, false, false, SoundCue::Unmute}}},
      {false, {{false, true, false, SoundCue::Mute}, {false, false, false, SoundCue::Unmute}}},
  };
  for (const auto& c : cases) {
    Voice v;
    Channel ch(v.app(), 5);
    v.app().voice_flags.muted = c.start_muted;
    enter_voice(v, ch);
    for (const auto& s : c.steps) {
      if (s.deafen) v.d.send(msg::ToggleDeafen{});
      else v.d.send(msg::ToggleMute{});
      EXPECT_EQ(v.app().voice_flags.muted, s.muted);
      EXPECT_EQ(v.app().voice_flags.deafened, s.deafened);
      // The mic cues play even while deafened.
      EXPECT_EQ(v.cues(), std::vector{s.cue});
      // After each toggle the engine's flags mirror voice_flags, and exactly one SetVoiceState is
      // sent.
      EXPECT_EQ(v.app().voice->engine->shared->muted.load(), s.muted);
      EXPECT_EQ(v.app().voice->engine->shared->deafened.load(), s.deafened);
      const auto sent = ch.take();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(std::get<cm::SetVoiceState>(sent[0].value).muted, s.muted);
    }
  }
}

TEST(VoiceFlags, PushToTalkCuesOnceAndAlwaysMovesTheGate) {
  Voice v;
  Channel ch(v.app(), 5);
  enter_voice(v, ch);
  v.app().settings.voice.mode = store::VoiceMode::PushToTalk;
  // Clearing sounds.off turns the key's cues on.
  v.app().settings.sounds.off.clear();  // the key's cues are off by default
  v.d.send(msg::PushToTalk{true});
  // A second press while the key is held plays no second cue.
  v.d.send(msg::PushToTalk{true});
  EXPECT_EQ(v.cues(), std::vector{SoundCue::PttDown});
  EXPECT_TRUE(v.app().voice->engine->shared->ptt_held.load());
  // After the switch to voice activity, the release plays no cue but still clears ptt_held.
  v.app().settings.voice.mode = store::VoiceMode::VoiceActivity;
  v.d.send(msg::PushToTalk{false});
  EXPECT_TRUE(v.cues().empty());
  EXPECT_FALSE(v.app().voice->engine->shared->ptt_held.load());
}

TEST(ServerVoice, PersonAndShareCuesOnlyForTheUsersOwnRoom) {
  Voice v;
  Channel ch(v.app(), 5);
  // Not in voice: nobody's coming and going plays anything.
  server(v.app(), 5, voice_state(20, kRoom, 2));
  EXPECT_TRUE(v.cues().empty());
  enter_voice(v, ch);

  struct Case {
    std::optional<std::int64_t> room;
    std::vector<SoundCue> cues;
  };
  const Case moves[] = {
      {kRoom + 1, {SoundCue::PersonLeave}},  // from our room to another
      {kRoom + 2, {}},                       // between two other rooms
      {kRoom, {SoundCue::PersonJoin}},       // into ours
      {std::nullopt, {SoundCue::PersonLeave}},
      {kRoom, {SoundCue::PersonJoin}},
  };
  for (const auto& m : moves) {
    server(v.app(), 5, voice_state(20, m.room, 2));
    EXPECT_EQ(v.cues(), m.cues);
  }
  // After the last move, ssrc 20 is back in kRoom in the connection's voice map.
  EXPECT_EQ(v.app().channels[0].connection->voice.at(20).room_id, kRoom);

  protocol::Share share;
  share.share_id = 3;
  share.room_id = kRoom;
  share.spec.height = 1080;
  server(v.app(), 5, protocol::ServerMessage{sm::ShareStarted{share}});
  EXPECT_EQ(v.cues(), std::vector{SoundCue::ShareStart});
  // A drop for the crowd reason sets a notice with the watcher count. The Restored change sets
  // none, so the earlier text remains.
  server(v.app(), 5, protocol::ServerMessage{sm::ShareLayer{3, 1, protocol::ShareLayerReason::crowd(4)}});
  EXPECT_EQ(v.app().notice.text, "The screen's quality dropped to 720p because 4 people are watching");
  server(v.app(), 5, protocol::ServerMessage{sm::ShareLayer{3, 3, {protocol::ShareLayerReason::Restored}}});
  EXPECT_EQ(v.app().notice.text, "The screen's quality dropped to 720p because 4 people are watching");
  server(v.app(), 5, protocol::ServerMessage{sm::ShareEnded{3}});
  // The second ShareEnded names a share that is already gone, so it plays nothing.
  server(v.app(), 5, protocol::ServerMessage{sm::ShareEnded{3}});
  EXPECT_EQ(v.cues(), std::vector{SoundCue::ShareEnd}) << "an unknown share plays nothing";

  // A direct offer is declined.
  server(v.app(), 5, protocol::ServerMessage{sm::DirectOffer{9, user(2), {}}});
  const auto sent = ch.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<cm::DirectAnswer>(sent[0].value).to, user(2));
  EXPECT_FALSE(std::get<cm::DirectAnswer>(sent[0].value).offer);
}

// A server could otherwise fill these maps with rooms that never existed.
TEST(ServerVoice, StatesAndSharesInRoomsTheChannelDoesNotHaveAreNotKept) {
  Voice v;
  Channel ch(v.app(), 5);
  const auto& c = *v.app().channels[0].connection;
  for (std::uint32_t n = 0; n < 100; ++n) {
    // Rooms 1000 to 1099 are not among the channel's rooms, so no state or share for them is kept.
    server(v.app(), 5, voice_state(100 + n, 1000 + n, 2));
    protocol::Share share;
    share.share_id = 100 + n;
    share.room_id = 1000 + n;
    server(v.app(), 5, protocol::ServerMessage{sm::ShareStarted{share}});
  }
  EXPECT_TRUE(c.voice.empty());
  EXPECT_TRUE(c.shares.empty());
  server(v.app(), 5, voice_state(20, kRoom, 2));
  // A move into unknown room 999 removes ssrc 20 entirely instead of leaving it in kRoom.
  server(v.app(), 5, voice_state(20, 999, 2));
  EXPECT_FALSE(c.voice.contains(20)) << "moving to an unknown room leaves the known one";
}

TEST(ServerVoice, StartingVoiceStopsTheMicrophoneTestAndAFailedStartLeaves) {
  Voice v;
  Channel ch(v.app(), 5);
  // Opening the voice section starts a microphone test engine with two streams; its first listed
  // input is the system default.
  v.d.send(msg::OpenSettings{static_cast<std::uint8_t>(app::SettingsSection::VoiceAndAudio)});
  ASSERT_TRUE(v.app().settings_screen.mic_test);
  ASSERT_TRUE(v.app().settings_screen.mic_test->engine);
  EXPECT_EQ(v.app().settings_screen.mic_test->inputs.front().label, "System default");
  EXPECT_EQ(v.host->open_streams(), 2);
  enter_voice(v, ch);
  EXPECT_FALSE(v.app().settings_screen.mic_test->engine);
  // Entering voice stops the test engine, so only the voice engine's two streams are open.
  EXPECT_EQ(v.host->open_streams(), 2) << "only the voice engine runs";
  v.d.send(msg::LeaveVoice{});
  v.cues();
  ch.take();

  // build_error makes the next engine start fail, so the server's confirmation ends in LeaveVoice,
  // the Error cue and a notice.
  v.host->build_error = audio::AudioError("busy");
  v.app().view_channel = 5;
  v.d.send(msg::JoinVoice{kRoom});
  ch.take();
  server(v.app(), 5, voice_state(kOwnSsrc, kRoom));
  EXPECT_FALSE(v.app().voice);
  EXPECT_FALSE(v.app().pending_voice_join);
  const auto sent = ch.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(is<cm::LeaveVoice>(sent[0]));
  EXPECT_EQ(v.cues(), std::vector{SoundCue::Error});
  EXPECT_EQ(v.app().notice.text, "Couldn't open audio: busy");
}

TEST(VoiceSettings, MeterFollowsTheTestEngineAndVolumesReachTheEngine) {
  Voice v;
  // Every sample reads 0.5, so the measured level rises well above -40 dB.
  v.host->source = [](std::uint64_t, std::uint16_t) { return 0.5f; };  // a loud microphone
  Channel ch(v.app(), 5);
  v.d.send(msg::OpenSettings{static_cast<std::uint8_t>(app::SettingsSection::VoiceAndAudio)});
  auto& screen = v.app().settings_screen;
  // The meter stays at -100 until an AudioTick copies the engine's level into it.
  EXPECT_EQ(screen.meter_db, -100.0f);
  const auto& level = screen.mic_test->engine->shared->level_db;
  // Waits up to 3 s (300 x 10 ms) for the engine thread to report a level above -40 dB.
  for (int i = 0; i < 300 && level.load() < -40.0f; ++i) std::this_thread::sleep_for(10ms);
  v.d.send(msg::AudioTick{});
  EXPECT_GT(screen.meter_db, -40.0f);
  // Moving to another section ends the microphone test and closes its streams.
  v.d.send(msg::SettingsSectionSelected{app::SettingsSection::Appearance});
  EXPECT_FALSE(screen.mic_test);
  EXPECT_EQ(v.host->open_streams(), 0);

  enter_voice(v, ch);
  server(v.app(), 5, voice_state(20, kRoom, 2));
  v.d.send(msg::UserVolumeChanged{user(2), 0.5f});
  {
    std::lock_guard lock(v.app().voice->engine->shared->volumes_mutex);
    // The per-user volume reaches the engine keyed by that user's ssrc, 20.
    EXPECT_EQ(v.app().voice->engine->shared->volumes, (std::map<std::uint32_t, float>{{20, 0.5f}}));
  }
  // After 1.005, user_volumes is empty, so a volume this close to full is not kept as a per-user
  // setting.
  v.d.send(msg::UserVolumeChanged{user(2), 1.005f});
  EXPECT_TRUE(v.app().settings.voice.user_volumes.empty());
  // A threshold change is written live; an input device change replaces the engine.
  const auto before = v.app().voice->engine;
  v.d.send(msg::VoiceSettingChanged{{audio::VoiceSettingChange::ThresholdDb{-30.0f}}});
  EXPECT_EQ(v.app().voice->engine, before);
  EXPECT_FLOAT_EQ(before->shared->threshold_db.load(), -30.0f);
  // The input device change replaces the engine while voice stays on.
  v.d.send(msg::VoiceSettingChanged{{audio::VoiceSettingChange::InputDevice{"default"}}});
  ASSERT_TRUE(v.app().voice);
  EXPECT_NE(v.app().voice->engine, before);
}

TEST(Screens, ShareAndWatchAnswerWithThisPlatformsNotices) {
  Voice v;
  Channel ch(v.app(), 5);
  v.d.send(msg::ShowSharePicker{true});
  ASSERT_TRUE(v.app().share_picker);
  EXPECT_TRUE(v.app().share_picker->sources.empty());
  // With no sources, StartSharing only closes the picker and shows no notice.
  v.d.send(msg::StartSharing{});
  EXPECT_FALSE(v.app().share_picker);
  EXPECT_FALSE(v.app().notice.text) << "nothing to share: the picker only closes";

  enter_voice(v, ch);
  protocol::Share share;
  share.share_id = 3;
  share.room_id = kRoom;
  server(v.app(), 5, protocol::ServerMessage{sm::ShareStarted{share}});
  // Share 4 is unknown, so nothing happens; share 3 gives this platform's notice.
  v.d.send(msg::WatchShare{4});
  EXPECT_FALSE(v.app().notice.text);
  v.d.send(msg::WatchShare{3});
  EXPECT_EQ(v.app().notice.text, "Couldn't open the screen: Watching screens only works on Windows for now");

  // The policy is set on the entry and saved as one server record in the settings.
  v.d.send(msg::DirectPolicyChanged{5, store::DirectPolicy::Everyone});
  EXPECT_EQ(v.app().channels[0].server.direct, store::DirectPolicy::Everyone);
  ASSERT_EQ(v.app().settings.servers.size(), 1u);
  EXPECT_EQ(v.app().settings.servers[0].direct, store::DirectPolicy::Everyone);
}

}  // namespace
}  // namespace pilsar::test

namespace pilsar::test {
namespace {

TEST(AudioDevices, OnlyAFollowedSystemDefaultCanMoveUnderTheEngine) {
  struct Case {
    std::optional<std::string> configured;
    std::string opened;
    std::optional<std::string> host_default;
    bool changed;
  };
  // A configured device is never followed. With none configured, the answer is "changed" whenever
  // the opened name differs from the host default, even when only one side is empty; two empty
  // sides count as unchanged.
  const Case cases[] = {
      {"alsa:hw0", "alsa:hw0", "alsa:default", false},  // a chosen device is never followed
      {"alsa:hw0", "", std::nullopt, false},
      {std::nullopt, "alsa:default", "alsa:default", false},
      {std::nullopt, "alsa:default", "alsa:other", true},
      {std::nullopt, "", "alsa:default", true},
      {std::nullopt, "alsa:default", std::nullopt, true},
      {std::nullopt, "", std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::default_device_changed(c.configured, c.opened, c.host_default), c.changed)
        << c.configured.value_or("-") << " " << c.opened << " " << c.host_default.value_or("-");

  // A stream error counts whatever the settings say.
  auto host = std::make_shared<audio::FakeHost>();
  store::VoiceSettings settings;
  // A named device is configured here, yet a stream error below still counts as a change.
  settings.input_device = "default";
  // The engine is started on its own host, outside the app.
  auto engine = audio::AudioEngine::start(settings, audio::VoiceTransport{}, {host});
  ASSERT_TRUE(engine);
  EXPECT_FALSE(app::audio_device_changed(settings, *engine, *host));
  engine->shared->stream_failed->store(true);
  EXPECT_TRUE(app::audio_device_changed(settings, *engine, *host));
}

TEST(PushToTalkKey, TheStreamIsListedWithTheServiceAndARefusedKeyStaysUnregistered) {
  Voice v;
  // With no hotkey manager, the push-to-talk stream is absent from the subscription.
  v.app().hotkey_manager.reset();
  const auto has_stream = [&] {
    const auto subs = v.app().subscription();
    return std::ranges::any_of(subs.recipes(), [](const ui::Subscription::Recipe& r) {
      return r.type == ui::Subscription::Type::Stream && r.identity.ends_with("push-to-talk");
    });
  };
  EXPECT_FALSE(has_stream());
  // With nullopt there is no display, so the service starts but refuses every key.
  v.app().hotkey_manager = hotkey::HotkeyService::start(std::nullopt);  // no display: it refuses keys
  EXPECT_TRUE(has_stream()) << "listed whether or not a key is registered";

  Channel ch(v.app(), 5);
  v.app().settings.voice.mode = store::VoiceMode::PushToTalk;
  enter_voice(v, ch);
  // Registration failed during enter_voice, so ptt_hotkey stays empty, and register_ptt_hotkey
  // tries again on each call.
  EXPECT_FALSE(v.app().ptt_hotkey);
  app::register_ptt_hotkey(v.app());  // tried again on every call
  EXPECT_FALSE(v.app().ptt_hotkey);
}

}  // namespace
}  // namespace pilsar::test
