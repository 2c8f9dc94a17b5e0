/*
 * Turns a setting of the form "alsa:<name>" into a device name, falling back to the default device
 * at every step that fails.
 */
#include "audio/device.hpp"

namespace pilsar::audio {

std::string device_identifier(const std::string& name) { return std::string(kHostName) + ":" + name; }

std::string choose_device(DeviceHost& host, const std::optional<std::string>& setting, Direction dir) {
  if (!setting) return kDefaultDeviceName;
  const auto colon = setting->find(':');
  if (colon == std::string::npos || setting->substr(0, colon) != kHostName) return kDefaultDeviceName;
  const std::string name = setting->substr(colon + 1);
  if (name.empty()) return kDefaultDeviceName;
  auto list = host.devices(dir);
  // A failed device listing also falls back rather than failing the choice.
  if (!list) return kDefaultDeviceName;
  for (const auto& d : *list) {
    if (d.name == name) return name;
  }
  return kDefaultDeviceName;
}

}  // namespace pilsar::audio
