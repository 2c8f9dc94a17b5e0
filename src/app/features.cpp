// What a channel's server supports, and the notice shown for older servers.
#include <algorithm>
#include <charconv>

#include <pilsar/protocol/hello.hpp>
#include <pilsar/protocol/helpers.hpp>

#include "app/core.hpp"

namespace pilsar::app {
namespace {

// This client's own version, compared by its first two numbers.
constexpr std::string_view kClientVersion = "0.3.10";

// An optional "+" and decimal digits only; anything else, or an overflow, is 0.
std::uint64_t version_part(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  // from_chars reports an error on overflow or when no digit starts the text; a trailing
  // non-digit, as in "3-beta", stops it early, so end falls short and the part reads as 0.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

bool can_ban(const ChannelConnection& connection) {
  return connection.has_feature("bans") && connection.permissions.contains(protocol::Permissions::BAN);
}

bool can_review_reports(const ChannelConnection& connection) {
  return connection.has_feature("reports") && connection.permissions.contains(protocol::Permissions::MANAGE_MESSAGES);
}

// Walks the client's feature list rather than the server's, which keeps the result in the client's
// order.
std::vector<std::string> missing_features(const std::vector<std::string>& server_features) {
  std::vector<std::string> out;
  for (const std::string_view feature : protocol::PROTOCOL_FEATURES)
    if (!protocol::has_feature(server_features, feature)) out.emplace_back(feature);
  return out;
}

std::pair<std::uint64_t, std::uint64_t> parse_server_version(std::string_view version) {
  const auto first = version.find('.');
  // A version without a dot, such as "4", reads as (4, 0).
  if (first == std::string_view::npos) return {version_part(version), 0};
  std::string_view minor = version.substr(first + 1);
  // The minor part stops at the next dot: "1.12.3" gives (1, 12), so patch numbers never count.
  minor = minor.substr(0, minor.find('.'));
  return {version_part(version.substr(0, first)), version_part(minor)};
}

std::optional<std::string> older_server_notice_key(const ChannelEntry& entry) {
  if (!entry.connected()) return std::nullopt;
  const auto& connection = *entry.connection;
  // Pairs compare major first, then minor: "0.2.9" gives (0, 2) < (0, 3), so it is older; "0.3.0"
  // is not.
  const bool older = parse_server_version(connection.server_version) < parse_server_version(kClientVersion);
  if (!older && missing_features(connection.features).empty()) return std::nullopt;
  return std::to_string(entry.id()) + "@" + connection.server_version;
}

bool invite_missing(const std::vector<protocol::Invite>& invites, std::string_view code) {
  return std::ranges::none_of(invites, [&](const protocol::Invite& i) { return i.code == code; });
}

}  // namespace pilsar::app
