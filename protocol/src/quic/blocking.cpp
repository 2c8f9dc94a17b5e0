/*
 * Lets blocking code drive asynchronous streams. wait_on_runtime spawns a coroutine on an executor
 * and blocks the calling thread until the coroutine ends or its io_context stops. BlockingStream
 * sends its reads and writes through that path and reduces errors to their text.
 */
#include "pilsar/quic/blocking.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <condition_variable>

namespace pilsar::quic {

Error runtime_stopped() { return Error{ErrorKind::Cancelled, "the network runtime stopped"}; }

namespace detail {

namespace {

// Shared between the waiting thread and the coroutine, so it outlives whichever of the two
// finishes first.
struct Finished {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// Marks the wait over when the coroutine ends or the runtime destroys it.
struct MarkFinished {
  std::shared_ptr<Finished> f;
  ~MarkFinished() {
    {
      std::lock_guard lock(f->mu);
      f->done = true;
    }
    f->cv.notify_all();
  }
};

asio::awaitable<void> run_marked(std::shared_ptr<Finished> f, std::function<asio::awaitable<void>()> op) {
  // Its destructor runs whether op returns, throws, or the frame is destroyed without running, so
  // the waiter is released in each of these cases.
  MarkFinished mark{std::move(f)};
  co_await op();
}

}  // namespace

void wait_on_runtime(const asio::any_io_executor& executor, std::function<asio::awaitable<void>()> op) {
  auto finished = std::make_shared<Finished>();
  asio::io_context* io = nullptr;
  // The stop check works only for a plain io_context executor or a strand over one; for any other
  // executor io stays null and the wait depends on the coroutine ending.
  if (const auto* plain = executor.target<asio::io_context::executor_type>()) io = &plain->context();
  else if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
    io = &strand->get_inner_executor().context();
  asio::co_spawn(executor, run_marked(finished, std::move(op)), asio::detached);
  std::unique_lock lock(finished->mu);
  // Wakes every 50 ms to notice a stopped context, since a stopped context would never run the
  // coroutine to its end.
  while (!finished->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return finished->done; }))
    if (io != nullptr && io->stopped()) return;
}

}  // namespace detail

std::expected<std::size_t, std::string> BlockingStream::read_some(std::span<std::uint8_t> out) {
  // The copy of stream_ is captured so the coroutine holds its own handle.
  Stream stream = stream_;
  auto r = run_blocking<std::size_t>(executor_, [stream, out]() mutable { return stream.read_some(out); });
  if (!r) return std::unexpected(r.error().text);
  return *r;
}

std::expected<void, std::string> BlockingStream::write_all(std::span<const std::uint8_t> data) {
  Stream stream = stream_;
  auto r = run_blocking<void>(executor_, [stream, data]() mutable { return stream.write_all(data); });
  if (!r) return std::unexpected(r.error().text);
  return {};
}

// Calls finish directly, without going through the runtime.
std::expected<void, std::string> BlockingStream::finish() {
  auto r = stream_.finish();
  if (!r) return std::unexpected(r.error().text);
  return {};
}

}  // namespace pilsar::quic
