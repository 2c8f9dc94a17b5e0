/*
 * Implements the two pacing rules. advance pushes a due time forward by frame_cost_ per moved
 * frame, starting from now if the stream had fallen behind, and asks for a sleep only once due is
 * more than ahead_ past now. idle_pause counts consecutive empty rounds, and any transfer resets
 * the count.
 */
#include "audio/pacing.hpp"

#include <algorithm>
#include <thread>

namespace pilsar::audio {

namespace {
DevicePacer::Clock::duration as_duration(double seconds) {
  return std::chrono::duration_cast<DevicePacer::Clock::duration>(std::chrono::duration<double>(seconds));
}
}  // namespace

// At 48000 Hz with 480-frame periods: frame_cost is 0.95 / 48000 s, about 19.8 µs; period is 10
// ms; ahead is 80 ms. A rate or period of zero is treated as one.
DevicePacer::DevicePacer(std::uint32_t rate, std::size_t period)
    : frame_cost_(as_duration(kClockSlack / std::max(rate, 1U))),
      period_(as_duration(static_cast<double>(std::max<std::size_t>(period, 1)) / std::max(rate, 1U))),
      ahead_(period_ * kAheadPeriods) {}

DevicePacer::Clock::time_point DevicePacer::advance(std::size_t frames, Clock::time_point now) {
  idle_rounds_ = 0;
  // A stream that fell behind (a device that stalled) earns no burst for later.
  due_ = std::max(due_, now) + frame_cost_ * static_cast<Clock::rep>(frames);
  // The sleep ends exactly when ahead_ of lead remains.
  return due_ - now > ahead_ ? due_ - ahead_ : now;
}

DevicePacer::Clock::duration DevicePacer::idle_pause() {
  // The first empty round gets no pause, later ones get 5 ms with a 10 ms period.
  return ++idle_rounds_ >= 2 ? period_ / 2 : Clock::duration::zero();
}

void DevicePacer::sleep_until(Clock::time_point t) {
  if (t > Clock::now()) std::this_thread::sleep_until(t);
}

void DevicePacer::sleep_for(Clock::duration d) {
  if (d > Clock::duration::zero()) std::this_thread::sleep_for(d);
}

}  // namespace pilsar::audio
