#pragma once
// A small URL reader for http(s) addresses, after the WHATWG rules that matter
// for previews: normalised hosts, IPv4 number forms, dot segments, relative
// references.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pilsar::preview {

struct Url {
  enum class HostKind { Domain, Ipv4, Ipv6, None };
  std::string scheme;    // lower case, without ':'
  std::string username;  // as written (percent-encoded)
  std::optional<std::string> password;
  std::string host;  // domain lower-cased, IPv4 dotted, IPv6 with brackets
  HostKind host_kind = HostKind::None;
  std::optional<std::uint16_t> port;  // absent when default or not given
  std::string path;                   // starts with "/" for http(s)
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string to_string() const;
};

std::optional<Url> parse_url(std::string_view text);
// Resolves a possibly relative reference against `base`.
std::optional<Url> resolve_url(const Url& base, std::string_view reference);

}  // namespace pilsar::preview
