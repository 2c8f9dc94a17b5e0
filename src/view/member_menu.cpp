// The member menu at the pointer. For now its header and "View profile"; copy
// username, voice volume and the moderation rows are drawn here later. A
// press outside the card closes it.
#include <algorithm>

#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;

Element member_menu(const App& app) {
  const app::MemberMenu& menu = *app.member_menu;
  const app::ChannelEntry* entry = connected_channel(app, menu.channel);
  if (!entry) return space();
  const auto& members = entry->connection->members;
  auto it = members.find(menu.user);
  if (it == members.end()) return space();
  const protocol::Member& m = it->second;
  const Palette& p = app.palette;
  const app::Message close = app::msg::CloseMemberMenu{};
  constexpr float kWidth = 220;
  Element card = container(column({row({avatar(app.gallery.get(), p, m.display_name,
                                               m.avatar ? std::optional<std::string_view>(*m.avatar) : std::nullopt, 32),
                                        text(truncate_chars(m.display_name, 20)).size(14).font(Font::semibold())})
                                       .spacing(10)
                                       .align_y(Align::Center),
                                   button(text(tr("View profile", "Ver perfil")).size(13))
                                       .width(Fill)
                                       .padding(Padding(6, 10))
                                       .on_press(emit(app::msg::OpenProfileCard{menu.user}))
                                       .button_style(list_button_style(p.surface_raised, p.text, p.text_muted,
                                                                       p.hover, false))})
                               .spacing(8)
                               .width(Fill))
                     .width(Fixed(kWidth))
                     .padding(8)
                     .style(menu_box_style(p.surface, p.border, p.text));
  // Kept inside the window when the pointer is near its right edge.
  const app::WindowFacts& facts = app::window_facts();
  const float x = std::max(0.0f, std::min(menu.x, facts.width - kWidth - 8));
  const float y = std::max(0.0f, menu.y);
  Element placed = container(std::move(card)).padding(Padding(y, 0, 0, x));
  Element outside = mouse_area(space(Fill, Fill)).on_press(emit(close)).on_right_press(emit(close));
  return stack({std::move(outside), std::move(placed)}).width(Fill).height(Fill);
}

}  // namespace pilsar::view
