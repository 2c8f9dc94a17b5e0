#pragma once
// Length-prefixed frames on a QUIC stream: a 4-byte big-endian length, then
// that many payload bytes.
#include <optional>

#include "pilsar/quic/endpoint.hpp"

namespace pilsar::quic {

inline constexpr std::size_t MAX_FRAME_LEN = 1048576;

// The next payload; nothing at a clean end before the first length byte.
// FinishedEarly when the stream ends inside a frame, TooLong over max_len.
asio::awaitable<Result<std::optional<Bytes>>> read_frame(Stream& stream,
                                                         std::size_t max_len = MAX_FRAME_LEN);
// The whole frame in one write-all.
asio::awaitable<Result<void>> write_frame(Stream& stream, std::span<const std::uint8_t> payload);

}  // namespace pilsar::quic
