/*
 * A lock-free single-producer, single-consumer ring of floats. Positions run from 0 to 2 ×
 * capacity - 1, so a full ring (distance equal to capacity) and an empty ring (distance 0) look
 * different. The producer publishes tail and the consumer publishes head with release stores. Each
 * side caches the other's position and reloads it only when the ring looks full or empty. The
 * shared block is freed by whichever handle lets go second.
 */
#include "audio/ring.hpp"

#include <algorithm>
#include <memory>
#include <semaphore>

namespace pilsar::audio {
namespace detail {

struct RingShared {
  alignas(128) std::atomic<std::size_t> head{0};
  alignas(128) std::atomic<std::size_t> tail{0};
  alignas(128) std::atomic<unsigned char> abandoned{0};
  std::counting_semaphore<> wakes{0};
  std::size_t capacity;
  std::unique_ptr<float[]> data;

  explicit RingShared(std::size_t cap) : capacity(cap), data(new float[cap]) {}

  // Maps a position to a storage index; with capacity 4, position 6 is slot 2.
  [[nodiscard]] std::size_t slot(std::size_t p) const { return p < capacity ? p : p - capacity; }
  [[nodiscard]] std::size_t advance(std::size_t p) const { return p + 1 == 2 * capacity ? 0 : p + 1; }
  // Both positions lie below 2 x capacity, so one comparison does the modulo.
  [[nodiscard]] std::size_t distance(std::size_t tail_pos, std::size_t head_pos) const {
    return tail_pos >= head_pos ? tail_pos - head_pos : tail_pos + 2 * capacity - head_pos;
  }
  // Position p moved on by n (n at most capacity).
  [[nodiscard]] std::size_t forward(std::size_t p, std::size_t n) const {
    p += n;
    return p >= 2 * capacity ? p - 2 * capacity : p;
  }
};

namespace {
// The second side to let go frees the ring.
void abandon(RingShared* r) {
  // Each side sets the high bit; the side that finds it already set is the second one and deletes
  // the ring, and a moved-from handle with a null pointer does nothing.
  if (r != nullptr && (r->abandoned.fetch_or(0x80, std::memory_order_acq_rel) & 0x80) != 0) delete r;
}
}  // namespace
}  // namespace detail

using detail::RingShared;

std::pair<RingProducer, RingConsumer> SpscRing::make(std::size_t capacity) {
  // A requested capacity of zero becomes one.
  auto* r = new RingShared(capacity == 0 ? 1 : capacity);
  return {RingProducer(r), RingConsumer(r)};
}

RingProducer::RingProducer(RingShared* ring) : ring_(ring) {}
RingProducer& RingProducer::operator=(RingProducer&& o) noexcept {
  if (this != &o) {
    detail::abandon(ring_);
    ring_ = std::exchange(o.ring_, nullptr);
    // The source's pointer is nulled, so its destructor does not abandon the ring that has just
    // been taken over.
    head_cache_ = o.head_cache_;
    tail_ = o.tail_;
  }
  return *this;
}
RingProducer::~RingProducer() { detail::abandon(ring_); }

void RingProducer::wake() {
  if (ring_ != nullptr) ring_->wakes.release();
}

void RingConsumer::wait_for(std::chrono::milliseconds limit) {
  // Returns at once when samples are already waiting; otherwise it sleeps until the producer's
  // next wake or the limit, whichever comes first.
  if (ring_ == nullptr || ring_->tail.load(std::memory_order_acquire) != head_) return;
  // A wake left over from samples already taken only ends this wait early.
  (void)ring_->wakes.try_acquire_for(limit);
}

bool RingProducer::push(float v) {
  RingShared& r = *ring_;
  // The cached head is checked first; the shared atomic is read only when the ring looks full.
  if (r.distance(tail_, head_cache_) == r.capacity) {
    head_cache_ = r.head.load(std::memory_order_acquire);
    if (r.distance(tail_, head_cache_) == r.capacity) return false;
  }
  r.data[r.slot(tail_)] = v;
  tail_ = r.advance(tail_);
  r.tail.store(tail_, std::memory_order_release);
  return true;
}

std::size_t RingProducer::push_all(const float* samples, std::size_t n) {
  RingShared& r = *ring_;
  std::size_t done = 0;
  while (done < n) {
    std::size_t room = r.capacity - r.distance(tail_, head_cache_);
    if (room == 0) {
      head_cache_ = r.head.load(std::memory_order_acquire);
      room = r.capacity - r.distance(tail_, head_cache_);
      if (room == 0) break;
    }
    // The free run may wrap past the end of the storage.
    const std::size_t at = r.slot(tail_);
    // Each copy is bounded by free room, remaining input and the end of storage; with capacity 8,
    // slot 6 and room 5, two samples go first and the loop continues at slot 0.
    const std::size_t take = std::min({room, n - done, r.capacity - at});
    std::copy_n(samples + done, take, r.data.get() + at);
    tail_ = r.forward(tail_, take);
    done += take;
  }
  // One release store publishes the whole batch to the consumer.
  if (done > 0) r.tail.store(tail_, std::memory_order_release);
  return done;
}

std::size_t RingProducer::queued() const {
  // Reads the live head, so the count can only overstate what is queued, as the consumer keeps
  // taking samples.
  return ring_->distance(tail_, ring_->head.load(std::memory_order_acquire));
}
std::size_t RingProducer::capacity() const { return ring_->capacity; }
std::size_t RingConsumer::queued() const {
  return ring_->distance(ring_->tail.load(std::memory_order_acquire), head_);
}

RingConsumer::RingConsumer(RingShared* ring) : ring_(ring) {}
RingConsumer& RingConsumer::operator=(RingConsumer&& o) noexcept {
  if (this != &o) {
    detail::abandon(ring_);
    ring_ = std::exchange(o.ring_, nullptr);
    head_ = o.head_;
    tail_cache_ = o.tail_cache_;
  }
  return *this;
}
RingConsumer::~RingConsumer() { detail::abandon(ring_); }

std::optional<float> RingConsumer::pop() {
  RingShared& r = *ring_;
  if (head_ == tail_cache_) {
    tail_cache_ = r.tail.load(std::memory_order_acquire);
    if (head_ == tail_cache_) return std::nullopt;
  }
  // The acquire load of tail orders this read after the producer's write to the slot.
  float v = r.data[r.slot(head_)];
  head_ = r.advance(head_);
  r.head.store(head_, std::memory_order_release);
  return v;
}
std::size_t RingConsumer::pop_into(float* out, std::size_t max) {
  RingShared& r = *ring_;
  std::size_t done = 0;
  while (done < max) {
    std::size_t ready = r.distance(tail_cache_, head_);
    if (ready == 0) {
      tail_cache_ = r.tail.load(std::memory_order_acquire);
      ready = r.distance(tail_cache_, head_);
      if (ready == 0) break;
    }
    const std::size_t at = r.slot(head_);
    const std::size_t take = std::min({ready, max - done, r.capacity - at});
    std::copy_n(r.data.get() + at, take, out + done);
    head_ = r.forward(head_, take);
    done += take;
    // Head is published after each run, so the producer sees the room that has been freed before
    // the whole batch is done.
    r.head.store(head_, std::memory_order_release);
  }
  return done;
}
std::size_t RingConsumer::capacity() const { return ring_->capacity; }

}  // namespace pilsar::audio
