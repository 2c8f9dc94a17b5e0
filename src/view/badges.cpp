// Count and LIVE badges, and the order of people by name.
#include "view/channel_parts.hpp"
#include "view/builders.hpp"

namespace pilsar::view {

Element view_count_badge(const ui::Palette& p, std::uint32_t count) {
  return ui::text(count > 99 ? std::string("99+") : std::to_string(count)).size(11).color(p.accent);
}

Element view_live_badge(const App& app, std::uint64_t, std::uint32_t, std::uint32_t, bool) {
  return ui::text("LIVE").size(10).color(app.palette.danger);
}

bool member_name_less(const app::ChannelConnection& c, const app::Uuid& a, const app::Uuid& b) {
  auto name = [&](const app::Uuid& u) {
    auto it = c.members.find(u);
    return it == c.members.end() ? std::string() : it->second.display_name;
  };
  return name(a) < name(b);
}

}  // namespace pilsar::view
