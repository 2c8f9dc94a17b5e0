#pragma once
// A channel's connection stream as the application uses it: started with a
// SessionConfig on the network runtime, read as NetEvent values from a
// bounded queue of 128, ended by dropping it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "net/pipe.hpp"
#include "net/records.hpp"

namespace pilsar::net {

inline constexpr std::size_t kEventQueueCapacity = 128;

// The asynchronous runtime of the channel sessions: worker threads with an
// io_context each, every stream's connection kept on one of them, and a small
// blocking pool for certificate requests.
// Destroying it ends every stream still running in order (its session closes
// with "bye" and empties the slots), waiting at most 5 seconds.
class NetRuntime {
 public:
  explicit NetRuntime(unsigned workers = 2, unsigned blocking = 2);
  ~NetRuntime();
  NetRuntime(const NetRuntime&) = delete;
  NetRuntime& operator=(const NetRuntime&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The application's end of a stream's event queue. The stream waits while
// 128 events are unread. Dropping it makes the session end at its next event.
class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<Pipe<NetEvent>> pipe) : pipe_(std::move(pipe)) {}
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&& other) noexcept {
    if (this != &other) {
      if (pipe_) pipe_->close_reader();
      pipe_ = std::move(other.pipe_);
    }
    return *this;
  }
  ~EventReceiver() {
    if (pipe_) pipe_->close_reader();
  }

  // Never blocks; nothing when no event is waiting (see ended()).
  std::optional<NetEvent> try_recv() { return pipe_->try_pop(); }
  // Blocks until the next event, or nothing once the stream has ended.
  std::optional<NetEvent> recv() { return pipe_->pop_wait(); }
  std::optional<NetEvent> recv_for(std::chrono::milliseconds limit) {
    return pipe_->pop_until(std::chrono::steady_clock::now() + limit);
  }
  // True once the stream has ended and every event was taken.
  bool ended() const { return pipe_->drained(); }
  // Runs on a network thread after each new event and at the end, without
  // locks held: a GUI runner posts itself a wake-up from it.
  void set_waker(std::function<void()> waker) { pipe_->set_item_waker(std::move(waker)); }

 private:
  std::shared_ptr<Pipe<NetEvent>> pipe_;
};

// A running connection stream. Dropping it aborts the stream: the running
// session closes its connection with "bye".
class ChannelStream {
 public:
  ChannelStream(ChannelStream&&) noexcept;
  ChannelStream& operator=(ChannelStream&&) noexcept;
  ~ChannelStream();

  EventReceiver& events() { return events_; }

  struct Control;

 private:
  friend ChannelStream start_channel_stream(NetRuntime&, SessionConfig, SessionSettings);
  ChannelStream(EventReceiver events, std::shared_ptr<Control> control);
  EventReceiver events_;
  std::shared_ptr<Control> control_;
};

// Starts connect_channel_loop for one channel.
ChannelStream start_channel_stream(NetRuntime& runtime, SessionConfig config, SessionSettings settings = {});

}  // namespace pilsar::net
