#pragma once
// Io threads for QUIC endpoints, each running an io_context of its own. An
// endpoint, with the coroutines that use its connections, is given one of
// them and its work never changes threads. (One io_context run by several
// threads hands a connection to whichever thread is free at each wake-up,
// which costs a cross-thread wake-up and cold caches nearly every packet, and
// made two threads slower than one.) Several endpoints spread over the
// threads run in parallel.
#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>

namespace pilsar::quic {

class IoThreads {
 public:
  // Starts max(count, 1) threads.
  explicit IoThreads(unsigned count);
  // stop(), and drops what was queued since, before any io_context goes.
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  std::size_t size() const;
  // The threads' executors in turn: one for each new endpoint and its users.
  asio::any_io_executor next();
  // Stops every thread's io_context and joins the threads; work still queued
  // is dropped. Later calls do nothing.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pilsar::quic
