#pragma once
// A QUIC stream as the protocol library's blocking byte stream. Each call runs
// the stream's awaitable on `executor` and waits for it, so it must not be
// called from a thread that the executor needs to make progress.
#include "pilsar/protocol/stream.hpp"
#include "pilsar/quic/endpoint.hpp"

#include <functional>
#include <mutex>
#include <optional>

namespace pilsar::quic {

// The error a blocking wait ends with when the runtime stops under it.
Error runtime_stopped();

namespace detail {
// Runs `op` on `executor` and waits until it completes, until the runtime
// drops it unfinished, or until the executor's io_context stops.
void wait_on_runtime(const asio::any_io_executor& executor, std::function<asio::awaitable<void>()> op);
}  // namespace detail

// Runs the awaitable `op()` on `executor` and waits for its result, or for
// runtime_stopped() when the runtime stops first.
template <class T>
Result<T> run_blocking(const asio::any_io_executor& executor, std::function<asio::awaitable<Result<T>>()> op) {
  struct Slot {
    std::mutex mu;
    std::optional<Result<T>> value;
  };
  auto slot = std::make_shared<Slot>();
  detail::wait_on_runtime(
      executor,
      [slot, op = std::move(op)]() -> asio::awaitable<void> {
        auto r = co_await op();
        std::lock_guard lock(slot->mu);
        if (!slot->value) slot->value.emplace(std::move(r));
      });
  std::lock_guard lock(slot->mu);
  if (!slot->value) slot->value.emplace(std::unexpected(runtime_stopped()));
  return std::move(*slot->value);
}

class BlockingStream final : public protocol::ByteStream {
 public:
  BlockingStream(Stream stream, asio::any_io_executor executor)
      : stream_(std::move(stream)), executor_(std::move(executor)) {}

  std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out) override;
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> data) override;
  // Ends the sending side (see Stream::finish).
  std::expected<void, std::string> finish();

  Stream& stream() { return stream_; }

 private:
  Stream stream_;
  asio::any_io_executor executor_;
};

}  // namespace pilsar::quic
