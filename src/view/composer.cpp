// What surrounds the message list: the older-server notice, the reconnecting
// line, the composer with its mention suggestions, and the typing line.
#include <glib.h>

#include <algorithm>

#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/channel_parts.hpp"

namespace pilsar::view {

using namespace ui;

namespace {

// Passing the length lets the view be lowercased without a terminating NUL. The glib result is
// copied and freed, and a null result gives an empty string.
std::string lowered(std::string_view s) {
  gchar* l = g_utf8_strdown(s.data(), gssize(s.size()));
  std::string out = l ? l : "";
  g_free(l);
  return out;
}

// Empty when no room is selected or when the selected id isn't among the connection's rooms.
std::string room_name(const app::ChannelEntry& entry, const app::ChannelConnection& c) {
  if (!entry.selected_room) return {};
  for (const auto& r : c.rooms)
    if (r.id == *entry.selected_room) return r.name;
  return {};
}

// The typing line needs both the user's setting and the server's "typing" feature.
bool typing_shown(const App& app, const app::ChannelConnection& c) {
  return !app.settings.hide_typing && c.has_feature("typing");
}

Element attach_button(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c) {
  const Palette& p = app.palette;
  const bool feature = c.has_feature("attachments");
  const bool may = c.permissions.contains(protocol::Permissions::ATTACH_FILES);
  // Pressing works only with the feature, a nonzero upload limit, a live command channel,
  // ATTACH_FILES and fewer than 4 pending images. The tooltip names only the first failure among
  // feature, limit and permission. When offline or at 4 images, it still shows the attach hint on
  // an inert button.
  const bool enabled =
      feature && c.max_upload_bytes > 0 && entry.commands && may && entry.attachments.size() < 4;
  std::string tip;
  if (!feature)
    tip = trf("This channel's server (v{}) doesn't support images yet",
              "El servidor de este canal (v{}) todavía no permite imágenes", c.server_version);
  else if (c.max_upload_bytes == 0)
    tip = tr("This channel doesn't take images", "Este canal no admite imágenes");
  else if (may)
    tip = tr("Attach images (or drop them here)", "Adjuntar imágenes (o suéltalas aquí)");
  else
    tip = tr("You can't attach images in this channel", "No puedes adjuntar imágenes en este canal");
  Element b = button(icon_glyph(ICON_IMAGE, 17))
                  .padding(11)
                  .button_style(secondary_button_style(p.surface_raised, p.text, p.text_muted, p.text_faint));
  if (enabled) b.on_press(emit(app::msg::PickImages{}));
  return with_tooltip_owned(p, std::move(b), std::move(tip));
}

Element composer_input(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c) {
  const Palette& p = app.palette;
  // The room name sits in an isolate so its text direction doesn't bleed into the placeholder.
  Element input = text_input(trf("Message #{}", "Escribe en #{}", app::isolate(room_name(entry, c))), entry.composer)
                      .exact()  // the placeholder names the room
                      .id("composer")
                      .size(14)
                      .padding(12)
                      .width(Fill)
                      .input_style(input_style(p.surface, p.border, p.text, p.text_muted, p.text_faint, p.accent));
  // Offline the field keeps its text but takes no typing.
  if (entry.commands) {
    input.on_input([](const std::string& t) { return emit(app::msg::ComposerChanged{t}); });
    input.on_submit(emit(app::msg::SendMessage{}));
  }
  return input;
}

std::optional<Element> mention_box(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c) {
  const Palette& p = app.palette;
  // Suggestions come from the composer's current text. No matches means no box at all.
  auto found = app::mention_suggestions(c, entry.composer);
  if (found.empty()) return std::nullopt;
  std::vector<Element> rows;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const protocol::Member& m = *found[i];
    std::optional<std::string_view> key;
    if (m.avatar) key = *m.avatar;
    std::vector<Element> cells{avatar(app.gallery.get(), p, m.display_name, key, 20),
                               text(m.display_name).exact().size(13),
                               text(trf("@{}", "@{}", m.username)).exact().size(12).color(p.text_faint)};
    // Only the first suggestion is highlighted, takes the full width and shows the Tab hint.
    const bool first = i == 0;
    if (first) {
      cells.push_back(horizontal_space());
      cells.push_back(text("Tab").size(11).color(p.text_faint));
    }
    Element r = row(std::move(cells)).spacing(8).align_y(Align::Center);
    Element b = button(std::move(r))
                    .padding(Padding(5, 8, 5, 8))
                    .on_press(emit(app::msg::MentionChosen{m.username}))
                    .button_style(list_button_style(p.surface_raised, p.text, p.text_muted, p.hover, first));
    if (first) b.width(Fill);
    rows.push_back(std::move(b));
  }
  Element box = container(column(std::move(rows)).spacing(2))
                    .padding(4)
                    .max_width(360)
                    .style(menu_box_style(p.surface, p.border, p.text));
  return container(std::move(box)).padding(Padding(0, 0, 0, 46));
}

}  // namespace

// Shown only when older_server_notice_key gives a key that the user hasn't already dismissed. The
// close button sends DismissServerNotice.
std::optional<Element> view_server_notice(const App& app, const app::ChannelEntry& entry,
                                          const app::ChannelConnection& c) {
  auto key = app::older_server_notice_key(entry);
  if (!key) return std::nullopt;
  const auto& dismissed = app.settings.dismissed_notices;
  if (std::find(dismissed.begin(), dismissed.end(), *key) != dismissed.end()) return std::nullopt;
  const Palette& p = app.palette;
  Element texts = column({text(tr("This channel's server is older than your app, so some things aren't available "
                                  "here yet.",
                                  "El servidor de este canal es más antiguo que tu app, así que algunas cosas "
                                  "todavía no están disponibles."))
                              .size(13),
                          text(trf("Server version {}", "Versión del servidor {}", c.server_version))
                              .size(11)
                              .color(p.text_faint)})
                      .spacing(2)
                      .width(Fill);
  Element close = button(icon_glyph(ICON_CLOSE, 13))
                      .padding(5)
                      .on_press(emit(app::msg::DismissServerNotice{}))
                      .button_style(secondary_button_style(p.surface_raised, p.text, p.text_muted, p.text_faint));
  Element bar = container(row({icon_glyph(ICON_INFO, 15).color(p.accent), std::move(texts), std::move(close)})
                              .spacing(10)
                              .align_y(Align::Center))
                    .width(Fill)
                    .padding(Padding(8, 12, 8, 12))
                    .style(notice_style(p.background, p.text, p.accent));
  return container(std::move(bar)).width(Fill).padding(Padding(10, 20, 0, 20));
}

std::string typing_text(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c) {
  if (!entry.selected_room) return {};
  auto room = entry.typing.find(*entry.selected_room);
  if (room == entry.typing.end()) return {};
  std::vector<std::pair<std::string, std::string>> names;  // lowered, shown
  // Your own entry is skipped. A typer missing from the member list shows as "?".
  for (const auto& [user, at] : room->second) {
    if (user == c.you.user_id) continue;
    auto m = c.members.find(user);
    std::string name = m != c.members.end() ? m->second.display_name : "?";
    names.emplace_back(lowered(name), std::move(name));
  }
  // Pairs sort by lowercased name first and then by the shown name, so "alba" and "Bruno" come out
  // in that order regardless of case.
  std::sort(names.begin(), names.end());
  // Names from other people sit in isolates so their direction marks stay theirs.
  auto n = [&](std::size_t i) { return app::isolate(names[i].second); };
  std::string out;
  switch (names.size()) {
    case 0: return {};
    case 1: out = trf("{} is typing", "{} está escribiendo", n(0)); break;
    case 2: out = trf("{} and {} are typing", "{} y {} están escribiendo", n(0), n(1)); break;
    case 3: out = trf("{}, {} and {} are typing", "{}, {} y {} están escribiendo", n(0), n(1), n(2)); break;
    default: out = tr("Several people are typing", "Varias personas están escribiendo"); break;
  }
  // Adds typing_tick % 4 dots, 0 to 3. For example, tick 6 gives 2 dots.
  out.append(std::size_t(app.typing_tick % 4), '.');
  return out;
}

Element view_composer_area(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c) {
  const Palette& p = app.palette;
  std::vector<Element> parts;
  // A channel that failed for good (banned, refused) is not reconnecting: its banner says why.
  if (!entry.commands && !std::holds_alternative<app::ChannelStatus::Failed>(entry.status.value))
    parts.push_back(container(text(tr("Reconnecting…", "Reconectando…")).size(12).color(p.text_muted))
                        .padding(Padding(4, 20, 4, 20)));
  if (!entry.attachments.empty()) parts.push_back(view_pending_images(app, entry));
  Element composer_row =
      row({attach_button(app, entry, c), composer_input(app, entry, c)}).spacing(6).align_y(Align::Center).width(Fill);
  Element area = composer_row;
  // The mention box goes above the composer row.
  if (auto box = mention_box(app, entry, c)) area = column({std::move(*box), std::move(composer_row)}).spacing(6).width(Fill);
  const bool typing = typing_shown(app, c);
  // The bottom padding shrinks from 16 to 4 when the typing line follows.
  parts.push_back(container(std::move(area)).width(Fill).padding(Padding(10, 20, typing ? 4.0f : 16.0f, 14)));
  if (typing) {
    std::string line = typing_text(app, entry, c);
    // The typing line keeps its fixed 16 height even when empty, so the composer doesn't move as
    // people start or stop typing.
    Element content = line.empty() ? space() : text(std::move(line)).exact().size(12).color(p.text_muted);
    parts.push_back(container(std::move(content))
                        .width(Fill)
                        .height(Fixed(16))
                        .align_y(Align::Center)
                        .padding(Padding(0, 20, 0, 71)));
    parts.push_back(space(Shrink, Fixed(8)));
  }
  return column(std::move(parts)).width(Fill);
}

}  // namespace pilsar::view
