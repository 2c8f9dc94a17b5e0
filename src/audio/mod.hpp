#pragma once
// The voice engine: a microphone stream, a speaker stream and three threads
// ("pilsar-audio-io", "pilsar-audio-encode", "pilsar-audio-mix") around shared state.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/device.hpp"
#include "audio/error.hpp"
#include "audio/jitter.hpp"
#include "store/settings.hpp"

namespace pilsar::quic {
class DatagramSender;
}

namespace pilsar::audio {

inline constexpr const char* kLogTarget = "pilsar_client::audio";

// Voice mode byte: 0 voice activity, 1 push to talk (store::VoiceMode's values).
inline constexpr std::uint8_t kVoiceActivity = static_cast<std::uint8_t>(store::VoiceMode::VoiceActivity);
inline constexpr std::uint8_t kPushToTalk = static_cast<std::uint8_t>(store::VoiceMode::PushToTalk);

// The connection voice is sent through; the channel session fills and empties it.
// Copies share one slot.
class VoiceTransport {
 public:
  VoiceTransport();
  void set_connection(std::shared_ptr<quic::DatagramSender> connection) const;
  [[nodiscard]] bool has_connection() const;
  // Sends one datagram on whatever connection is there; false when none is or the send failed.
  bool send(std::span<const std::uint8_t> datagram) const;

 private:
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<quic::DatagramSender> connection;
  };
  std::shared_ptr<Slot> slot_;
};

struct AudioShared {
  std::shared_ptr<std::atomic<bool>> stream_failed = std::make_shared<std::atomic<bool>>(false);

  std::mutex mode_mutex;
  std::uint8_t mode = kVoiceActivity;

  std::mutex last_transmit_mutex;
  std::optional<Clock::time_point> last_transmit;

  std::mutex peers_mutex;
  std::map<std::uint32_t, VoicePeer> peers;

  std::mutex screen_peers_mutex;
  std::map<std::uint32_t, VoicePeer> screen_peers;

  std::mutex volumes_mutex;
  std::map<std::uint32_t, float> volumes;  // missing ssrc: gain 1.0

  std::atomic<float> threshold_db{-50.0F};
  std::atomic<float> output_volume{1.0F};
  std::atomic<float> level_db{-100.0F};
  std::atomic<bool> stop{false};
  std::atomic<bool> muted{false};
  std::atomic<bool> deafened{false};
  std::atomic<bool> ptt_held{false};
};

// Counts the engine threads that have returned, so a drop can wait for them
// with a bound instead of joining a thread stuck in a device call.
struct ThreadExits {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t count = 0;
  void mark();
  // True when `n` threads returned within the bound.
  bool wait(std::size_t n, std::chrono::milliseconds bound);
};

// Stops the three threads when the last engine copy lets go. It waits at most
// `join_bound` for them (threads that report to `exits`); a thread still stuck
// after that is left to end on its own, holding only what it owns.
class AudioThreads {
 public:
  AudioThreads(std::shared_ptr<AudioShared> shared, std::vector<std::thread> handles,
               std::shared_ptr<ThreadExits> exits = nullptr,
               std::chrono::milliseconds join_bound = std::chrono::milliseconds(1000));
  AudioThreads(const AudioThreads&) = delete;
  AudioThreads& operator=(const AudioThreads&) = delete;
  ~AudioThreads();

  std::shared_ptr<AudioShared> shared;

 private:
  std::mutex mutex_;
  std::vector<std::thread> handles_;  // io, encode, mix
  std::shared_ptr<ThreadExits> exits_;
  std::chrono::milliseconds join_bound_;
};

struct StartOptions {
  std::shared_ptr<DeviceHost> host;  // the ALSA host when empty
  std::chrono::milliseconds reply_deadline{5000};
};

struct Speaking {
  bool self = false;
  std::vector<std::uint32_t> ssrcs;
};

class AudioEngine {
 public:
  static std::expected<AudioEngine, AudioError> start(const store::VoiceSettings& settings, VoiceTransport transport,
                                                       StartOptions options = {});

  static Speaking speaking(AudioShared& shared, Clock::time_point now = Clock::now());
  [[nodiscard]] Speaking speaking() const { return speaking(*shared); }

  std::string input_device_name;
  std::string output_device_name;
  std::shared_ptr<AudioShared> shared;
  std::shared_ptr<AudioThreads> threads;
};

// Senders each kind (voice, screen audio) keeps a decoder for at most: far above
// any room's talkers. A datagram of a further sender is ignored unless a sender
// silent for a second gives up its place.
inline constexpr std::size_t kMaxVoicePeers = 64;

// Files one relayed voice datagram into its sender's jitter buffer; anything it
// cannot use is ignored.
void receive_voice_datagram(AudioShared& shared, std::span<const std::uint8_t> datagram,
                            Clock::time_point now = Clock::now());
void receive_voice_datagram(const AudioEngine& engine, std::span<const std::uint8_t> datagram);

// 10 x log10(mean square), floored at 1e-10 (-100 dB).
float frame_level_db(std::span<const float> samples);

// The send decision of the encode thread, with its hang counter.
struct TransmitGate {
  std::uint32_t hang = 0;
  bool decide(std::uint8_t mode, float level_db, float threshold_db, bool ptt_held);
};

}  // namespace pilsar::audio
