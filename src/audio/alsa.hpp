#pragma once
// The ALSA implementation of the device layer. alsa-lib's own messages go to the log.
#include <chrono>
#include <memory>

#include "audio/device.hpp"

namespace pilsar::audio {

std::shared_ptr<DeviceHost> make_alsa_host();

// The period every stream asks ALSA for, and how many of them its buffer holds.
// A playback buffer is sound already on its way out, on top of the speaker ring:
// it is kept short. The latency benchmark paces its fake devices by this period.
inline constexpr std::chrono::milliseconds kAlsaPeriod{5};
inline constexpr unsigned kAlsaPeriods = 6;

}  // namespace pilsar::audio
