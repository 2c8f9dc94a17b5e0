#pragma once
// The channel session and the reconnection loop as coroutines, for the stream
// wrapper, tests and benchmarks. Everything here must run on one strand per
// stream: the session spawns and cancels its helper tasks on its own executor.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <pilsar/protocol/messages.hpp>
#include <pilsar/quic/endpoint.hpp>

#include "net/pipe.hpp"
#include "net/records.hpp"

namespace pilsar::net {

// Wakes one waiting coroutine; a wake with nobody waiting is kept for the next wait.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex);
  ~Signal();
  void notify();
  // False when the wait was cancelled.
  asio::awaitable<bool> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The producing end of a stream's event queue, waiting while it is full.
struct EventOut {
  std::shared_ptr<Pipe<NetEvent>> pipe;
  std::shared_ptr<Signal> space;

  static EventOut make(const asio::any_io_executor& ex, std::size_t capacity);
  // Taken only when stored; false when the application's end is gone.
  asio::awaitable<bool> send(NetEvent& event);
};

// Set when the application drops a stream; wakes whatever the stream waits on.
class Abort {
 public:
  void trigger();
  bool is_set() const;
  // Runs at once when already set. Empty to clear.
  void set_waker(std::function<void()> waker);

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  std::function<void()> waker_;
};

struct SessionEnv {
  asio::any_io_executor io;        // where connections live (not the stream's strand)
  asio::any_io_executor blocking;  // certificate requests
  SessionSettings settings;
  std::shared_ptr<Abort> abort = std::make_shared<Abort>();
};

// "host:port", or "[host]:port" for an IPv6 literal.
std::string address_text(std::string_view host, std::uint16_t port);

// The hello's protocol number: nothing to say when it is 2, else how the
// attempt ends ("unreadable hello", or a fatal version failure).
std::optional<SessionOutcome> hello_version_outcome(std::span<const std::uint8_t> hello_payload);
// The server's answer to the client hello: nothing for a Welcome, else how
// the attempt ends. The caller forgets the certificate on "certificate expired".
std::optional<SessionOutcome> hello_reply_outcome(const protocol::ServerMessage& reply);
// A failed certificate request.
SessionOutcome certificate_outcome(const account::AccountError& error);

asio::awaitable<SessionOutcome> run_channel_session(const SessionConfig& config, const Credentials& credentials,
                                                    EventOut& events, std::optional<protocol::Fingerprint> pin,
                                                    const SessionEnv& env);

asio::awaitable<void> connect_channel_loop(SessionConfig config, EventOut events, SessionEnv env);

}  // namespace pilsar::net
