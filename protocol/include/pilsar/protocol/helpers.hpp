#pragma once
// Small shared helpers: SHA-256 digests, certificate fingerprints, and the
// checks on media names, feature lists and user-written texts.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pilsar/protocol/encoding.hpp"

namespace pilsar::protocol {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::span<const std::uint8_t> data);
// 64 lower-case hexadecimal characters.
std::string sha256_hex(std::span<const std::uint8_t> data);

// The SHA-256 of a DER certificate. Raw inside signed bytes and DirectOffer;
// as text, 43 characters of URL-safe base64 without padding.
struct Fingerprint {
  Sha256 bytes{};

  static Fingerprint of_der(std::span<const std::uint8_t> der) { return {sha256(der)}; }
  // The text form.
  std::string fmt_display() const;
  // Fingerprint([1, 2, ...]), for log lines.
  std::string fmt_debug() const;
  auto operator<=>(const Fingerprint&) const = default;
};

// Reads the text form back: only the URL-safe alphabet without padding that
// decodes to exactly 32 bytes; anything else is nullopt.
std::optional<Fingerprint> decode_fingerprint(std::string_view text);

template <>
struct Codec<Fingerprint> {
  static void encode(const Fingerprint& v, Bytes& out) { out.insert(out.end(), v.bytes.begin(), v.bytes.end()); }
  static void decode(Reader& r, Fingerprint& v) { r.array(v.bytes); }
};

// 32 lower-case hex digits, ".", and "jpg", "png" or "gif".
bool is_media_name(std::string_view name);

// Exact, case-sensitive membership of a feature name.
template <class List>
bool has_feature(const List& features, std::string_view name) {
  for (const auto& f : features)
    if (std::string_view(f) == name) return true;
  return false;
}

// At most 8000 characters, none of them a control character other than TAB,
// LF and CR (DEL and the C1 controls are refused too). Invalid UTF-8 is not
// a valid text.
bool is_valid_text(std::string_view text);

// Base64 helpers over libsodium. Standard alphabet with canonical padding, and
// URL-safe without padding; nullopt for anything that is not canonical.
std::string base64_encode(std::span<const std::uint8_t> data);
std::optional<Bytes> base64_decode(std::string_view text);
std::string base64url_encode(std::span<const std::uint8_t> data);
std::optional<Bytes> base64url_decode(std::string_view text);

}  // namespace pilsar::protocol
