// The open text room: header, history and what surrounds the composer. The
// history is a virtual list of rows (the list head, one row a message with its
// day separator and author line where they start, pending sends): the room
// keeps the rows as messages come and go, and only the rows on screen are built.
#include <ctime>
#include <memory>

#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "markup/markup.hpp"
#include "view/builders.hpp"
#include "view/channel_parts.hpp"

namespace pilsar::view {

using namespace ui;

namespace {

// strftime writes at most 63 characters plus the terminator into the buffer and returns 0 when the
// result would not fit, so an over-long result comes back as an empty string rather than cut
// short.
std::string format_tm(const std::tm& t, const char* format) {
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &t);
  return std::string(buf, n);
}

// A local date written yyyymmdd, as the calendar holds it.
std::tm calendar_day(std::int32_t day) {
  // Splits yyyymmdd by arithmetic: day / 10000 is the year, day / 100 % 100 the month and day %
  // 100 the day of the month. tm_year counts from 1900 and tm_mon from 0, hence the two
  // subtractions.
  std::tm d{};
  d.tm_year = day / 10000 - 1900;
  d.tm_mon = day / 100 % 100 - 1;
  d.tm_mday = day % 100;
  // Noon, with tm_isdst at -1 so mktime works out daylight saving itself, keeps a one-hour shift
  // from pushing the normalised time across midnight into another date.
  d.tm_hour = 12;
  d.tm_isdst = -1;
  return d;
}

// The local date before a date, by the calendar (0 when it cannot tell).
std::int32_t day_before(std::int32_t day) {
  std::tm d = calendar_day(day);
  // Day 1 of a month becomes day 0 here, and mktime normalises that to the last day of the month
  // before, across a year boundary too.
  d.tm_mday -= 1;
  // mktime returns -1 when the time cannot be represented. The 0 returned then never equals a real
  // date, so day_label writes out the date instead of saying Yesterday.
  if (std::mktime(&d) == -1) return 0;
  return app::yyyymmdd(d);
}

// "Today", "Yesterday" or the date, for a local date written yyyymmdd.
std::string day_label(std::int32_t day, std::int32_t today, std::int32_t yesterday) {
  // today and yesterday are worked out once in make_plan and passed in, so every row of one list
  // compares against the same pair.
  if (day == today) return tr("Today", "Hoy");
  if (day == yesterday) return tr("Yesterday", "Ayer");
  // Any other date is written out: numeric day/month/year in Spanish, a short month name first in
  // English.
  return format_tm(calendar_day(day), spanish() ? "%d/%m/%Y" : "%b %-d, %Y");
}

// The list's rows: the list head when there is one, a row per held message
// (laid out by the application as the messages changed), then the pending
// sends. Rows are built only when in view.
struct Plan {
  // These pointers borrow the application state, the channel entry and its connection. The plan
  // does not own them.
  const App* app = nullptr;
  const app::ChannelEntry* entry = nullptr;
  const app::ChannelConnection* c = nullptr;
  std::string room_name;
  // Null when the connection holds no history for the selected room. held() then counts no rows,
  // and head stays false, so list_head is never reached.
  const app::RoomHistory* history = nullptr;
  // Pointers into c.pending_sends for this room only, in the order the connection keeps them.
  std::vector<const app::PendingSend*> pending;
  std::int32_t today = 0, yesterday = 0;  // local dates, yyyymmdd
  // True while the history is loading, or once it was requested and reports nothing more to fetch.
  // It adds one extra row at index 0.
  bool head = false;
  bool signed_messages = false;
  // True when the entry has commands. The hover menu on messages is offered only then.
  bool connected = false;
  // Lets the menu offer Delete on other people's messages.
  bool may_manage = false;

  std::size_t held() const { return history ? history->rows.size() : 0; }
  // For example, a head, 5 held rows and 2 pending sends give 8 rows: index 0 is the head, 1 to 5
  // the messages, and 6 and 7 the sends.
  std::size_t count() const { return std::size_t(head) + held() + pending.size(); }
  // Changes whenever the rows' keys may have.
  std::uint64_t revision() const {
    // Mixes the history's own revision, the head flag and each pending nonce in turn, multiplying
    // by 1000003 before each xor. With revision 7, a head and no pending sends, it is 7 * 1000003
    // ^ 1 = 7000021 ^ 1 = 7000020.
    std::uint64_t r = history ? history->revision : 0;
    r = r * 1000003 ^ std::uint64_t(head);
    for (const auto* s : pending) r = r * 1000003 ^ s->nonce;
    return r;
  }
  std::uint64_t key(std::size_t i) const {
    // The head's key has only the top bit set, and a pending send's key has the top two bits plus
    // its nonce. Neither meets a held row's key while message ids are non-negative and nonces stay
    // below 2^62.
    if (head && i == 0) return 1ull << 63;
    // Steps past the head: with a head and 3 held rows, i = 4 becomes 3 and lands on pending[0].
    i -= std::size_t(head);
    // Held rows are keyed by message id, so a row keeps its key as messages arrive before or after
    // it.
    if (i < held()) return std::uint64_t(history->rows[i].id);
    return (3ull << 62) | pending[i - held()]->nonce;
  }
};

std::string find_room_name(const app::ChannelEntry& entry, const app::ChannelConnection& c) {
  // Yields an empty name when no room is selected or the selected id is not among the connection's
  // rooms.
  for (const auto& r : c.rooms)
    if (entry.selected_room && r.id == *entry.selected_room) return r.name;
  return {};
}

std::shared_ptr<Plan> make_plan(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c) {
  auto plan = std::make_shared<Plan>();
  plan->app = &app;
  plan->entry = &entry;
  plan->c = &c;
  plan->room_name = find_room_name(entry, c);
  plan->signed_messages = c.has_feature("signed-messages");
  plan->connected = entry.commands.has_value();
  plan->may_manage = c.permissions.contains(protocol::Permissions::MANAGE_MESSAGES);
  // Dereferenced without a check. make_plan is reached only through message_list from
  // view_text_room, which returns early when no room is selected.
  const std::int64_t room = *entry.selected_room;
  if (auto h = c.messages.find(room); h != c.messages.end()) plan->history = &h->second;
  // A loading history puts the loading line at the top. A requested history with nothing more
  // before it puts the start-of-room text there. Otherwise there is no head row.
  plan->head = plan->history && (plan->history->loading || (plan->history->requested && !plan->history->has_more));
  // The wall clock becomes milliseconds since the epoch and then a local yyyymmdd date for the
  // Today and Yesterday labels.
  plan->today = app::local_day(
      std::chrono::duration_cast<std::chrono::milliseconds>(app.services.wall_now().time_since_epoch()).count());
  plan->yesterday = day_before(plan->today);
  for (const app::PendingSend& s : c.pending_sends)
    if (s.room_id == room) plan->pending.push_back(&s);
  return plan;
}

// Reached only when head is set, which requires a history, so plan.history is not null here.
Element list_head(const Plan& plan) {
  const Palette& p = plan.app->palette;
  if (plan.history->loading)
    return text(tr("Loading messages…", "Cargando mensajes…")).size(12).color(p.text_faint);
  return column({text(trf("This is the start of #{}", "Este es el comienzo de #{}", app::isolate(plan.room_name)))
                     .exact()
                     .size(18)
                     .font(Font::semibold()),
                 text(tr("Everything written here is stored on this server.",
                         "Todo lo que se escriba aquí queda guardado en este servidor."))
                     .size(13)
                     .color(p.text_muted)})
      .spacing(4)
      .padding(Padding(12, 0, 12, 0));
}

Element separator(const Palette& p, std::string label) {
  return row({divider(p), text(std::move(label)).size(11).color(p.text_faint), divider(p)})
      .spacing(10)
      .align_y(Align::Center)
      .width(Fill);
}

std::optional<Element> preview_card(const App& app, std::string_view body) {
  // No card when the setting hides previews, when the body has no https link, or when the link's
  // cache entry is missing or empty. Only the first https link in the body is considered.
  if (app.settings.hide_link_previews) return std::nullopt;
  auto url = markup::first_https_link(body);
  if (!url) return std::nullopt;
  auto found = app.link_previews.find(std::string(*url));
  if (found == app.link_previews.end() || !found->second) return std::nullopt;
  const preview::LinkPreview& lp = *found->second;
  const Palette& p = app.palette;
  std::vector<Element> lines;
  if (lp.site_name) lines.push_back(text(*lp.site_name).exact().size(11).color(p.text_faint));
  lines.push_back(text(lp.title).exact().size(13).font(Font::semibold()).color(p.accent));
  if (lp.description) lines.push_back(text(*lp.description).exact().size(12).color(p.text_muted));
  std::vector<Element> cells{column(std::move(lines)).spacing(3).width(Fill)};
  if (lp.image) {
    // The aliasing shared_ptr constructor shares ownership of the whole preview image while
    // pointing at its pixel vector. The pixels therefore live as long as this image data, without
    // a copy.
    ImageData data{int(lp.image->width), int(lp.image->height),
                   std::shared_ptr<const std::vector<std::uint8_t>>(lp.image, &lp.image->pixels)};
    cells.push_back(image(std::move(data)).width(Fixed(72)).height(Fixed(72)));
  }
  Element card = container(row(std::move(cells)).spacing(12))
                     .padding(Padding(8, 10, 8, 12))
                     .max_width(460)
                     .style(chip_style(p.surface, p.border));
  // Pressing anywhere on the card opens the previewed link.
  return mouse_area(std::move(card)).cursor(Cursor::Pointer).on_press(open_link_message(std::string(*url)));
}

Element edit_box(const Palette& p, const app::EditBox& e) {
  // Takes the place of the message's body during an edit. Each keystroke goes through
  // edit_text_message, and submitting emits SaveEdit.
  return column({text_input(tr("Message", "Mensaje"), e.text)
                     .id("message-edit")
                     .size(14)
                     .padding(8)
                     .width(Fill)
                     .input_style(input_style(p.surface, p.border, p.text, p.text_muted, p.text_faint, p.accent))
                     .on_input(edit_text_message)
                     .on_submit(emit(app::msg::SaveEdit{})),
                 text(tr("Enter saves · Esc cancels", "Enter guarda · Esc cancela")).size(11).color(p.text_faint)})
      .spacing(4)
      .width(Fill);
}

Element delete_prompt(const Palette& p, Element block, std::int64_t id) {
  // Delete sends this message's id. Cancel clears the prompt by sending an empty id instead.
  Element yes = button(text(tr("Delete", "Borrar")).size(12).font(Font::semibold()))
                    .padding(Padding(5, 10))
                    .on_press(emit(app::msg::DeleteMessage{id}))
                    .button_style(danger_button_style(p.surface, p.text_faint, p.on_inverse, p.danger));
  Element no = button(text(tr("Cancel", "Cancelar")).size(12))
                   .padding(Padding(5, 10))
                   .on_press(emit(app::msg::DeleteMessagePrompt{std::nullopt}))
                   .button_style(secondary_button_style(p.surface_raised, p.text, p.text_muted, p.text_faint));
  // The message block stays visible, with the confirmation row under it.
  return column({std::move(block),
                 row({text(tr("Delete this message?", "¿Borrar este mensaje?")).size(12).color(p.text_muted),
                      std::move(yes), std::move(no)})
                     .spacing(8)
                     .align_y(Align::Center)})
      .spacing(4)
      .width(Fill);
}

// The block with its menu shown while the pointer is over it; the reserved
// space keeps text from running under the menu.
Element with_menu(const Plan& plan, Element block, const protocol::Message& m) {
  const Palette& p = plan.app->palette;
  // Own messages offer Edit and others offer Report. Delete is added for own messages, or when the
  // user may manage messages, so the menu holds one or two buttons.
  const bool own = m.author_id == plan.c->you.user_id;
  std::vector<Element> items;
  if (own)
    items.push_back(icon_button(p, ICON_EDIT, app::msg::StartEdit{m.id}, tr("Edit", "Editar"), false));
  else
    items.push_back(icon_button(p, ICON_REPORT, app::msg::ReportMessage{m.id}, tr("Report", "Reportar"), false));
  if (own || plan.may_manage)
    items.push_back(icon_button(p, ICON_DELETE, app::msg::DeleteMessagePrompt{m.id}, tr("Delete", "Borrar"), true));
  // Width kept free at the right of the text: 36 for one button, 64 for two.
  const float reserve = items.size() == 1 ? 36 : 64;
  Element menu = container(row(std::move(items)).spacing(2))
                     .padding(Padding(0, 2, 0, 2))
                     .style(tinted_box_style(p.surface, p.text_muted));
  // The reserved space is part of the base row whether the menu shows or not, so the text does not
  // reflow when the pointer enters.
  Element base = row({container(std::move(block)).width(Fill), space(Fixed(reserve), Shrink)}).width(Fill);
  Element overlay = container(std::move(menu)).width(Fill).height(Fill).align_x(Align::End).align_y(Align::Center);
  return hover(std::move(base), std::move(overlay)).width(Fill);
}

Element message_block(const Plan& plan, const protocol::Message& m) {
  const App& app = *plan.app;
  const app::ChannelEntry& entry = *plan.entry;
  // While this message is being edited, the edit box replaces everything else, so no preview,
  // prompt or menu appears.
  if (entry.editing && entry.editing->message_id == m.id) return edit_box(app.palette, *entry.editing);
  std::optional<app::ProofState> check;
  // Proof states are looked up only when the channel has signed messages. A message with no entry
  // gets no state.
  if (plan.signed_messages)
    if (auto it = plan.c->proof_states.find(m.id); it != plan.c->proof_states.end()) check = it->second;
  Element block = view_message_body(app, entry.id(), m.body, m.edited_at.has_value(), m.attachments, false, check,
                                    plan.c->you.username);
  if (auto card = preview_card(app, m.body)) block = column({std::move(block), std::move(*card)}).spacing(6);
  // A pending delete prompt for this message takes the place of the hover menu.
  if (entry.delete_prompt && *entry.delete_prompt == m.id) return delete_prompt(app.palette, std::move(block), m.id);
  // Without commands the block is shown bare, with no menu.
  if (plan.connected) return with_menu(plan, std::move(block), m);
  return block;
}

// The header of an author group and the group's first message.
Element group_start(const Plan& plan, const protocol::Message& first) {
  const App& app = *plan.app;
  const Palette& p = app.palette;
  // An author no longer among the members gets a translated placeholder name, no picture key and
  // no click actions. exact is turned off for that placeholder.
  auto member = plan.c->members.find(first.author_id);
  const bool known = member != plan.c->members.end();
  std::string name = known ? member->second.display_name : tr("someone who left", "alguien que se fue");
  std::optional<std::string_view> key;
  if (known && member->second.avatar) key = *member->second.avatar;
  Element pic = avatar(app.gallery.get(), p, name, key, 36);
  Element label = text(name).exact(known).size(14).font(Font::semibold());
  if (known) {
    // Left click opens the author's profile card and right click opens the member menu, on both
    // the picture and the name.
    auto people = [&](Element e) {
      return mouse_area(std::move(e))
          .cursor(Cursor::Pointer)
          .on_press(emit(app::msg::OpenProfileCard{first.author_id}))
          .on_right_press(emit(app::msg::OpenMemberMenu{first.author_id}));
    };
    pic = people(std::move(pic));
    label = people(std::move(label));
  }
  Element header =
      row({std::move(label), text(format_tm(app::local_time(first.created_at), "%H:%M")).size(11).color(p.text_faint)})
          .spacing(8)
          .align_y(Align::Center);
  // A 36-wide avatar plus 12 of spacing puts the message column 48 from the left. That is the
  // padding continuing messages use to line up under it.
  return row({std::move(pic), column({std::move(header), message_block(plan, first)}).spacing(3).width(Fill)})
      .spacing(12)
      .align_y(Align::Start)
      .width(Fill);
}

// A held message: after a day separator and as the start of a group when its
// row says so, else lined up under the group's first message.
Element message_row(const Plan& plan, const app::HistoryRow& r) {
  // A row whose message is no longer held renders as empty space, keeping its place and key in the
  // list.
  const auto found = plan.history->messages.find(r.id);
  if (found == plan.history->messages.end()) return space();
  const protocol::Message& m = found->second;
  Element body = r.new_group ? group_start(plan, m)
                             : container(message_block(plan, m)).padding(Padding(0, 0, 0, 48)).width(Fill);
  if (!r.new_day) return body;
  // The day separator sits 14 above the message, the same as the gap between separate rows.
  return column({separator(plan.app->palette, day_label(r.day, plan.today, plan.yesterday)), std::move(body)}).spacing(14).width(Fill);
}

// Groups keep their messages 3 apart; everything else is 14 apart.
constexpr float kListSpacing = 14;
constexpr float kGroupSpacing = 3;

Element build_row(const Plan& plan, std::size_t index) {
  Element content = space();
  // Rows are spaced by padding on top of each row, not by list spacing.
  float gap = kListSpacing;
  // With a head and index 0 this subtraction wraps around, but the head branch never reads i.
  std::size_t i = index - std::size_t(plan.head);
  if (plan.head && index == 0) {
    content = list_head(plan);
  } else if (i < plan.held()) {
    const app::HistoryRow& r = plan.history->rows[i];
    content = message_row(plan, r);
    // Only a message that continues the same group on the same day sits 3 below the row before it.
    // Heads, group starts, new days and pending sends get 14.
    if (!r.new_day && !r.new_group) gap = kGroupSpacing;
  } else {
    // Pending sends come after every held message. They are drawn like continuing messages,
    // indented 48, with no author header, preview or menu.
    const app::PendingSend& s = *plan.pending[i - plan.held()];
    content = container(view_message_body(*plan.app, plan.entry->id(), s.body, false, s.attachments, true,
                                          std::nullopt, plan.c->you.username))
                  .padding(Padding(0, 0, 0, 48))
                  .width(Fill);
  }
  // Index 0 gets no top gap, so the list starts flush with its own padding.
  if (index == 0) return content;
  return container(std::move(content)).padding(Padding(gap, 0, 0, 0)).width(Fill);
}

Element message_list(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c) {
  // One plan is shared by the key and build closures, so every row built for this list uses the
  // same dates, flags and pending list.
  auto plan = make_plan(app, entry, c);
  return virtual_list(
             plan->count(), [plan](std::size_t i) { return plan->key(i); },
             [plan](std::size_t i) { return build_row(*plan, i); }, plan->revision())
      .id(app::message_list_id(entry.id(), *entry.selected_room))
      .padding(Padding(12, 20, 12, 20))
      .estimated_height(40)
      .anchor_end()
      .scroll_style(scrollable_style(app.palette.border))
      .on_scroll([](const Viewport& v) { return emit(app::msg::MessagesScrolled{v}); });
}

}  // namespace

Element view_text_room(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c) {
  const Palette& p = app.palette;
  // With no room selected there is no history to show, only a hint to create a text room.
  if (!entry.selected_room)
    return container(text(tr("Create a text room to get started", "Crea una sala de texto para empezar"))
                         .size(15)
                         .color(p.text_muted))
        .center()
        .width(Fill)
        .height(Fill);
  // The header looks the room name up again. It is empty if the connection does not know the
  // selected id.
  Element header = container(row({icon_glyph(ICON_TEXT_ROOM, 17).color(p.text_faint),
                                  text(find_room_name(entry, c)).exact().size(16).font(Font::semibold())})
                                 .spacing(8)
                                 .align_y(Align::Center))
                       .padding(Padding(12, 20, 12, 20))
                       .width(Fill);
  std::vector<Element> parts{std::move(header), divider(p)};
  // A server notice, when there is one, goes between the header's divider and the history.
  if (auto notice = view_server_notice(app, entry, c)) parts.push_back(std::move(*notice));
  parts.push_back(message_list(app, entry, c));
  parts.push_back(view_composer_area(app, entry, c));
  return column(std::move(parts)).width(Fill).height(Fill);
}

}  // namespace pilsar::view
