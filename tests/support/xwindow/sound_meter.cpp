/*
 * Measures the loudness of an ALSA capture device as root-mean-square levels over 20 ms windows,
 * and lets tests poll those levels. start() opens the device with its default input config. Its
 * callback runs on the stream's thread, adds up squared samples under mu_, and appends a
 * timestamped level each time a window fills. loudest_since, wait_for and heard_since read that
 * list under the same mutex from the test thread.
 */
#include "xwindow/sound_meter.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "audio/device.hpp"
#include "audio/sample.hpp"

namespace pilsar::test {

using namespace std::chrono_literals;

std::map<std::string, std::string> sound_env(const std::string& sink, const std::string& source) {
  return {{"PULSE_SINK", sink}, {"PULSE_SOURCE", source}};
}

SoundMeter::SoundMeter(std::string device) : device_(std::move(device)) {}

SoundMeter::~SoundMeter() = default;

bool SoundMeter::start() {
  auto host = audio::alsa_host();
  auto mc = host->default_config(device_, audio::Direction::Input);
  if (!mc) return false;
  const audio::StreamConfig m = *mc;
  auto meter = host->build_input_stream(
      device_, m,
      [this, m](const std::byte* data, std::size_t frames) {
        // Only the first sample of each frame is read, so only the first channel counts.
        const std::size_t w = audio::sample_bytes(m.format);
        std::lock_guard lock(mu_);
        for (std::size_t f = 0; f < frames; ++f) {
          const float v = audio::read_float_sample(m.format, data + f * m.channels * w);
          window_sum_ += double(v) * v;
          // A window is sample_rate / 50 frames, so 48000 Hz gives 960 frames, which is 20 ms.
          if (++window_n_ == m.sample_rate / 50) {
            windows_.push_back({Clock::now(), float(std::sqrt(window_sum_ / window_n_))});
            window_sum_ = 0;
            window_n_ = 0;
          }
        }
      },
      {});
  if (!meter) return false;
  stream_ = std::move(*meter);
  return stream_->start().has_value();
}

float SoundMeter::loudest_since(Clock::time_point from) {
  std::lock_guard lock(mu_);
  float most = 0;
  // Windows are appended in time order, so the walk goes from the newest and stops at the first
  // one older than `from`.
  for (auto it = windows_.rbegin(); it != windows_.rend() && it->first >= from; ++it) most = std::max(most, it->second);
  return most;
}

bool SoundMeter::wait_for(bool loud, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(250ms);
    const float level = loudest(1000ms);
    if (loud ? level > kLoud : level < kQuiet) return true;
  }
  return false;
}

bool SoundMeter::heard_since(Clock::time_point from, std::chrono::milliseconds limit, float level) {
  const auto end = Clock::now() + limit;
  while (true) {
    if (loudest_since(from) > level) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace pilsar::test
