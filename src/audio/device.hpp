#pragma once
// The device layer: one host, its capture and playback devices, each device's
// default configuration, and streams whose data and error callbacks run on the
// layer's own worker threads. ALSA implements it; tests use a paced fake.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/error.hpp"
#include "audio/sample.hpp"

namespace pilsar::audio {

enum class Direction : std::uint8_t { Input, Output };

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
  std::string format_name;  // the layer's name of the format, for messages
};

struct DeviceInfo {
  std::string name;                        // the device's own name in the layer
  std::optional<std::string> description;  // may hold several lines
};

// The host's default device of either direction.
inline constexpr const char* kDefaultDeviceName = "default";
inline constexpr const char* kDefaultDeviceDescription = "Default Audio Device";
inline constexpr const char* kHostName = "alsa";

// Callbacks get interleaved frames in the stream's sample format. They must not
// block, lock or allocate.
using InputCallback = std::function<void(const std::byte* data, std::size_t frames)>;
using OutputCallback = std::function<void(std::byte* data, std::size_t frames)>;
using ErrorCallback = std::function<void(const std::string& text)>;

// Destroying a stream stops its callbacks and joins its worker.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::expected<void, AudioError> start() = 0;
};

class DeviceHost {
 public:
  virtual ~DeviceHost() = default;
  virtual std::expected<std::vector<DeviceInfo>, AudioError> devices(Direction dir) = 0;
  virtual std::expected<StreamConfig, AudioError> default_config(const std::string& device, Direction dir) = 0;
  virtual std::expected<std::unique_ptr<Stream>, AudioError> build_input_stream(
      const std::string& device, const StreamConfig& config, InputCallback data, ErrorCallback error) = 0;
  virtual std::expected<std::unique_ptr<Stream>, AudioError> build_output_stream(
      const std::string& device, const StreamConfig& config, OutputCallback data, ErrorCallback error) = 0;
};

// The host's default device, the same in both directions.
inline DeviceInfo default_device() { return {kDefaultDeviceName, kDefaultDeviceDescription}; }

// The process-wide ALSA host.
std::shared_ptr<DeviceHost> alsa_host();

// "alsa:<name>"
std::string device_identifier(const std::string& name);

// Picks the device a setting names, or the default device when the setting is
// absent, unreadable or names a device that is not present. Never fails.
std::string choose_device(DeviceHost& host, const std::optional<std::string>& setting, Direction dir);

}  // namespace pilsar::audio
