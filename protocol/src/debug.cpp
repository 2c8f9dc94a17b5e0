/*
 * Appends debug text to the caller's buffer: strings in double quotes with escapes, IPv4 addresses
 * as dotted decimal, and IPv6 addresses as eight hex groups in brackets, each followed by a colon
 * and its port.
 */
#include "pilsar/protocol/debug.hpp"

namespace pilsar::protocol {

void debug_quoted(std::string_view s, std::string& out) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += HEX[c >> 4];
          out += HEX[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void debug_socket_addr(const SocketAddr& a, std::string& out) {
  static constexpr char HEX[] = "0123456789abcdef";
  if (const auto* v4 = std::get_if<SocketAddrV4>(&a)) {
    for (std::size_t i = 0; i < 4; ++i) {
      if (i) out += '.';
      debug_detail::integer(static_cast<unsigned>(v4->ip[i]), out);
    }
    out += ':';
    debug_detail::integer(v4->port, out);
    return;
  }
  const auto& v6 = std::get<SocketAddrV6>(a);
  out += '[';
  for (std::size_t i = 0; i < 8; ++i) {
    if (i) out += ':';
    // Each group joins two bytes big-endian. Leading zero digits are skipped, but the last digit
    // is always printed, so 0x0000 gives "0" and 0x00ab gives "ab"; runs of zero groups are not
    // shortened to "::".
    const unsigned g = (unsigned{v6.ip[2 * i]} << 8) | v6.ip[2 * i + 1];
    bool lead = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (g >> shift) & 0xF;
      if (d == 0 && lead && shift) continue;
      lead = false;
      out += HEX[d];
    }
  }
  out += "]:";
  debug_detail::integer(v6.port, out);
}

}  // namespace pilsar::protocol
