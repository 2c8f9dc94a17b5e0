// Two overlapping cues through a real ALSA output (a PulseAudio null sink), recorded
// from the sink's monitor: what the player hands to the device is their sum, and the
// recording carries it. On a busy machine the device may starve (an underrun plays a
// gap of silence, an overrun drops recorded frames), so the recording is matched to
// what was played piece by piece, each piece where it landed, and what the pieces
// leave of it counts against it (sounds/recording.hpp).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/device.hpp"
#include "audio/resample.hpp"
#include "audio/sample.hpp"
#include "sounds/clips.hpp"
#include "sounds/recording.hpp"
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


// The clips' places in a signal and what is left of it once both are taken out.
struct PairFit {
  std::size_t la = 0, lb = 0;
  double left = 0, energy = 0;
};

std::optional<PairFit> fit_pair(const std::vector<float>& signal, const std::vector<float>& ca,
                                const std::vector<float>& cb, std::size_t span) {
  // Where the sound begins, then each cue's exact position around it.
  std::size_t onset = 0;
  while (onset < signal.size() && std::fabs(signal[onset]) < 0.01F) ++onset;
  if (onset == signal.size()) return std::nullopt;
  PairFit fit;
  fit.la = best_lag(signal, ca, onset, span);
  fit.lb = best_lag(signal, cb, onset, span);
  std::vector<float> residual = signal;
  for (std::size_t i = 0; i < ca.size() && fit.la + i < residual.size(); ++i) residual[fit.la + i] -= ca[i];
  for (std::size_t i = 0; i < cb.size() && fit.lb + i < residual.size(); ++i) residual[fit.lb + i] -= cb[i];
  for (std::size_t i = 0; i < signal.size(); ++i) {
    fit.energy += double(signal[i]) * signal[i];
    fit.left += double(residual[i]) * residual[i];
  }
  return fit;
}

// Passes everything through to another host and keeps channel 0 of every buffer the
// output streams fill: what was played, as the device was given it.
class TapHost final : public audio::DeviceHost {
 public:
  explicit TapHost(std::shared_ptr<audio::DeviceHost> inner) : inner_(std::move(inner)) {}

  std::expected<std::vector<audio::DeviceInfo>, audio::AudioError> devices(audio::Direction dir) override {
    return inner_->devices(dir);
  }
  std::expected<audio::StreamConfig, audio::AudioError> default_config(const std::string& device,
                                                                       audio::Direction dir) override {
    return inner_->default_config(device, dir);
  }
  std::expected<std::unique_ptr<audio::Stream>, audio::AudioError> build_input_stream(
      const std::string& device, const audio::StreamConfig& config, audio::InputCallback data,
      audio::ErrorCallback error) override {
    return inner_->build_input_stream(device, config, std::move(data), std::move(error));
  }
  std::expected<std::unique_ptr<audio::Stream>, audio::AudioError> build_output_stream(
      const std::string& device, const audio::StreamConfig& config, audio::OutputCallback data,
      audio::ErrorCallback error) override {
    const std::size_t frame = config.channels * audio::sample_bytes(config.format);
    auto tap = [this, data = std::move(data), format = config.format, frame](std::byte* out, std::size_t frames) {
      data(out, frames);
      std::lock_guard lock(mutex_);
      for (std::size_t f = 0; f < frames; ++f) played_.push_back(to_float(format, out + f * frame));
    };
    return inner_->build_output_stream(device, config, std::move(tap), std::move(error));
  }

  std::vector<float> played() {
    std::lock_guard lock(mutex_);
    return played_;
  }

 private:
  std::shared_ptr<audio::DeviceHost> inner_;
  std::mutex mutex_;
  std::vector<float> played_;
};

}  // namespace

TEST(SoundsOnAlsa, TwoOverlappingCuesMixIntoOneOutput) {
  auto host = audio::alsa_host();
  auto in_config = host->default_config("pilsar_a_in", audio::Direction::Input);
  ASSERT_TRUE(in_config) << in_config.error().chain();
  const auto cfg = *in_config;
  // Room for the cues behind seconds of gaps that a starved device may leave.
  const std::size_t capacity = cfg.sample_rate * 4;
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

  auto tap = std::make_shared<TapHost>(host);
  auto [tx, rx] = notify::unbounded_queue<SoundRequest>();
  std::thread player([rx = std::move(rx), tap]() mutable { run_sounds(std::move(rx), tap, {}); });
  // Generous limits: a machine busy with builds starts streams slowly.
  const auto started = std::chrono::steady_clock::now();
  while (filled.load() < cfg.sample_rate / 5 && std::chrono::steady_clock::now() - started < 30s) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(filled.load(), cfg.sample_rate / 5) << "the monitor delivers nothing";
  tx.send({static_cast<std::uint8_t>(SoundCue::VoiceJoin), "alsa:pilsar_a_out", 0.9F});
  tx.send({static_cast<std::uint8_t>(SoundCue::Message), "alsa:pilsar_a_out", 0.9F});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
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
  const std::size_t span = cfg.sample_rate / 20;  // 50 ms

  // What the player gave the device: both cues started within 50 ms of each other, so
  // they overlapped for most of their length, and taking both out leaves next to
  // nothing: the output carried their sum.
  const auto played = tap->played();
  const auto fit = fit_pair(played, ca, cb, span);
  ASSERT_TRUE(fit) << "nothing was played";
  EXPECT_LT(fit->la > fit->lb ? fit->la - fit->lb : fit->lb - fit->la, span);
  EXPECT_GT(fit->energy, 0.0);
  EXPECT_LT(fit->left, 0.1 * fit->energy) << "rate " << cfg.sample_rate << " lags " << fit->la << " " << fit->lb;

  // The recording from the sink carries what was played, 10 ms by 10 ms, and nothing else.
  const auto heard = sounds::testing::match_recording(recorded, played, cfg.sample_rate);
  EXPECT_TRUE(heard.carried()) << "of the played energy " << heard.missing / heard.energy << " missing, "
                               << heard.extra / heard.energy << " more; " << heard.moves << " moves";
  std::printf(
      "residual %.5f of the played energy; of it %.5f missing from the recording and %.5f more in it, %d moves\n",
      fit->left / fit->energy, heard.missing / heard.energy, heard.extra / heard.energy, heard.moves);
}
