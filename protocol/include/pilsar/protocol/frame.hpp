#pragma once
// Stream frames: a 4-byte big-endian payload length, then one encoded record.
// The sync reader and writer work over ByteStream; an asynchronous transport
// reuses decode_frame_length / FrameAssembler and the payload decoders.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "pilsar/protocol/encoding.hpp"
#include "pilsar/protocol/error.hpp"
#include "pilsar/protocol/stream.hpp"

namespace pilsar::protocol {

// The largest payload written or accepted.
inline constexpr std::size_t MAX_FRAME_LEN = 1048576;
inline constexpr std::size_t FRAME_HEADER_LEN = 4;

// The payload length in a frame header, or FrameTooLarge above MAX_FRAME_LEN.
std::expected<std::size_t, ProtocolError> decode_frame_length(std::span<const std::uint8_t, 4> header);

// Frames an already encoded payload (header + payload in one buffer).
std::expected<Bytes, ProtocolError> frame_payload(std::span<const std::uint8_t> payload);

// Encodes a record and frames it; FrameTooLarge (carrying the encoded length)
// when the encoding exceeds MAX_FRAME_LEN.
std::expected<Bytes, ProtocolError> finish_frame(Bytes&& framed);
template <class T>
std::expected<Bytes, ProtocolError> encode_frame(const T& record) {
  Bytes out(FRAME_HEADER_LEN, 0);
  encode_value(record, out);
  return finish_frame(std::move(out));
}

// One frame's payload: nullopt at a clean end of stream (also when it ends
// inside the 4 length bytes); Io when it ends inside the payload ("early eof")
// or the transport fails; FrameTooLarge before any payload byte is read.
std::expected<std::optional<Bytes>, ProtocolError> read_frame_payload(ByteStream& stream);

// Writes the framed bytes in one write-all; a failure is Io.
std::expected<void, ProtocolError> write_framed(ByteStream& stream, std::span<const std::uint8_t> framed);

template <class T>
std::expected<std::optional<T>, ProtocolError> read_frame(ByteStream& stream) {
  auto payload = read_frame_payload(stream);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!*payload) return std::optional<T>{};
  auto rec = decode_record<T>(**payload);
  if (!rec) return std::unexpected(ProtocolError::encoding(rec.error()));
  return std::optional<T>(std::move(*rec));
}

template <class T>
std::expected<void, ProtocolError> write_frame(ByteStream& stream, const T& record) {
  auto framed = encode_frame(record);
  if (!framed) return std::unexpected(std::move(framed.error()));
  return write_framed(stream, *framed);
}

// Push-style frame splitter for transports that receive data in callbacks:
// feed bytes as they arrive, then take whole payloads out.
class FrameAssembler {
 public:
  void push(std::span<const std::uint8_t> data);
  // The next complete payload, nullopt when more bytes are needed, or
  // FrameTooLarge (after which the stream cannot be resynchronised).
  std::expected<std::optional<Bytes>, ProtocolError> next();
  // Bytes held that do not yet form a frame.
  std::size_t buffered() const { return buf_.size() - start_; }

 private:
  Bytes buf_;
  std::size_t start_ = 0;
};

}  // namespace pilsar::protocol
