#include "pilsar/quic/blocking.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <future>

namespace pilsar::quic {

namespace {

template <class T, class Op>
Result<T> run_blocking(const asio::any_io_executor& ex, Op op) {
  std::promise<Result<T>> done;
  auto fut = done.get_future();
  asio::co_spawn(
      ex, [&]() -> asio::awaitable<void> { done.set_value(co_await op()); }, asio::detached);
  return fut.get();
}

}  // namespace

std::expected<std::size_t, std::string> BlockingStream::read_some(std::span<std::uint8_t> out) {
  auto r = run_blocking<std::size_t>(executor_, [&] { return stream_.read_some(out); });
  if (!r) return std::unexpected(r.error().text);
  return *r;
}

std::expected<void, std::string> BlockingStream::write_all(std::span<const std::uint8_t> data) {
  auto r = run_blocking<void>(executor_, [&] { return stream_.write_all(data); });
  if (!r) return std::unexpected(r.error().text);
  return {};
}

std::expected<void, std::string> BlockingStream::finish() {
  auto r = stream_.finish();
  if (!r) return std::unexpected(r.error().text);
  return {};
}

}  // namespace pilsar::quic
