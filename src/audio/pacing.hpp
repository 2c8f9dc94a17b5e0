#pragma once
// Holds a device worker to the clock where the device does not: a transfer that
// returns at once (ALSA's null device, a plugin that discards everything) or that
// fails over and over would otherwise spin the worker and every engine thread
// behind it. A device that blocks for its periods never meets the limits.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace pilsar::audio {

class DevicePacer {
 public:
  using Clock = std::chrono::steady_clock;

  // How far ahead of the clock a stream may get, in periods: a device buffer and some.
  static constexpr std::size_t kAheadPeriods = 8;
  // Frames may go this much faster than the clock: a device clock that runs a little
  // fast against the system's must never be held back.
  static constexpr double kClockSlack = 0.95;

  // rate: frames per second; period: the frames of one transfer.
  DevicePacer(std::uint32_t rate, std::size_t period);

  // After a transfer that moved `frames`: once the stream is more than
  // kAheadPeriods ahead of the clock, sleeps until it is not.
  void moved(std::size_t frames) { sleep_until(advance(frames, Clock::now())); }
  // After a round that moved nothing (nothing ready, an error): from the second
  // such round in a row on, sleeps half a period.
  void idle() { sleep_for(idle_pause()); }

  // The two rules without the sleep: when the next transfer may start, and how
  // long to pause after a round that moved nothing.
  Clock::time_point advance(std::size_t frames, Clock::time_point now);
  Clock::duration idle_pause();

 private:
  static void sleep_until(Clock::time_point t);
  static void sleep_for(Clock::duration d);

  Clock::duration frame_cost_;  // a frame's share of the clock, a little under 1 / rate
  Clock::duration period_;
  Clock::duration ahead_;
  Clock::time_point due_{};  // where the frames moved so far put the stream on the clock
  unsigned idle_rounds_ = 0;
};

}  // namespace pilsar::audio
