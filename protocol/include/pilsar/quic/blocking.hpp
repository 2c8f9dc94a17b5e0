#pragma once
// A QUIC stream as the protocol library's blocking byte stream. Each call runs
// the stream's awaitable on `executor` and waits for it, so it must not be
// called from a thread that the executor needs to make progress.
#include "pilsar/protocol/stream.hpp"
#include "pilsar/quic/endpoint.hpp"

namespace pilsar::quic {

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
