/*
 * Builds and runs the voice engine. AudioEngine::start picks the devices and their configs, sizes
 * two single-producer rings and spawns an io thread that opens the microphone and speaker streams
 * and answers through a one-shot Reply; only after a successful answer within the deadline are the
 * encode and mix threads spawned. The device callbacks convert between the device's sample format
 * and floats: mono samples go into the mic ring that the encode thread reads, and interleaved
 * samples from the ring that the mix thread fills go to the speaker. Shutdown runs through the
 * shared stop flag, which every thread polls; AudioThreads sets it, waits a bounded time on
 * ThreadExits, then joins or detaches. Incoming datagrams are filed per ssrc into a capped map of
 * jitter buffers, and speaking() reports who was heard in the last 250 ms.
 */
#include "audio/mod.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <system_error>

#include "audio/engine.hpp"
#include "audio/sample.hpp"
#include "log/log.hpp"
#include "pilsar/protocol/voice.hpp"
#include "pilsar/quic/datagram.hpp"

namespace pilsar::audio {

void set_thread_name(const char* name) {
  // Linux limits a thread name to 16 bytes with the terminator, so longer names are cut to 15
  // characters: "pilsar-audio-io" fits exactly, while "pilsar-audio-encode" becomes
  // "pilsar-audio-en".
  const std::string cut = std::string(name).substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

// ---- VoiceTransport ---------------------------------------------------------

VoiceTransport::VoiceTransport() : slot_(std::make_shared<Slot>()) {}

void VoiceTransport::set_connection(std::shared_ptr<quic::DatagramSender> connection) const {
  // Declared before the lock so that the guard is destroyed first and the previous sender is
  // released only after the mutex is unlocked.
  std::shared_ptr<quic::DatagramSender> old;
  std::lock_guard lock(slot_->mutex);
  old = std::exchange(slot_->connection, std::move(connection));
}

bool VoiceTransport::has_connection() const {
  std::lock_guard lock(slot_->mutex);
  return slot_->connection != nullptr;
}

bool VoiceTransport::send(std::span<const std::uint8_t> datagram) const {
  std::lock_guard lock(slot_->mutex);
  // The lock is held across send_datagram, so set_connection waits for a send in progress; with no
  // connection the short-circuit returns false without calling anything.
  return slot_->connection && slot_->connection->send_datagram(datagram);
}

// ---- Device callbacks ---------------------------------------------------------

namespace {

template <SampleFormat F>
float read_sample(const std::byte* p) {
  // Samples are copied out with memcpy because device buffers carry no alignment or type guarantee
  // for the sample type; integer formats are scaled to float by the sample helpers.
  if constexpr (F == SampleFormat::F32) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
  } else if constexpr (F == SampleFormat::S32) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return s32_to_float(v);
  } else if constexpr (F == SampleFormat::S16) {
    std::int16_t v;
    std::memcpy(&v, p, 2);
    return s16_to_float(v);
  } else {
    // The last branch handles U16; the callback factories instantiate only the four known formats.
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return u16_to_float(v);
  }
}

template <SampleFormat F>
void write_sample(std::byte* p, std::optional<float> s) {
  if constexpr (F == SampleFormat::F32) {
    const float v = s.value_or(0.0F);
    std::memcpy(p, &v, 4);
  } else if constexpr (F == SampleFormat::S32) {
    const std::int32_t v = s ? float_to_s32(*s) : 0;
    std::memcpy(p, &v, 4);
  } else if constexpr (F == SampleFormat::S16) {
    const std::int16_t v = s ? float_to_s16(*s) : std::int16_t{0};
    std::memcpy(p, &v, 2);
  } else {
    // An empty optional means silence, which for unsigned 16-bit samples is the midpoint 32768
    // rather than zero.
    const std::uint16_t v = s ? float_to_u16(*s) : std::uint16_t{32768};
    std::memcpy(p, &v, 2);
  }
}

// Averages each frame's channels into one mono sample; a full ring drops the frame.
template <SampleFormat F>
InputCallback mic_data_callback(std::shared_ptr<RingProducer> ring, std::uint16_t channels) {
  return [ring = std::move(ring), channels](const std::byte* data, std::size_t frames) {
    // Bytes per sample in the device buffer: 4 for F32 and S32, 2 for S16 and U16.
    constexpr std::size_t width = F == SampleFormat::F32 || F == SampleFormat::S32 ? 4 : 2;
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0F;
      // Samples are interleaved, so channel c of frame f sits at (f * channels + c) * width; for
      // stereo S16, frame 3 channel 1 starts at byte 14.
      for (std::uint16_t c = 0; c < channels; ++c) sum += read_sample<F>(data + (f * channels + c) * width);
      // The result of push is ignored, so when the encode thread falls behind, new samples are
      // dropped rather than old ones.
      ring->push(sum / static_cast<float>(channels));
    }
    // One wake per callback, not per sample, releases the semaphore that RingConsumer::wait_for
    // sleeps on.
    ring->wake();
  };
}

// Takes the ring's samples a chunk at a time; what the ring does not have plays as silence.
template <SampleFormat F>
OutputCallback speaker_data_callback(std::shared_ptr<RingConsumer> ring, std::uint16_t channels) {
  return [ring = std::move(ring), channels](std::byte* data, std::size_t frames) {
    constexpr std::size_t width = F == SampleFormat::F32 || F == SampleFormat::S32 ? 4 : 2;
    // The speaker ring holds interleaved samples, so n counts samples across all channels, not
    // frames.
    const std::size_t n = frames * channels;
    // A fixed stack chunk keeps the device callback free of allocation; each pop asks for at most
    // 256 samples.
    float chunk[256];
    std::size_t i = 0;
    while (i < n) {
      const std::size_t got = ring->pop_into(chunk, std::min(n - i, std::size(chunk)));
      for (std::size_t k = 0; k < got; ++k, ++i) write_sample<F>(data + i * width, chunk[k]);
      // An empty ring ends the copy; for example, with n = 960 and 300 samples queued, the pops
      // return 256, 44 and 0, and the remaining 660 samples are written as silence below.
      if (got == 0) break;
    }
    for (; i < n; ++i) write_sample<F>(data + i * width, std::nullopt);
  };
}

// Formats other than the four known ones have no converter; open_streams turns the empty result
// into an "unsupported ... format" error.
std::optional<InputCallback> mic_callback_for(SampleFormat f, std::shared_ptr<RingProducer> r, std::uint16_t ch) {
  switch (f) {
    case SampleFormat::F32: return mic_data_callback<SampleFormat::F32>(std::move(r), ch);
    case SampleFormat::S32: return mic_data_callback<SampleFormat::S32>(std::move(r), ch);
    case SampleFormat::S16: return mic_data_callback<SampleFormat::S16>(std::move(r), ch);
    case SampleFormat::U16: return mic_data_callback<SampleFormat::U16>(std::move(r), ch);
    case SampleFormat::Other: break;
  }
  return std::nullopt;
}

std::optional<OutputCallback> speaker_callback_for(SampleFormat f, std::shared_ptr<RingConsumer> r,
                                                   std::uint16_t ch) {
  switch (f) {
    case SampleFormat::F32: return speaker_data_callback<SampleFormat::F32>(std::move(r), ch);
    case SampleFormat::S32: return speaker_data_callback<SampleFormat::S32>(std::move(r), ch);
    case SampleFormat::S16: return speaker_data_callback<SampleFormat::S16>(std::move(r), ch);
    case SampleFormat::U16: return speaker_data_callback<SampleFormat::U16>(std::move(r), ch);
    case SampleFormat::Other: break;
  }
  return std::nullopt;
}

// The flag is AudioShared::stream_failed, so a device error reported on the device's thread
// becomes visible to the rest of the engine; `what` must outlive the stream, and every call here
// passes a literal.
ErrorCallback stream_error_callback(const char* what, std::shared_ptr<std::atomic<bool>> failed) {
  return [what, failed = std::move(failed)](const std::string& text) {
    log::warn(kLogTarget, "{} stream error: {}", what, text);
    failed->store(true);
  };
}

// ---- The io thread ------------------------------------------------------------

// One-shot reply from the io thread to the starter.
struct Reply {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> error;

  // Only the first answer counts: the io thread's closing "did not respond" after a real answer is
  // a no-op, and a late answer after the starter gave up changes nothing it reads.
  void send(std::optional<std::string> e) {
    std::lock_guard lock(mutex);
    if (done) return;
    done = true;
    error = std::move(e);
    cv.notify_all();
  }
};

// Everything the io thread owns, passed by value; the two ring ends are moved on into the stream
// callbacks.
struct IoArgs {
  std::shared_ptr<DeviceHost> host;
  std::string mic_device;
  StreamConfig mic_config;
  std::string speaker_device;
  StreamConfig speaker_config;
  RingProducer mic_ring;
  RingConsumer speaker_ring;
  std::shared_ptr<std::atomic<bool>> stream_failed;
  std::shared_ptr<AudioShared> shared;
  std::shared_ptr<Reply> reply;
};

// Builds capture, then playback, each callback owning its ring end through a shared_ptr; any early
// return destroys whatever stream was already built, and streams are started only after both
// exist.
std::expected<std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>, AudioError> open_streams(IoArgs& a) {
  auto mic_cb = mic_callback_for(a.mic_config.format, std::make_shared<RingProducer>(std::move(a.mic_ring)),
                                 a.mic_config.channels);
  if (!mic_cb) return std::unexpected(AudioError("unsupported microphone format " + a.mic_config.format_name));
  auto capture = a.host->build_input_stream(a.mic_device, a.mic_config, std::move(*mic_cb),
                                            stream_error_callback("microphone", a.stream_failed));
  if (!capture) return std::unexpected(capture.error());

  auto spk_cb = speaker_callback_for(a.speaker_config.format,
                                     std::make_shared<RingConsumer>(std::move(a.speaker_ring)),
                                     a.speaker_config.channels);
  if (!spk_cb) return std::unexpected(AudioError("unsupported speaker format " + a.speaker_config.format_name));
  auto playback = a.host->build_output_stream(a.speaker_device, a.speaker_config, std::move(*spk_cb),
                                              stream_error_callback("speaker", a.stream_failed));
  if (!playback) return std::unexpected(playback.error());

  // A starter that gave up meanwhile gets nothing started.
  if (a.shared->stop.load()) return std::unexpected(AudioError("audio device did not respond"));
  // If playback fails to start, both streams are destroyed on return, which also stops the capture
  // that just started.
  if (auto s = (*capture)->start(); !s) return std::unexpected(s.error());
  if (auto s = (*playback)->start(); !s) return std::unexpected(s.error());
  return std::pair{std::move(*capture), std::move(*playback)};
}

// Opens, runs and closes both streams on this one thread, then lingers only to keep them alive
// until stop is set.
void audio_io_thread_main(IoArgs a) {
  set_thread_name("pilsar-audio-io");
  // A starter that gave up has set the stop flag: then open nothing at all.
  if (a.shared->stop.load()) {
    a.reply->send("audio device did not respond");
    return;
  }
  auto streams = open_streams(a);
  if (!streams) {
    // The starter receives the error's full chain as text.
    a.reply->send(streams.error().chain());
    return;
  }
  // Success is reported before the idle loop; the starter then spawns the encode and mix threads.
  a.reply->send(std::nullopt);
  // The flag may already be set by a starter that timed out: then the streams go at once.
  while (!a.shared->stop.load(std::memory_order_relaxed))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Polling every 50 ms means shutdown waits at most about that long before the capture stream and
  // then the playback stream are released.
  streams->first.reset();
  streams->second.reset();
}

// std::thread's constructor throws std::system_error when no thread can be created; here that
// becomes an AudioError carrying the error code's message.
std::expected<std::thread, AudioError> spawn(auto&&... args) {
  try {
    return std::thread(std::forward<decltype(args)>(args)...);
  } catch (const std::system_error& e) {
    return std::unexpected(AudioError(e.code().message()));
  }
}

}  // namespace

// ---- AudioThreads -------------------------------------------------------------

void ThreadExits::mark() {
  std::lock_guard lock(mutex);
  ++count;
  cv.notify_all();
}

// The predicate form ignores spurious wakeups; false means fewer than n threads called mark before
// the bound ran out.
bool ThreadExits::wait(std::size_t n, std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex);
  return cv.wait_for(lock, bound, [&] { return count >= n; });
}

AudioThreads::AudioThreads(std::shared_ptr<AudioShared> s, std::vector<std::thread> handles,
                           std::shared_ptr<ThreadExits> exits, std::chrono::milliseconds join_bound)
    : shared(std::move(s)), handles_(std::move(handles)), exits_(std::move(exits)), join_bound_(join_bound) {}

AudioThreads::~AudioThreads() {
  // Stop is set before anything else, so every thread loop can begin to wind down while the
  // handles are taken.
  shared->stop.store(true);
  std::vector<std::thread> taken;
  {
    std::lock_guard lock(mutex_);
    taken = std::move(handles_);
  }
  // The interface thread drops engines: it must not hang on a device that stalls.
  if (exits_ && !exits_->wait(taken.size(), join_bound_)) {
    log::warn(kLogTarget, "an audio thread did not stop in time; leaving it to end on its own");
    for (auto& t : taken) {
      // A detached thread keeps running on its own captured shared_ptrs to AudioShared and
      // ThreadExits, so the state it touches stays alive after the engine is gone.
      if (t.joinable()) t.detach();
    }
    return;
  }
  for (auto& t : taken) {
    // All threads have already marked their exit, so these joins return promptly.
    if (t.joinable()) t.join();
  }
}

// ---- AudioEngine::start ---------------------------------------------------------

std::expected<AudioEngine, AudioError> AudioEngine::start(const store::VoiceSettings& settings, VoiceTransport transport,
                                                           StartOptions options) {
  std::shared_ptr<DeviceHost> host = options.host ? options.host : alsa_host();
  const std::string mic = choose_device(*host, settings.input_device, Direction::Input);
  const std::string speaker = choose_device(*host, settings.output_device, Direction::Output);

  auto mic_config = host->default_config(mic, Direction::Input);
  if (!mic_config) return std::unexpected(mic_config.error().context("microphone config"));
  auto speaker_config = host->default_config(speaker, Direction::Output);
  if (!speaker_config) return std::unexpected(speaker_config.error().context("speaker config"));

  AudioEngine engine;
  engine.input_device_name = device_identifier(mic);
  engine.output_device_name = device_identifier(speaker);

  auto shared = std::make_shared<AudioShared>();
  shared->mode = static_cast<std::uint8_t>(settings.mode);
  shared->threshold_db.store(settings.threshold_db);
  shared->output_volume.store(settings.output_volume);

  // Half a second of mono samples; at 48000 Hz the mic ring holds 24000 floats.
  auto [mic_producer, mic_consumer] = SpscRing::make(mic_config->sample_rate / 2);
  // Half a second of interleaved samples: 48000 Hz stereo gives 48000 floats. The cast makes the
  // multiplication happen in size_t.
  auto [speaker_producer, speaker_consumer] =
      SpscRing::make(static_cast<std::size_t>(speaker_config->sample_rate) * speaker_config->channels / 2);

  auto reply = std::make_shared<Reply>();
  IoArgs io_args{host,
                 mic,
                 *mic_config,
                 speaker,
                 *speaker_config,
                 std::move(mic_producer),
                 std::move(speaker_consumer),
                 shared->stream_failed,
                 shared,
                 reply};
  auto exits = std::make_shared<ThreadExits>();
  // The reply pointer is copied out first because args is moved into audio_io_thread_main.
  auto io = spawn([args = std::move(io_args), exits]() mutable {
    auto r = args.reply;
    audio_io_thread_main(std::move(args));
    // An io thread that ends without answering counts as no answer.
    r->send("audio device did not respond");
    exits->mark();
  });
  if (!io) return std::unexpected(io.error());
  // The deadline is counted from after the spawn, so time spent creating the thread is not charged
  // to the device.
  const auto deadline = Clock::now() + options.reply_deadline;

  bool answered = false;
  std::optional<std::string> failure;
  {
    std::unique_lock lock(reply->mutex);
    answered = reply->cv.wait_until(lock, deadline, [&] { return reply->done; });
    // A timeout becomes the same failure text the io thread itself uses.
    failure = answered ? reply->error : std::optional<std::string>("audio device did not respond");
  }
  if (failure) {
    // Whatever a late io thread opens, it lets go as soon as it sees this flag.
    shared->stop.store(true);
    if (answered) {
      // A thread that answered with a failure has returned or is about to, so joining is quick;
      // one that never answered may be stuck in a device call and is detached instead.
      io->join();
    } else {
      io->detach();
    }
    return std::unexpected(AudioError(*failure));
  }

  // The encode thread takes the mic consumer and the transport; it is spawned only once both
  // streams are running.
  auto encode = spawn([shared, mic = std::move(mic_consumer), transport = std::move(transport),
                       rate = mic_config->sample_rate, ns = settings.noise_suppression, exits]() mutable {
    audio_encode_thread_main(shared, std::move(mic), std::move(transport), rate, ns);
    exits->mark();
  });
  if (!encode) {
    // Setting stop lets the io loop close its streams within about 50 ms, so the join does not
    // hang.
    shared->stop.store(true);
    io->join();
    return std::unexpected(encode.error());
  }
  auto mix = spawn([shared, speaker = std::move(speaker_producer), channels = speaker_config->channels,
                    rate = speaker_config->sample_rate, exits]() mutable {
    audio_mix_thread_main(shared, std::move(speaker), channels, rate);
    exits->mark();
  });
  if (!mix) {
    shared->stop.store(true);
    io->join();
    encode->join();
    return std::unexpected(mix.error());
  }
  // Handles are stored in the order io, encode, mix.
  std::vector<std::thread> handles;
  handles.push_back(std::move(*io));
  handles.push_back(std::move(*encode));
  handles.push_back(std::move(*mix));
  engine.shared = shared;
  // The threads are stopped only when the last engine copy drops this AudioThreads, which uses the
  // default one-second join bound.
  engine.threads = std::make_shared<AudioThreads>(shared, std::move(handles), exits);
  return engine;
}

// ---- Receive path and speaking ----------------------------------------------------

namespace {
// A sender this long without a datagram has stopped playing (its buffer resets
// after 120 ms), so a full map may hand its place to a new one.
constexpr auto kReplaceableAfter = std::chrono::seconds(1);

// Room in a full map for one more sender: the longest silent one goes when it
// has stopped playing. False when every sender was heard from just now.
bool make_room(std::map<std::uint32_t, VoicePeer>& peers, Clock::time_point now) {
  // Called only on a full map, so peers is never empty and oldest is valid.
  const auto oldest = std::ranges::min_element(
      peers, [](const auto& a, const auto& b) { return a.second.jitter.last_arrival < b.second.jitter.last_arrival; });
  const auto last = oldest->second.jitter.last_arrival;
  // A last arrival at or after now counts as just heard. Otherwise a sender last heard 1.2 s ago
  // is evicted, while one heard 0.8 s ago keeps its place and the new datagram is dropped.
  if (now <= last || now - last < kReplaceableAfter) return false;
  peers.erase(oldest);
  return true;
}
}  // namespace

void receive_voice_datagram(AudioShared& shared, std::span<const std::uint8_t> datagram, Clock::time_point now) {
  // Datagrams that do not parse are ignored.
  const auto packet = protocol::parse_relayed_voice_packet(datagram);
  if (!packet) return;
  // Voice packets go to peers and any other kind to screen_peers, each map under its own mutex.
  const bool voice = packet->kind == protocol::VOICE_KIND;
  auto& mutex = voice ? shared.peers_mutex : shared.screen_peers_mutex;
  auto& peers = voice ? shared.peers : shared.screen_peers;
  std::lock_guard lock(mutex);
  auto it = peers.find(packet->ssrc);
  if (it == peers.end()) {
    // Each sender costs a decoder and a queue, and the server names the ssrcs:
    // one that makes up a new one per datagram must not make them without end.
    if (peers.size() >= kMaxVoicePeers && !make_room(peers, now)) return;
    // A new sender starts with a jitter buffer created at now and no last_active time, so it does
    // not count as speaking until it is marked active.
    it = peers.emplace(packet->ssrc, VoicePeer{packet->ssrc, JitterBuffer(voice ? 1 : 2, now), std::nullopt}).first;
  }
  it->second.jitter.push(packet->sequence, packet->payload, now);
}

void receive_voice_datagram(const AudioEngine& engine, std::span<const std::uint8_t> datagram) {
  // An engine without shared state drops the datagram.
  if (engine.shared) receive_voice_datagram(*engine.shared, datagram);
}

namespace {
bool recent(Clock::time_point t, Clock::time_point now) {
  // A timestamp ahead of now counts as recent; otherwise the window is 250 ms, so 200 ms ago is
  // speaking and 300 ms ago is not.
  return t > now || now - t < std::chrono::milliseconds(250);
}
}  // namespace

Speaking AudioEngine::speaking(AudioShared& shared, Clock::time_point now) {
  Speaking s;
  {
    std::lock_guard lock(shared.last_transmit_mutex);
    // The transmit lock is released before the peers lock is taken, so the two are never held
    // together here.
    s.self = shared.last_transmit && recent(*shared.last_transmit, now);
  }
  std::lock_guard lock(shared.peers_mutex);
  for (const auto& [ssrc, peer] : shared.peers) {
    // Only voice peers are reported, never screen peers, and because the map is ordered the ssrcs
    // come out in ascending order.
    if (peer.last_active && recent(*peer.last_active, now)) s.ssrcs.push_back(ssrc);
  }
  return s;
}

}  // namespace pilsar::audio
