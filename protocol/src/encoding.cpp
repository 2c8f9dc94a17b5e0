/*
 * Shared pieces of the binary encoding: texts for encoding errors, the textual UUID form, a UTF-8
 * validator, and the socket-address codec. The codec writes a variant index byte, then the raw
 * address bytes and a varint port.
 */
#include "pilsar/protocol/encoding.hpp"

namespace pilsar::protocol {

std::string_view encoding_error_text(EncodingError e) {
  switch (e) {
    case EncodingError::Truncated: return "Hit the end of buffer, expected more data";
    case EncodingError::BadVarint: return "Found a varint that did not terminate within its maximum length";
    case EncodingError::BadBool: return "Found a bool that wasn't 0 or 1";
    case EncodingError::BadUtf8: return "Tried to parse invalid utf-8";
    case EncodingError::BadOptionTag: return "Found an optional value whose marker was neither 0 nor 1";
    case EncodingError::InvalidValue: return "Deserialization failed on a value its type does not allow";
  }
  return "unknown encoding error";
}

namespace {
constexpr char HEX[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Produces the lowercase 8-4-4-4-12 form, putting a dash before bytes 4, 6, 8 and 10.
std::string Uuid::to_string() const {
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += HEX[bytes[i] >> 4];
    s += HEX[bytes[i] & 0xF];
  }
  return s;
}

// Accepts upper- or lowercase hex, with dashes required at offsets 8, 13, 18 and 23. The exact
// length of 36 keeps text[i + 1] in bounds, because every hex pair starts at or before offset 34.
std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid u;
  std::size_t b = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[b++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b) return false;
  return true;
}

// Strict UTF-8 check. It rejects 0x80-0xC1 and 0xF5-0xFF as lead bytes, as well as overlong forms,
// surrogates, code points above U+10FFFF, and a sequence cut off by the end of the buffer; an
// empty span is valid.
bool is_utf8(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* end = p + bytes.size();
  while (p < end) {
    // ASCII runs, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // A word with any high bit set leaves the fast path, and the byte-by-byte path then finds
      // the first non-ASCII byte.
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    const std::uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;        // no overlongs
      else if (c == 0xED) hi = 0x9F;   // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      else if (c == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    // Only the second byte needs the narrowed range; third and fourth bytes just have to be
    // continuation bytes (10xxxxxx).
    for (std::size_t i = 2; i < n; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += n;
  }
  return true;
}

// Index 0 is IPv4 and index 1 is IPv6; any other index fails the reader with InvalidValue. On
// failure a default SocketAddr comes back, so the result means something only while r.failed() is
// false.
SocketAddr decode_socket_addr(Reader& r) {
  const std::uint32_t index = r.u32();
  if (r.failed()) return {};
  if (index == 0) {
    SocketAddrV4 a;
    r.array(a.ip);
    a.port = r.u16();
    return a;
  }
  if (index == 1) {
    SocketAddrV6 a;
    r.array(a.ip);
    a.port = r.u16();
    return a;
  }
  r.fail(EncodingError::InvalidValue);
  return {};
}

// The index is pushed as one raw byte, 0 or 1, which the decoder reads back through r.u32().
void Codec<SocketAddr>::encode(const SocketAddr& v, Bytes& out) {
  if (const auto* a = std::get_if<SocketAddrV4>(&v)) {
    out.push_back(0);
    out.insert(out.end(), a->ip.begin(), a->ip.end());
    write_varint(a->port, out);
  } else {
    const auto& b = std::get<SocketAddrV6>(v);
    out.push_back(1);
    out.insert(out.end(), b.ip.begin(), b.ip.end());
    write_varint(b.port, out);
  }
}

}  // namespace pilsar::protocol
