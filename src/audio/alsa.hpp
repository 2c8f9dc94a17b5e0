#pragma once
// The ALSA implementation of the device layer. alsa-lib's own messages go to the log.
#include <memory>

#include "audio/device.hpp"

namespace pilsar::audio {

std::shared_ptr<DeviceHost> make_alsa_host();

}  // namespace pilsar::audio
