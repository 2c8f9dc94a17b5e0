/*
 * Implements the fake host. Each built stream runs a worker thread that moves one period of frames
 * per loop: capture buffers are filled from the host's source function, and what the playback
 * callbacks write is recorded. The host settings a stream uses (period, error text, close delay,
 * immediate) are copied when it is built, so later changes affect only later streams. Streams
 * report back through the open-stream count and per-direction frame totals. Under one mutex they
 * also keep the played samples and per-period timestamps that the test queries read.
 */
#include "audio/fake_device.hpp"

#include <thread>

#include "audio/pacing.hpp"
#include "audio/sample.hpp"

namespace pilsar::audio {

StreamConfig fake_config(std::uint16_t channels, std::uint32_t rate, SampleFormat format) {
  // Indexed by the enum's value, so the order must follow SampleFormat's.
  const char* names[] = {"f32", "i32", "i16", "u16", "u8"};
  return StreamConfig{channels, rate, format, names[static_cast<int>(format)]};
}


class FakeStream final : public Stream {
 public:
  FakeStream(FakeHost& host, std::string device, StreamConfig config, InputCallback in, OutputCallback out,
             ErrorCallback error)
      : host_(host),
        device_(std::move(device)),
        config_(std::move(config)),
        in_(std::move(in)),
        out_(std::move(out)),
        error_(std::move(error)),
        period_(host.period),
        error_text_(host.runtime_error),
        close_delay_(host.close_delay),
        immediate_(host.immediate) {
    // Counted from construction, not from start, and uncounted only after the worker is joined.
    ++host_.open_;
  }
  ~FakeStream() override {
    // The stall comes before the stop, so the callbacks keep running through it.
    std::this_thread::sleep_for(close_delay_);  // a device that stalls when closed
    stop_.store(true);
    if (worker_.joinable()) worker_.join();
    --host_.open_;
  }

  std::expected<void, AudioError> start() override {
    worker_ = std::thread([this] { run(); });
    return {};
  }

 private:
  void run() {
    // Frames per period, e.g. 48000 Hz over 10 ms gives 480.
    const std::size_t frames = config_.sample_rate * static_cast<std::size_t>(period_.count()) / 1000;
    std::vector<std::byte> buf(frames * config_.channels * sample_bytes(config_.format));
    const std::size_t width = sample_bytes(config_.format);
    auto next = std::chrono::steady_clock::now();
    DevicePacer pacer(config_.sample_rate, frames);
    std::uint64_t frame = 0;
    // The injected runtime error is reported once, before the first period moves.
    if (error_text_ && error_) error_(*error_text_);
    while (!stop_.load()) {
      // Each period is stamped before its transfer; period_time reads these stamps back.
      host_.stamp(device_, in_ ? Direction::Input : Direction::Output, frames);
      if (in_) {
        for (std::size_t f = 0; f < frames; ++f) {
          for (std::uint16_t c = 0; c < config_.channels; ++c)
            write_float_sample(config_.format, host_.source(frame + f, c), buf.data() + (f * config_.channels + c) * width);
        }
        in_(buf.data(), frames);
      } else {
        out_(buf.data(), frames);
        // The buffer is read back only after the callback has filled it.
        host_.record(device_, config_, buf.data(), frames);
      }
      frame += frames;
      // Slot 0 counts capture frames and slot 1 playback, matching frames_moved.
      host_.moved_[in_ ? 0 : 1] += frames;
      if (immediate_) {
        pacer.moved(frames);
      } else {
        // Deadlines advance from the start time, not from each wakeup, so a late wakeup does not
        // push later periods back.
        next += period_;
        std::this_thread::sleep_until(next);
      }
    }
  }

  FakeHost& host_;
  std::string device_;
  StreamConfig config_;
  InputCallback in_;
  OutputCallback out_;
  ErrorCallback error_;
  std::chrono::milliseconds period_;
  std::optional<std::string> error_text_;
  std::chrono::milliseconds close_delay_;
  bool immediate_;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

FakeHost::FakeHost() {
  // Stereo 48 kHz f32, usable for both capture and playback.
  device_list.push_back(Device{default_device(), fake_config(2, 48000), true, true});
}

const FakeHost::Device* FakeHost::find(const std::string& name) const {
  for (const auto& d : device_list) {
    if (d.info.name == name) return &d;
  }
  return nullptr;
}

std::expected<std::vector<DeviceInfo>, AudioError> FakeHost::devices(Direction dir) {
  std::vector<DeviceInfo> out;
  for (const auto& d : device_list) {
    if (dir == Direction::Input ? d.capture : d.playback) out.push_back(d.info);
  }
  return out;
}

std::expected<StreamConfig, AudioError> FakeHost::default_config(const std::string& device, Direction) {
  const Device* d = find(device);
  if (d == nullptr) return std::unexpected(AudioError("no such device " + device));
  // A listed device with no configuration models one that does not answer.
  if (!d->config) return std::unexpected(AudioError("device " + device + " does not answer"));
  return *d->config;
}

std::expected<std::unique_ptr<Stream>, AudioError> FakeHost::build_input_stream(const std::string& device,
                                                                                const StreamConfig& config,
                                                                                InputCallback data,
                                                                                ErrorCallback error) {
  std::this_thread::sleep_for(build_delay);
  // A failing build makes no stream, so the open count is unchanged.
  if (build_error) return std::unexpected(*build_error);
  return std::make_unique<FakeStream>(*this, device, config, std::move(data), OutputCallback{}, std::move(error));
}

std::expected<std::unique_ptr<Stream>, AudioError> FakeHost::build_output_stream(const std::string& device,
                                                                                 const StreamConfig& config,
                                                                                 OutputCallback data,
                                                                                 ErrorCallback error) {
  if (build_error) return std::unexpected(*build_error);
  return std::make_unique<FakeStream>(*this, device, config, InputCallback{}, std::move(data), std::move(error));
}

void FakeHost::record(const std::string& device, const StreamConfig& c, const std::byte* data, std::size_t frames) {
  const std::size_t width = sample_bytes(c.format);
  std::lock_guard lock(mutex_);
  auto& v = played_[device];
  // Samples are appended as interleaved floats and keep growing until clear_played.
  for (std::size_t i = 0; i < frames * c.channels; ++i) v.push_back(read_float_sample(c.format, data + i * width));
}

void FakeHost::stamp(const std::string& device, Direction dir, std::size_t frames_per_period) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  auto& t = timelines_[{device, dir}];
  t.frames_per_period = frames_per_period;
  t.periods.push_back(now);
}

std::optional<std::chrono::steady_clock::time_point> FakeHost::period_time(const std::string& device, Direction dir,
                                                                          std::uint64_t frame) {
  std::lock_guard lock(mutex_);
  auto it = timelines_.find({device, dir});
  if (it == timelines_.end() || it->second.frames_per_period == 0) return std::nullopt;
  // E.g. frame 1000 at 480 frames per period lies in period 2, the third stamp.
  const std::uint64_t period = frame / it->second.frames_per_period;
  if (period >= it->second.periods.size()) return std::nullopt;
  return it->second.periods[period];
}

std::vector<float> FakeHost::played(const std::string& device) {
  std::lock_guard lock(mutex_);
  // Returns a copy; asking for an unknown device adds an empty entry.
  return played_[device];
}

std::size_t FakeHost::played_frames(const std::string& device) {
  std::lock_guard lock(mutex_);
  const Device* d = find(device);
  // Channels come from the device's listed configuration, not the stream's, and are 1 when the
  // device or its configuration is absent.
  const std::size_t ch = d != nullptr && d->config ? d->config->channels : 1;
  return played_[device].size() / ch;
}

void FakeHost::clear_played() {
  std::lock_guard lock(mutex_);
  played_.clear();
}

}  // namespace pilsar::audio
