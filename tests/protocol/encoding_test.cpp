/*
 * Checks the record encoding: LEB128-style varints, zigzag for signed values, length-prefixed
 * UTF-8 text and byte strings, option tags, length-prefixed 16-byte UUIDs and tagged socket
 * addresses, each encoded and decoded back. Decoding reports faults as an EncodingError and checks
 * each varint against its target width. It ignores bytes after the record, and it bounds what it
 * reserves for element counts read from the input.
 */
#include <gtest/gtest.h>

#include <limits>

#include "pilsar/protocol/encoding.hpp"
#include "pilsar/protocol/records.hpp"
#include "test_util.hpp"

namespace pilsar::protocol {
namespace {

using test::hex;

TEST(Encoding, UnsignedVarints) {
  // Each byte carries seven bits, low bits first, with the high bit set while more follow. 300 is
  // 10 0101100 in binary, so it gives 0x2C | 0x80 = AC, then 02.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "00"},
      {127, "7F"},
      {128, "80 01"},
      {300, "AC 02"},
      {16384, "80 80 01"},
      {std::numeric_limits<std::uint64_t>::max(), "FF FF FF FF FF FF FF FF FF 01"},
  };
  for (auto [value, bytes] : cases) {
    Bytes out;
    encode_u64(value, out);
    EXPECT_EQ(out, hex(bytes)) << value;
    EXPECT_EQ(decode_record<std::uint64_t>(out), value) << value;
  }
}

TEST(Encoding, ZigzagVarints) {
  // Zigzag maps n >= 0 to 2n and n < 0 to -2n - 1, so -64 becomes 127 and fits one byte, while 64
  // becomes 128 and needs two.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "00"},
      {-1, "01"},
      {1, "02"},
      {-64, "7F"},
      {64, "80 01"},
      {std::numeric_limits<std::int64_t>::min(), "FF FF FF FF FF FF FF FF FF 01"},
      {std::numeric_limits<std::int64_t>::max(), "FE FF FF FF FF FF FF FF FF 01"},
  };
  for (auto [value, bytes] : cases) {
    Bytes out;
    encode_i64(value, out);
    EXPECT_EQ(out, hex(bytes)) << value;
    EXPECT_EQ(decode_record<std::int64_t>(out), value) << value;
  }
  // These five bytes decode to 2^32 - 1, which zigzag maps to the int32 minimum.
  EXPECT_EQ(decode_record<std::int32_t>(hex("FF FF FF FF 0F")), std::numeric_limits<std::int32_t>::min());
}

TEST(Encoding, VarintWidthLimits) {
  // 127 + 127 * 128 + 3 * 16384 = 65535. A last byte of 04 would pass 16 bits, and FF FF FF still
  // asks for a fourth byte.
  EXPECT_EQ(decode_record<std::uint16_t>(hex("FF FF 03")), 65535);
  EXPECT_EQ(decode_record<std::uint16_t>(hex("FF FF 04")).error(), EncodingError::BadVarint);
  EXPECT_EQ(decode_record<std::uint16_t>(hex("FF FF FF")).error(), EncodingError::BadVarint);
  EXPECT_EQ(decode_record<std::uint32_t>(hex("FF FF FF FF 0F")), 4294967295u);
  EXPECT_EQ(decode_record<std::uint32_t>(hex("FF FF FF FF 10")).error(), EncodingError::BadVarint);
  // The tenth byte of a 64-bit varint may only carry bit 63, so 01 is the largest value it takes.
  EXPECT_EQ(decode_record<std::uint64_t>(hex("FF FF FF FF FF FF FF FF FF 02")).error(), EncodingError::BadVarint);
  // Overlong forms inside the limit are accepted.
  EXPECT_EQ(decode_record<std::uint64_t>(hex("80 00")), 0u);
  // A varint cut short, on the slow path near the end of the input.
  EXPECT_EQ(decode_record<std::uint64_t>(hex("80 80")).error(), EncodingError::Truncated);
}

TEST(Encoding, TextsOptionsAndUuids) {
  // Text is written as a varint byte count followed by the bytes; an option is a 00 or 01 tag,
  // with the value after 01.
  EXPECT_EQ(encode_record(std::string("abc")), hex("03 61 62 63"));
  EXPECT_EQ(encode_record(std::string()), hex("00"));
  EXPECT_EQ(encode_record(std::optional<std::uint32_t>()), hex("00"));
  EXPECT_EQ(encode_record(std::optional<std::uint32_t>(5)), hex("01 05"));
  EXPECT_EQ(decode_record<std::optional<std::uint32_t>>(hex("01 05")).value(), std::optional<std::uint32_t>(5));

  const Uuid u = test::uuid_of(0xA0);
  const Bytes enc = encode_record(u);
  // A UUID is written as a byte string, so a 0x10 length comes before its 16 bytes; a length of 15
  // is InvalidValue, and 16 with only 10 bytes behind it is Truncated.
  ASSERT_EQ(enc.size(), 17u);
  EXPECT_EQ(enc[0], 0x10);
  EXPECT_EQ(decode_record<Uuid>(enc), u);
  EXPECT_EQ(decode_record<Uuid>(test::cat(hex("0F"), test::repeat(1, 15))).error(), EncodingError::InvalidValue);
  EXPECT_EQ(decode_record<Uuid>(test::cat(hex("10"), test::repeat(1, 10))).error(), EncodingError::Truncated);
  EXPECT_EQ(u.to_string(), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
  EXPECT_EQ(Uuid::parse("A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF"), u);
  // parse accepts either case, but refuses a missing hyphen or a non-hex digit.
  EXPECT_FALSE(Uuid::parse("a0a1a2a3a4a5-a6a7-a8a9-aaabacadaeaf"));
  EXPECT_FALSE(Uuid::parse("a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeag"));
}

// The fault a decoder reports for the bytes, or nullopt when it succeeds.
template <class T>
std::optional<EncodingError> fault(const char* bytes) {
  auto r = decode_record<T>(hex(bytes));
  if (r) return std::nullopt;
  return r.error();
}

TEST(Encoding, ReaderFaults) {
  struct Case {
    const char* name;
    std::optional<EncodingError> got;
    EncodingError expected;
  };
  // C3 28 is a lead byte followed by a non-continuation byte, ED A0 80 encodes the surrogate
  // U+D800, and C0 80 is an overlong NUL; each one is BadUtf8.
  const Case cases[] = {
      {"empty record", fault<Room>(""), EncodingError::Truncated},
      {"bool 02", fault<bool>("02"), EncodingError::BadBool},
      {"option tag 02", fault<std::optional<std::string>>("02"), EncodingError::BadOptionTag},
      {"bad utf-8", fault<std::string>("02 C3 28"), EncodingError::BadUtf8},
      {"surrogate", fault<std::string>("03 ED A0 80"), EncodingError::BadUtf8},
      {"overlong", fault<std::string>("02 C0 80"), EncodingError::BadUtf8},
      {"text longer than input", fault<std::string>("05 61 62"), EncodingError::Truncated},
      {"byte string longer than input", fault<Bytes>("03 01"), EncodingError::Truncated},
      {"fixed array short", fault<std::array<std::uint8_t, 32>>("01 02"), EncodingError::Truncated},
      {"enum index out of range", fault<Room>("02 02 00 00"), EncodingError::InvalidValue},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(Encoding, ErrorTexts) {
  EXPECT_EQ(encoding_error_text(EncodingError::Truncated), "Hit the end of buffer, expected more data");
  EXPECT_EQ(encoding_error_text(EncodingError::BadBool), "Found a bool that wasn't 0 or 1");
  EXPECT_EQ(encoding_error_text(EncodingError::BadUtf8), "Tried to parse invalid utf-8");
  for (auto e : {EncodingError::BadVarint, EncodingError::BadOptionTag, EncodingError::InvalidValue})
    EXPECT_FALSE(encoding_error_text(e).empty());
}

TEST(Encoding, TrailingBytesAreIgnored) {
  // Only the record's own bytes are read, and the FF FF after "a" is left alone.
  EXPECT_EQ(decode_record<std::string>(hex("01 61 FF FF")), "a");
}

TEST(Encoding, HostileCountsReserveNothing) {
  // A count of one million backed by three bytes: nothing is reserved up front
  // and the elements fail on their own.
  Bytes in;
  write_varint(1000000, in);
  in.insert(in.end(), {1, 2, 3});
  Reader r(in);
  std::vector<Message> v;
  decode_value(r, v);
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.error(), EncodingError::Truncated);
  // The low capacity shows the count was not reserved up front.
  EXPECT_LT(v.capacity(), 8u);

  // A plausible count is reserved, but never more than 1 MiB of elements.
  Reader big(Bytes(3 << 20, 0));
  // A count that fits in the input is capped at 1 MiB of elements: 3 MiB of 1-byte elements gives
  // 2^20. A count larger than the bytes left gives 0.
  EXPECT_EQ(big.reserve_hint(3 << 20, 1), 1u << 20);
  EXPECT_EQ(big.reserve_hint(3 << 20, sizeof(Message)), (1u << 20) / sizeof(Message));
  EXPECT_EQ(big.reserve_hint((3 << 20) + 1, 1), 0u);

  // A huge byte-string length fails before allocating.
  Bytes huge;
  write_varint(std::numeric_limits<std::uint64_t>::max(), huge);
  // A length near 2^64 is checked against the input before any buffer is made, so both decoders
  // report Truncated.
  EXPECT_EQ(decode_record<Bytes>(huge).error(), EncodingError::Truncated);
  EXPECT_EQ(decode_record<std::string>(huge).error(), EncodingError::Truncated);
}

TEST(Encoding, SocketAddresses) {
  const SocketAddr v4 = SocketAddrV4{{10, 0, 0, 1}, 7700};
  // Tag 00 marks V4, followed by the four address bytes as written, then the port as a varint:
  // 7700 = 20 + 60 * 128 gives 94 3C.
  EXPECT_EQ(encode_record(v4), hex("00 0A 00 00 01 94 3C"));
  SocketAddrV6 v6;
  v6.ip[15] = 1;
  v6.port = 443;
  const Bytes enc = encode_record(SocketAddr(v6));
  // The encoding is the tag, then 16 address bytes, then 443 as a two-byte varint.
  EXPECT_EQ(enc.size(), 1u + 16 + 2);
  EXPECT_EQ(decode_record<SocketAddr>(enc), SocketAddr(v6));
  // Tag 02 names no known variant.
  EXPECT_EQ(decode_record<SocketAddr>(hex("02")).error(), EncodingError::InvalidValue);
}

}  // namespace
}  // namespace pilsar::protocol
