/*
 * Builds diagnostic text by choosing a form from each value's type at compile time. debug_append
 * recurses through options, pairs, sequences, records and variants down to scalars. list handles
 * sequences, and fields pairs a record's tie() with its field_names text. fmt_debug wraps it all
 * to return a fresh string. A type that matches no branch stops compilation.
 */
#pragma once
// Diagnostic text of records and messages: `Name { field: value, ... }`,
// texts quoted, options as Some(..)/None, sequences as [a, b], UUIDs
// hyphenated, bytes as lists of numbers. Used in log lines and in the
// session's "unexpected ..." reason.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pilsar/protocol/encoding.hpp"
#include "pilsar/protocol/enums.hpp"
#include "pilsar/protocol/helpers.hpp"

namespace pilsar::protocol {

void debug_quoted(std::string_view s, std::string& out);
void debug_socket_addr(const SocketAddr& a, std::string& out);

// Declared ahead of the helpers because list and fields call back into it for every element and
// field.
template <class T>
void debug_append(const T& v, std::string& out);

namespace debug_detail {

template <class T>
void integer(T v, std::string& out) {
  // 24 characters hold any 64-bit integer in decimal (at most 20 digits plus a minus sign), so
  // to_chars always has room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <class Seq>
void list(const Seq& seq, std::string& out) {
  out += '[';
  bool first = true;
  for (const auto& e : seq) {
    if (!first) out += ", ";
    first = false;
    debug_append(e, out);
  }
  out += ']';
}

template <class T>
void fields(const T& v, std::string& out) {
  // field_names is the macro's stringized argument list, such as "id, name, role"; each next_name
  // call cuts one name at the comma and strips leading spaces, giving "id", then "name", then
  // "role".
  std::string_view names = T::field_names;
  auto next_name = [&names]() {
    auto comma = names.find(',');
    std::string_view n = names.substr(0, comma);
    names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
    while (!n.empty() && n.front() == ' ') n.remove_prefix(1);
    return n;
  };
  out += " { ";
  bool first = true;
  // The fold over the comma operator runs the inner lambda once per field, left to right, so the
  // names taken in order line up with tie()'s fields.
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!first) out += ", ";
              first = false;
              out += next_name();
              out += ": ";
              debug_append(f, out);
            }(),
            ...);
      },
      v.tie());
  out += " }";
}

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class T, class U>
struct IsPair<std::pair<T, U>> : std::true_type {};
template <class T>
struct IsByteArray : std::false_type {};
template <std::size_t N>
struct IsByteArray<std::array<std::uint8_t, N>> : std::true_type {};

}  // namespace debug_detail

template <class T>
void debug_append(const T& v, std::string& out) {
  using namespace debug_detail;
  // Tested before the integral branch because bool is integral and would otherwise print as 1 or
  // 0.
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    // Widened so that the byte prints as a decimal number.
    integer(static_cast<unsigned>(v), out);
  } else if constexpr (std::is_integral_v<T>) {
    integer(v, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    debug_quoted(v, out);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    out += v.to_string();
  } else if constexpr (std::is_same_v<T, Fingerprint>) {
    // A record field of 32 raw bytes: shown like every other byte array.
    list(v.bytes, out);
  } else if constexpr (std::is_same_v<T, Permissions>) {
    out += v.fmt_debug();
  } else if constexpr (std::is_same_v<T, SocketAddr>) {
    debug_socket_addr(v, out);
  } else if constexpr (std::is_same_v<T, RejectReason>) {
    out += v.name();
    // Only VersionMismatch adds its value, as in "VersionMismatch { server: 3 }"; every other kind
    // shows its name alone.
    if (v.kind == RejectReason::VersionMismatch) {
      out += " { server: ";
      integer(v.server, out);
      out += " }";
    }
  } else if constexpr (std::is_same_v<T, ShareLayerReason>) {
    out += v.name();
    // Only Crowd adds its count, as in "Crowd { viewers: 7 }".
    if (v.kind == ShareLayerReason::Crowd) {
      out += " { viewers: ";
      integer(v.viewers, out);
      out += " }";
    }
  } else if constexpr (FieldlessEnum<T>) {
    // enum_name yields "?" for a value past the names table.
    out += enum_name(v);
  } else if constexpr (IsByteArray<T>::value || IsVector<T>::value) {
    list(v, out);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      out += "Some(";
      debug_append(*v, out);
      out += ')';
    } else {
      out += "None";
    }
  } else if constexpr (IsPair<T>::value) {
    out += '(';
    debug_append(v.first, out);
    out += ", ";
    debug_append(v.second, out);
    out += ')';
  } else if constexpr (RecordType<T>) {
    // A PILSAR_TUPLE record shows as "Name(value)", a record with fields as "Name { a: 1 }", and a
    // record whose tie() is empty as its bare name.
    out += T::record_name;
    if constexpr (requires { T::unnamed; }) {
      out += '(';
      debug_append(std::get<0>(v.tie()), out);
      out += ')';
    } else if constexpr (std::tuple_size_v<decltype(v.tie())> > 0) {
      fields(v, out);
    }
  } else if constexpr (VariantType<T>) {
    // Only the held alternative is shown; the enclosing type's own record_name does not appear.
    std::visit([&](const auto& alt) { debug_append(alt, out); }, v.value);
  } else {
    // The condition depends on T, so the assertion fires only when this branch is instantiated for
    // an unhandled type.
    static_assert(sizeof(T) == 0, "no diagnostic text for this type");
  }
}

template <class T>
std::string fmt_debug(const T& v) {
  std::string out;
  debug_append(v, out);
  return out;
}

}  // namespace pilsar::protocol
