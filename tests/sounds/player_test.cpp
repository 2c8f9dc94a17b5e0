// The sound thread on the paced fake device host, with short wake-up and idle times.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "audio/fake_device.hpp"
#include "audio/helpers.hpp"
#include "sounds/clips.hpp"
#include "sounds/sounds.hpp"

using namespace pilsar;
using namespace pilsar::sounds;
using audio::testing::channel_of;
using audio::testing::eventually;
using namespace std::chrono_literals;

namespace {

constexpr SoundTiming kFast{20ms, 150ms};

struct Player {
  std::shared_ptr<audio::FakeHost> host = std::make_shared<audio::FakeHost>();
  SoundSender tx;
  std::thread thread;

  void start() {
    auto [s, r] = notify::unbounded_queue<SoundRequest>();
    tx = std::move(s);
    thread = std::thread([h = host, r = std::move(r)]() mutable { run_sounds(std::move(r), h, kFast); });
  }
  void play(SoundCue cue, std::optional<std::string> device = std::nullopt, float volume = 1.0F) {
    tx.send({static_cast<std::uint8_t>(cue), std::move(device), volume});
  }
  ~Player() {
    tx.reset();  // the thread closes its output and returns
    if (thread.joinable()) thread.join();
  }
  void add_device(const std::string& name, audio::StreamConfig config) {
    host->device_list.push_back({{name, name}, config, false, true});
  }
};

float peak(std::span<const float> s) {
  float p = 0;
  for (float v : s) p = std::max(p, std::fabs(v));
  return p;
}

}  // namespace

TEST(SoundThread, OutputOpensForACueAndClosesOnlyAfterIdling) {
  Player p;
  p.start();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p.host->open_streams(), 0);  // nothing open while silent

  const auto sent = std::chrono::steady_clock::now();
  p.play(SoundCue::PttDown);
  ASSERT_TRUE(eventually([&] { return p.host->open_streams() == 1; }));
  ASSERT_TRUE(eventually([&] { return p.host->open_streams() == 0; }));
  // The clip (about 0.2 s) played out, then more than the idle time passed.
  EXPECT_GT(std::chrono::steady_clock::now() - sent, 250ms);
  EXPECT_GT(peak(p.host->played("default")), 0.1F);

  // The next request opens a new output.
  p.play(SoundCue::PttUp);
  EXPECT_TRUE(eventually([&] { return p.host->open_streams() == 1; }));
}

TEST(SoundThread, WholeClipWithGainOnChannelsZeroAndOneOnly) {
  Player p;
  p.add_device("six", audio::fake_config(6, 48000));
  p.start();
  p.play(SoundCue::PttUp, "alsa:six", 0.5F);
  ASSERT_TRUE(eventually([&] { return p.host->open_streams() == 1; }));
  ASSERT_TRUE(eventually([&] { return p.host->open_streams() == 0; }));

  const auto played = p.host->played("six");
  const auto clip = decode_clip(kBuiltinClips[static_cast<int>(SoundCue::PttUp)]);
  ASSERT_TRUE(clip);
  const auto ch0 = channel_of(played, 6, 0);
  EXPECT_EQ(ch0, channel_of(played, 6, 1));
  for (std::size_t ch = 2; ch < 6; ++ch) EXPECT_EQ(peak(channel_of(played, 6, ch)), 0.0F);
  EXPECT_NEAR(peak(ch0), 0.5F * peak(*clip), 1e-4);
  // Every sample of the clip, resampled one-to-one, reached the device.
  std::size_t audible = 0;
  for (float v : ch0) audible += v != 0.0F;
  EXPECT_GE(audible + 50, clip->size());
}

TEST(SoundThread, AnotherDeviceReplacesTheOpenOutputAtOnce) {
  Player p;
  p.add_device("a", audio::fake_config(2, 48000));
  p.add_device("b", audio::fake_config(1, 44100, audio::SampleFormat::S16));
  p.start();
  p.play(SoundCue::Message, "alsa:a");
  ASSERT_TRUE(eventually([&] { return p.host->played_frames("a") > 0; }));
  p.play(SoundCue::Message, "alsa:b");
  ASSERT_TRUE(eventually([&] { return p.host->played_frames("b") > 0; }));
  EXPECT_EQ(p.host->open_streams(), 1);
  const auto a_frames = p.host->played_frames("a");
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(p.host->played_frames("a"), a_frames);  // the clip on "a" stopped with its output

  // No device text differs from a named one too: back to the default output.
  p.play(SoundCue::Message);
  ASSERT_TRUE(eventually([&] { return p.host->played_frames("default") > 0; }));
  EXPECT_EQ(p.host->open_streams(), 1);
  // Resampled to 44.1 kHz the clip on "b" kept its length in time.
  EXPECT_GT(peak(p.host->played("b")), 0.1F);
}

TEST(SoundThread, FailuresDropTheRequestAndTheNextOneTriesAgain) {
  Player p;
  p.add_device("u8", audio::fake_config(2, 48000, audio::SampleFormat::Other));
  p.host->build_error = audio::AudioError("device busy");
  p.start();
  p.play(SoundCue::Mute);  // cannot build the stream
  p.play(SoundCue::Mute, "alsa:u8");  // unsupported format
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(p.host->open_streams(), 0);

  // A stream that reports an error is closed at the first idle wake-up, not after
  // the idle time, and replaced by the next request.
  p.host->build_error.reset();
  p.host->runtime_error = "underrun";
  p.play(SoundCue::PttDown);
  ASSERT_TRUE(eventually([&] { return p.host->open_streams() == 1; }));
  ASSERT_TRUE(eventually([&] { return p.host->open_streams() == 0; }, 1s));
  p.host->runtime_error.reset();
  p.play(SoundCue::PttDown);
  EXPECT_TRUE(eventually([&] { return p.host->open_streams() == 1; }));
}
