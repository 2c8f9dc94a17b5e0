#pragma once
// Shared helpers of the protocol tests: hex byte literals and an in-memory
// stream that hands out its bytes in random-sized pieces.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "pilsar/protocol/encoding.hpp"
#include "pilsar/protocol/stream.hpp"

namespace pilsar::protocol::test {

// "0A 1b ff" -> {0x0a, 0x1b, 0xff}; blanks are ignored.
inline Bytes hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

inline Uuid uuid_of(std::uint8_t first) {
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(first + i);
  return u;
}

// Reads come in random pieces of 1..7 bytes; after the data, a clean end or
// the configured failure. Writes are collected (or fail when asked).
class ChunkedStream : public ByteStream {
 public:
  explicit ChunkedStream(Bytes data, unsigned seed = 1) : data_(std::move(data)), rng_(seed) {}

  std::string read_error;   // returned once the data is used up, when set
  std::string write_error;  // every write fails with it, when set
  Bytes written;
  std::size_t reads = 0;

  std::size_t consumed() const { return pos_; }

  std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out) override {
    ++reads;
    if (pos_ == data_.size()) {
      if (!read_error.empty()) return std::unexpected(read_error);
      return 0;
    }
    std::uniform_int_distribution<std::size_t> piece(1, 7);
    const std::size_t n = std::min({piece(rng_), out.size(), data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return n;
  }

  std::expected<void, std::string> write_all(std::span<const std::uint8_t> data) override {
    if (!write_error.empty()) return std::unexpected(write_error);
    written.insert(written.end(), data.begin(), data.end());
    return {};
  }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
  std::mt19937 rng_;
};

}  // namespace pilsar::protocol::test
