/*
 * Parses and builds invite links. A link is an optional INVITE_SCHEME prefix, then a host with an
 * optional port, bracketed when the host holds colons, then a query with an invite code under inv
 * and a fingerprint under fp. Input is first trimmed of white space, read code point by code point
 * so that malformed bytes are never taken as space. A bad authority is reported as an invalid
 * server address naming the trimmed input; a bad fingerprint is reported as malformed.
 */
#include "pilsar/protocol/invite.hpp"

#include "pilsar/protocol/encoding.hpp"

namespace pilsar::protocol {

namespace {

// The code points counted as white space, both for trimming and for rejecting hosts.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at s[i] and its length. A byte that does not start
// a well-formed sequence is taken alone as U+FFFD, never as white space: a
// lone 0xA0 or an overlong form of a space must not be trimmed as one.
std::pair<char32_t, std::size_t> code_point(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The sequence length comes from the lead byte; a stray continuation byte (0x80..0xBF) gets
  // length 1 and is turned into U+FFFD below.
  std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) return {0xFFFD, 1};
  if (c < 0x80) return {c, 1};
  if (n == 1 || !is_utf8({reinterpret_cast<const std::uint8_t*>(s.data() + i), n})) return {0xFFFD, 1};
  // Keeps the payload bits of the lead byte: mask 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. C2 A0 gives 0x02 << 6 | 0x20 = 0xA0.
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    auto [cp, n] = code_point(s, 0);
    if (!is_white_space(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Steps back over at most three continuation bytes to find where the last code point starts.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, n] = code_point(s, start);
    // If the sequence found does not end exactly at the end of s, the tail is malformed and
    // trimming stops there.
    if (start + n != s.size() || !is_white_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = code_point(s, i);
    if (is_white_space(cp)) return true;
    i += n;
  }
  return false;
}

std::optional<std::uint16_t> parse_port(std::string_view t) {
  // One leading plus sign is allowed, but only digits may follow it, and a sign alone or an empty
  // port fails.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit so the 32-bit value never wraps: "+443" gives 443, while "65536"
    // fails at its last digit.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::expected<InviteLink, ProtocolError> parse_invite_link(std::string_view input) {
  const std::string_view trimmed = trim(input);
  std::string_view rest = trimmed;
  // The scheme is optional; a bare authority with a query parses the same way.
  if (rest.size() >= INVITE_SCHEME.size() && rest.starts_with(INVITE_SCHEME)) rest.remove_prefix(INVITE_SCHEME.size());

  std::string_view address = rest;
  std::optional<std::string_view> query;
  // The query starts at the first '?'. Trailing slashes are then cut from the authority, so
  // host:443/?inv=x reads as host:443.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    address = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);

  auto bad_address = [&] { return std::unexpected(ProtocolError::invalid_server_address(std::string(trimmed))); };
  InviteLink link;
  std::string_view host;
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return bad_address();
    // For [::1]:8443 the host is ::1 and the port is 8443; anything after ']' other than a colon
    // and a valid port fails.
    host = address.substr(1, close - 1);
    const std::string_view after = address.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad_address();
      auto port = parse_port(after.substr(1));
      if (!port) return bad_address();
      link.port = *port;
    }
  } else {
    const auto colon = address.rfind(':');
    // A colon before the last one means an unbracketed IPv6 address, which is taken whole as the
    // host with no port. Without a port, link.port keeps its default.
    if (colon == std::string_view::npos || address.substr(0, colon).find(':') != std::string_view::npos) {
      host = address;  // no port, or an unbracketed IPv6 address
    } else {
      host = address.substr(0, colon);
      auto port = parse_port(address.substr(colon + 1));
      if (!port) return bad_address();
      link.port = *port;
    }
  }
  if (host.empty() || has_white_space(host)) return bad_address();
  link.host = std::string(host);

  if (query) {
    std::string_view q = *query;
    while (true) {
      const auto amp = q.find('&');
      const std::string_view pair = q.substr(0, amp);
      const auto eq = pair.find('=');
      const std::string_view key = pair.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
      // Keys other than inv and fp are ignored, and a key that repeats overwrites the earlier
      // value. An empty inv value leaves the invite unset.
      if (key == "inv") {
        if (!value.empty()) link.invite = std::string(value);
      } else if (key == "fp") {
        auto fp = decode_fingerprint(value);
        // An fp that does not decode to 32 bytes fails the whole link, whereas an unknown key does
        // not.
        if (!fp) return std::unexpected(ProtocolError::malformed("fingerprint"));
        link.fingerprint = *fp;
      }
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
  }
  return link;
}

std::string format_authority(std::string_view host, std::uint16_t port) {
  std::string out;
  // A host containing a colon is bracketed so the port stays separable: ::1 with 443 gives
  // [::1]:443.
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

std::string invite_link(std::string_view host, std::uint16_t port, const std::optional<std::string>& fingerprint,
                        std::string_view code) {
  std::string out(INVITE_SCHEME);
  out += format_authority(host, port);
  char sep = '?';
  if (fingerprint) {
    // A fingerprint that does not decode is left out silently; one that does is written back as
    // canonical base64url. The code is appended as given, without escaping.
    if (auto fp = decode_fingerprint(*fingerprint)) {
      out += "?fp=";
      out += fp->fmt_display();
      sep = '&';
    }
  }
  out += sep;
  out += "inv=";
  out += code;
  return out;
}

}  // namespace pilsar::protocol
