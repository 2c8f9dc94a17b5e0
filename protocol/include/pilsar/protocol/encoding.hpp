#pragma once
// The compact record encoding: varints (zigzag for signed), length-prefixed
// texts and byte strings, presence-byte options, counted sequences, enums as
// their index. No field names, tags or record lengths: the reader must know
// the type it expects.
//
// Records opt in with PILSAR_RECORD(Type, field, ...), which gives the codec
// (and the diagnostic text) the fields in declaration order.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace pilsar::protocol {

using Bytes = std::vector<std::uint8_t>;

enum class EncodingError : std::uint8_t {
  Truncated,
  BadVarint,
  BadBool,
  BadUtf8,
  BadOptionTag,
  InvalidValue,
};

// The kind's fixed English text.
std::string_view encoding_error_text(EncodingError e);

// A 16-byte identifier, written as a byte string of length 16.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Lower-case hyphenated form (8-4-4-4-12).
  std::string to_string() const;
  // Accepts the hyphenated form in either case; anything else is nullopt.
  static std::optional<Uuid> parse(std::string_view text);
  bool is_nil() const;
  auto operator<=>(const Uuid&) const = default;
};

struct SocketAddrV4 {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
  bool operator==(const SocketAddrV4&) const = default;
};

// Flow information and scope id are not carried on the wire.
struct SocketAddrV6 {
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  // Not carried on the wire (decoded as 0); kept for addresses made locally, so a
  // link-local address still names its interface.
  std::uint32_t flowinfo = 0;
  std::uint32_t scope_id = 0;
  bool operator==(const SocketAddrV6&) const = default;
};

using SocketAddr = std::variant<SocketAddrV4, SocketAddrV6>;

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or
// values above U+10FFFF).
bool is_utf8(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------- writing

inline void write_varint(std::uint64_t v, Bytes& out) {
  std::uint8_t tmp[10];
  std::size_t n = 0;
  while (v >= 0x80) {
    tmp[n++] = static_cast<std::uint8_t>(v) | 0x80;
    v >>= 7;
  }
  tmp[n++] = static_cast<std::uint8_t>(v);
  out.insert(out.end(), tmp, tmp + n);
}

inline std::uint64_t zigzag(std::int64_t n) {
  return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}
inline std::int64_t unzigzag(std::uint64_t u) {
  return static_cast<std::int64_t>((u >> 1) ^ (0 - (u & 1)));
}

inline void encode_u64(std::uint64_t v, Bytes& out) { write_varint(v, out); }
inline void encode_i64(std::int64_t v, Bytes& out) { write_varint(zigzag(v), out); }
inline void encode_bytes(std::span<const std::uint8_t> b, Bytes& out) {
  write_varint(b.size(), out);
  out.insert(out.end(), b.begin(), b.end());
}
inline void encode_bytes(std::string_view s, Bytes& out) {
  write_varint(s.size(), out);
  out.insert(out.end(), s.begin(), s.end());
}
inline void encode_array16(const std::array<std::uint8_t, 16>& a, Bytes& out) {
  out.insert(out.end(), a.begin(), a.end());
}

// ---------------------------------------------------------------- reading

// A cursor over the input. The first fault is kept and moves the cursor to
// the end, so every later read stops at once; callers check failed() in loops.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : cur_(in.data()), end_(in.data() + in.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - cur_); }
  bool failed() const { return failed_; }
  EncodingError error() const { return error_; }
  const std::uint8_t* position() const { return cur_; }

  void fail(EncodingError e) {
    if (!failed_) {
      failed_ = true;
      error_ = e;
    }
    cur_ = end_;
  }

  std::uint8_t u8() {
    if (cur_ == end_) {
      fail(EncodingError::Truncated);
      return 0;
    }
    return *cur_++;
  }

  // An unsigned varint of at most max_bytes bytes whose last allowed byte
  // holds at most last_max.
  template <int MaxBytes, std::uint8_t LastMax>
  std::uint64_t varint() {
    if (remaining() >= MaxBytes) {
      // Fast path: no bounds checks needed.
      std::uint64_t v = 0;
      for (int i = 0; i < MaxBytes; ++i) {
        const std::uint8_t b = cur_[i];
        if (i == MaxBytes - 1) {
          if (b > LastMax) {
            fail(EncodingError::BadVarint);
            return 0;
          }
          v |= static_cast<std::uint64_t>(b) << (7 * i);
          cur_ += i + 1;
          return v;
        }
        v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
          cur_ += i + 1;
          return v;
        }
      }
      return v;  // not reached
    }
    std::uint64_t v = 0;
    for (int i = 0; i < MaxBytes; ++i) {
      if (cur_ == end_) {
        fail(EncodingError::Truncated);
        return 0;
      }
      const std::uint8_t b = *cur_++;
      if (i == MaxBytes - 1) {
        if (b > LastMax) {
          fail(EncodingError::BadVarint);
          return 0;
        }
        return v | (static_cast<std::uint64_t>(b) << (7 * i));
      }
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return v;
    }
    return v;  // not reached
  }

  std::uint16_t u16() { return static_cast<std::uint16_t>(varint<3, 3>()); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(varint<5, 15>()); }
  std::uint64_t u64() { return varint<10, 1>(); }
  std::int32_t i32() { return static_cast<std::int32_t>(unzigzag(varint<5, 15>())); }
  std::int64_t i64() { return unzigzag(u64()); }

  bool boolean() {
    const std::uint8_t b = u8();
    if (b > 1) fail(EncodingError::BadBool);
    return b == 1;
  }

  // Takes n bytes, or fails with Truncated when fewer remain.
  std::span<const std::uint8_t> take(std::size_t n) {
    if (n > remaining()) {
      fail(EncodingError::Truncated);
      return {};
    }
    std::span<const std::uint8_t> s(cur_, n);
    cur_ += n;
    return s;
  }

  template <std::size_t N>
  void array(std::array<std::uint8_t, N>& out) {
    auto s = take(N);
    if (!s.empty()) std::memcpy(out.data(), s.data(), N);
  }

  void string(std::string& out) {
    const std::uint64_t n = u64();
    if (failed_) return;
    auto s = take(static_cast<std::size_t>(n));
    if (failed_) return;
    if (!is_utf8(s)) {
      fail(EncodingError::BadUtf8);
      return;
    }
    out.assign(reinterpret_cast<const char*>(s.data()), s.size());
  }

  void byte_vec(Bytes& out) {
    const std::uint64_t n = u64();
    if (failed_) return;
    auto s = take(static_cast<std::size_t>(n));
    if (failed_) return;
    out.assign(s.begin(), s.end());
  }

  void uuid(Uuid& out) {
    const std::uint64_t n = u64();
    if (failed_) return;
    if (n > remaining()) {
      fail(EncodingError::Truncated);
      return;
    }
    if (n != 16) {
      fail(EncodingError::InvalidValue);
      return;
    }
    array(out.bytes);
  }

  // Room to reserve for `count` elements of `elem_size` bytes in memory: at
  // most 1 MiB, and none when the remaining input cannot hold that many
  // elements (each takes at least one byte).
  std::size_t reserve_hint(std::uint64_t count, std::size_t elem_size) const {
    if (count > remaining()) return 0;
    const std::uint64_t cap = (1u << 20) / (elem_size ? elem_size : 1);
    return static_cast<std::size_t>(count < cap ? count : cap);
  }

 private:
  const std::uint8_t* cur_;
  const std::uint8_t* end_;
  bool failed_ = false;
  EncodingError error_ = EncodingError::Truncated;
};

// Named readers over the cursor.
inline std::uint16_t decode_u16(Reader& r) { return r.u16(); }
inline std::uint32_t decode_u32(Reader& r) { return r.u32(); }
inline std::uint64_t decode_u64(Reader& r) { return r.u64(); }
inline std::string decode_string(Reader& r) {
  std::string s;
  r.string(s);
  return s;
}
inline Bytes decode_byte_vec(Reader& r) {
  Bytes b;
  r.byte_vec(b);
  return b;
}
inline std::array<std::uint8_t, 16> decode_array16(Reader& r) {
  std::array<std::uint8_t, 16> a{};
  r.array(a);
  return a;
}
inline std::array<std::uint8_t, 32> decode_array32(Reader& r) {
  std::array<std::uint8_t, 32> a{};
  r.array(a);
  return a;
}
SocketAddr decode_socket_addr(Reader& r);

// ---------------------------------------------------------------- records and enums

// Declares the fields of a record in wire order.
#define PILSAR_RECORD(Type, ...)                                  \
  static constexpr std::string_view record_name = #Type;          \
  static constexpr std::string_view field_names = #__VA_ARGS__;   \
  auto tie() { return std::tie(__VA_ARGS__); }                    \
  auto tie() const { return std::tie(__VA_ARGS__); }              \
  bool operator==(const Type&) const = default;

// A variant of a message enum that carries one unnamed value: it shows as
// Name(value) instead of Name { field: value }.
#define PILSAR_TUPLE(Type, field)                                 \
  PILSAR_RECORD(Type, field)                                      \
  static constexpr bool unnamed = true;

// The common part of a message enum: `value` holds one of the nested variant
// records; the variant's position is its wire index.
#define PILSAR_VARIANT(Type, ...)                                                              \
  using Variant = std::variant<__VA_ARGS__>;                                                   \
  Variant value;                                                                               \
  static constexpr std::string_view record_name = #Type;                                       \
  Type() = default;                                                                            \
  template <class T>                                                                           \
    requires(!std::is_same_v<std::remove_cvref_t<T>, Type> && std::is_constructible_v<Variant, T &&>) \
  Type(T&& v) : value(std::forward<T>(v)) {}                                                   \
  template <class T>                                                                           \
  const T* get_if() const {                                                                    \
    return std::get_if<T>(&value);                                                             \
  }                                                                                            \
  template <class T>                                                                           \
  T* get_if() {                                                                                \
    return std::get_if<T>(&value);                                                             \
  }                                                                                            \
  template <class T>                                                                           \
  bool is() const {                                                                            \
    return std::holds_alternative<T>(value);                                                   \
  }                                                                                            \
  std::size_t index() const { return value.index(); }                                          \
  bool operator==(const Type&) const = default;

template <class T>
concept RecordType = requires(const T& t) {
  T::record_name;
  t.tie();
};

// Enums without fields declare their size and names through this trait.
template <class E>
struct EnumInfo {};

template <class E>
concept FieldlessEnum = std::is_enum_v<E> && requires { EnumInfo<E>::names; };

// Enums with fields and messages: a struct holding `value`, a std::variant of
// records, with `using Variant = ...`.
template <class T>
concept VariantType = requires(const T& t) {
  typename T::Variant;
  t.value;
};

template <class T>
struct Codec;

template <class T>
void encode_value(const T& v, Bytes& out) {
  Codec<T>::encode(v, out);
}
template <class T>
void decode_value(Reader& r, T& v) {
  Codec<T>::decode(r, v);
}

#define PILSAR_SIMPLE_CODEC(T, ENC, DEC)                            \
  template <>                                                       \
  struct Codec<T> {                                                 \
    static void encode(const T& v, Bytes& out) { ENC; }             \
    static void decode(Reader& r, T& v) { DEC; }                    \
  };

PILSAR_SIMPLE_CODEC(bool, out.push_back(v ? 1 : 0), v = r.boolean())
PILSAR_SIMPLE_CODEC(std::uint8_t, out.push_back(v), v = r.u8())
PILSAR_SIMPLE_CODEC(std::uint16_t, write_varint(v, out), v = r.u16())
PILSAR_SIMPLE_CODEC(std::uint32_t, write_varint(v, out), v = r.u32())
PILSAR_SIMPLE_CODEC(std::uint64_t, write_varint(v, out), v = r.u64())
PILSAR_SIMPLE_CODEC(std::int32_t, write_varint(zigzag(v), out), v = r.i32())
PILSAR_SIMPLE_CODEC(std::int64_t, write_varint(zigzag(v), out), v = r.i64())
PILSAR_SIMPLE_CODEC(std::string, encode_bytes(std::string_view(v), out), r.string(v))
PILSAR_SIMPLE_CODEC(Bytes, encode_bytes(std::span<const std::uint8_t>(v), out), r.byte_vec(v))
PILSAR_SIMPLE_CODEC(Uuid, out.push_back(16); encode_array16(v.bytes, out), r.uuid(v))
#undef PILSAR_SIMPLE_CODEC

template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
  static void encode(const std::array<std::uint8_t, N>& v, Bytes& out) {
    out.insert(out.end(), v.begin(), v.end());
  }
  static void decode(Reader& r, std::array<std::uint8_t, N>& v) { r.array(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static void encode(const std::optional<T>& v, Bytes& out) {
    if (!v) {
      out.push_back(0);
      return;
    }
    out.push_back(1);
    encode_value(*v, out);
  }
  static void decode(Reader& r, std::optional<T>& v) {
    const std::uint8_t tag = r.u8();
    if (r.failed()) return;
    if (tag == 0) {
      v.reset();
    } else if (tag == 1) {
      decode_value(r, v.emplace());
    } else {
      r.fail(EncodingError::BadOptionTag);
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void encode(const std::vector<T>& v, Bytes& out) {
    write_varint(v.size(), out);
    for (const auto& e : v) encode_value(e, out);
  }
  static void decode(Reader& r, std::vector<T>& v) {
    const std::uint64_t n = r.u64();
    if (r.failed()) return;
    v.clear();
    v.reserve(r.reserve_hint(n, sizeof(T)));
    for (std::uint64_t i = 0; i < n && !r.failed(); ++i) decode_value(r, v.emplace_back());
  }
};

template <class T, class U>
struct Codec<std::pair<T, U>> {
  static void encode(const std::pair<T, U>& v, Bytes& out) {
    encode_value(v.first, out);
    encode_value(v.second, out);
  }
  static void decode(Reader& r, std::pair<T, U>& v) {
    decode_value(r, v.first);
    decode_value(r, v.second);
  }
};

template <>
struct Codec<SocketAddr> {
  static void encode(const SocketAddr& v, Bytes& out);
  static void decode(Reader& r, SocketAddr& v) { v = decode_socket_addr(r); }
};

template <FieldlessEnum E>
struct Codec<E> {
  static void encode(const E& v, Bytes& out) { write_varint(static_cast<std::uint32_t>(v), out); }
  static void decode(Reader& r, E& v) {
    const std::uint32_t i = r.u32();
    if (r.failed()) return;
    if (i >= std::size(EnumInfo<E>::names)) {
      r.fail(EncodingError::InvalidValue);
      return;
    }
    v = static_cast<E>(i);
  }
};

template <RecordType T>
struct Codec<T> {
  static void encode(const T& v, Bytes& out) {
    std::apply([&](const auto&... f) { (encode_value(f, out), ...); }, v.tie());
  }
  static void decode(Reader& r, T& v) {
    std::apply([&](auto&... f) { (decode_value(r, f), ...); }, v.tie());
  }
};

template <VariantType T>
  requires(!RecordType<T>)
struct Codec<T> {
  using V = typename T::Variant;
  static void encode(const T& v, Bytes& out) {
    write_varint(static_cast<std::uint32_t>(v.value.index()), out);
    std::visit([&](const auto& alt) { encode_value(alt, out); }, v.value);
  }
  static void decode(Reader& r, T& v) {
    const std::uint32_t i = r.u32();
    if (r.failed()) return;
    if (i >= std::variant_size_v<V>) {
      r.fail(EncodingError::InvalidValue);
      return;
    }
    table()[i](r, v.value);
  }

 private:
  using Fn = void (*)(Reader&, V&);
  template <std::size_t I>
  static void decode_alt(Reader& r, V& v) {
    decode_value(r, v.template emplace<I>());
  }
  template <std::size_t... I>
  static constexpr std::array<Fn, sizeof...(I)> make_table(std::index_sequence<I...>) {
    return {&decode_alt<I>...};
  }
  static const std::array<Fn, std::variant_size_v<V>>& table() {
    static constexpr auto t = make_table(std::make_index_sequence<std::variant_size_v<V>>{});
    return t;
  }
};

// Appends the encoding of a value to the buffer; cannot fail.
template <class T>
void encode_record(const T& value, Bytes& out) {
  encode_value(value, out);
}

template <class T>
Bytes encode_record(const T& value) {
  Bytes out;
  encode_value(value, out);
  return out;
}

// Reads one value of type T from the start of the bytes; bytes after it are
// ignored. The first fault ends decoding.
template <class T>
std::expected<T, EncodingError> decode_record(std::span<const std::uint8_t> in) {
  Reader r(in);
  T value{};
  decode_value(r, value);
  if (r.failed()) return std::unexpected(r.error());
  return value;
}

}  // namespace pilsar::protocol
