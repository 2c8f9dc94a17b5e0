// Dates of invites, bans and reports in the local time zone. Month names are
// English whatever the C locale says; the Spanish patterns use numbers only.
#include <ctime>

#include <fmt/format.h>

#include "view/channel_parts.hpp"

namespace pilsar::view {

std::string local_time_text(std::int64_t unix_seconds, std::string_view pattern) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "?";
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    char c = pattern[++i];
    const bool unpadded = c == '-' && i + 1 < pattern.size();
    if (unpadded) c = pattern[++i];
    switch (c) {
      case 'b': out += kMonths[tm.tm_mon % 12]; break;
      case 'd': out += (unpadded ? fmt::format("{}", tm.tm_mday) : fmt::format("{:02}", tm.tm_mday)); break;
      case 'm': out += fmt::format("{:02}", tm.tm_mon + 1); break;
      case 'Y': out += fmt::format("{}", tm.tm_year + 1900); break;
      case 'H': out += fmt::format("{:02}", tm.tm_hour); break;
      case 'M': out += fmt::format("{:02}", tm.tm_min); break;
      default: out += '%'; out += c; break;
    }
  }
  return out;
}

}  // namespace pilsar::view
