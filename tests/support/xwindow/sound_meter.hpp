#pragma once
// Sound in window tests run beside the private sound server of
// tests/support/with-pulse.sh: where a client plays and listens, and a meter
// that measures what reaches a sink, read through the monitor's ALSA name.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pilsar::audio {
class Stream;
}

namespace pilsar::test {

// A client's sound goes through ALSA's default device to the sound server,
// which takes its default sink and source from these variables.
std::map<std::string, std::string> sound_env(const std::string& sink, const std::string& source);

// The loudness of an ALSA capture device (a sink's monitor, say "pilsar_b_in")
// in 20 ms windows, kept from start() on.
class SoundMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr float kLoud = 0.05F, kQuiet = 0.005F;

  explicit SoundMeter(std::string device);
  ~SoundMeter();
  bool start();

  // The loudest 20 ms window measured since `from` (0 when none).
  float loudest_since(Clock::time_point from);
  float loudest(std::chrono::milliseconds span) { return loudest_since(Clock::now() - span); }
  // Waits until the loudest window of the last second is above kLoud (or below kQuiet).
  bool wait_for(bool loud, std::chrono::milliseconds limit);
  // Waits until some window after `from` is above `level`; false at the limit.
  bool heard_since(Clock::time_point from, std::chrono::milliseconds limit, float level = kLoud);

 private:
  std::string device_;
  std::mutex mu_;
  double window_sum_ = 0;
  std::uint32_t window_n_ = 0;
  std::vector<std::pair<Clock::time_point, float>> windows_;
  // Last, so it stops (and its thread ends) before what it writes to goes.
  std::unique_ptr<audio::Stream> stream_;
};

}  // namespace pilsar::test
