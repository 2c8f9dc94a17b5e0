/*
 * Reads and writes length-prefixed frames on a QUIC stream. read_frame_payload first fills a
 * fixed-size header, decodes the payload length from it, then fills a buffer of exactly that
 * length. write_framed sends bytes that the caller has already framed. The stream ending while the
 * header is read gives an empty optional rather than an error.
 */
#include "pilsar/quic/frame.hpp"

namespace pilsar::quic {

namespace {

// True when full, false at a clean end before the first byte.
asio::awaitable<FrameResult<bool>> fill(Stream& stream, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = co_await stream.read_some(out.subspan(got));
    if (!n) co_return std::unexpected(protocol::ProtocolError::io(n.error().text));
    if (*n == 0) co_return false;
    got += *n;
  }
  co_return true;
}

}  // namespace

asio::awaitable<FrameResult<std::optional<Bytes>>> read_frame_payload(Stream& stream) {
  std::array<std::uint8_t, protocol::FRAME_HEADER_LEN> header{};
  auto full = co_await fill(stream, header);
  if (!full) co_return std::unexpected(std::move(full.error()));
  // fill reports any zero-byte read as false, so the stream ending partway through the header also
  // comes back as no frame.
  if (!*full) co_return std::optional<Bytes>{};
  auto len = protocol::decode_frame_length(header);
  if (!len) co_return std::unexpected(std::move(len.error()));
  Bytes payload(*len);
  full = co_await fill(stream, payload);
  if (!full) co_return std::unexpected(std::move(full.error()));
  // A stream that ends inside a non-empty payload is an error, not a missing frame.
  if (!*full && !payload.empty()) co_return std::unexpected(protocol::ProtocolError::io("early eof"));
  co_return std::optional<Bytes>(std::move(payload));
}

asio::awaitable<FrameResult<void>> write_framed(Stream& stream, std::span<const std::uint8_t> framed) {
  auto r = co_await stream.write_all(framed);
  if (!r) co_return std::unexpected(protocol::ProtocolError::io(r.error().text));
  co_return FrameResult<void>{};
}

}  // namespace pilsar::quic
