// The TEXT and VOICE sections of the channel panel: each kind's rooms, the
// new-room form, the people in voice rooms and the inline room editor.
#include <algorithm>
#include <cmath>

#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/channel_parts.hpp"

namespace pilsar::view {

using namespace ui;

namespace {

using protocol::Room;
using protocol::RoomKind;

// Free functions, not lambdas, passed straight to on_input. The first is for the new-room form and
// the second for the room editor.
ui::Msg new_room_name_message(const std::string& text) { return emit(app::msg::NewRoomNameChanged{text}); }
ui::Msg room_name_message(const std::string& text) { return emit(app::msg::RoomNameChanged{text}); }

InputStyle room_input_style(const Palette& p) {
  return input_style(p.surface, p.border, p.text, p.text_muted, p.text_faint, p.accent);
}

ButtonStyle secondary(const Palette& p) {
  return secondary_button_style(p.surface_raised, p.text, p.text_muted, p.text_faint);
}

// What every row of one channel's list reads.
struct Rooms {
  const App& app;
  const app::ChannelEntry& entry;
  const app::ChannelConnection& c;
  const Palette& p;
  // Set from MANAGE_ROOMS. It turns on the header's add control, the Edit overlays and the inline
  // editor.
  bool manage = false;
  // The room of your own voice state, found by your ssrc. It is nullopt when you are not in voice.
  std::optional<std::int64_t> own_voice_room;
};

// Enter sends CreateRoom and the close button sends CloseNewRoom.
Element new_room_form(const Palette& p, const app::NewRoomForm& form) {
  return row({text_input(tr("room name", "nombre de la sala"), form.name)
                  .id("new-room")
                  .width(Fill)
                  .size(13)
                  .padding(8)
                  .input_style(room_input_style(p))
                  .on_input(new_room_name_message)
                  .on_submit(emit(app::msg::CreateRoom{})),
              button(icon_glyph(ICON_CLOSE, 14))
                  .padding(7)
                  .on_press(emit(app::msg::CloseNewRoom{}))
                  .button_style(secondary(p))})
      .spacing(4)
      .align_y(Align::Center);
}

Element text_room_row(const Rooms& r, const Room& room) {
  const Palette& p = r.p;
  // A room counts as selected only while the rules are not shown in its place.
  const bool selected = r.entry.selected_room == room.id && !r.entry.flags.rules_shown;
  std::uint32_t unread = 0, mentions = 0;
  // The unread entry holds two counts: [0] is unread messages and [1] is mentions. A room with no
  // entry reads zero for both.
  if (auto it = r.entry.unread.find(room.id); it != r.entry.unread.end()) {
    unread = it->second[0];
    mentions = it->second[1];
  }
  Element name = text(room.name).exact().size(14).width(Fill);
  std::optional<Element> badge;
  // A selected room ignores its unread state. Unread rooms get a semibold name, and a badge only
  // when there are mentions. Read rooms are muted.
  if (selected) {
    name.color(p.text);
  } else if (unread != 0) {
    name.font(Font::semibold()).color(p.text);
    if (mentions != 0) badge = view_count_badge(p, mentions);
  } else {
    name.color(p.text_muted);
  }
  std::vector<Element> items{icon_glyph(ICON_TEXT_ROOM, 15).color(p.text_faint), std::move(name)};
  if (badge) items.push_back(std::move(*badge));
  return button(row(std::move(items)).width(Fill).spacing(8).align_y(Align::Center))
      .width(Fill)
      .padding(Padding(6, 8))
      .on_press(emit(app::msg::OpenRoom{room.id}))
      .button_style(list_button_style(p.surface_raised, p.text, p.text_muted, p.hover, selected));
}

// Your own ssrc is checked against app.speaking.self. Others are checked by membership in the
// speaking set.
bool is_speaking(const App& app, std::uint32_t ssrc, std::uint32_t own_ssrc) {
  return ssrc == own_ssrc ? app.speaking.self : app.speaking.ssrcs.contains(ssrc);
}

Element voice_person(const Rooms& r, const protocol::VoiceState& v, bool in_this_room) {
  const Palette& p = r.p;
  const bool speaking = is_speaking(r.app, v.ssrc, r.c.your_ssrc);
  const auto member = r.c.members.find(v.user_id);
  const bool known = member != r.c.members.end();
  // A voice state whose member is unknown reads "?" and draws no avatar image.
  const std::string name = known ? member->second.display_name : "?";
  std::optional<std::string_view> key;
  if (known && member->second.avatar) key = *member->second.avatar;
  std::vector<Element> items{color_dot(speaking ? p.accent : p.border, 6), avatar(r.app.gallery.get(), p, name, key, 18),
                             text(name).exact().size(13).color(speaking ? p.text : p.text_muted)};
  // Deafened takes precedence over muted, so only one icon is shown.
  if (v.deafened) items.push_back(icon_glyph(ICON_HEADPHONES_OFF, 12).color(p.text_faint));
  else if (v.muted) items.push_back(icon_glyph(ICON_MIC_OFF, 12).color(p.text_faint));
  const auto& volumes = r.app.settings.voice.user_volumes;
  // A volume label appears only when the stored gain differs from unity by 0.01 or more. For
  // example, 0.995 shows nothing and 0.98 shows "98%".
  if (auto it = volumes.find(v.user_id.to_string()); it != volumes.end() && !(std::fabs(it->second - 1.0f) < 0.01f))
    items.push_back(text(gain_label(it->second)).size(11).color(p.text_faint));
  // Shares are keyed by ssrc, so the live badge appears for the person whose ssrc has a share.
  if (auto share = r.c.shares.find(v.ssrc); share != r.c.shares.end())
    items.push_back(view_live_badge(r.app, r.entry.id(), r.c.your_ssrc, share->first, in_this_room));
  // A left padding of 30 indents people under their room. A press opens the profile card and a
  // right press opens the member menu.
  return mouse_area(row(std::move(items)).padding(Padding(3, 0, 3, 30)).spacing(8).align_y(Align::Center))
      .cursor(Cursor::Pointer)
      .on_press(emit(app::msg::OpenProfileCard{v.user_id}))
      .on_right_press(emit(app::msg::OpenMemberMenu{v.user_id}));
}

Element voice_room_row(const Rooms& r, const Room& room) {
  const Palette& p = r.p;
  // In your own room the row is accented and has no on_press, so pressing it does not rejoin.
  const bool in_room = r.own_voice_room == room.id;
  Element b = button(row({icon_glyph(ICON_VOICE, 15).color(in_room ? p.accent : p.text_faint), text(room.name).exact().size(14)})
                         .spacing(8)
                         .align_y(Align::Center))
                  .width(Fill)
                  .padding(Padding(6, 8))
                  .button_style(list_button_style(p.surface_raised, p.text, p.text_muted, p.hover, in_room));
  if (!in_room) b.on_press(emit(app::msg::JoinVoice{room.id}));
  std::vector<const protocol::VoiceState*> people;
  for (const auto& [ssrc, v] : r.c.voice)
    if (v.room_id == room.id) people.push_back(&v);
  // Sorted by member name. The sort is stable, so equal names keep the voice map's order.
  std::ranges::stable_sort(people, [&](const protocol::VoiceState* a, const protocol::VoiceState* b) {
    return member_name_less(r.c, a->user_id, b->user_id);
  });
  std::vector<Element> items{std::move(b)};
  for (const protocol::VoiceState* v : people) items.push_back(voice_person(r, *v, in_room));
  return column(std::move(items)).width(Fill);
}

// Without a message the button stays inert but keeps its tooltip.
Element editor_control(const Palette& p, char32_t glyph, std::optional<app::Message> m, std::string tip) {
  Element b = button(icon_glyph(glyph, 14)).padding(6).button_style(secondary(p));
  if (m) b.on_press(emit(std::move(*m)));
  return with_tooltip(p, std::move(b), std::move(tip));
}

// index and count are the room's position among rooms of the same kind, so moves stay within its
// section.
Element room_editor(const Palette& p, const Room& room, const app::RoomEditor& editor, std::size_t index,
                    std::size_t count) {
  std::vector<Element> items;
  items.push_back(text_input(tr("room name", "nombre de la sala"), editor.name)
                      .id("room-name")
                      .size(13)
                      .padding(8)
                      .input_style(room_input_style(p))
                      .on_input(room_name_message)
                      .on_submit(emit(app::msg::SaveRoom{})));
  // Once the delete prompt is shown, the move, delete, close and save row is replaced by the
  // question with Cancel and Delete.
  if (!editor.delete_prompt) {
    // The first room cannot move up and the last cannot move down. For example, with count 3 and
    // index 2, down is nullopt.
    auto up = index == 0 ? std::nullopt : std::optional<app::Message>(app::msg::MoveRoom{-1});
    auto down = index + 1 >= count ? std::nullopt : std::optional<app::Message>(app::msg::MoveRoom{1});
    items.push_back(row({editor_control(p, ICON_CHEVRON_UP, std::move(up), tr("Move up", "Subir")),
                         editor_control(p, ICON_CHEVRON_DOWN, std::move(down), tr("Move down", "Bajar")),
                         editor_control(p, ICON_DELETE, app::msg::DeleteRoomPrompt{true}, tr("Delete", "Borrar")),
                         horizontal_space(),
                         editor_control(p, ICON_CLOSE, app::msg::CloseRoomEditor{}, tr("Close", "Cerrar")),
                         editor_control(p, ICON_CHECK, app::msg::SaveRoom{}, tr("Save", "Guardar"))})
                        .spacing(2)
                        .align_y(Align::Center)
                        .width(Fill));
  } else {
    // The stored name, not the one being typed: that is what gets deleted.
    const std::string name = app::isolate(room.name);
    // Text rooms are named with "#" and warn about their messages. Voice rooms warn that whoever
    // is in them leaves voice.
    items.push_back(text(room.kind == RoomKind::Text
                             ? trf("Delete #{} and all its messages?", "¿Borrar #{} y todos sus mensajes?", name)
                             : trf("Delete {}? Whoever is in it leaves voice.",
                                   "¿Borrar {}? Quien esté dentro sale de la voz.", name))
                        .exact()
                        .size(12)
                        .color(p.text_muted));
    items.push_back(row({horizontal_space(),
                         button(text(tr("Cancel", "Cancelar")).size(12))
                             .padding(Padding(6, 10))
                             .on_press(emit(app::msg::DeleteRoomPrompt{false}))
                             .button_style(secondary(p)),
                         button(text(tr("Delete", "Borrar")).size(12).font(Font::semibold()))
                             .padding(Padding(6, 10))
                             .on_press(emit(app::msg::DeleteRoom{}))
                             .button_style(danger_button_style(p.surface, p.text_faint, p.on_inverse, p.danger))})
                        .spacing(6)
                        .align_y(Align::Center)
                        .width(Fill));
  }
  return container(column(std::move(items)).spacing(6).width(Fill))
      .width(Fill)
      .padding(6)
      .style(raised_card_style(p.background, p.surface, p.border, p.text));
}

// The row with an Edit button at its top right while the pointer is over it.
Element with_edit_button(const Palette& p, Element base, std::int64_t room) {
  // Pressing Edit sends EditRoom with this room's id.
  Element edit = button(icon_glyph(ICON_EDIT, 13).color(p.text_faint))
                     .padding(5)
                     .on_press(emit(app::msg::EditRoom{room}))
                     .button_style(secondary(p));
  Element overlay = container(with_tooltip(p, std::move(edit), tr("Edit room", "Editar sala")))
                        .width(Fill)
                        .padding(Padding(2, 4))
                        .align_x(Align::End)
                        .align_y(Align::Start);
  // hover lays the overlay over the base row, so the row stays pressable beneath the Edit button.
  return hover(std::move(base), std::move(overlay)).width(Fill);
}

Element section(const Rooms& r, RoomKind kind) {
  const Palette& p = r.p;
  std::vector<Element> items;
  items.push_back(space(Shrink, Fixed(14)));
  items.push_back(view_section_header(p, kind == RoomKind::Text ? tr("TEXT", "TEXTO") : tr("VOICE", "VOZ"),
                                      r.manage ? std::optional<RoomKind>(kind) : std::nullopt, r.entry.id()));
  if (r.entry.new_room && r.entry.new_room->kind == kind) items.push_back(new_room_form(p, *r.entry.new_room));
  // Counted by a projection on Room::kind. This gives the total for this section only, which is
  // what room_editor's down limit needs.
  const std::size_t count = std::ranges::count(r.c.rooms, kind, &Room::kind);
  std::size_t index = 0;
  for (const Room& room : r.c.rooms) {
    if (room.kind != kind) continue;
    // The index advances only for rooms of this kind, and before the editor check, so the edited
    // room keeps its place.
    const std::size_t i = index++;
    // The editor replaces the row only while managing. Otherwise a stale room_editor draws the
    // normal row.
    if (r.manage && r.entry.room_editor && r.entry.room_editor->room_id == room.id) {
      items.push_back(room_editor(p, room, *r.entry.room_editor, i, count));
      continue;
    }
    Element row = kind == RoomKind::Text ? text_room_row(r, room) : voice_room_row(r, room);
    // While managing, every row gets the hover Edit overlay.
    items.push_back(r.manage ? with_edit_button(p, std::move(row), room.id) : std::move(row));
  }
  return column(std::move(items)).spacing(2).width(Fill);
}

}  // namespace

Element view_room_list(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c) {
  Rooms r{app, entry, c, app.palette, c.permissions.contains(protocol::Permissions::MANAGE_ROOMS), std::nullopt};
  // Your voice room comes from the voice state under your own ssrc. It stays nullopt when you have
  // none.
  if (auto own = c.voice.find(c.your_ssrc); own != c.voice.end()) r.own_voice_room = own->second.room_id;
  // Text rooms come first, then voice, each built from the same Rooms view.
  return column({section(r, RoomKind::Text), section(r, RoomKind::Voice)}).spacing(2).width(Fill);
}

}  // namespace pilsar::view
