// The channel's members: those online, then (folded unless shown) those offline.
#include <algorithm>

#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/channel_parts.hpp"

namespace pilsar::view {

using namespace ui;

std::vector<const protocol::Member*> members_by_presence(const app::ChannelConnection& c, bool online) {
  std::vector<const protocol::Member*> out;
  for (const auto& [id, m] : c.members)
    if (m.online == online) out.push_back(&m);
  // Stable: equal names keep the table's user-id order.
  std::ranges::stable_sort(
      out, [&](const protocol::Member* a, const protocol::Member* b) { return member_name_less(c, a->user_id, b->user_id); });
  return out;
}

Element view_member_row(const gallery::Gallery* gallery, const Palette& p, const protocol::Member& m) {
  std::vector<Element> items;
  items.push_back(avatar(gallery, p, m.display_name,
                         m.avatar ? std::optional<std::string_view>(*m.avatar) : std::nullopt, 24));
  items.push_back(text(m.display_name).size(14).color(m.online ? p.text : p.text_faint));
  if (m.role == protocol::Role::Admin) items.push_back(icon_glyph(ICON_ADMIN, 12).color(p.text_faint));
  else if (m.role == protocol::Role::Owner) items.push_back(icon_glyph(ICON_OWNER, 12).color(p.accent));
  Element b = button(row(std::move(items)).spacing(8).align_y(Align::Center))
                  .width(Fill)
                  .padding(Padding(4, 8))
                  .on_press(emit(app::msg::OpenProfileCard{m.user_id}))
                  .button_style(list_button_style(p.surface_raised, p.text, p.text_muted, p.hover, false));
  return mouse_area(std::move(b)).on_right_press(emit(app::msg::OpenMemberMenu{m.user_id}));
}

Element view_member_list(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c) {
  const Palette& p = app.palette;
  const gallery::Gallery* gallery = app.gallery.get();
  const auto online = members_by_presence(c, true);
  const auto offline = members_by_presence(c, false);
  std::vector<Element> items;
  items.push_back(space(Shrink, Fixed(14)));
  items.push_back(view_section_header(p, trf("ONLINE · {}", "EN LÍNEA · {}", online.size()), std::nullopt, entry.id()));
  for (const protocol::Member* m : online) items.push_back(view_member_row(gallery, p, *m));
  if (!offline.empty()) {
    const bool shown = entry.flags.show_offline;
    items.push_back(space(Shrink, Fixed(8)));
    Element label = row({text(trf("OFFLINE · {}", "DESCONECTADOS · {}", offline.size()))
                             .size(11)
                             .font(Font::semibold())
                             .color(p.text_faint),
                         icon_glyph(shown ? ICON_CHEVRON_DOWN : ICON_CHEVRON_RIGHT, 13).color(p.text_faint)})
                        .spacing(6)
                        .align_y(Align::Center);
    items.push_back(button(std::move(label))
                        .padding(Padding(5, 6))
                        .on_press(emit(app::msg::ToggleOfflineMembers{}))
                        .button_style(secondary_button_style(p.surface_raised, p.text, p.text_muted, p.text_faint)));
    if (shown)
      for (const protocol::Member* m : offline) items.push_back(view_member_row(gallery, p, *m));
  }
  return column(std::move(items)).spacing(2).width(Fill);
}

}  // namespace pilsar::view
