// Count and LIVE badges, and the order of people by name.
#include <algorithm>

#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/channel_parts.hpp"

namespace pilsar::view {

using namespace ui;

Element view_count_badge(const ui::Palette& p, std::uint32_t count) {
  return container(text(count > 99 ? std::string("99+") : std::to_string(count))
                       .size(11)
                       .font(Font::semibold())
                       .color(p.background))
      .padding(Padding(1, 6))
      .style(fill_style(p.accent, 8));
}

Element view_live_badge(const App& app, std::uint64_t channel, std::uint32_t own_ssrc, std::uint32_t share, bool may_watch) {
  const Palette& p = app.palette;
  const bool watching = std::ranges::any_of(app.direct_sessions, [&](const auto& watch) {
    return watch && watch->channel == channel && watch->share_id == share;
  });
  const bool own = share == own_ssrc;
  Element badge = button(text(tr("LIVE", "EN VIVO")).size(10).font(Font::semibold()))
                      .padding(Padding(1, 6))
                      .button_style(toggle_button_style(p.surface_raised, p.text, p.text_muted, p.danger,
                                                        watching || own));
  if (!may_watch || own || watching) return badge;
  badge.on_press(emit(app::msg::WatchShare{share}));
  return with_tooltip(p, std::move(badge), tr("Watch their screen", "Ver su pantalla"));
}

bool member_name_less(const app::ChannelConnection& c, const app::Uuid& a, const app::Uuid& b) {
  // Keys are lowered when a member changes; std::string compares bytes as
  // unsigned, the shorter of equal prefixes first.
  return c.members.order_key(a) < c.members.order_key(b);
}

}  // namespace pilsar::view
