/*
 * Runs the sound thread. A loop takes play requests from a queue and opens an output stream for
 * the requested device only when one is needed. It resamples each built-in clip once per output to
 * the device's rate and appends it to a shared active list, which the stream's data callback hands
 * to mix_into for each buffer. While no output is open the loop blocks on the queue. Otherwise it
 * wakes every timing.wake and drops the output after timing.idle without clips, or after the
 * stream reported an error. The list, its mutex and the failure flag are shared through shared_ptr
 * between the loop and the audio callbacks.
 */
#include <pthread.h>

#include <atomic>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "audio/device.hpp"
#include "audio/resample.hpp"
#include "audio/sample.hpp"
#include "log/log.hpp"
#include "sounds/clips.hpp"
#include "sounds/mix.hpp"
#include "sounds/sounds.hpp"

namespace pilsar::sounds {

namespace {

constexpr const char* kLog = "pilsar_client::sounds";
using Clock = std::chrono::steady_clock;
using Samples = std::shared_ptr<const std::vector<float>>;

// One opened output together with its device choice, clip list, failure flag and clips resampled
// to its rate. Dropping it ends the stream and empties the cache, so a reopened output resamples
// again.
struct SoundOutput {
  std::optional<std::string> device;
  std::shared_ptr<ActiveList> active = std::make_shared<ActiveList>();
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
  std::map<std::uint8_t, Samples> cache;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::unique_ptr<audio::Stream> stream;  // last, so it stops before the rest goes
};

// Each callback passes a silence value and a conversion from float. For unsigned 16-bit the
// silence value is 32768, the middle of its range. Other gives an empty callback, but open_output
// refuses that format before any callback is built.
audio::OutputCallback sounds_data_callback(const audio::StreamConfig& config, std::shared_ptr<ActiveList> list) {
  const std::uint16_t ch = config.channels;
  switch (config.format) {
    case audio::SampleFormat::F32:
      return [list, ch](std::byte* data, std::size_t frames) {
        mix_into(*list, reinterpret_cast<float*>(data), frames, ch, 0.0F, [](float v) { return v; });
      };
    case audio::SampleFormat::S32:
      return [list, ch](std::byte* data, std::size_t frames) {
        mix_into(*list, reinterpret_cast<std::int32_t*>(data), frames, ch, std::int32_t{0}, audio::float_to_s32);
      };
    case audio::SampleFormat::S16:
      return [list, ch](std::byte* data, std::size_t frames) {
        mix_into(*list, reinterpret_cast<std::int16_t*>(data), frames, ch, std::int16_t{0}, audio::float_to_s16);
      };
    case audio::SampleFormat::U16:
      return [list, ch](std::byte* data, std::size_t frames) {
        mix_into(*list, reinterpret_cast<std::uint16_t*>(data), frames, ch, std::uint16_t{32768},
                 audio::float_to_u16);
      };
    case audio::SampleFormat::Other:
      break;
  }
  return {};
}

// The callback only logs and raises the flag. The loop drops the output when it next sees the
// flag, on a timeout or on a request.
audio::ErrorCallback sounds_error_callback(std::shared_ptr<std::atomic<bool>> failed) {
  return [failed](const std::string& text) {
    log::warn(kLog, "sounds stream error: {}", text);
    failed->store(true);
  };
}

// The callbacks take their own shared_ptr copies of out's list and flag, so they stay valid for as
// long as the stream runs. Any failure returns the error chain's text and leaves nothing open.
std::expected<std::unique_ptr<SoundOutput>, std::string> open_output(audio::DeviceHost& host,
                                                                     const std::optional<std::string>& device) {
  const std::string name = audio::choose_device(host, device, audio::Direction::Output);
  auto config = host.default_config(name, audio::Direction::Output);
  if (!config) return std::unexpected(config.error().chain());
  if (config->format == audio::SampleFormat::Other) {
    return std::unexpected(fmt::format("unsupported speaker format {}", config->format_name));
  }
  auto out = std::make_unique<SoundOutput>();
  auto stream = host.build_output_stream(name, *config, sounds_data_callback(*config, out->active),
                                         sounds_error_callback(out->failed));
  if (!stream) return std::unexpected(stream.error().chain());
  // If starting fails, the stream is destroyed with the local before it is ever stored in out.
  if (auto started = (*stream)->start(); !started) return std::unexpected(started.error().chain());
  out->stream = std::move(*stream);
  out->device = device;
  out->rate = config->sample_rate;
  out->channels = config->channels;
  return out;
}

// The ratio treats clips as 48000 samples per second. For a 44100 output the ratio is about 1.088,
// and a 48000-sample clip reserves 44100 + 2 = 44102 floats. The cache is keyed by cue alone,
// which holds because an output's rate never changes.
Samples resampled(SoundOutput& out, std::uint8_t cue, const Samples& clip) {
  if (auto it = out.cache.find(cue); it != out.cache.end()) return it->second;
  audio::LinearResampler rs(48000.0 / static_cast<double>(out.rate));
  std::vector<float> samples;
  samples.reserve(clip->size() * out.rate / 48000 + 2);
  rs.process(*clip, samples);
  auto shared = std::make_shared<const std::vector<float>>(std::move(samples));
  out.cache.emplace(cue, shared);
  return shared;
}

}  // namespace

void run_sounds(SoundReceiver requests, std::shared_ptr<audio::DeviceHost> host, SoundTiming timing) {
  const ClipTable clips = decode_clips(kBuiltinClips);
  auto last_activity = Clock::now();  // after decoding, which may take a while
  std::unique_ptr<SoundOutput> out;

  while (true) {
    std::optional<SoundRequest> req;
    notify::RecvStatus status;
    // Without an output there is nothing to time out, so the wait has no limit. With one, the wait
    // is capped at timing.wake so the idle check gets to run.
    if (!out) {
      req = requests.recv();
      status = req ? notify::RecvStatus::item : notify::RecvStatus::closed;
    } else {
      status = requests.recv_until(Clock::now() + timing.wake, req);
    }
    if (status == notify::RecvStatus::closed) break;

    // Idle time counts from the last wake that found clips in the list. With 250 ms wakes and a
    // 4000 ms limit, the output closes at the first wake more than 4 s after that.
    if (status == notify::RecvStatus::timeout) {
      bool playing;
      {
        std::lock_guard lock(out->active->mu);
        playing = !out->active->clips.empty();
      }
      if (playing) {
        last_activity = Clock::now();
      } else if (Clock::now() - last_activity > timing.idle || out->failed->load()) {
        out.reset();
      }
      continue;
    }

    // A request for another device, or one arriving after a stream error, reopens the output. If
    // opening fails, the request is dropped and the next request tries again.
    if (out && (out->device != req->device || out->failed->load())) out.reset();
    if (!out) {
      auto opened = open_output(*host, req->device);
      if (!opened) {
        log::info(kLog, "no output for sounds: {}", opened.error());
        continue;
      }
      out = std::move(*opened);
    }
    // An unknown cue or one without a decoded clip is skipped, but only after the output has been
    // opened.
    if (req->cue >= clips.size() || !clips[req->cue]) continue;
    ActiveClip clip;
    clip.samples = resampled(*out, req->cue, clips[req->cue]);
    clip.len = clip.samples->size();
    clip.gain = req->volume;
    // This is the same mutex the timeout check takes, and it is held only for the push.
    std::lock_guard lock(out->active->mu);
    out->active->clips.push_back(std::move(clip));
  }
  out.reset();
}

// The default SoundTiming gives a 250 ms wake and a 4000 ms idle limit.
void sounds_thread_main(SoundReceiver requests) { run_sounds(std::move(requests), audio::alsa_host(), {}); }

// If creating the thread throws, the lambda and the receiver moved into it are destroyed, so the
// returned sender has no receiving end.
SoundSender start_sounds_thread() {
  auto [tx, rx] = notify::unbounded_queue<SoundRequest>();
  try {
    std::thread t([rx = std::move(rx)]() mutable {
      pthread_setname_np(pthread_self(), "pilsar-sounds");
      sounds_thread_main(std::move(rx));
    });
    t.detach();
  } catch (const std::system_error& e) {
    log::warn(kLog, "sounds disabled: {}", e.what());
  }
  return std::move(tx);
}

}  // namespace pilsar::sounds
