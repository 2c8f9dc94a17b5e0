// The Banned, Reports and Rules tabs of the channel settings screen.
#include <pilsar/protocol/helpers.hpp>

#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/channel_parts.hpp"
#include "view/report_form.hpp"

namespace pilsar::view {

using namespace ui;
using protocol::Permissions;

namespace {

// Only the counter under the rules editor shows this limit. Validity and the red color come from
// protocol::is_valid_text.
constexpr std::size_t kRulesLimit = 8000;

Element muted_line(const Palette& p, std::string line) { return text(std::move(line)).size(13).color(p.text_muted); }

Element ban_row(const Palette& p, const protocol::Ban& ban) {
  // Without a display name, the first 8 characters of the user id's string stand in. A username
  // adds an @ prefix before the date.
  std::string name = ban.display_name.empty() ? ban.user_id.to_string().substr(0, 8) : ban.display_name;
  std::string date = local_time_text(ban.created_at, spanish() ? "%d/%m/%Y" : "%b %-d, %Y");
  std::string details = ban.username.empty() ? date : trf("@{} · {}", "@{} · {}", ban.username, date);
  Element unban = button(row({icon_glyph(ICON_UNBAN, 13), text(tr("Unban", "Desbloquear")).size(12)})
                             .spacing(6)
                             .align_y(Align::Center))
                      .padding(Padding(6, 10))
                      .on_press(emit(app::msg::UnbanMember{ban.user_id}))
                      .button_style(quiet_button(p));
  return container(row({icon_glyph(ICON_BAN, 14).color(p.text_faint),
                        column({text(std::move(name)).exact().size(13), text(std::move(details)).exact().size(11).color(p.text_faint)})
                            .spacing(2)
                            .width(Fill),
                        std::move(unban)})
                       .spacing(10)
                       .align_y(Align::Center)
                       .width(Fill))
      .padding(Padding(6, 4))
      .width(Fill);
}

// Codes 0 to 2 match the ask(...) calls in report_actions. Dismiss uses 3 and skips confirmation,
// so it never needs a question. Any other code gives an empty string.
std::string report_question(std::uint8_t action) {
  switch (action) {
    case 0: return tr("Delete the message?", "¿Borrar el mensaje?");
    case 1: return tr("Remove them from the channel?", "¿Expulsarlo del canal?");
    case 2: return tr("Ban them from the channel?", "¿Bloquearlo en el canal?");
    default: return {};
  }
}

// Delete, Remove and Ban take two steps. First ReportActionPrompt stores the message id, action
// and author in the settings state. Then, while that stored prompt names this message, its row
// shows the question with Yes, which sends ReportAction, and Cancel, which clears the prompt. The
// state holds one optional prompt, so at most one report asks at a time.
Element report_actions(const App& app, const app::ChannelConnection& c, const protocol::Report& report) {
  const Palette& p = app.palette;
  const protocol::Message& m = report.message;
  // Needs app.channel_settings to be set. view_channel_settings checks it before it calls any tab
  // view.
  const auto& prompt = app.channel_settings->report_prompt;
  if (prompt && prompt->message_id == m.id) {
    return row({text(report_question(prompt->action)).size(12).color(p.text_muted),
                small_button(p, tr("Yes", "Sí"), app::msg::ReportAction{m.id, prompt->action, m.author_id}, true),
                small_button(p, tr("Cancel", "Cancelar"), app::msg::ReportActionPrompt{std::nullopt}, false)})
        .spacing(8)
        .align_y(Align::Center);
  }
  const auto ask = [&](std::uint8_t action) {
    return app::msg::ReportActionPrompt{app::ReportActionPromptState{m.id, action, m.author_id}};
  };
  const bool own = m.author_id == c.you.user_id;
  const auto member = c.members.find(m.author_id);
  const bool present = member != c.members.end();
  // lower means the author is still a member and ranks below you. Remove needs lower and KICK. Ban
  // also covers authors who are no longer members, since there is no role to compare. For example,
  // an author who left shows Ban to a holder of BAN but not Remove. Your own messages never offer
  // either.
  const bool lower = !own && present && member->second.role < c.you.role;
  std::vector<Element> items;
  // Delete is offered only while the reported message still exists.
  if (report.still_there) items.push_back(small_button(p, tr("Delete message", "Borrar mensaje"), ask(0), false));
  if (lower && c.permissions.contains(Permissions::KICK))
    items.push_back(small_button(p, tr("Remove", "Expulsar"), ask(1), false));
  if (!own && c.permissions.contains(Permissions::BAN) && (!present || lower))
    items.push_back(small_button(p, tr("Ban", "Bloquear"), ask(2), false));
  items.push_back(horizontal_space());
  // Dismiss sends action 3 with an empty author.
  items.push_back(small_button(p, tr("Dismiss", "Descartar"), app::msg::ReportAction{m.id, 3, {}}, false));
  return row(std::move(items)).spacing(6).align_y(Align::Center).width(Fill);
}

Element report_card(const App& app, const app::ChannelConnection& c, const protocol::Report& report) {
  const Palette& p = app.palette;
  const protocol::Message& m = report.message;
  std::vector<Element> head{
      text(member_name(&c.members, m.author_id)).exact().size(13).font(Font::semibold()),
      text(local_time_text(m.created_at / 1000, spanish() ? "%d/%m, %H:%M" : "%b %-d, %H:%M")).size(11).color(p.text_faint)};
  if (!report.still_there) head.push_back(text(tr("deleted", "borrado")).size(11).color(p.text_faint));
  std::vector<Element> lines{row(std::move(head)).spacing(8).align_y(Align::Center),
                             text(message_preview_text(m, 400)).exact().size(13)};
  // Each report entry adds a line with its reason label and, when present, the reporter's note
  // after a colon.
  for (const protocol::ReportEntry& e : report.entries) {
    std::string label = channel_reason_label(e.reason);
    if (!e.note.empty()) label = trf("{}: {}", "{}: {}", label, e.note);
    lines.push_back(row({icon_glyph(ICON_REPORT, 12).color(p.text_faint), text(std::move(label)).size(12).color(p.text_muted)})
                        .spacing(6)
                        .align_y(Align::Center));
  }
  lines.push_back(report_actions(app, c, report));
  return container(column(std::move(lines)).spacing(6).width(Fill))
      .padding(12)
      .width(Fill)
      .style(raised_card_style(p.background, p.surface, p.border, p.text));
}

Msg rules_editor_message(const std::string& text) { return emit(app::msg::RulesEditorAction{text}); }

Element view_choice(const Palette& p, std::string label, bool selected, std::uint8_t view) {
  return button(text(std::move(label)).size(12))
      .padding(Padding(5, 10))
      .on_press(emit(app::msg::RulesViewChanged{view}))
      .button_style(option_tile_style(p.surface, p.surface_raised, p.border, p.text, p.text_muted, p.accent, selected));
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives code points for
// valid UTF-8. "é" is C3 A9, and only C3 counts, so it gives 1.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (const char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

}  // namespace

Element view_banned_tab(const App& app, const app::ChannelConnection& c) {
  const Palette& p = app.palette;
  // An empty optional means the bans haven't loaded yet. An empty list means nobody is banned.
  if (!c.bans) return column({muted_line(p, tr("Loading…", "Cargando…"))});
  if (c.bans->empty()) return column({muted_line(p, tr("Nobody is banned", "No hay nadie bloqueado"))});
  std::vector<Element> rows;
  for (const protocol::Ban& ban : *c.bans) rows.push_back(ban_row(p, ban));
  return column(std::move(rows)).spacing(4);
}

Element view_reports_tab(const App& app, const app::ChannelConnection& c) {
  const Palette& p = app.palette;
  // Same split as bans: an empty optional means loading, and an empty list means no open reports.
  if (!c.reports) return column({muted_line(p, tr("Loading…", "Cargando…"))});
  if (c.reports->empty()) return column({muted_line(p, tr("No open reports", "No hay reportes abiertos"))});
  std::vector<Element> cards;
  cards.push_back(text(tr("Members reported these messages. Who reported them isn't shown.",
                          "Miembros reportaron estos mensajes. No se muestra quién los reportó."))
                      .size(12)
                      .color(p.text_faint));
  for (const protocol::Report& report : *c.reports) cards.push_back(report_card(app, c, report));
  return column(std::move(cards)).spacing(10);
}

Element view_rules_tab(const App& app, const app::ChannelConnection& c) {
  const Palette& p = app.palette;
  const app::ChannelSettingsState& s = *app.channel_settings;
  // Newlines are normalized before counting and before comparing with the server's rules, so a
  // difference only in line endings doesn't enable Save.
  const std::string rules = app::normalize_newlines(s.rules);
  const std::size_t count = scalar_count(rules);
  const bool valid = protocol::is_valid_text(rules);
  const bool unchanged = rules == c.rules;
  // rules_view 0 is Write. Any other value previews, matching the 0 and 1 that the view choices
  // send.
  const bool preview = s.rules_view != 0;

  Element body;
  if (!preview) {
    body = text_editor(s.rules_editor)
               .id("rules-editor")
               .placeholder(tr("# Channel rules\n\n- Be kind\n- **No** spam",
                               "# Reglas del canal\n\n- Respeto\n- **Nada** de spam"))
               .on_input(rules_editor_message)
               .size(13)
               .padding(10)
               .width(Fill)
               .height(Fixed(260))
               .input_style(text_editor_style(p.surface, p.border, p.text, p.text_faint, p.accent));
  } else {
    // The preview renders the normalized draft, not s.rules_editor directly. An empty draft shows
    // a placeholder line.
    Element shown = rules.empty() ? muted_line(p, tr("Nothing to show yet", "Nada que mostrar todavía"))
                                  : view_rules_page(p, rules);
    body = container(scrollable(container(std::move(shown)).padding(Padding(10, 12)).width(Fill))
                         .width(Fill)
                         .height(Fill)
                         .scroll_style(scrollable_style(p.border)))
               .width(Fill)
               .height(Fixed(260))
               .style(raised_card_style(p.background, p.surface, p.border, p.text));
  }
  std::optional<Msg> save;
  // Save needs valid text that differs from the server's. An empty draft still goes through
  // is_valid_text, and the hint above says empty means no Rules page.
  if (valid && !unchanged) save = emit(app::msg::SaveRules{});
  return column({text(tr("Members see them as a Rules page in the channel. Leave it empty to have none.",
                         "Los miembros las ven como una página Reglas en el canal. Déjalo vacío para no tener."))
                     .size(12)
                     .color(p.text_faint),
                 row({view_choice(p, tr("Write", "Escribir"), !preview, 0),
                      view_choice(p, tr("Preview", "Vista previa"), preview, 1)})
                     .spacing(6),
                 std::move(body),
                 text(tr("# title  **bold**  *italic*  - list  1. list  > quote  `code`  ---",
                         "# título  **negrita**  *cursiva*  - lista  1. lista  > cita  `código`  ---"))
                     .size(11)
                     .color(p.text_faint),
                 row({text(fmt::format("{} / {}", count, kRulesLimit)).size(12).color(valid ? p.text_faint : p.danger),
                      horizontal_space(),
                      button(text(tr("Save rules", "Guardar reglas")).size(13).font(Font::semibold()))
                          .padding(Padding(9, 14))
                          .on_press_maybe(std::move(save))
                          .button_style(solid_button_style(p.inverse, p.inverse_hover, p.on_inverse))})
                     .align_y(Align::Center)
                     .width(Fill)})
      .spacing(10)
      .width(Fill);
}

}  // namespace pilsar::view
