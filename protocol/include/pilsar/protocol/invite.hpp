#pragma once
// Invite links ("pilsar://host:port?fp=...&inv=...") and typed addresses.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pilsar/protocol/error.hpp"
#include "pilsar/protocol/helpers.hpp"

namespace pilsar::protocol {

inline constexpr std::uint16_t DEFAULT_PORT = 7700;
inline constexpr std::string_view INVITE_SCHEME = "pilsar://";

struct InviteLink {
  std::string host;  // as written; for a bracketed address the text inside the brackets
  std::uint16_t port = DEFAULT_PORT;
  std::optional<std::string> invite;
  std::optional<Fingerprint> fingerprint;
  bool operator==(const InviteLink&) const = default;
};

// Parses a link or a bare "host[:port]". Address faults are
// InvalidServerAddress carrying the trimmed input; a bad "fp" value is
// Malformed("fingerprint").
std::expected<InviteLink, ProtocolError> parse_invite_link(std::string_view input);

// The link for a saved server and an invite code. A fingerprint text that
// does not decode to 32 bytes is left out.
std::string invite_link(std::string_view host, std::uint16_t port, const std::optional<std::string>& fingerprint,
                        std::string_view code);

// "host:port", or "[host]:port" when the host holds a colon.
std::string format_authority(std::string_view host, std::uint16_t port);

}  // namespace pilsar::protocol
