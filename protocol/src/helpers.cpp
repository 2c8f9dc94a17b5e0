/*
 * Shared helpers built on libsodium. They cover SHA-256 and its hex form, and base64 in both the
 * padded standard alphabet and the unpadded URL-safe one. Fingerprints are held as 32 raw bytes
 * and shown in base64url. The last two functions check media file names and message text.
 */
#include "pilsar/protocol/helpers.hpp"

#include <sodium.h>

#include <cstdlib>

#include "pilsar/protocol/debug.hpp"
#include "sodium_init.hpp"

namespace pilsar::protocol {

namespace detail {
void ensure_sodium() {
  // The function-local static runs sodium_init once, even when calls come from many threads.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();  // no usable random source: nothing can be signed
}
}  // namespace detail

Sha256 sha256(std::span<const std::uint8_t> data) {
  Sha256 out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
  static constexpr char HEX[] = "0123456789abcdef";
  const Sha256 d = sha256(data);
  std::string s(64, '0');
  for (std::size_t i = 0; i < d.size(); ++i) {
    // The high nibble comes first, then the low one: byte 0xAB becomes "ab", so the 32 digest
    // bytes fill all 64 characters.
    s[2 * i] = HEX[d[i] >> 4];
    s[2 * i + 1] = HEX[d[i] & 0xF];
  }
  return s;
}

namespace {

std::string b64_encode(std::span<const std::uint8_t> data, int variant) {
  // The length libsodium reports counts a terminating NUL, which is dropped after encoding.
  std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Only canonical text of the variant's alphabet, consumed whole.
std::optional<Bytes> b64_decode(std::string_view text, int variant) {
  // Room for each whole group of four characters plus three bytes, which covers an unpadded tail:
  // 10 characters get 9 bytes of room for the 7 they decode to.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end, variant) != 0)
    return std::nullopt;
  // A decode that stops early leaves end short of the text, so trailing characters reject the
  // input instead of being ignored.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) {
  return b64_encode(data, sodium_base64_VARIANT_ORIGINAL);
}
std::optional<Bytes> base64_decode(std::string_view text) {
  return b64_decode(text, sodium_base64_VARIANT_ORIGINAL);
}
std::string base64url_encode(std::span<const std::uint8_t> data) {
  return b64_encode(data, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}
std::optional<Bytes> base64url_decode(std::string_view text) {
  return b64_decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string Fingerprint::fmt_display() const { return base64url_encode(bytes); }

std::string Fingerprint::fmt_debug() const {
  std::string out = "Fingerprint(";
  debug_append(bytes, out);
  out += ')';
  return out;
}

std::optional<Fingerprint> decode_fingerprint(std::string_view text) {
  auto raw = base64url_decode(text);
  // Anything other than exactly 32 decoded bytes gives nothing, and so does text that fails to
  // decode.
  if (!raw || raw->size() != 32) return std::nullopt;
  Fingerprint f;
  std::copy(raw->begin(), raw->end(), f.bytes.begin());
  return f;
}

bool is_media_name(std::string_view name) {
  // Needs exactly 32 lowercase hex digits, a dot and a three-letter extension, 36 characters in
  // all.
  if (name.size() != 36 || name[32] != '.') return false;
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  const std::string_view ext = name.substr(33);
  return ext == "jpg" || ext == "png" || ext == "gif";
}

bool is_valid_text(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  // Validating first lets the loop below step by lead byte alone and read p[1] without running
  // past the end.
  if (!is_utf8({p, text.size()})) return false;
  const auto* end = p + text.size();
  std::size_t chars = 0;
  while (p < end) {
    // Counts code points, not bytes: 8000 three-byte characters pass, and an 8001st fails.
    if (++chars > 8000) return false;
    const std::uint8_t c = *p;
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
      ++p;
    } else if (c < 0xE0) {
      // Two-byte forms: U+0080..U+009F are the C1 controls (C2 80..C2 9F).
      if (c == 0xC2 && p[1] <= 0x9F) return false;
      p += 2;
    } else {
      p += c < 0xF0 ? 3 : 4;
    }
  }
  return true;
}

}  // namespace pilsar::protocol
