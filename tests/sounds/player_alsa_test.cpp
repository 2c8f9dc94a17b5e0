// Two overlapping cues through a real ALSA output (a PulseAudio null sink), recorded
// from the sink's monitor: the recording is their sum.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cmath>
#include <thread>

#include "audio/device.hpp"
#include "audio/resample.hpp"
#include "audio/sample.hpp"
#include "sounds/clips.hpp"
#include "sounds/sounds.hpp"

using namespace pilsar;
using namespace pilsar::sounds;
using namespace std::chrono_literals;

namespace {

float to_float(audio::SampleFormat f, const std::byte* p) {
  switch (f) {
    case audio::SampleFormat::F32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case audio::SampleFormat::S32: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return audio::s32_to_float(v);
    }
    case audio::SampleFormat::S16: {
      std::int16_t v;
      std::memcpy(&v, p, 2);
      return audio::s16_to_float(v);
    }
    case audio::SampleFormat::U16: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return audio::u16_to_float(v);
    }
    case audio::SampleFormat::Other:
      break;
  }
  return 0;
}

std::vector<float> at_rate(const std::vector<float>& clip, std::uint32_t rate) {
  audio::LinearResampler rs(48000.0 / rate);
  std::vector<float> out;
  rs.process(clip, out);
  return out;
}

double dot(const std::vector<float>& rec, std::size_t lag, const std::vector<float>& clip) {
  double s = 0;
  for (std::size_t i = 0; i < clip.size() && lag + i < rec.size(); ++i) s += double(rec[lag + i]) * clip[i];
  return s;
}

// The lag near `around` at which the clip best matches the recording.
std::size_t best_lag(const std::vector<float>& rec, const std::vector<float>& clip, std::size_t around,
                     std::size_t span) {
  std::size_t best = around;
  double best_v = -1e300;
  for (std::size_t lag = around > span ? around - span : 0; lag < around + span; ++lag) {
    const double v = dot(rec, lag, clip);
    if (v > best_v) best_v = v, best = lag;
  }
  return best;
}

}  // namespace

TEST(SoundsOnAlsa, TwoOverlappingCuesMixIntoOneOutput) {
  auto host = audio::alsa_host();
  auto in_config = host->default_config("pilsar_a_in", audio::Direction::Input);
  ASSERT_TRUE(in_config) << in_config.error().chain();
  const auto cfg = *in_config;
  const std::size_t capacity = cfg.sample_rate * 2;
  std::vector<float> recorded(capacity);
  std::atomic<std::size_t> filled{0};
  const std::size_t width = audio::sample_bytes(cfg.format);
  auto capture = host->build_input_stream(
      "pilsar_a_in", cfg,
      [&](const std::byte* data, std::size_t frames) {
        std::size_t at = filled.load();
        for (std::size_t f = 0; f < frames && at < capacity; ++f, ++at) {
          recorded[at] = to_float(cfg.format, data + f * cfg.channels * width);  // channel 0
        }
        filled.store(at);
      },
      [](const std::string&) {});
  ASSERT_TRUE(capture) << capture.error().chain();
  ASSERT_TRUE((*capture)->start());
  // The sink's monitor yields data only while something plays: keep it running with silence.
  auto out_config = host->default_config("pilsar_a_out", audio::Direction::Output);
  ASSERT_TRUE(out_config);
  const std::size_t out_frame = out_config->channels * audio::sample_bytes(out_config->format);
  auto keeper = host->build_output_stream(
      "pilsar_a_out", *out_config,
      [out_frame](std::byte* data, std::size_t frames) { std::memset(data, 0, frames * out_frame); },
      [](const std::string&) {});
  ASSERT_TRUE(keeper && (*keeper)->start());

  auto [tx, rx] = notify::unbounded_queue<SoundRequest>();
  std::thread player([rx = std::move(rx), host]() mutable { run_sounds(std::move(rx), host, {}); });
  const auto started = std::chrono::steady_clock::now();
  while (filled.load() < cfg.sample_rate / 5 && std::chrono::steady_clock::now() - started < 5s) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(filled.load(), cfg.sample_rate / 5) << "the monitor delivers nothing";
  tx.send({static_cast<std::uint8_t>(SoundCue::VoiceJoin), "alsa:pilsar_a_out", 0.9F});
  tx.send({static_cast<std::uint8_t>(SoundCue::Message), "alsa:pilsar_a_out", 0.9F});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (filled.load() < capacity && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  capture->reset();
  keeper->reset();
  tx.reset();
  player.join();
  ASSERT_EQ(filled.load(), capacity);

  auto a = decode_clip(kBuiltinClips[static_cast<int>(SoundCue::VoiceJoin)]);
  auto b = decode_clip(kBuiltinClips[static_cast<int>(SoundCue::Message)]);
  ASSERT_TRUE(a && b);
  auto ca = at_rate(*a, cfg.sample_rate);
  auto cb = at_rate(*b, cfg.sample_rate);
  for (auto& v : ca) v *= 0.9F;
  for (auto& v : cb) v *= 0.9F;

  // Where the sound begins, then each cue's exact position around it.
  std::size_t onset = 0;
  while (onset < recorded.size() && std::fabs(recorded[onset]) < 0.01F) ++onset;
  ASSERT_LT(onset, recorded.size()) << "nothing was played";
  const std::size_t span = cfg.sample_rate / 20;  // 50 ms
  const std::size_t la = best_lag(recorded, ca, onset, span);
  const std::size_t lb = best_lag(recorded, cb, onset, span);
  // Both started within 50 ms of each other, so they overlapped for most of their length.
  EXPECT_LT(la > lb ? la - lb : lb - la, span);

  // Taking both clips out leaves next to nothing: the output carried their sum.
  std::vector<float> residual = recorded;
  for (std::size_t i = 0; i < ca.size() && la + i < residual.size(); ++i) residual[la + i] -= ca[i];
  for (std::size_t i = 0; i < cb.size() && lb + i < residual.size(); ++i) residual[lb + i] -= cb[i];
  double energy = 0, left = 0;
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    energy += double(recorded[i]) * recorded[i];
    left += double(residual[i]) * residual[i];
  }
  EXPECT_GT(energy, 0.0);
  EXPECT_LT(left, 0.1 * energy) << "rate " << cfg.sample_rate << " lags " << la << " " << lb;
  std::printf("residual %.5f of the recorded energy\n", left / energy);
}
