// The running engine on the paced fake device host: start and its failures, device
// formats, the whole voice path from one engine's microphone to another's speaker.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/fake_device.hpp"
#include "audio/mod.hpp"
#include "audio/settings.hpp"
#include "helpers.hpp"

namespace pilsar::audio {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::rms;

std::shared_ptr<FakeHost> host_with(std::vector<FakeHost::Device> extra = {}) {
  auto h = std::make_shared<FakeHost>();
  for (auto& d : extra) h->device_list.push_back(std::move(d));
  return h;
}

store::VoiceSettings quiet_settings() {
  store::VoiceSettings s;
  s.noise_suppression = false;
  return s;
}

TEST(Engine, StartFailuresGiveTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&, store::VoiceSettings&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"mic config",
       [](FakeHost& h, store::VoiceSettings& s) {
         h.device_list.push_back({{"mic", {}}, std::nullopt, true, false});
         s.input_device = "alsa:mic";
       },
       "microphone config: device mic does not answer"},
      {"speaker config",
       [](FakeHost& h, store::VoiceSettings& s) {
         h.device_list.push_back({{"spk", {}}, std::nullopt, false, true});
         s.output_device = "alsa:spk";
       },
       "speaker config: device spk does not answer"},
      {"mic format",
       [](FakeHost& h, store::VoiceSettings& s) {
         h.device_list.push_back({{"mic", {}}, fake_config(1, 48000, SampleFormat::Other), true, false});
         s.input_device = "alsa:mic";
       },
       "unsupported microphone format u8"},
      {"speaker format",
       [](FakeHost& h, store::VoiceSettings& s) {
         h.device_list.push_back({{"spk", {}}, fake_config(2, 48000, SampleFormat::Other), false, true});
         s.output_device = "alsa:spk";
       },
       "unsupported speaker format u8"},
      {"stream build",
       [](FakeHost& h, store::VoiceSettings&) { h.build_error = AudioError("cannot open", {"device busy"}); },
       "cannot open: device busy"},
  };
  for (const auto& c : cases) {
    auto host = host_with();
    store::VoiceSettings s = quiet_settings();
    c.setup(*host, s);
    auto e = AudioEngine::start(s, VoiceTransport{}, {host});
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error().chain(), c.error) << c.name;
    EXPECT_EQ(host->open_streams(), 0) << c.name;
  }
}

TEST(Engine, LateDeviceIsReleasedAfterAFailedStart) {
  auto host = host_with();
  host->build_delay = 300ms;
  const auto t0 = Clock::now();
  auto e = AudioEngine::start(quiet_settings(), VoiceTransport{}, {host, 100ms});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().chain(), "audio device did not respond");
  EXPECT_LT(Clock::now() - t0, 250ms);
  // The io thread opens its streams late, sees the stop flag and lets them go.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(eventually([&] { return host->open_streams() == 0; }));
  EXPECT_TRUE(host->played("default").empty());
}

TEST(Engine, StopsAndJoinsWhenTheLastCopyGoes) {
  auto host = host_with();
  auto e = AudioEngine::start(quiet_settings(), VoiceTransport{}, {host});
  ASSERT_TRUE(e) << e.error().chain();
  EXPECT_EQ(e->input_device_name, "alsa:default");
  EXPECT_EQ(e->output_device_name, "alsa:default");
  EXPECT_EQ(host->open_streams(), 2);
  std::optional<AudioEngine> copy = *e;
  e = std::unexpected(AudioError("gone"));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(host->open_streams(), 2);  // the copy keeps it running
  EXPECT_FALSE(copy->shared->stop.load());
  auto shared = copy->shared;
  copy.reset();
  EXPECT_TRUE(shared->stop.load());
  EXPECT_EQ(host->open_streams(), 0);  // joined before the drop returned
}

TEST(Engine, DropDoesNotHangOnADeviceThatStallsWhenClosed) {
  auto host = host_with();
  host->close_delay = 4s;
  auto e = AudioEngine::start(quiet_settings(), VoiceTransport{}, {host});
  ASSERT_TRUE(e) << e.error().chain();
  auto shared = e->shared;
  const auto before = std::chrono::steady_clock::now();
  e = std::unexpected(AudioError("gone"));
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_TRUE(shared->stop.load());
  EXPECT_LT(waited, 3s) << "the drop waited for the stuck device";
  EXPECT_EQ(host->open_streams(), 2);  // still closing in the background
  // The stuck thread finishes by itself once the device lets go.
  EXPECT_TRUE(eventually([&] { return host->open_streams() == 0; }, 15s));
}

// A device whose transfers return at once (as ALSA's null device does): the engine
// still moves sound and sends voice at about the real rate, and stops at once.
TEST(Engine, DeviceThatReturnsAtOnceKeepsTime) {
  auto host = host_with();
  host->immediate = true;
  auto sender = std::make_shared<testing::RelaySender>(1);
  VoiceTransport transport;
  transport.set_connection(sender);
  store::VoiceSettings settings = quiet_settings();
  settings.mode = store::VoiceMode::PushToTalk;
  const auto t0 = Clock::now();
  auto e = AudioEngine::start(settings, transport, {host});
  ASSERT_TRUE(e) << e.error().chain();
  e->shared->ptt_held = true;
  std::this_thread::sleep_for(500ms);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Real time, a little faster and a few 10 ms periods ahead.
  const double most = (secs + 0.1) * 48000 / 0.95;
  EXPECT_GT(host->frames_moved(Direction::Input), 0U);
  EXPECT_LE(static_cast<double>(host->frames_moved(Direction::Input)), most);
  EXPECT_LE(static_cast<double>(host->frames_moved(Direction::Output)), most);
  EXPECT_LE(static_cast<double>(sender->sent().size()), most / 960);

  const auto before = Clock::now();
  e = std::unexpected(AudioError("gone"));
  EXPECT_LT(Clock::now() - before, 500ms);
  EXPECT_EQ(host->open_streams(), 0);  // joined, not left to end on their own
}

TEST(Engine, StreamErrorIsFlaggedAndTheEngineRuns) {
  auto host = host_with();
  host->runtime_error = "device unplugged";
  host->source = [](std::uint64_t f, std::uint16_t) { return testing::tone(f, 48000, 0.5F); };
  auto e = AudioEngine::start(quiet_settings(), VoiceTransport{}, {host});
  ASSERT_TRUE(e);
  EXPECT_TRUE(eventually([&] { return e->shared->stream_failed->load(); }));
  EXPECT_TRUE(eventually([&] { return e->shared->level_db.load() > -10.0F; }));
}

// Each microphone format and channel layout reaches the engine as the channels' average.
TEST(Engine, MicrophoneFormatsAndChannelsAverage) {
  struct Case {
    SampleFormat format;
    std::uint16_t channels;
    std::uint32_t rate;
  };
  const Case cases[] = {{SampleFormat::F32, 1, 48000},
                        {SampleFormat::S32, 2, 48000},
                        {SampleFormat::S16, 4, 44100},
                        {SampleFormat::U16, 4, 48000}};
  for (const auto& c : cases) {
    auto host = host_with({{{"mic", {}}, fake_config(c.channels, c.rate, c.format), true, true}});
    // 0.5 on the first two channels, nothing on the others.
    host->source = [](std::uint64_t, std::uint16_t ch) { return ch < 2 ? 0.5F : 0.0F; };
    store::VoiceSettings s = quiet_settings();
    s.input_device = "alsa:mic";
    s.output_device = "alsa:mic";
    auto e = AudioEngine::start(s, VoiceTransport{}, {host});
    ASSERT_TRUE(e);
    const float mean = c.channels == 1 ? 0.5F : 1.0F / static_cast<float>(c.channels);
    const float want = 20.0F * std::log10(mean);
    EXPECT_TRUE(eventually([&] { return std::abs(e->shared->level_db.load() - want) < 0.01F; }))
        << static_cast<int>(c.format) << " got " << e->shared->level_db.load() << " want " << want;
    // Nothing to play: every speaker format plays its silence.
    EXPECT_TRUE(eventually([&] { return !host->played("mic").empty(); }, 30s));
    const auto played = host->played("mic");
    EXPECT_EQ(rms(played), 0.0F);
  }
}

struct Pair {
  std::shared_ptr<FakeHost> host_a = host_with({{{"mic", {}}, fake_config(2, 44100), true, false}});
  std::shared_ptr<FakeHost> host_b = host_with();
  std::optional<AudioEngine> a;
  std::optional<AudioEngine> b;
  std::shared_ptr<testing::RelaySender> relay;

  explicit Pair(float amplitude) {
    host_a->source = [amplitude](std::uint64_t f, std::uint16_t) { return testing::tone(f, 44100, amplitude); };
    auto eb = AudioEngine::start(quiet_settings(), VoiceTransport{}, {host_b});
    EXPECT_TRUE(eb);
    b = *eb;
    relay = std::make_shared<testing::RelaySender>(77, b->shared);
    VoiceTransport transport;
    transport.set_connection(relay);
    store::VoiceSettings s = quiet_settings();
    s.input_device = "alsa:mic";
    auto ea = AudioEngine::start(s, transport, {host_a});
    EXPECT_TRUE(ea);
    a = *ea;
  }
  // RMS of the last `ms` of B's left speaker channel.
  float tail_rms(int ms) {
    const auto left = testing::channel_of(host_b->played("default"), 2, 0);
    const std::size_t n = 48U * static_cast<std::size_t>(ms);
    if (left.size() < n) return -1.0F;
    return rms(std::span(left).last(n));
  }
};

TEST(Engine, VoiceTravelsFromMicrophoneToSpeakerWithGains) {
  Pair p(0.5F);
  set_user_volumes(*p.b->shared, {{77, 0.5F}});
  ASSERT_TRUE(eventually([&] { return p.relay->sent().size() >= 25; }));
  // 0.5 amplitude x gain 0.5 x output volume 1.0. Each level is waited for: a busy
  // machine may starve the engine for a while, and a wrong gain never reaches it.
  const float want = 0.25F / std::sqrt(2.0F);
  auto reaches = [&](int ms, float level, float tolerance) {
    return eventually([&] { return std::abs(p.tail_rms(ms) - level) <= tolerance; }, 30s);
  };
  reaches(200, want, want * 0.15F);
  EXPECT_NEAR(p.tail_rms(200), want, want * 0.15F);
  EXPECT_TRUE(p.a->speaking().self);
  EXPECT_EQ(p.b->speaking().ssrcs, std::vector<std::uint32_t>{77});
  EXPECT_GT(p.a->shared->level_db.load(), -12.0F);

  // Output volume applies on top of the sender's gain.
  p.b->shared->output_volume = 0.5F;
  reaches(150, want / 2, want * 0.1F);
  EXPECT_NEAR(p.tail_rms(150), want / 2, want * 0.1F);

  // Deafened: silence comes out while buffers drain and indicators keep working.
  p.b->shared->deafened = true;
  reaches(150, 0.0F, 0.0F);
  EXPECT_EQ(p.tail_rms(150), 0.0F);
  EXPECT_EQ(p.b->speaking().ssrcs, std::vector<std::uint32_t>{77});
  {
    std::lock_guard lock(p.b->shared->peers_mutex);
    EXPECT_LE(p.b->shared->peers.at(77).jitter.queue.size(), 12U);
  }
}

TEST(Engine, GateAndMuteStopTheStream) {
  Pair p(0.5F);
  ASSERT_TRUE(eventually([&] { return p.relay->sent().size() >= 5; }));
  p.a->shared->muted = true;
  std::this_thread::sleep_for(60ms);
  const auto count = p.relay->sent().size();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(p.relay->sent().size(), count);
  EXPECT_GT(p.a->shared->level_db.load(), -12.0F);  // the meter keeps moving

  // Push to talk: nothing until the key is held.
  p.a->shared->muted = false;
  apply_live_settings(*p.a->shared, {.mode = store::VoiceMode::PushToTalk});
  std::this_thread::sleep_for(100ms);
  const auto before = p.relay->sent().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p.relay->sent().size(), before);
  p.a->shared->ptt_held = true;
  EXPECT_TRUE(eventually([&] { return p.relay->sent().size() > before + 3; }));
}

TEST(VoiceSettingsChanges, LiveValuesRestartsAndTestEngine) {
  auto host = host_with({{{"usb", {}}, fake_config(1, 44100), true, true}});
  store::VoiceSettings settings = quiet_settings();
  auto voice = AudioEngine::start(settings, VoiceTransport{}, {host});
  ASSERT_TRUE(voice);
  std::optional<AudioEngine> test_engine;
  std::optional<std::string> test_error;
  std::optional<std::string> notice;
  int reopened = 0;
  int registered = 0;
  VoiceSettingHost app{&settings, &*voice, false, &test_engine, &test_error, &notice,
                       [&]() -> std::optional<std::string> {
                         ++reopened;
                         return "Couldn't open audio: gone";
                       },
                       [&] { ++registered; }, {host}};
  using C = VoiceSettingChange;

  // Live values reach the running engine without a restart.
  apply_voice_setting(app, {C::ThresholdDb{-20.0F}});
  apply_voice_setting(app, {C::OutputVolume{0.5F}});
  apply_voice_setting(app, {C::Mode{store::VoiceMode::PushToTalk}});
  apply_voice_setting(app, {C::PttKey{"F10"}});
  EXPECT_EQ(voice->shared->threshold_db.load(), -20.0F);
  EXPECT_EQ(voice->shared->output_volume.load(), 0.5F);
  EXPECT_EQ(voice->shared->mode, kPushToTalk);
  EXPECT_EQ(settings.ptt_key, "F10");
  // The same device, or an empty text while none is set, restarts nothing.
  apply_voice_setting(app, {C::InputDevice{""}});
  apply_voice_setting(app, {C::OutputDevice{std::nullopt}});
  EXPECT_EQ(reopened, 0);
  EXPECT_EQ(registered, 6);

  // Another device in a voice room goes through the reopen; its failure is the notice.
  apply_voice_setting(app, {C::InputDevice{"alsa:usb"}});
  EXPECT_EQ(settings.input_device, "alsa:usb");
  EXPECT_EQ(reopened, 1);
  EXPECT_EQ(notice, "Couldn't open audio: gone");
  EXPECT_FALSE(test_engine);

  // Outside a voice room the microphone test restarts with the new settings...
  app.voice_engine = nullptr;
  app.mic_test_shown = true;
  apply_voice_setting(app, {C::NoiseSuppression{true}});
  ASSERT_TRUE(test_engine);
  EXPECT_EQ(test_engine->input_device_name, "alsa:usb");
  EXPECT_FALSE(test_error);
  // ...and a device that cannot be read leaves it empty with the error text.
  host->device_list[1].config.reset();
  apply_voice_setting(app, {C::InputDevice{std::nullopt}});
  apply_voice_setting(app, {C::InputDevice{"alsa:usb"}});
  EXPECT_FALSE(test_engine);
  EXPECT_EQ(test_error, "Couldn't open audio: microphone config: device usb does not answer");
  EXPECT_EQ(reopened, 1);
}

TEST(VoiceSettingsChanges, UserVolumesFollowVoiceStates) {
  AudioShared shared;
  auto uuid = [](std::uint8_t b) {
    protocol::Uuid u{};
    u.bytes.fill(b);
    return u;
  };
  const std::unordered_map<std::string, float> stored{{uuid(0xab).to_string(), 0.5F}};
  std::vector<protocol::VoiceState> states(2);
  states[0].user_id = uuid(0xab);
  states[0].ssrc = 10;
  states[1].user_id = uuid(0xcd);
  states[1].ssrc = 11;
  sync_user_volumes(shared, states, stored);
  EXPECT_EQ(shared.volumes, (std::map<std::uint32_t, float>{{10, 0.5F}}));
  states[0].ssrc = 12;  // a new voice state moves the gain to the new ssrc
  sync_user_volumes(shared, states, stored);
  EXPECT_EQ(shared.volumes, (std::map<std::uint32_t, float>{{12, 0.5F}}));
}

}  // namespace
}  // namespace pilsar::audio
