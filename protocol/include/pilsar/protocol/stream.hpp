#pragma once
// The byte-stream interface the frame reader and writer work over. A transport
// (a QUIC stream, an in-memory pipe in tests) implements it; reads may return
// fewer bytes than asked for.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace pilsar::protocol {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at most out.size() bytes, waiting until at least one is there.
  // 0 means the peer finished sending (clean end). An error carries the
  // transport's own text, e.g. "stream reset by peer".
  virtual std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out) = 0;

  // Writes every byte or fails with the transport's text.
  virtual std::expected<void, std::string> write_all(std::span<const std::uint8_t> data) = 0;
};

}  // namespace pilsar::protocol
