// The channel's members: those online, then (folded unless shown) those
// offline, as rows of the panel's list: only the rows on screen are built.
#include <cstring>

#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/channel_parts.hpp"

namespace pilsar::view {

using namespace ui;

const std::vector<const protocol::Member*>& members_by_presence(const app::ChannelConnection& c, bool online) {
  return c.members.by_name(online);
}

Element view_member_row(const gallery::Gallery* gallery, const Palette& p, const protocol::Member& m) {
  std::vector<Element> items;
  items.push_back(avatar(gallery, p, m.display_name,
                         m.avatar ? std::optional<std::string_view>(*m.avatar) : std::nullopt, 24));
  items.push_back(text(m.display_name).exact().size(14).color(m.online ? p.text : p.text_faint));
  if (m.role == protocol::Role::Admin) items.push_back(icon_glyph(ICON_ADMIN, 12).color(p.text_faint));
  else if (m.role == protocol::Role::Owner) items.push_back(icon_glyph(ICON_OWNER, 12).color(p.accent));
  Element b = button(row(std::move(items)).spacing(8).align_y(Align::Center))
                  .width(Fill)
                  .padding(Padding(4, 8))
                  .on_press(emit(app::msg::OpenProfileCard{m.user_id}))
                  .button_style(list_button_style(p.surface_raised, p.text, p.text_muted, p.hover, false));
  return mouse_area(std::move(b)).on_right_press(emit(app::msg::OpenMemberMenu{m.user_id}));
}

MemberRows::MemberRows(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c)
    : app_(&app),
      entry_(&entry),
      online_(&members_by_presence(c, true)),
      offline_(&members_by_presence(c, false)) {}

// The space and the ONLINE header, the online rows, then, with anyone offline,
// a space, the OFFLINE header and the offline rows while shown.
std::size_t MemberRows::count() const {
  std::size_t n = 2 + online_->size();
  if (!offline_->empty()) n += 2 + (entry_->flags.show_offline ? offline_->size() : 0);
  return n;
}

std::uint64_t MemberRows::key(std::size_t i) const {
  if (const protocol::Member* m = member(i)) {
    // From the user id, so a row keeps its measure and its hover as others
    // come and go: each half mixed through every bit, then the two together.
    auto mix = [](std::uint64_t x) {
      x ^= x >> 30;
      x *= 0xbf58476d1ce4e5b9ull;
      x ^= x >> 27;
      x *= 0x94d049bb133111ebull;
      return x ^ (x >> 31);
    };
    std::uint64_t a, b;
    std::memcpy(&a, m->user_id.bytes.data(), 8);
    std::memcpy(&b, m->user_id.bytes.data() + 8, 8);
    return (mix(a) ^ mix(b + 0x9e3779b97f4a7c15ull)) | (std::uint64_t{1} << 63);
  }
  return i < 2 ? 0x100 + i : 0x102 + (i - 2 - online_->size());
}

const protocol::Member* MemberRows::member(std::size_t i) const {
  if (i >= 2 && i < 2 + online_->size()) return (*online_)[i - 2];
  const std::size_t first_offline = 4 + online_->size();
  if (i >= first_offline && i - first_offline < offline_->size()) return (*offline_)[i - first_offline];
  return nullptr;
}

Element MemberRows::build(std::size_t i) const {
  const Palette& p = app_->palette;
  if (const protocol::Member* m = member(i)) return view_member_row(app_->gallery.get(), p, *m);
  switch (i < 2 ? i : i - online_->size()) {
    case 0: return space(Shrink, Fixed(14));
    case 1:
      return view_section_header(p, trf("ONLINE · {}", "EN LÍNEA · {}", online_->size()), std::nullopt, entry_->id());
    case 2: return space(Shrink, Fixed(8));
    default: break;
  }
  const bool shown = entry_->flags.show_offline;
  Element label = row({text(trf("OFFLINE · {}", "DESCONECTADOS · {}", offline_->size()))
                           .size(11)
                           .font(Font::semibold())
                           .color(p.text_faint),
                       icon_glyph(shown ? ICON_CHEVRON_DOWN : ICON_CHEVRON_RIGHT, 13).color(p.text_faint)})
                      .spacing(6)
                      .align_y(Align::Center);
  return button(std::move(label))
      .padding(Padding(5, 6))
      .on_press(emit(app::msg::ToggleOfflineMembers{}))
      .button_style(secondary_button_style(p.surface_raised, p.text, p.text_muted, p.text_faint));
}

}  // namespace pilsar::view
