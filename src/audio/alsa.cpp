/*
 * Implements the device host over ALSA: it lists PCM devices for one direction, probes a device's
 * preferred format, channels and rate, and opens capture or playback streams. Building a stream
 * opens the device non-blocking, sets interleaved hardware parameters sized from kAlsaPeriod and
 * kAlsaPeriods, and prepares it. start() then runs a worker that moves one period at a time
 * between the device and the callback until the stream is destroyed. alsa_host hands out one
 * shared host, and the library's error handler is installed once, when the first host is built.
 */
#include "audio/alsa.hpp"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/pacing.hpp"
#include "log/log.hpp"

namespace pilsar::audio {

namespace {

constexpr const char* kTarget = "pilsar_client::audio";
// kAlsaPeriod in whole microseconds, the unit the ALSA time setters take.
constexpr auto kPeriodUs = static_cast<unsigned>(std::chrono::microseconds(kAlsaPeriod).count());
// The longest a worker waits on a device before it looks at its stop flag again.
constexpr int kWaitMs = 20;

// Sends the library's own messages to the debug log instead of its default output, adding the
// error text when err is not zero. The formatted message is cut to fit the 512-byte buffer.
void alsa_error_handler(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (err != 0) {
    log::debug(kTarget, "alsa: {}:{} {}: {}: {}", file, line, function, text, snd_strerror(err));
  } else {
    log::debug(kTarget, "alsa: {}:{} {}: {}", file, line, function, text);
  }
}

// Wraps an ALSA error code, with its text as the detail.
AudioError alsa_error(const std::string& what, int err) { return AudioError(what, {snd_strerror(err)}); }

snd_pcm_stream_t stream_of(Direction d) {
  return d == Direction::Input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
}

// Other has no ALSA counterpart and maps to SND_PCM_FORMAT_UNKNOWN.
snd_pcm_format_t alsa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32: return SND_PCM_FORMAT_FLOAT;
    case SampleFormat::S32: return SND_PCM_FORMAT_S32;
    case SampleFormat::S16: return SND_PCM_FORMAT_S16;
    case SampleFormat::U16: return SND_PCM_FORMAT_U16;
    case SampleFormat::Other: break;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

// Owns a PCM handle so that every early return while probing or building closes the device.
// Setting h to null hands ownership elsewhere.
struct Pcm {
  snd_pcm_t* h = nullptr;
  Pcm() = default;
  Pcm(const Pcm&) = delete;
  Pcm& operator=(const Pcm&) = delete;
  ~Pcm() {
    if (h != nullptr) snd_pcm_close(h);
  }
};

// Owns one hardware parameter block for the length of a probe or build.
struct HwParams {
  snd_pcm_hw_params_t* p = nullptr;
  HwParams() { snd_pcm_hw_params_malloc(&p); }
  HwParams(const HwParams&) = delete;
  HwParams& operator=(const HwParams&) = delete;
  ~HwParams() { snd_pcm_hw_params_free(p); }
};

// One capture or playback stream with its own worker thread.
class AlsaStream final : public Stream {
 public:
  // Takes ownership of an opened, configured and prepared handle. Only one of the input and output
  // callbacks is used, depending on dir. The buffer holds one period: frames × channels × bytes
  // per sample. Example: 480 stereo F32 frames take 480×2×4 = 3840 bytes.
  AlsaStream(snd_pcm_t* pcm, Direction dir, StreamConfig config, snd_pcm_uframes_t period, InputCallback in,
             OutputCallback out, ErrorCallback error)
      : pcm_(pcm),
        dir_(dir),
        config_(std::move(config)),
        period_(period),
        in_(std::move(in)),
        out_(std::move(out)),
        error_(std::move(error)),
        buffer_(period * config_.channels * sample_bytes(config_.format)) {}

  // The worker is joined before the handle is dropped and closed, because it uses pcm_ until it
  // exits. It sees stop_ within about kWaitMs, since it never waits longer than that.
  ~AlsaStream() override {
    stop_.store(true);
    if (worker_.joinable()) worker_.join();
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
  }

  // The worker captures this, and the destructor's join keeps the stream alive until the worker
  // ends. If the thread cannot be created, its error text is returned.
  std::expected<void, AudioError> start() override {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return std::unexpected(AudioError(e.code().message()));
    }
    return {};
  }

 private:
  // Passes the ALSA error text to the error callback, if one was given.
  void report(int err) {
    if (error_) error_(snd_strerror(err));
  }

  // Transfers of one period. The stream is non-blocking and waits on the device a
  // bounded time, so a stop is seen even when the device stops delivering; the
  // pacer holds a device that returns at once (the null device) to the clock.
  void run() {
    DevicePacer pacer(config_.sample_rate, period_);
    // Turns frame counts into byte offsets into buffer_ for resuming a partial write.
    const std::size_t frame_bytes = config_.channels * sample_bytes(config_.format);
    std::size_t written = 0;  // playback: frames of the buffer already handed over
    std::size_t pending = 0;  // playback: frames of the buffer still to hand over
    bool reported = false;
    while (!stop_.load(std::memory_order_relaxed)) {
      snd_pcm_sframes_t n = 0;
      if (dir_ == Direction::Input) {
        // The input callback gets only the frames actually read.
        n = snd_pcm_readi(pcm_, buffer_.data(), period_);
        if (n > 0) in_(buffer_.data(), static_cast<std::size_t>(n));
      } else {
        // A period taken from the engine is kept until the device has all of it.
        if (pending == 0) {
          // The output callback fills a whole period. A partial write resumes at written ×
          // frame_bytes. Example: with a period of 480 and 300 frames taken, written is 300 and
          // pending 180, and the next turn sends those 180 frames before a new period is
          // requested.
          out_(buffer_.data(), period_);
          written = 0;
          pending = period_;
        }
        n = snd_pcm_writei(pcm_, buffer_.data() + written * frame_bytes, pending);
        if (n > 0) {
          written += static_cast<std::size_t>(n);
          pending -= static_cast<std::size_t>(n);
        }
      }
      if (n > 0) {
        pacer.moved(static_cast<std::size_t>(n));
        continue;
      }
      pacer.idle();
      // Zero frames or EAGAIN mean the device is not ready, so the worker waits up to kWaitMs and
      // tries again. An error from the wait falls through as the error to recover from.
      if (n == 0 || n == -EAGAIN) {
        const int ready = snd_pcm_wait(pcm_, kWaitMs);
        if (ready >= 0) continue;
        n = ready;
      }
      const int err = static_cast<int>(n);
      // Over- and underruns are part of life; anything else is reported once.
      if (err != -EPIPE && err != -ESTRPIPE && !reported) {
        // reported is never reset, so a stream reports at most one error other than an over- or
        // underrun in its lifetime.
        reported = true;
        report(err);
      }
      // The final 1 asks snd_pcm_recover to recover without printing. If recovery fails, the
      // worker sleeps 50 ms before the next turn instead of spinning.
      if (snd_pcm_recover(pcm_, err, 1) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  snd_pcm_t* pcm_;
  Direction dir_;
  StreamConfig config_;
  snd_pcm_uframes_t period_;
  InputCallback in_;
  OutputCallback out_;
  ErrorCallback error_;
  std::vector<std::byte> buffer_;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

class AlsaHost final : public DeviceHost {
 public:
  // The handler is process-wide, so it is installed once however many hosts are made.
  AlsaHost() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(alsa_error_handler); });
  }

  // Reads the PCM hint table. Each hint string is allocated by ALSA and freed right after use, and
  // the table is freed at the end.
  std::expected<std::vector<DeviceInfo>, AudioError> devices(Direction dir) override {
    void** hints = nullptr;
    if (int err = snd_device_name_hint(-1, "pcm", &hints); err < 0) return std::unexpected(alsa_error("device list", err));
    std::vector<DeviceInfo> out;
    const char* want = dir == Direction::Input ? "Input" : "Output";
    for (void** h = hints; *h != nullptr; ++h) {
      char* name = snd_device_name_get_hint(*h, "NAME");
      char* desc = snd_device_name_get_hint(*h, "DESC");
      char* io = snd_device_name_get_hint(*h, "IOID");
      // No IOID means both directions.
      if (name != nullptr && (io == nullptr || std::string_view(io) == want)) {
        DeviceInfo d{name, std::nullopt};
        if (desc != nullptr) d.description = desc;
        out.push_back(std::move(d));
      }
      std::free(name);
      std::free(desc);
      std::free(io);
    }
    snd_device_name_free_hint(hints);
    return out;
  }

  // Probes without configuring anything. The non-blocking open makes a busy device fail at once,
  // and Pcm closes the device on every return.
  std::expected<StreamConfig, AudioError> default_config(const std::string& device, Direction dir) override {
    Pcm pcm;
    if (int err = snd_pcm_open(&pcm.h, device.c_str(), stream_of(dir), SND_PCM_NONBLOCK); err < 0)
      return std::unexpected(alsa_error("cannot open " + device, err));
    HwParams hw;
    if (int err = snd_pcm_hw_params_any(pcm.h, hw.p); err < 0)
      return std::unexpected(alsa_error("cannot read the configuration of " + device, err));

    StreamConfig c;
    // Formats are tried in the order F32, S16, S32, U16, and the first one the device accepts
    // wins.
    const std::pair<SampleFormat, snd_pcm_format_t> order[] = {{SampleFormat::F32, SND_PCM_FORMAT_FLOAT},
                                                                {SampleFormat::S16, SND_PCM_FORMAT_S16},
                                                                {SampleFormat::S32, SND_PCM_FORMAT_S32},
                                                                {SampleFormat::U16, SND_PCM_FORMAT_U16}};
    c.format = SampleFormat::Other;
    for (auto [f, a] : order) {
      if (snd_pcm_hw_params_test_format(pcm.h, hw.p, a) == 0) {
        c.format = f;
        c.format_name = snd_pcm_format_name(a);
        break;
      }
    }
    // If none of those fits, the format stays Other and only a name is found, from the first
    // format the device supports in ALSA's whole range.
    if (c.format == SampleFormat::Other) {
      c.format_name = "unknown";
      for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f) {
        if (snd_pcm_hw_params_test_format(pcm.h, hw.p, static_cast<snd_pcm_format_t>(f)) == 0) {
          c.format_name = snd_pcm_format_name(static_cast<snd_pcm_format_t>(f));
          break;
        }
      }
    }

    unsigned ch_min = 0;
    unsigned ch_max = 0;
    snd_pcm_hw_params_get_channels_min(hw.p, &ch_min);
    snd_pcm_hw_params_get_channels_max(hw.p, &ch_max);
    // Stereo when the device's channel range includes 2, otherwise its minimum. Example: 1–8 gives
    // 2, and 4–8 gives 4.
    c.channels = static_cast<std::uint16_t>(ch_min <= 2 && 2 <= ch_max ? 2 : ch_min);

    unsigned rate = 0;
    // 48000 Hz is preferred, then 44100 Hz, then the device's maximum rate. A channel count or
    // rate of zero fails the probe.
    for (unsigned r : {48000U, 44100U}) {
      if (snd_pcm_hw_params_test_rate(pcm.h, hw.p, r, 0) == 0) {
        rate = r;
        break;
      }
    }
    if (rate == 0) {
      int d = 0;
      snd_pcm_hw_params_get_rate_max(hw.p, &rate, &d);
    }
    c.sample_rate = rate;
    if (c.channels == 0 || c.sample_rate == 0)
      return std::unexpected(AudioError("cannot read the configuration of " + device));
    return c;
  }

  std::expected<std::unique_ptr<Stream>, AudioError> build_input_stream(const std::string& device,
                                                                        const StreamConfig& config,
                                                                        InputCallback data,
                                                                        ErrorCallback error) override {
    return build(device, Direction::Input, config, std::move(data), {}, std::move(error));
  }

  std::expected<std::unique_ptr<Stream>, AudioError> build_output_stream(const std::string& device,
                                                                         const StreamConfig& config,
                                                                         OutputCallback data,
                                                                         ErrorCallback error) override {
    return build(device, Direction::Output, config, {}, std::move(data), std::move(error));
  }

 private:
  static std::expected<std::unique_ptr<Stream>, AudioError> build(const std::string& device, Direction dir,
                                                                  const StreamConfig& config, InputCallback in,
                                                                  OutputCallback out, ErrorCallback error) {
    Pcm pcm;
    // Non-blocking: a busy device fails the open at once, and the worker never sits
    // in a transfer that a stop cannot end.
    if (int err = snd_pcm_open(&pcm.h, device.c_str(), stream_of(dir), SND_PCM_NONBLOCK); err < 0)
      return std::unexpected(alsa_error("cannot open " + device, err));
    HwParams hw;
    unsigned rate = config.sample_rate;
    unsigned period_us = kPeriodUs;
    unsigned buffer_us = kPeriodUs * kAlsaPeriods;
    int dirn = 0;
    // Each step runs only while err is not negative, so the first failing call's code is reported.
    // The buffer and period times are only requested near their targets, and their results do not
    // stop the chain.
    int err = snd_pcm_hw_params_any(pcm.h, hw.p);
    if (err >= 0) err = snd_pcm_hw_params_set_access(pcm.h, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err >= 0) err = snd_pcm_hw_params_set_format(pcm.h, hw.p, alsa_format(config.format));
    if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm.h, hw.p, config.channels);
    if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm.h, hw.p, rate, 0);
    if (err >= 0) snd_pcm_hw_params_set_buffer_time_near(pcm.h, hw.p, &buffer_us, &dirn);
    if (err >= 0) snd_pcm_hw_params_set_period_time_near(pcm.h, hw.p, &period_us, &dirn);
    if (err >= 0) err = snd_pcm_hw_params(pcm.h, hw.p);
    if (err < 0) return std::unexpected(alsa_error("cannot configure " + device, err));
    snd_pcm_uframes_t period = 0;
    // The period ALSA chose sizes the worker's buffer. If it reads as zero, one is derived from
    // kPeriodUs and the rate; for example, 48000 Hz and 10000 µs give 480 frames.
    snd_pcm_hw_params_get_period_size(hw.p, &period, &dirn);
    if (period == 0) period = config.sample_rate * kPeriodUs / 1000000;
    if (err = snd_pcm_prepare(pcm.h); err < 0) return std::unexpected(alsa_error("cannot prepare " + device, err));
    // Released from the guard, so from here on only the stream closes the handle.
    snd_pcm_t* h = std::exchange(pcm.h, nullptr);
    return std::make_unique<AlsaStream>(h, dir, config, period, std::move(in), std::move(out), std::move(error));
  }
};

}  // namespace

// Each call builds a new host.
std::shared_ptr<DeviceHost> make_alsa_host() { return std::make_shared<AlsaHost>(); }

// Built on the first call; every later call returns the same pointer.
std::shared_ptr<DeviceHost> alsa_host() {
  static const std::shared_ptr<DeviceHost> host = make_alsa_host();
  return host;
}

}  // namespace pilsar::audio
