#pragma once
// A small queue between threads, unbounded or with a capacity. Any number of sending and receiving
// handles may exist; the queue closes for receivers when the last sender goes and
// for senders when the last receiver goes. A waker, when set, runs after each push
// and at the close, so an event loop can poll the receiving end without blocking.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pilsar::notify {

namespace detail {
template <class T>
struct QueueCore {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  std::size_t capacity = 0;  // 0: unbounded
  std::function<void()> waker;

  void wake(std::unique_lock<std::mutex>& lock) {
    auto w = waker;
    lock.unlock();
    cv.notify_all();
    if (w) w();
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  Sender(const Sender& o) : core_(o.core_) {
    if (core_) {
      std::lock_guard lock(core_->mu);
      ++core_->senders;
    }
  }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when every receiver is gone, the queue is full, or this handle is empty;
  // never blocks.
  bool send(T value) {
    if (!core_) return false;
    std::unique_lock lock(core_->mu);
    if (core_->receivers == 0) return false;
    if (core_->capacity != 0 && core_->items.size() >= core_->capacity) return false;
    core_->items.push_back(std::move(value));
    core_->wake(lock);
    return true;
  }

  bool closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mu);
    return core_->receivers == 0;
  }

  // Drops this handle; the last one closes the queue for its receivers.
  void reset() {
    if (!core_) return;
    auto core = std::move(core_);
    std::unique_lock lock(core->mu);
    if (--core->senders == 0) core->wake(lock);
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::shared_ptr<detail::QueueCore<T>> core_;
};

enum class RecvStatus : unsigned char { item, timeout, closed };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver& o) : core_(o.core_) {
    if (core_) {
      std::lock_guard lock(core_->mu);
      ++core_->receivers;
    }
  }
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Receiver() { reset(); }

  // Blocks until an item arrives; empty once the queue is closed and drained.
  std::optional<T> recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mu);
    core_->cv.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    return pop(lock);
  }

  // Waits until the deadline at most.
  template <class Clock, class Dur>
  RecvStatus recv_until(std::chrono::time_point<Clock, Dur> deadline, std::optional<T>& out) {
    if (!core_) return RecvStatus::closed;
    std::unique_lock lock(core_->mu);
    bool ready = core_->cv.wait_until(lock, deadline,
                                      [&] { return !core_->items.empty() || core_->senders == 0; });
    if (!ready) return RecvStatus::timeout;
    out = pop(lock);
    return out ? RecvStatus::item : RecvStatus::closed;
  }

  // Never blocks: the next item, or nothing (see closed() to tell the cases apart).
  std::optional<T> try_recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mu);
    return pop(lock);
  }

  // True once every sender is gone and no item is left.
  bool closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mu);
    return core_->senders == 0 && core_->items.empty();
  }

  // Called (from the sending thread, without the queue's lock) after each push and at the close.
  void set_waker(std::function<void()> waker) {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    core_->waker = std::move(waker);
  }

  void reset() {
    if (!core_) return;
    auto core = std::move(core_);
    std::lock_guard lock(core->mu);
    if (--core->receivers == 0) {
      core->items.clear();
      core->waker = nullptr;
    }
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (core_->items.empty()) return std::nullopt;
    T v = std::move(core_->items.front());
    core_->items.pop_front();
    return v;
  }

  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_queue() {
  auto core = std::make_shared<detail::QueueCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

// Sends beyond `capacity` pending items are refused.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_queue(std::size_t capacity) {
  auto core = std::make_shared<detail::QueueCore<T>>();
  core->capacity = capacity;
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace pilsar::notify
