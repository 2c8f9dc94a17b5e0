#pragma once
// Stream frames on a QUIC stream, awaitable: the same framing and errors as
// the protocol library's blocking reader and writer.
#include <optional>

#include "pilsar/protocol/frame.hpp"
#include "pilsar/quic/endpoint.hpp"

namespace pilsar::quic {

template <class T>
using FrameResult = std::expected<T, protocol::ProtocolError>;

// One frame's payload: nothing at a clean end (also inside the 4 length
// bytes); FrameTooLarge before any payload byte; Io("early eof") when the
// stream ends inside the payload; Io with the transport's text otherwise.
asio::awaitable<FrameResult<std::optional<Bytes>>> read_frame_payload(Stream& stream);
// Already framed bytes (protocol::frame_payload / encode_frame) in one write-all.
asio::awaitable<FrameResult<void>> write_framed(Stream& stream, std::span<const std::uint8_t> framed);

template <class T>
asio::awaitable<FrameResult<std::optional<T>>> read_frame(Stream& stream) {
  auto payload = co_await read_frame_payload(stream);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  if (!*payload) co_return std::optional<T>{};
  auto rec = protocol::decode_record<T>(**payload);
  if (!rec) co_return std::unexpected(protocol::ProtocolError::encoding(rec.error()));
  co_return std::optional<T>(std::move(*rec));
}

template <class T>
asio::awaitable<FrameResult<void>> write_frame(Stream& stream, const T& record) {
  auto framed = protocol::encode_frame(record);
  if (!framed) co_return std::unexpected(std::move(framed.error()));
  co_return co_await write_framed(stream, *framed);
}

}  // namespace pilsar::quic
