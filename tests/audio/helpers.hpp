#pragma once
// Small helpers shared by the voice tests.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <numbers>
#include <span>
#include <thread>
#include <vector>

#include "audio/mod.hpp"
#include "pilsar/protocol/voice.hpp"
#include "pilsar/quic/datagram.hpp"

namespace pilsar::audio::testing {

inline float rms(std::span<const float> s) {
  double sum = 0;
  for (float v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0.0F : static_cast<float>(std::sqrt(sum / static_cast<double>(s.size())));
}

inline float tone(std::uint64_t frame, std::uint32_t rate, float amplitude, double hz = 440.0) {
  return amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(frame) / rate));
}

// Every n-th sample starting at `first`: one channel out of interleaved audio.
inline std::vector<float> channel_of(std::span<const float> interleaved, std::size_t n, std::size_t first) {
  std::vector<float> out;
  for (std::size_t i = first; i < interleaved.size(); i += n) out.push_back(interleaved[i]);
  return out;
}

// Waits up to `limit` for a condition; true when it held.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Plays the relay: turns each client voice datagram into the relayed form with
// a fixed ssrc and hands it to a receiving engine, or just keeps it.
class RelaySender final : public quic::DatagramSender {
 public:
  explicit RelaySender(std::uint32_t ssrc, std::shared_ptr<AudioShared> to = nullptr)
      : ssrc_(ssrc), to_(std::move(to)) {}

  bool send_datagram(std::span<const std::uint8_t> d) override {
    {
      std::lock_guard lock(mutex_);
      sent_.emplace_back(d.begin(), d.end());
    }
    if (auto p = protocol::parse_voice_packet(d); to_ && p) {
      receive_voice_datagram(*to_, protocol::encode_relayed_voice_packet(protocol::VOICE_KIND, ssrc_, p->sequence,
                                                                         p->timestamp, p->payload));
    }
    return true;
  }

  std::vector<std::vector<std::uint8_t>> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::uint32_t ssrc_;
  std::shared_ptr<AudioShared> to_;
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> sent_;
};

}  // namespace pilsar::audio::testing
