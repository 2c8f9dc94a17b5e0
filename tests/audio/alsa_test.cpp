// Real ALSA devices through a private sound server with null sinks (see
// tests/support/with-pulse.sh): a tone enters engine A's microphone, leaves as
// voice datagrams, enters engine B and comes out of B's speaker.
#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "audio/mod.hpp"
#include "audio/settings.hpp"
#include "audio/sample.hpp"
#include "helpers.hpp"

namespace pilsar::audio {
namespace {

using namespace std::chrono_literals;
using testing::rms;

bool listed(const std::vector<DeviceInfo>& list, const std::string& name, const std::string& description) {
  for (const auto& d : list) {
    if (d.name == name && d.description.value_or("") == description) return true;
  }
  return false;
}

TEST(Alsa, ListsDevicesAndReadsTheirConfiguration) {
  auto host = alsa_host();
  auto in = host->devices(Direction::Input);
  auto out = host->devices(Direction::Output);
  ASSERT_TRUE(in && out);
  EXPECT_TRUE(listed(*in, "pilsar_a_in", "Test source A"));
  EXPECT_TRUE(listed(*out, "pilsar_b_out", "Test sink B"));
  auto config = host->default_config("default", Direction::Output);
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_GE(config->channels, 1);
  EXPECT_GT(config->sample_rate, 0U);
  EXPECT_NE(config->format, SampleFormat::Other);
  // alsa-lib complains about unknown devices; that goes to the log, not to stderr.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(host->default_config("no_such_device", Direction::Input));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Alsa, ToneCrossesTwoEnginesAtTheExpectedLevel) {
  auto host = alsa_host();

  // The tone: 440 Hz at amplitude 0.5 into the first sink.
  auto tone_config = host->default_config("pilsar_a_out", Direction::Output);
  ASSERT_TRUE(tone_config);
  const StreamConfig tc = *tone_config;
  const std::size_t tw = sample_bytes(tc.format);
  std::uint64_t frame = 0;
  auto player = host->build_output_stream(
      "pilsar_a_out", tc,
      [&frame, tc, tw](std::byte* data, std::size_t frames) {
        for (std::size_t f = 0; f < frames; ++f, ++frame) {
          const float v = testing::tone(frame, tc.sample_rate, 0.5F);
          for (std::uint16_t c = 0; c < tc.channels; ++c) write_float_sample(tc.format, v, data + (f * tc.channels + c) * tw);
        }
      },
      {});
  ASSERT_TRUE(player) << player.error().chain();

  // The meter: the second sink's monitor, left channel.
  auto meter_config = host->default_config("pilsar_b_in", Direction::Input);
  ASSERT_TRUE(meter_config);
  const StreamConfig mc = *meter_config;
  std::mutex mutex;
  std::vector<float> heard;
  auto meter = host->build_input_stream(
      "pilsar_b_in", mc,
      [&](const std::byte* data, std::size_t frames) {
        std::lock_guard lock(mutex);
        for (std::size_t f = 0; f < frames; ++f) heard.push_back(read_float_sample(mc.format, data + f * mc.channels * sample_bytes(mc.format)));
      },
      {});
  ASSERT_TRUE(meter) << meter.error().chain();
  ASSERT_TRUE((*player)->start());
  ASSERT_TRUE((*meter)->start());

  // A null sink renders in large blocks until a low-latency stream plays into it.
  // The limits of the waits leave room for a machine busy with builds.
  auto heard_frames = [&] {
    std::lock_guard lock(mutex);
    return heard.size();
  };
  ASSERT_TRUE(testing::eventually([&] { return heard_frames() >= mc.sample_rate / 10; }, 30s)) << "the meter hears nothing";

  // Engine B: hears ssrc 77 at half gain on the second sink.
  store::VoiceSettings sb;
  sb.noise_suppression = false;
  sb.input_device = "alsa:pilsar_b_in";
  sb.output_device = "alsa:pilsar_b_out";
  auto b = AudioEngine::start(sb, VoiceTransport{});
  ASSERT_TRUE(b) << b.error().chain();
  EXPECT_EQ(b->output_device_name, "alsa:pilsar_b_out");
  set_user_volumes(*b->shared, {{77, 0.5F}});

  // Engine A: captures the first sink's monitor and sends through the relay into B.
  auto relay = std::make_shared<testing::RelaySender>(77, b->shared);
  VoiceTransport transport;
  transport.set_connection(relay);
  store::VoiceSettings sa = sb;
  sa.input_device = "alsa:pilsar_a_in";
  sa.output_device = "alsa:pilsar_a_out";
  auto a = AudioEngine::start(sa, transport);
  ASSERT_TRUE(a) << a.error().chain();
  EXPECT_EQ(a->input_device_name, "alsa:pilsar_a_in");

  // Once B plays what A hears, B's output is measured from a second on.
  ASSERT_TRUE(testing::eventually(
      [&] { return !relay->sent().empty() && b->speaking().ssrcs == std::vector<std::uint32_t>{77}; }, 30s));
  const std::size_t from = heard_frames() + mc.sample_rate;
  EXPECT_FALSE(relay->sent().empty());
  // A 0.5 sine sits near -9 dB; a starved capture shows silence for a moment.
  EXPECT_TRUE(testing::eventually([&] { return a->shared->level_db.load() > -12.0F; }, 30s))
      << a->shared->level_db.load();
  EXPECT_EQ(b->speaking().ssrcs, std::vector<std::uint32_t>{77});
  // 0.5 amplitude x gain 0.5: RMS 0.177, within 10 %. Measured as the typical 20 ms
  // window of half a second: a slow machine may drop a period here and there, which
  // says nothing about the gains. A device starved for longer (the machine busy with
  // other work) spoils a whole half second: the next one is measured then, up to ten.
  const float want = 0.25F / std::sqrt(2.0F);
  const std::size_t half = mc.sample_rate / 2;
  float level = 0;
  int spans = 0;
  for (; spans < 10; ++spans) {
    const std::size_t end = from + spans * half;
    ASSERT_TRUE(testing::eventually([&] { return heard_frames() >= end; }, 30s));
    std::lock_guard lock(mutex);
    const std::size_t window = mc.sample_rate / 50;
    const auto tail = std::span(heard).subspan(end - half, half);
    std::vector<float> levels;
    for (std::size_t at = 0; at + window <= tail.size(); at += window) levels.push_back(rms(tail.subspan(at, window)));
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    level = levels[levels.size() / 2];
    if (std::fabs(level - want) <= want * 0.1F) break;
  }
  EXPECT_NEAR(level, want, want * 0.1F) << "in each of " << spans << " half seconds";
  EXPECT_FALSE(a->shared->stream_failed->load());
  EXPECT_FALSE(b->shared->stream_failed->load());
}

// ALSA's null device takes and gives sound at once. Its streams still move sound at
// about the real rate (what they may run ahead is a few periods and a little speed)
// and let go at once when dropped, whatever the engine connected to them does.
TEST(Alsa, NullDeviceStreamsKeepTime) {
  auto host = alsa_host();
  for (Direction dir : {Direction::Input, Direction::Output}) {
    SCOPED_TRACE(dir == Direction::Input ? "capture" : "playback");
    auto config = host->default_config("null", dir);
    ASSERT_TRUE(config) << config.error().chain();
    std::atomic<std::uint64_t> frames{0};
    const auto t0 = std::chrono::steady_clock::now();
    auto stream = dir == Direction::Input
                      ? host->build_input_stream(
                            "null", *config, [&frames](const std::byte*, std::size_t n) { frames += n; }, {})
                      : host->build_output_stream(
                            "null", *config, [&frames](std::byte*, std::size_t n) { frames += n; }, {});
    ASSERT_TRUE(stream) << stream.error().chain();
    ASSERT_TRUE((*stream)->start());
    std::this_thread::sleep_for(300ms);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double rate = config->sample_rate;
    EXPECT_GT(frames.load(), 0U);
    EXPECT_LE(static_cast<double>(frames.load()), (secs + 0.1) * rate / 0.95);
    const auto before = std::chrono::steady_clock::now();
    stream->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 200ms);
  }
}

}  // namespace
}  // namespace pilsar::audio
