#pragma once
// Lock-free single-producer single-consumer ring of float samples between the
// device callbacks and the engine threads. The producer never waits; the consumer
// may sleep until the producer wakes it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

namespace pilsar::audio {

namespace detail {
struct RingShared;
}

class RingProducer {
 public:
  RingProducer() = default;
  explicit RingProducer(detail::RingShared* ring);
  RingProducer(RingProducer&& o) noexcept { *this = std::move(o); }
  RingProducer& operator=(RingProducer&& o) noexcept;
  RingProducer(const RingProducer&) = delete;
  RingProducer& operator=(const RingProducer&) = delete;
  ~RingProducer();

  // False when the ring is full: the sample is not stored.
  bool push(float v);
  // Pushes samples in order until the ring is full and publishes them together;
  // returns how many went in (the rest are lost, as single pushes would lose them).
  std::size_t push_all(const float* samples, std::size_t n);
  // Wakes a consumer sleeping in wait_for; call after a batch of pushes.
  void wake();
  // Samples queued now, as seen against the consumer's current position.
  [[nodiscard]] std::size_t queued() const;
  [[nodiscard]] std::size_t capacity() const;
  explicit operator bool() const { return ring_ != nullptr; }

 private:
  detail::RingShared* ring_ = nullptr;
  std::size_t head_cache_ = 0;
  std::size_t tail_ = 0;
};

class RingConsumer {
 public:
  RingConsumer() = default;
  explicit RingConsumer(detail::RingShared* ring);
  RingConsumer(RingConsumer&& o) noexcept { *this = std::move(o); }
  RingConsumer& operator=(RingConsumer&& o) noexcept;
  RingConsumer(const RingConsumer&) = delete;
  RingConsumer& operator=(const RingConsumer&) = delete;
  ~RingConsumer();

  std::optional<float> pop();
  // Pops up to `max` samples into `out`, taking what arrives meanwhile until the
  // ring is empty or `max` are taken; returns how many.
  std::size_t pop_into(float* out, std::size_t max);
  // Sleeps until the producer wakes it or `limit` passes; at once when samples wait.
  void wait_for(std::chrono::milliseconds limit);
  // Samples queued now, as seen against the producer's published position.
  [[nodiscard]] std::size_t queued() const;
  [[nodiscard]] std::size_t capacity() const;
  explicit operator bool() const { return ring_ != nullptr; }

 private:
  detail::RingShared* ring_ = nullptr;
  std::size_t head_ = 0;
  std::size_t tail_cache_ = 0;
};

struct SpscRing {
  // capacity in floats (at least 1); every slot is usable.
  static std::pair<RingProducer, RingConsumer> make(std::size_t capacity);
};

}  // namespace pilsar::audio
