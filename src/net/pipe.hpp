#pragma once
// A queue between one producing side and one consuming side, bounded or not,
// that never loses an item: a push either stores it or leaves it with the
// caller. Wakers (set by whoever waits asynchronously) run after a push or a
// close (item waker) and after a pop or the reader's close (space waker); a
// condition variable serves blocking readers.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace pilsar::net {

enum class PushResult : unsigned char { ok, full, closed };

template <class T>
class Pipe {
 public:
  explicit Pipe(std::size_t capacity = 0) : capacity_(capacity) {}

  std::size_t capacity() const { return capacity_; }

  // Moves from `value` only on ok.
  PushResult try_push(T& value) {
    std::unique_lock lock(mu_);
    if (reader_closed_ || writer_closed_) return PushResult::closed;
    if (capacity_ != 0 && items_.size() >= capacity_) return PushResult::full;
    items_.push_back(std::move(value));
    auto w = item_waker_;
    lock.unlock();
    cv_.notify_all();
    if (w) w();
    return PushResult::ok;
  }

  std::optional<T> try_pop() {
    std::unique_lock lock(mu_);
    return pop(lock);
  }

  // Blocks until an item arrives, or nothing once closed and drained.
  std::optional<T> pop_wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || writer_closed_; });
    return pop(lock);
  }

  // As pop_wait, giving up at the deadline.
  template <class Clock, class Dur>
  std::optional<T> pop_until(std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return !items_.empty() || writer_closed_; });
    return pop(lock);
  }

  // True once the writer closed and every item was taken.
  bool drained() const {
    std::lock_guard lock(mu_);
    return writer_closed_ && items_.empty();
  }
  bool reader_closed() const {
    std::lock_guard lock(mu_);
    return reader_closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  void close_writer() {
    std::unique_lock lock(mu_);
    writer_closed_ = true;
    auto w = item_waker_;
    lock.unlock();
    cv_.notify_all();
    if (w) w();
  }

  // The reader is gone: queued items are dropped, a waiting writer wakes.
  void close_reader() {
    std::unique_lock lock(mu_);
    reader_closed_ = true;
    std::deque<T> dropped;
    dropped.swap(items_);
    auto w = space_waker_;
    lock.unlock();
    if (w) w();
  }

  void set_item_waker(std::function<void()> w) {
    std::lock_guard lock(mu_);
    item_waker_ = std::move(w);
  }
  void set_space_waker(std::function<void()> w) {
    std::lock_guard lock(mu_);
    space_waker_ = std::move(w);
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    auto w = space_waker_;
    lock.unlock();
    if (w) w();
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool writer_closed_ = false;
  bool reader_closed_ = false;
  std::function<void()> item_waker_;
  std::function<void()> space_waker_;
};

}  // namespace pilsar::net
