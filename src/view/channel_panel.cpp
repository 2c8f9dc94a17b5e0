// The channel panel: who the channel is and how people join, its settings,
// leaving with a confirmation, inviting, the rules, then rooms and members.
#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/channel_parts.hpp"

namespace pilsar::view {

using namespace ui;
using protocol::Permissions;

namespace {

std::string policy_label(protocol::JoinPolicy policy) {
  switch (policy) {
    case protocol::JoinPolicy::Open: return tr("open", "abierto");
    case protocol::JoinPolicy::Password: return tr("password protected", "con contraseña");
    case protocol::JoinPolicy::InviteOnly: return tr("invite only", "solo con invitación");
    case protocol::JoinPolicy::InviteAndPassword: return tr("invite + password", "invitación + contraseña");
  }
  return {};
}

bool may_open_settings(const app::ChannelConnection& c) {
  const Permissions p = c.permissions;
  return p.contains(Permissions::CREATE_INVITES) || p.contains(Permissions::MANAGE_INVITES) ||
         p.contains(Permissions::MANAGE_SERVER) || app::can_ban(c) || app::can_review_reports(c);
}

Element header(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c) {
  const Palette& p = app.palette;
  std::vector<Element> items;
  items.push_back(column({text(c.server_name).size(17).font(Font::semibold()),
                          text(policy_label(c.join_policy)).size(12).color(p.text_faint)})
                      .spacing(2)
                      .width(Fill));
  if (may_open_settings(c)) {
    std::vector<Element> content{icon_glyph(ICON_SETTINGS, 15)};
    if (app::can_review_reports(c) && c.open_reports != 0) content.push_back(view_count_badge(p, c.open_reports));
    items.push_back(with_tooltip(p,
                                 button(row(std::move(content)).spacing(4).align_y(Align::Center))
                                     .padding(6)
                                     .on_press(emit(app::msg::OpenChannelSettings{}))
                                     .button_style(quiet_button(p)),
                                 tr("Channel settings", "Ajustes del canal")));
  }
  const bool prompt = entry.flags.leave_prompt;
  items.push_back(with_tooltip(p,
                               button(icon_glyph(ICON_SIGN_OUT, 15).color(prompt ? p.danger : p.text))
                                   .padding(6)
                                   .on_press(emit(app::msg::LeaveChannelPrompt{!prompt}))
                                   .button_style(quiet_button(p)),
                               tr("Leave channel", "Salir del canal")));
  return row(std::move(items)).padding(Padding(0, 0, 0, 6)).align_y(Align::Center).width(Fill);
}

Element leave_confirmation(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c) {
  const Palette& p = app.palette;
  std::string explanation;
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
    second.emplace(tr("Leave", "Salir"), app::msg::LeaveChannel{});
  }
  std::vector<Element> buttons{horizontal_space(), button(text(tr("Cancel", "Cancelar")).size(12))
                                                       .padding(Padding(6, 10))
                                                       .on_press(emit(app::msg::LeaveChannelPrompt{false}))
                                                       .button_style(quiet_button(p))};
  if (second)
    buttons.push_back(button(text(std::move(second->first)).size(12).font(Font::semibold()))
                          .padding(Padding(6, 10))
                          .on_press(emit(std::move(second->second)))
                          .button_style(danger_button_style(p.surface, p.text_faint, p.on_inverse, p.danger)));
  return container(column({text(std::move(explanation)).size(12).color(p.text_muted),
                           row(std::move(buttons)).spacing(6).align_y(Align::Center).width(Fill)})
                       .spacing(8)
                       .width(Fill))
      .width(Fill)
      .padding(10)
      .style(raised_card_style(p.background, p.surface, p.border, p.text));
}

void invitation(const App& app, const app::ChannelEntry& entry, std::vector<Element>& out) {
  const Palette& p = app.palette;
  out.push_back(button(row({icon_glyph(ICON_ADD_FRIEND, 15), text(tr("Invite people", "Invitar gente")).size(13)})
                           .spacing(8)
                           .align_y(Align::Center))
                    .width(Fill)
                    .padding(Padding(7, 8))
                    .on_press(emit(app::msg::CreateInvite{}))
                    .button_style(quiet_button(p)));
  if (!entry.invite_link) return;
  const std::string& link = *entry.invite_link;
  Element label = column({text(tr("Link ready · click to copy", "Link listo · clic para copiar")).size(12).color(p.accent),
                          text(truncate_chars(link, 28)).size(11).color(p.text_faint)})
                      .spacing(2);
  out.push_back(button(row({icon_glyph(ICON_COPY, 14).color(p.accent), std::move(label)})
                           .spacing(8)
                           .align_y(Align::Center))
                    .width(Fill)
                    .padding(8)
                    .on_press(emit(app::msg::CopyToClipboard{link}))
                    .button_style(quiet_button(p)));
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

Element gap(float h) { return space(Shrink, Fixed(h)); }

}  // namespace

Element view_channel_panel(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c) {
  const Palette& p = app.palette;
  std::vector<Element> blocks;
  blocks.push_back(header(app, entry, c));
  if (entry.flags.leave_prompt) {
    blocks.push_back(gap(8));
    blocks.push_back(leave_confirmation(app, entry, c));
  }
  if (c.permissions.contains(Permissions::CREATE_INVITES)) {
    blocks.push_back(gap(8));
    invitation(app, entry, blocks);
  }
  if (!c.rules.empty()) {
    blocks.push_back(gap(8));
    blocks.push_back(rules_entry(p, entry.flags.rules_shown));
  }
  blocks.push_back(view_room_list(app, entry, c));
  blocks.push_back(view_member_list(app, entry, c));
  Element body = scrollable(column(std::move(blocks)).padding(Padding(14, 10)).spacing(2).width(Fill))
                     .width(Fill)
                     .height(Fill)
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
