// The open text room: header, history and what surrounds the composer. The
// history is a virtual list of rows (the list head, day separators, author
// groups, pending sends): the walk that groups messages is one pass over the
// room, and only the rows on screen are built.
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

constexpr std::int64_t kGroupGapMs = 300000;

// Local calendar time of a message; an instant the calendar cannot hold is the epoch.
std::tm local_time(std::int64_t ms) {
  std::int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm out{};
  if (!localtime_r(&t, &out)) {
    std::time_t zero = 0;
    localtime_r(&zero, &out);
  }
  return out;
}

bool same_date(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

std::string format_tm(const std::tm& t, const char* format) {
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &t);
  return std::string(buf, n);
}

// The start of the local day of t and of the day after, in Unix milliseconds,
// so that messages of one day need one comparison each.
std::pair<std::int64_t, std::int64_t> day_bounds(std::tm t) {
  t.tm_hour = 0;
  t.tm_min = 0;
  t.tm_sec = 0;
  t.tm_isdst = -1;
  std::tm next = t;
  next.tm_mday += 1;
  std::time_t a = std::mktime(&t), b = std::mktime(&next);
  if (a == -1 || b == -1 || b <= a) return {0, 0};  // empty: the next message is measured afresh
  return {std::int64_t(a) * 1000, std::int64_t(b) * 1000};
}

std::string day_label(const std::tm& day, const std::tm& today) {
  std::tm yesterday = today;
  yesterday.tm_mday -= 1;
  yesterday.tm_hour = 12;
  yesterday.tm_isdst = -1;
  std::time_t y = std::mktime(&yesterday);
  std::tm yd{};
  if (y != -1) localtime_r(&y, &yd);
  if (same_date(day, today)) return tr("Today", "Hoy");
  if (y != -1 && same_date(day, yd)) return tr("Yesterday", "Ayer");
  return format_tm(day, spanish() ? "%d/%m/%Y" : "%b %-d, %Y");
}

struct Row {
  enum Kind : std::uint8_t { Head, Separator, Group, Pending };
  Kind kind = Head;
  std::size_t first = 0, last = 0;  // messages of a group; the send of a pending row
  std::string label;                // a separator's date
  std::uint64_t key = 0;
};

// What one build of the history reads; the rows are built from it on demand.
struct Plan {
  const App* app = nullptr;
  const app::ChannelEntry* entry = nullptr;
  const app::ChannelConnection* c = nullptr;
  std::string room_name;
  const app::RoomHistory* history = nullptr;
  std::vector<const protocol::Message*> messages;
  std::vector<const app::PendingSend*> pending;
  std::vector<Row> rows;
  bool signed_messages = false;
  bool connected = false;
  bool may_manage = false;
};

std::string find_room_name(const app::ChannelEntry& entry, const app::ChannelConnection& c) {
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
  const std::int64_t room = *entry.selected_room;
  if (auto h = c.messages.find(room); h != c.messages.end()) plan->history = &h->second;
  auto& rows = plan->rows;
  if (plan->history && (plan->history->loading || (plan->history->requested && !plan->history->has_more)))
    rows.push_back({Row::Head, 0, 0, {}, 1ull << 63});
  if (plan->history) {
    plan->messages.reserve(plan->history->messages.size());
    for (const auto& [id, m] : plan->history->messages) plan->messages.push_back(&m);
  }
  const std::tm today = local_time(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       app.services.wall_now().time_since_epoch())
                                       .count());
  std::pair<std::int64_t, std::int64_t> day{0, 0};  // bounds of the previous message's local day
  std::tm prev_date{};
  std::optional<std::size_t> group;  // index into rows
  std::int64_t group_last = 0;
  for (std::size_t i = 0; i < plan->messages.size(); ++i) {
    const protocol::Message& m = *plan->messages[i];
    bool separated = false;
    if (i == 0 || m.created_at < day.first || m.created_at >= day.second) {
      std::tm t = local_time(m.created_at);
      if (i == 0 || !same_date(t, prev_date)) {
        rows.push_back({Row::Separator, i, i, day_label(t, today), (1ull << 62) | std::uint64_t(m.id)});
        separated = true;
        group.reset();
      }
      prev_date = t;
      day = day_bounds(t);
    }
    if (!separated && group && plan->messages[rows[*group].first]->author_id == m.author_id &&
        m.created_at - group_last < kGroupGapMs) {
      rows[*group].last = i;
    } else {
      rows.push_back({Row::Group, i, i, {}, std::uint64_t(m.id)});
      group = rows.size() - 1;
    }
    group_last = m.created_at;
  }
  for (const app::PendingSend& s : c.pending_sends)
    if (s.room_id == room) {
      rows.push_back({Row::Pending, plan->pending.size(), 0, {}, (3ull << 62) | s.nonce});
      plan->pending.push_back(&s);
    }
  return plan;
}

Element list_head(const Plan& plan) {
  const Palette& p = plan.app->palette;
  if (plan.history->loading)
    return text(tr("Loading messages…", "Cargando mensajes…")).size(12).color(p.text_faint);
  return column({text(trf("This is the start of #{}", "Este es el comienzo de #{}", app::isolate(plan.room_name)))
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
  if (app.settings.hide_link_previews) return std::nullopt;
  auto url = markup::first_https_link(body);
  if (!url) return std::nullopt;
  auto found = app.link_previews.find(std::string(*url));
  if (found == app.link_previews.end() || !found->second) return std::nullopt;
  const preview::LinkPreview& lp = *found->second;
  const Palette& p = app.palette;
  std::vector<Element> lines;
  if (lp.site_name) lines.push_back(text(*lp.site_name).size(11).color(p.text_faint));
  lines.push_back(text(lp.title).size(13).font(Font::semibold()).color(p.accent));
  if (lp.description) lines.push_back(text(*lp.description).size(12).color(p.text_muted));
  std::vector<Element> cells{column(std::move(lines)).spacing(3).width(Fill)};
  if (lp.image) {
    ImageData data{int(lp.image->width), int(lp.image->height),
                   std::shared_ptr<const std::vector<std::uint8_t>>(lp.image, &lp.image->pixels)};
    cells.push_back(image(std::move(data)).width(Fixed(72)).height(Fixed(72)));
  }
  Element card = container(row(std::move(cells)).spacing(12))
                     .padding(Padding(8, 10, 8, 12))
                     .max_width(460)
                     .style(chip_style(p.surface, p.border));
  return mouse_area(std::move(card)).cursor(Cursor::Pointer).on_press(open_link_message(std::string(*url)));
}

Element edit_box(const Palette& p, const app::EditBox& e) {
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
  Element yes = button(text(tr("Delete", "Borrar")).size(12).font(Font::semibold()))
                    .padding(Padding(5, 10))
                    .on_press(emit(app::msg::DeleteMessage{id}))
                    .button_style(danger_button_style(p.surface, p.text_faint, p.on_inverse, p.danger));
  Element no = button(text(tr("Cancel", "Cancelar")).size(12))
                   .padding(Padding(5, 10))
                   .on_press(emit(app::msg::DeleteMessagePrompt{std::nullopt}))
                   .button_style(secondary_button_style(p.surface_raised, p.text, p.text_muted, p.text_faint));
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
  const bool own = m.author_id == plan.c->you.user_id;
  std::vector<Element> items;
  if (own)
    items.push_back(icon_button(p, ICON_EDIT, app::msg::StartEdit{m.id}, tr("Edit", "Editar"), false));
  else
    items.push_back(icon_button(p, ICON_REPORT, app::msg::ReportMessage{m.id}, tr("Report", "Reportar"), false));
  if (own || plan.may_manage)
    items.push_back(icon_button(p, ICON_DELETE, app::msg::DeleteMessagePrompt{m.id}, tr("Delete", "Borrar"), true));
  const float reserve = items.size() == 1 ? 36 : 64;
  Element menu = container(row(std::move(items)).spacing(2))
                     .padding(Padding(0, 2, 0, 2))
                     .style(tinted_box_style(p.surface, p.text_muted));
  Element base = row({container(std::move(block)).width(Fill), space(Fixed(reserve), Shrink)}).width(Fill);
  Element overlay = container(std::move(menu)).width(Fill).height(Fill).align_x(Align::End).align_y(Align::Center);
  return hover(std::move(base), std::move(overlay)).width(Fill);
}

Element message_block(const Plan& plan, const protocol::Message& m) {
  const App& app = *plan.app;
  const app::ChannelEntry& entry = *plan.entry;
  if (entry.editing && entry.editing->message_id == m.id) return edit_box(app.palette, *entry.editing);
  std::optional<app::ProofState> check;
  if (plan.signed_messages)
    if (auto it = plan.c->proof_states.find(m.id); it != plan.c->proof_states.end()) check = it->second;
  Element block = view_message_body(app, entry.id(), m.body, m.edited_at.has_value(), m.attachments, false, check,
                                    plan.c->you.username);
  if (auto card = preview_card(app, m.body)) block = column({std::move(block), std::move(*card)}).spacing(6);
  if (entry.delete_prompt && *entry.delete_prompt == m.id) return delete_prompt(app.palette, std::move(block), m.id);
  if (plan.connected) return with_menu(plan, std::move(block), m);
  return block;
}

Element author_group(const Plan& plan, const Row& row_plan) {
  const App& app = *plan.app;
  const Palette& p = app.palette;
  const protocol::Message& first = *plan.messages[row_plan.first];
  auto member = plan.c->members.find(first.author_id);
  const bool known = member != plan.c->members.end();
  std::string name = known ? member->second.display_name : tr("someone who left", "alguien que se fue");
  std::optional<std::string_view> key;
  if (known && member->second.avatar) key = *member->second.avatar;
  Element pic = avatar(app.gallery.get(), p, name, key, 36);
  Element label = text(name).size(14).font(Font::semibold());
  if (known) {
    auto people = [&](Element e) {
      return mouse_area(std::move(e))
          .cursor(Cursor::Pointer)
          .on_press(emit(app::msg::OpenProfileCard{first.author_id}))
          .on_right_press(emit(app::msg::OpenMemberMenu{first.author_id}));
    };
    pic = people(std::move(pic));
    label = people(std::move(label));
  }
  std::vector<Element> col;
  col.reserve(row_plan.last - row_plan.first + 2);
  col.push_back(row({std::move(label), text(format_tm(local_time(first.created_at), "%H:%M")).size(11).color(p.text_faint)})
                    .spacing(8)
                    .align_y(Align::Center));
  for (std::size_t i = row_plan.first; i <= row_plan.last; ++i) col.push_back(message_block(plan, *plan.messages[i]));
  return row({std::move(pic), column(std::move(col)).spacing(3).width(Fill)})
      .spacing(12)
      .align_y(Align::Start)
      .width(Fill);
}

Element build_row(const Plan& plan, std::size_t index) {
  const Row& r = plan.rows[index];
  switch (r.kind) {
    case Row::Head: return list_head(plan);
    case Row::Separator: return separator(plan.app->palette, r.label);
    case Row::Group: return author_group(plan, r);
    case Row::Pending: {
      const app::PendingSend& s = *plan.pending[r.first];
      return container(view_message_body(*plan.app, plan.entry->id(), s.body, false, s.attachments, true,
                                         std::nullopt, plan.c->you.username))
          .padding(Padding(0, 0, 0, 48))
          .width(Fill);
    }
  }
  return space();
}

Element message_list(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c) {
  auto plan = make_plan(app, entry, c);
  const std::size_t count = plan->rows.size();
  return virtual_list(
             count, [plan](std::size_t i) { return plan->rows[i].key; },
             [plan](std::size_t i) { return build_row(*plan, i); })
      .spacing(14)
      .padding(Padding(12, 20, 12, 20))
      .estimated_height(60)
      .anchor_end()
      .scroll_style(scrollable_style(app.palette.border))
      .on_scroll([](const Viewport& v) { return emit(app::msg::MessagesScrolled{v}); });
}

}  // namespace

Element view_text_room(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c) {
  const Palette& p = app.palette;
  if (!entry.selected_room)
    return container(text(tr("Create a text room to get started", "Crea una sala de texto para empezar"))
                         .size(15)
                         .color(p.text_muted))
        .center()
        .width(Fill)
        .height(Fill);
  Element header = container(row({icon_glyph(ICON_TEXT_ROOM, 17).color(p.text_faint),
                                  text(find_room_name(entry, c)).size(16).font(Font::semibold())})
                                 .spacing(8)
                                 .align_y(Align::Center))
                       .padding(Padding(12, 20, 12, 20))
                       .width(Fill);
  std::vector<Element> parts{std::move(header), divider(p)};
  if (auto notice = view_server_notice(app, entry, c)) parts.push_back(std::move(*notice));
  parts.push_back(message_list(app, entry, c));
  parts.push_back(view_composer_area(app, entry, c));
  return column(std::move(parts)).width(Fill).height(Fill);
}

}  // namespace pilsar::view
