#pragma once
// An in-memory device host paced by real time, behind the same interface as ALSA.
// Tests and benchmarks use it to drive the engine without a sound card, and to
// inject the device failures the engine must survive.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/device.hpp"

namespace pilsar::audio {

class FakeHost final : public DeviceHost {
 public:
  struct Device {
    DeviceInfo info;
    std::optional<StreamConfig> config;  // absent: the configuration cannot be read
    bool capture = true;
    bool playback = true;
  };

  // Microphone signal: sample value of one channel at one frame index.
  using Source = std::function<float(std::uint64_t frame, std::uint16_t channel)>;

  FakeHost();

  // Devices (the first is "default" at 48 kHz stereo f32 unless replaced).
  std::vector<Device> device_list;
  Source source = [](std::uint64_t, std::uint16_t) { return 0.0F; };
  std::chrono::milliseconds period{10};
  std::chrono::milliseconds build_delay{0};        // how long building a stream takes
  std::optional<AudioError> build_error;           // building a stream fails
  std::optional<std::string> runtime_error;        // each stream reports this once when it starts
  std::chrono::milliseconds close_delay{0};        // how long closing a stream hangs
  // Transfers return at once instead of taking their period, as on ALSA's null
  // device; the streams then keep time the way the ALSA streams do.
  bool immediate = false;

  // Everything the speakers were given, converted back to float, interleaved.
  std::vector<float> played(const std::string& device);
  std::size_t played_frames(const std::string& device);
  void clear_played();
  // When the period holding a stream's frame `frame` was handed over (capture: its
  // last frame is in) or taken (playback: it starts to sound); absent before then.
  std::optional<std::chrono::steady_clock::time_point> period_time(const std::string& device, Direction dir,
                                                                   std::uint64_t frame);
  // Streams built and not yet destroyed.
  int open_streams() const { return open_.load(); }
  // Frames the streams of one direction have moved so far.
  std::uint64_t frames_moved(Direction dir) const { return moved_[dir == Direction::Input ? 0 : 1].load(); }

  std::expected<std::vector<DeviceInfo>, AudioError> devices(Direction dir) override;
  std::expected<StreamConfig, AudioError> default_config(const std::string& device, Direction dir) override;
  std::expected<std::unique_ptr<Stream>, AudioError> build_input_stream(const std::string& device,
                                                                        const StreamConfig& config,
                                                                        InputCallback data,
                                                                        ErrorCallback error) override;
  std::expected<std::unique_ptr<Stream>, AudioError> build_output_stream(const std::string& device,
                                                                         const StreamConfig& config,
                                                                         OutputCallback data,
                                                                         ErrorCallback error) override;

 private:
  friend class FakeStream;
  void record(const std::string& device, const StreamConfig& c, const std::byte* data, std::size_t frames);
  void stamp(const std::string& device, Direction dir, std::size_t frames_per_period);
  const Device* find(const std::string& name) const;

  std::atomic<int> open_{0};
  std::atomic<std::uint64_t> moved_[2] = {0, 0};
  std::mutex mutex_;
  std::map<std::string, std::vector<float>> played_;
  struct Timeline {
    std::size_t frames_per_period = 0;
    std::vector<std::chrono::steady_clock::time_point> periods;
  };
  std::map<std::pair<std::string, Direction>, Timeline> timelines_;
};

StreamConfig fake_config(std::uint16_t channels, std::uint32_t rate, SampleFormat format = SampleFormat::F32);

}  // namespace pilsar::audio
