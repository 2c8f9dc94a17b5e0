// The channel panel: who the channel is and how people join, its settings,
// leaving with a confirmation, inviting, the rules, then rooms and members.
#include <algorithm>

#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/channel_parts.hpp"

namespace pilsar::view {

using namespace ui;
using protocol::Permissions;

namespace {

// Maps each of the four join policies to its label in English and Spanish. The empty string after
// the switch is returned only for a value outside those four.
std::string policy_label(protocol::JoinPolicy policy) {
  switch (policy) {
    case protocol::JoinPolicy::Open: return tr("open", "abierto");
    case protocol::JoinPolicy::Password: return tr("password protected", "con contraseña");
    case protocol::JoinPolicy::InviteOnly: return tr("invite only", "solo con invitación");
    case protocol::JoinPolicy::InviteAndPassword: return tr("invite + password", "invitación + contraseña");
  }
  return {};
}

// The settings button appears when any one of these holds: one of the three invite or server
// permissions, the right to ban, or the right to review reports. Lacking all of them, the header
// shows only the name and the leave button.
bool may_open_settings(const app::ChannelConnection& c) {
  const Permissions p = c.permissions;
  return p.contains(Permissions::CREATE_INVITES) || p.contains(Permissions::MANAGE_INVITES) ||
         p.contains(Permissions::MANAGE_SERVER) || app::can_ban(c) || app::can_review_reports(c);
}

// Builds the name over the policy label, filling the width so the buttons sit at the right end.
// Next comes the settings button when `may_open_settings` allows it, and always the leave button
// last.
Element header(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c) {
  const Palette& p = app.palette;
  std::vector<Element> items;
  items.push_back(column({text(c.server_name).exact().size(17).font(Font::semibold()),
                          text(policy_label(c.join_policy)).size(12).color(p.text_faint)})
                      .spacing(2)
                      .width(Fill));
  if (may_open_settings(c)) {
    std::vector<Element> content{icon_glyph(ICON_SETTINGS, 15)};
    // The count badge joins the gear only when reports can be reviewed and at least one is open.
    // For example, 3 open reports show a badge reading 3, while 0 open reports show the gear
    // alone.
    if (app::can_review_reports(c) && c.open_reports != 0) content.push_back(view_count_badge(p, c.open_reports));
    items.push_back(with_tooltip(p,
                                 button(row(std::move(content)).spacing(4).align_y(Align::Center))
                                     .padding(6)
                                     .on_press(emit(app::msg::OpenChannelSettings{}))
                                     .button_style(quiet_button(p)),
                                 tr("Channel settings", "Ajustes del canal")));
  }
  // `leave_prompt` both tints the icon and decides what a press sends. While closed, a press sends
  // true and opens the confirmation block. While open, the icon is in the danger colour and a
  // press sends false, closing it.
  const bool prompt = entry.flags.leave_prompt;
  items.push_back(with_tooltip(p,
                               button(icon_glyph(ICON_SIGN_OUT, 15).color(prompt ? p.danger : p.text))
                                   .padding(6)
                                   .on_press(emit(app::msg::LeaveChannelPrompt{!prompt}))
                                   .button_style(quiet_button(p)),
                               tr("Leave channel", "Salir del canal")));
  return row(std::move(items)).padding(Padding(0, 0, 0, 6)).align_y(Align::Center).width(Fill);
}

// Picks one of three cases. A server without the "membership" feature can only be removed from the
// local list. An owner gets an explanation with Cancel and no second button. Anyone else may
// leave.
Element leave_confirmation(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c) {
  const Palette& p = app.palette;
  std::string explanation;
  bool quotes_name = false;
  // The danger button's label and message. It stays empty for an owner, so only Cancel is drawn in
  // that case.
  std::optional<std::pair<std::string, app::Message>> second;
  if (!c.has_feature("membership")) {
    explanation = tr("This channel's server is older and can't take you off its members. You can remove it from "
                     "your list; you'll still count as a member there.",
                     "El servidor de este canal es antiguo y no puede sacarte de sus miembros. Puedes quitarlo de "
                     "tu lista; allá seguirás contando como miembro.");
    second.emplace(tr("Remove from list", "Quitar de la lista"), app::msg::RemoveChannel{entry.id()});
  } else if (c.you.role == protocol::Role::Owner) {
    explanation = tr("You own this channel. To leave, first make another member the owner from their card.",
                     "Eres dueño de este canal. Para salir, primero haz dueño a otro miembro desde su tarjeta.");
  } else {
    explanation = trf("Leave {}? You'll stop being a member; to come back you may need a new invite.",
                      "¿Salir de {}? Dejarás de ser miembro; para volver quizás necesites una nueva invitación.",
                      app::isolate(c.server_name));
    // Only this text embeds the server's name, so only this case draws the explanation as exact.
    quotes_name = true;
    second.emplace(tr("Leave", "Salir"), app::msg::LeaveChannel{});
  }
  // The horizontal space pushes both buttons to the right. Cancel closes the block by sending
  // `LeaveChannelPrompt{false}`, the same message the header's button sends while the prompt is
  // open.
  std::vector<Element> buttons{horizontal_space(), button(text(tr("Cancel", "Cancelar")).size(12))
                                                       .padding(Padding(6, 10))
                                                       .on_press(emit(app::msg::LeaveChannelPrompt{false}))
                                                       .button_style(quiet_button(p))};
  if (second)
    buttons.push_back(button(text(std::move(second->first)).size(12).font(Font::semibold()))
                          .padding(Padding(6, 10))
                          .on_press(emit(std::move(second->second)))
                          .button_style(danger_button_style(p.surface, p.text_faint, p.on_inverse, p.danger)));
  return container(column({text(std::move(explanation)).exact(quotes_name).size(12).color(p.text_muted),
                           row(std::move(buttons)).spacing(6).align_y(Align::Center).width(Fill)})
                       .spacing(8)
                       .width(Fill))
      .width(Fill)
      .padding(10)
      .style(raised_card_style(p.background, p.surface, p.border, p.text));
}

Element invite_button(const Palette& p) {
  return button(row({icon_glyph(ICON_ADD_FRIEND, 15), text(tr("Invite people", "Invitar gente")).size(13)})
                    .spacing(8)
                    .align_y(Align::Center))
      .width(Fill)
      .padding(Padding(7, 8))
      .on_press(emit(app::msg::CreateInvite{}))
      .button_style(quiet_button(p));
}

Element invite_link(const Palette& p, const std::string& link) {
  Element label = column({text(tr("Link ready · click to copy", "Link listo · clic para copiar")).size(12).color(p.accent),
                          text(truncate_chars(link, 28)).exact().size(11).color(p.text_faint)})
                      .spacing(2);
  return button(row({icon_glyph(ICON_COPY, 14).color(p.accent), std::move(label)}).spacing(8).align_y(Align::Center))
      .width(Fill)
      .padding(8)
      .on_press(emit(app::msg::CopyToClipboard{link}))
      .button_style(quiet_button(p));
}

Element rules_entry(const Palette& p, bool shown) {
  return button(row({icon_glyph(ICON_RULES, 15).color(p.text_faint),
                     text(tr("Rules", "Reglas")).size(14).color(shown ? p.text : p.text_muted)})
                    .spacing(8)
                    .align_y(Align::Center))
      .width(Fill)
      .padding(Padding(6, 8))
      .on_press(emit(app::msg::ShowRules{}))
      .button_style(list_button_style(p.surface_raised, p.text, p.text_muted, p.hover, shown));
}

// What the panel's list holds above the members, in order.
enum class Block : std::uint8_t { Header, Gap, LeavePrompt, Invite, InviteLink, Rules, Rooms };

// Holds the fixed blocks that precede the member rows, indexed as one list for the virtual list's
// key and build callbacks. It keeps pointers to the app, entry and connection, so those must
// outlive every use of it.
struct Panel {
  const App* app;
  const app::ChannelEntry* entry;
  const app::ChannelConnection* c;
  std::vector<std::pair<Block, std::uint64_t>> blocks;  // with its key
  MemberRows members;

  // The order of `add` calls is the display order: header, leave prompt, invite button and link,
  // rules, then rooms. Each optional group is preceded by its own gap.
  Panel(const App& a, const app::ChannelEntry& e, const app::ChannelConnection& conn)
      : app(&a), entry(&e), c(&conn), members(a, e, conn) {
    // Keyed by kind (and which gap), so a block keeps its widgets' state as others come and go.
    auto add = [&](Block b) {
      // The key is (kind + 1) shifted left by 4, plus the count of earlier blocks of the same
      // kind. For example, Header is 16, the first three Gaps are 32, 33 and 34, and Rooms (value
      // 6) is 112. Every block key stays below 0x100, under the member keys that start there,
      // provided no kind repeats 16 times.
      const auto same = std::ranges::count(blocks, b, &std::pair<Block, std::uint64_t>::first);
      blocks.emplace_back(b, ((static_cast<std::uint64_t>(b) + 1) << 4) + static_cast<std::uint64_t>(same));
    };
    add(Block::Header);
    if (e.flags.leave_prompt) {
      add(Block::Gap);
      add(Block::LeavePrompt);
    }
    if (conn.permissions.contains(Permissions::CREATE_INVITES)) {
      add(Block::Gap);
      add(Block::Invite);
      // The link block appears only once an invite link exists on the entry, directly under the
      // Invite button.
      if (e.invite_link) add(Block::InviteLink);
    }
    if (!conn.rules.empty()) {
      add(Block::Gap);
      add(Block::Rules);
    }
    add(Block::Rooms);
  }

  // Blocks come first; an index at or past `blocks.size()` is shifted down by that size into the
  // member rows. For example, with 5 blocks, index 7 is member row 2.
  std::size_t count() const { return blocks.size() + members.count(); }
  std::uint64_t key(std::size_t i) const { return i < blocks.size() ? blocks[i].second : members.key(i - blocks.size()); }
  // Builds only the row asked for, so members scrolled out of view are never built.
  Element build(std::size_t i) const {
    if (i >= blocks.size()) return members.build(i - blocks.size());
    const Palette& p = app->palette;
    switch (blocks[i].first) {
      case Block::Header: return header(*app, *entry, *c);
      case Block::Gap: return space(Shrink, Fixed(8));
      case Block::LeavePrompt: return leave_confirmation(*app, *entry, *c);
      case Block::Invite: return invite_button(p);
      case Block::InviteLink: return invite_link(p, *entry->invite_link);
      case Block::Rules: return rules_entry(p, entry->flags.rules_shown);
      case Block::Rooms: return view_room_list(*app, *entry, *c);
    }
    // Reached only for a block kind outside the enumerators handled above.
    return space();
  }
};

}  // namespace

// The panel is shared by both callbacks, so it lives as long as the virtual list keeps them, not
// just for this call. The estimate of 32 matches a member row's height. The id carries the
// channel's id, so each channel's list has a distinct id.
Element view_channel_panel(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c) {
  const Palette& p = app.palette;
  auto panel = std::make_shared<const Panel>(app, entry, c);
  // A member row is 32 high, and most of the list is member rows.
  Element body = virtual_list(
                     panel->count(), [panel](std::size_t i) { return panel->key(i); },
                     [panel](std::size_t i) { return panel->build(i); })
                     .padding(Padding(14, 10))
                     .spacing(2)
                     .estimated_height(32)
                     .id("channel-panel-" + std::to_string(entry.id()))
                     .scroll_style(scrollable_style(p.border));
  return container(std::move(body)).width(Fixed(248)).height(Fill).style(card_style(p.background_deep, p.text));
}

Element view_section_header(const ui::Palette& p, std::string title, std::optional<protocol::RoomKind> kind,
                            std::uint64_t) {
  std::vector<Element> items{text(std::move(title)).size(11).font(Font::semibold()).color(p.text_faint),
                             horizontal_space()};
  if (kind)
    items.push_back(button(icon_glyph(ICON_PLUS, 14))
                        .padding(4)
                        .on_press(emit(app::msg::OpenNewRoom{*kind}))
                        .button_style(quiet_button(p)));
  return row(std::move(items)).height(Fixed(24)).padding(Padding(0, 6)).align_y(Align::Center).width(Fill);
}

}  // namespace pilsar::view
