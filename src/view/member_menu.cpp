// The member menu at the pointer: profile, username, voice volume and, for
// moderators, role changes, ownership, kick and ban. Kept inside the window;
// a press outside the card closes it.
#include <algorithm>
#include <cmath>

#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/channel_parts.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;
using protocol::Permissions;
using protocol::Role;

namespace {

// Draws the member menu card at the pointer and decides where it sits and which rows it holds.
// member_menu looks up the member, adds the header, profile and copy rows, then for anyone but
// yourself a volume slider and the moderation rows allowed to you. Because the card is not
// measured before placing, member_menu_height estimates its height from those choices and
// place_member_menu clamps the pointer position so the card stays inside the window. Presses on
// the card are swallowed; presses elsewhere close the menu.
constexpr float kMenuWidth = 230;
constexpr float kEdgeMargin = 8;
// Row height and chrome are only used by the height estimate in member_menu_height.
constexpr float kRowHeight = 34;
constexpr float kMenuChrome = 52;

// Hovered or pressed, the row fills with b and draws text in a; otherwise it has no fill and draws
// text in b.
ButtonStyle menu_item_style(Color a, Color b) {
  return [a, b](Status s) {
    ButtonLook look;
    look.border.radius = Radius(8);
    if (s == Status::Hovered || s == Status::Pressed) {
      look.background = b;
      look.text_color = a;
    } else {
      look.text_color = b;
    }
    return look;
  };
}

Element menu_row(char32_t glyph, std::string label) {
  return row({icon_glyph(glyph, 14), text(std::move(label)).size(13)}).spacing(10).align_y(Align::Center);
}

Element menu_item(const Palette& p, char32_t glyph, std::string label, app::Message m) {
  return button(menu_row(glyph, std::move(label)))
      .width(Fill)
      .padding(Padding(7, 10))
      .on_press(emit(std::move(m)))
      .button_style(list_button_style(p.surface_raised, p.text, p.text_muted, p.hover, false));
}

// Danger rows pass only a MemberAction and are wrapped into MemberMenuAction here, with the danger
// colour behind on_inverse text on hover.
Element menu_item_danger(const Palette& p, char32_t glyph, std::string label, app::MemberAction action) {
  return button(menu_row(glyph, std::move(label)))
      .width(Fill)
      .padding(Padding(7, 10))
      .on_press(emit(app::msg::MemberMenuAction{action}))
      .button_style(menu_item_style(p.on_inverse, p.danger));
}

// The moderation rows the user may use on this member, in menu order.
std::vector<Element> moderation_rows(const Palette& p, const app::ChannelConnection& c, const protocol::Member& m) {
  std::vector<Element> rows;
  // No rows unless your role's value is strictly greater than the member's and the channel has the
  // member-admin feature.
  if (static_cast<int>(c.you.role) <= static_cast<int>(m.role) || !c.has_feature("member-admin")) return rows;
  const bool owner = c.you.role == Role::Owner;
  const Permissions perms = c.permissions;
  // Only the owner with MANAGE_ROLES gets this toggle; an admin member gets code 0 with Remove
  // admin, anyone else code 1 with Make admin.
  if (perms.contains(Permissions::MANAGE_ROLES) && owner) {
    const bool admin = m.role == Role::Admin;
    rows.push_back(menu_item(p, ICON_ADMIN, admin ? tr("Remove admin", "Quitar admin") : tr("Make admin", "Hacer admin"),
                             app::msg::MemberMenuAction{{m.user_id, static_cast<std::uint8_t>(admin ? 0 : 1)}}));
  }
  // Transferring ownership also needs the membership feature.
  if (owner && c.has_feature("membership"))
    rows.push_back(menu_item(p, ICON_OWNER, tr("Make owner", "Hacer dueño"), app::msg::MemberMenuAction{{m.user_id, 5}}));
  // Kick and Ban each depend only on their own permission bit, not on being owner.
  if (perms.contains(Permissions::KICK))
    rows.push_back(menu_item_danger(p, ICON_KICK, tr("Kick", "Expulsar"), {m.user_id, 3}));
  if (perms.contains(Permissions::BAN))
    rows.push_back(menu_item_danger(p, ICON_BAN, tr("Ban", "Bloquear"), {m.user_id, 4}));
  return rows;
}

}  // namespace

// Your own menu has no volume or moderation rows, hence the fixed heights; otherwise, for example,
// 2 rows give (2 + 3.3) × 34 + 52 = 232.2.
float member_menu_height(bool own, std::size_t moderation_rows) {
  if (own) return 120;
  if (moderation_rows == 0) return 154;
  return (static_cast<float>(moderation_rows) + 3.3f) * kRowHeight + kMenuChrome;
}

std::pair<float, float> place_member_menu(float x, float y, float width, float height, float estimate) {
  // With no known window size the pointer position is returned unchanged.
  if (width <= 0 || height <= 0) return {x, y};
  // Clamp so the card's right and bottom edges stay 8 inside: in a 1000 wide window x 900 becomes
  // min(900, 1000 − 230 − 8) = 762.
  x = std::min(x, width - kMenuWidth - kEdgeMargin);
  y = std::min(y, height - estimate - kEdgeMargin);
  // The lower bound wins last, so in a window too small for the card it is pinned 8 from the top
  // left.
  return {std::max(x, kEdgeMargin), std::max(y, kEdgeMargin)};
}

Element member_menu(const App& app) {
  // Only drawn while app.member_menu is set; it is dereferenced without a check.
  const app::MemberMenu& menu = *app.member_menu;
  // Offline the last known members stay listed and so does their menu: copying,
  // the volume and the card still work, and a role change says it cannot leave.
  // An empty layer would keep Tab and paste from the composer with nothing to close.
  const app::ChannelEntry* entry = app.entry(menu.channel);
  // No entry or no connection object at all gives an empty layer.
  if (!entry || !entry->connection) return space();
  const app::ChannelConnection& c = *entry->connection;
  auto it = c.members.find(menu.user);
  if (it == c.members.end()) return space();
  const protocol::Member& m = it->second;
  const Palette& p = app.palette;

  std::vector<Element> items;
  items.push_back(row({avatar(app.gallery.get(), p, m.display_name,
                              m.avatar ? std::optional<std::string_view>(*m.avatar) : std::nullopt, 32),
                       column({text(m.display_name).exact().size(14).font(Font::semibold()),
                               text(trf("@{}", "@{}", m.username)).exact().size(12).color(p.text_muted)})
                           .spacing(1)})
                      .spacing(10)
                      .align_y(Align::Center)
                      .padding(Padding(6, 10)));
  items.push_back(divider(p));
  items.push_back(menu_item(p, ICON_PROFILE, tr("View profile", "Ver perfil"), app::msg::OpenProfileCard{m.user_id}));
  items.push_back(menu_item(p, ICON_COPY, tr("Copy username", "Copiar usuario"), app::msg::CopyToClipboard{m.username}));

  // For yourself the volume slider and moderation rows are skipped, which also keeps moderation at
  // 0.
  const bool own = m.user_id == c.you.user_id;
  std::size_t moderation = 0;
  if (!own) {
    const float gain = stored_user_gain(app, m.user_id);
    // A NaN stored gain puts the slider at 0; other values are clamped to the slider's 0 to 2
    // range.
    const double shown = std::isnan(gain) ? 0.0 : std::clamp(static_cast<double>(gain), 0.0, 2.0);
    items.push_back(row({icon_glyph(ICON_VOICE, 14).color(p.text_muted),
                         slider(0.0, 2.0, shown, user_volume_message(m.user_id)).step(0.05).width(Fill).height(Fixed(16)),
                         text(gain_label(gain)).size(12).color(p.text_muted).width(Fixed(36))})
                        .spacing(10)
                        .align_y(Align::Center)
                        .padding(Padding(7, 10))
                        .width(Fill));
    std::vector<Element> rows = moderation_rows(p, c, m);
    // The count is kept to feed the height estimate below.
    moderation = rows.size();
    if (!rows.empty()) {
      items.push_back(divider(p));
      items.push_back(column(std::move(rows)).spacing(2).width(Fill));
    }
  }

  const app::WindowFacts& facts = app::window_facts();
  // Placement uses the estimated height, so a card taller than the estimate can still reach past
  // the bottom edge.
  const auto [x, y] = place_member_menu(menu.x, menu.y, facts.width, facts.height, member_menu_height(own, moderation));
  Element card = container(column(std::move(items)).spacing(2).width(Fill))
                     .width(Fixed(kMenuWidth))
                     .padding(4)
                     .style(menu_box_style(p.surface, p.border, p.text));
  // Presses on the card's own empty parts must not reach the close below.
  Element inside = mouse_area(std::move(card)).on_press(emit(app::msg::Noop{})).on_right_press(emit(app::msg::Noop{}));
  // The top and left padding move the card to the placed point inside a layer that fills the
  // window.
  Element placed = container(std::move(inside))
                       .width(Fill)
                       .height(Fill)
                       .align_x(Align::Start)
                       .align_y(Align::Start)
                       .padding(Padding(y, 0, 0, x));
  const app::Message close = app::msg::CloseMemberMenu{};
  // Left and right presses outside the card both close the menu.
  return mouse_area(std::move(placed)).on_press(emit(close)).on_right_press(emit(close));
}

}  // namespace pilsar::view
