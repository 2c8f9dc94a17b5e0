#pragma once
// A read-only ByteStream over fuzz input whose read sizes follow a small
// pattern, so partial reads are exercised too.
#include <algorithm>
#include <cstdint>
#include <span>

#include "pilsar/protocol/stream.hpp"

namespace pilsar::protocol::fuzz {

class PieceStream : public ByteStream {
 public:
  PieceStream(std::span<const std::uint8_t> data, std::uint8_t pattern) : data_(data), pattern_(pattern | 1) {}

  std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out) override {
    if (data_.empty()) return 0;
    const std::size_t want = 1 + (pattern_ = static_cast<std::uint8_t>(pattern_ * 5 + 3)) % 64;
    const std::size_t n = std::min({want, out.size(), data_.size()});
    std::copy_n(data_.begin(), n, out.begin());
    data_ = data_.subspan(n);
    return n;
  }
  std::expected<void, std::string> write_all(std::span<const std::uint8_t>) override { return {}; }

 private:
  std::span<const std::uint8_t> data_;
  std::uint8_t pattern_;
};

}  // namespace pilsar::protocol::fuzz
