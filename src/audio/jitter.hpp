#pragma once
// Per-sender jitter buffer: orders packets by extended sequence number, waits for
// three before playing, conceals gaps, and resets after 120 ms without packets.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

struct OpusDecoder;

namespace pilsar::audio {

using Clock = std::chrono::steady_clock;

inline constexpr int kFrameSamples = 960;  // 20 ms at 48 kHz
inline constexpr std::uint32_t kVoiceRate = 48000;

// Extends a 16-bit sequence number against the highest one seen so far,
// updating it; the first number lands at 65536 + s.
std::uint64_t extend_sequence(std::optional<std::uint64_t>& highest, std::uint16_t s);

struct JitterPop {
  enum class Kind : std::uint8_t { Decoded, Concealed, NotReady };
  Kind kind = Kind::NotReady;
  std::span<const float> samples;  // 960 x channels, valid until the next pop
};

class JitterBuffer {
 public:
  // Aborts the program when the decoder cannot be made (memory exhaustion).
  JitterBuffer(std::uint8_t channels, Clock::time_point now);
  JitterBuffer(JitterBuffer&& o) noexcept;
  JitterBuffer& operator=(JitterBuffer&&) = delete;
  JitterBuffer(const JitterBuffer&) = delete;
  JitterBuffer& operator=(const JitterBuffer&) = delete;
  ~JitterBuffer();

  void push(std::uint16_t sequence, std::span<const std::uint8_t> packet, Clock::time_point now);
  JitterPop pop(Clock::time_point now);

  std::optional<std::uint64_t> next;
  std::optional<std::uint64_t> highest;
  Clock::time_point last_arrival;
  std::uint8_t channels;
  std::map<std::uint64_t, std::vector<std::uint8_t>> queue;
  bool started = false;

 private:
  OpusDecoder* decoder_ = nullptr;
  std::vector<float> out_;
};

struct VoicePeer {
  std::uint32_t ssrc = 0;
  JitterBuffer jitter;
  std::optional<Clock::time_point> last_active;  // voice peers only
};

}  // namespace pilsar::audio
