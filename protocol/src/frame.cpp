/*
 * Length-prefixed framing: each frame is a four-byte big-endian payload length, never above
 * MAX_FRAME_LEN, followed by the payload. Blocking callers use read_frame_payload and write_framed
 * on a ByteStream. frame_payload and finish_frame build whole frames. FrameAssembler cuts frames
 * out of bytes that arrive in arbitrary pieces, keeping unread bytes in buf_ from offset start_.
 */
#include "pilsar/protocol/frame.hpp"

#include <cstring>

namespace pilsar::protocol {

std::expected<std::size_t, ProtocolError> decode_frame_length(std::span<const std::uint8_t, 4> h) {
  // Widened to 64 bits so the limit check sees the raw value; the header 00 00 01 00 gives 256.
  const std::uint64_t n = (std::uint64_t{h[0]} << 24) | (std::uint64_t{h[1]} << 16) | (std::uint64_t{h[2]} << 8) | h[3];
  if (n > MAX_FRAME_LEN) return std::unexpected(ProtocolError::frame_too_large(n));
  return static_cast<std::size_t>(n);
}

namespace {
// Writes the low 32 bits of n big-endian at p; callers check n against MAX_FRAME_LEN first, so
// nothing is cut off.
void put_length(std::uint8_t* p, std::size_t n) {
  p[0] = static_cast<std::uint8_t>(n >> 24);
  p[1] = static_cast<std::uint8_t>(n >> 16);
  p[2] = static_cast<std::uint8_t>(n >> 8);
  p[3] = static_cast<std::uint8_t>(n);
}

// Fills `out` completely. false: clean end before it was full (got holds how
// far it came); an error: the transport failed.
std::expected<bool, ProtocolError> read_exact(ByteStream& s, std::span<std::uint8_t> out, std::size_t& got) {
  got = 0;
  while (got < out.size()) {
    auto n = s.read_some(out.subspan(got));
    if (!n) return std::unexpected(ProtocolError::io(std::move(n.error())));
    if (*n == 0) return false;
    got += *n;
  }
  return true;
}
}  // namespace

// Expects a buffer whose first FRAME_HEADER_LEN bytes were reserved for the header, and fills them
// with the length of what follows.
std::expected<Bytes, ProtocolError> finish_frame(Bytes&& framed) {
  const std::size_t n = framed.size() - FRAME_HEADER_LEN;
  if (n > MAX_FRAME_LEN) return std::unexpected(ProtocolError::frame_too_large(n));
  put_length(framed.data(), n);
  return std::move(framed);
}

std::expected<Bytes, ProtocolError> frame_payload(std::span<const std::uint8_t> payload) {
  if (payload.size() > MAX_FRAME_LEN) return std::unexpected(ProtocolError::frame_too_large(payload.size()));
  Bytes out(FRAME_HEADER_LEN + payload.size());
  put_length(out.data(), payload.size());
  if (!payload.empty()) std::memcpy(out.data() + FRAME_HEADER_LEN, payload.data(), payload.size());
  return out;
}

std::expected<std::optional<Bytes>, ProtocolError> read_frame_payload(ByteStream& stream) {
  std::array<std::uint8_t, 4> header;
  std::size_t got = 0;
  // An end of stream anywhere in the header, even partway through it, counts as a clean finish and
  // gives no frame.
  auto full = read_exact(stream, header, got);
  if (!full) return std::unexpected(std::move(full.error()));
  if (!*full) return std::optional<Bytes>{};  // the peer finished sending
  auto len = decode_frame_length(header);
  if (!len) return std::unexpected(std::move(len.error()));
  // The length is checked before anything is reserved.
  Bytes payload(*len);
  full = read_exact(stream, payload, got);
  if (!full) return std::unexpected(std::move(full.error()));
  // Once the header is complete, a short payload is an error, unlike a short header.
  if (!*full) return std::unexpected(ProtocolError::io("early eof"));
  return std::optional<Bytes>(std::move(payload));
}

std::expected<void, ProtocolError> write_framed(ByteStream& stream, std::span<const std::uint8_t> framed) {
  auto r = stream.write_all(framed);
  if (!r) return std::unexpected(ProtocolError::io(std::move(r.error())));
  return {};
}

void FrameAssembler::push(std::span<const std::uint8_t> data) {
  // start_ marks the first unconsumed byte. When everything is consumed the buffer is emptied.
  // Otherwise, once more than 64 KiB is consumed and that is over half the buffer, the consumed
  // prefix is erased: 70000 consumed of 100000 keeps 30000.
  if (start_ > 0 && start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  } else if (start_ > 65536 && start_ * 2 > buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

// Gives nothing until a whole frame is buffered. An oversized length is an error on every call,
// because start_ never moves past it.
std::expected<std::optional<Bytes>, ProtocolError> FrameAssembler::next() {
  if (buffered() < FRAME_HEADER_LEN) return std::optional<Bytes>{};
  auto len = decode_frame_length(std::span<const std::uint8_t, 4>(buf_.data() + start_, 4));
  if (!len) return std::unexpected(std::move(len.error()));
  if (buffered() < FRAME_HEADER_LEN + *len) return std::optional<Bytes>{};
  const auto* p = buf_.data() + start_ + FRAME_HEADER_LEN;
  Bytes payload(p, p + *len);
  start_ += FRAME_HEADER_LEN + *len;
  return std::optional<Bytes>(std::move(payload));
}

}  // namespace pilsar::protocol
