// Invite links: parsing, and printing what parsed back into the same link.
#include <cstdlib>
#include <string_view>

#include "pilsar/protocol/invite.hpp"

using namespace pilsar::protocol;

namespace {
bool plain_host(std::string_view h) {
  for (char c : h) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
    if (!ok) return false;
  }
  return h.find(':') == std::string_view::npos || h.find(':') != h.rfind(':');
}

// Codes printed into a link come back as long as they hold no "&" and no
// white space (the parser trims the link's ends).
bool plain_code(std::string_view c) {
  for (char ch : c)
    if (ch == '&' || static_cast<unsigned char>(ch) <= ' ' || static_cast<unsigned char>(ch) >= 0x7F) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto link = parse_invite_link(in);
  if (!link) {
    (void)link.error().fmt_display();
    return 0;
  }
  if (link->host.empty()) std::abort();
  if (plain_host(link->host) && link->invite && plain_code(*link->invite)) {
    std::optional<std::string> fp;
    if (link->fingerprint) fp = link->fingerprint->fmt_display();
    auto back = parse_invite_link(invite_link(link->host, link->port, fp, *link->invite));
    if (!back || *back != *link) std::abort();
  }
  return 0;
}
