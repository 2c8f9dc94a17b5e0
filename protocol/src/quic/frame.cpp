#include "pilsar/quic/frame.hpp"

namespace pilsar::quic {

asio::awaitable<Result<std::optional<Bytes>>> read_frame(Stream& stream, std::size_t max_len) {
  std::array<std::uint8_t, 4> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    auto n = co_await stream.read_some(std::span(head).subspan(got));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) {
      if (got == 0) co_return std::optional<Bytes>{};
      co_return std::unexpected(Error{ErrorKind::FinishedEarly, "stream finished early"});
    }
    got += *n;
  }
  const std::size_t len = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                          (std::size_t{head[2]} << 8) | std::size_t{head[3]};
  if (len > max_len) co_return std::unexpected(Error{ErrorKind::TooLong, "frame too long"});
  Bytes payload(len);
  if (auto r = co_await stream.read_exact(payload); !r) co_return std::unexpected(r.error());
  co_return std::optional<Bytes>(std::move(payload));
}

asio::awaitable<Result<void>> write_frame(Stream& stream, std::span<const std::uint8_t> payload) {
  Bytes frame(4 + payload.size());
  const auto len = static_cast<std::uint32_t>(payload.size());
  frame[0] = static_cast<std::uint8_t>(len >> 24);
  frame[1] = static_cast<std::uint8_t>(len >> 16);
  frame[2] = static_cast<std::uint8_t>(len >> 8);
  frame[3] = static_cast<std::uint8_t>(len);
  std::copy(payload.begin(), payload.end(), frame.begin() + 4);
  co_return co_await stream.write_all(frame);
}

}  // namespace pilsar::quic
