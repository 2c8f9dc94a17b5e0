// The Friends page of the settings screen: a request by username, then the
// incoming requests, friends, sent requests and blocked people with their
// actions. The lists are the account service's, shown in the order received.
#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;
using account::FriendAction;
using account::Person;

namespace {

// Wraps an Action built from only the person's id into a FriendAction message. For example,
// friend_message<FriendAction::Block>(who) blocks who.id.
template <class Action>
app::Message friend_message(const Person& person) {
  return app::msg::FriendAction{FriendAction{Action{person.id}}};
}

// One person's row: a 28-size avatar built from the display name, then the name over "@username"
// in a column that fills the width. The action buttons are appended after it, so they sit at the
// right edge.
Element friend_row(const App& app, const Palette& p, const Person& person, std::vector<Element> actions) {
  std::vector<Element> items;
  items.push_back(avatar(app.gallery.get(), p, person.display_name, account::avatar_key(person.avatar_url), 28));
  items.push_back(column({text(person.display_name).exact().size(14), text("@" + person.username).exact().size(12).color(p.text_faint)})
                      .spacing(1)
                      .width(Fill));
  for (Element& a : actions) items.push_back(std::move(a));
  return container(row(std::move(items)).spacing(10).align_y(Align::Center).width(Fill))
      .padding(Padding(4, 0))
      .width(Fill);
}

// An empty list adds nothing, not even its title. When there are rows, it adds a 6 gap, the
// coloured title and the rows in a tight column.
void list_section(std::vector<Element>& page, Color title_color, std::string title, std::vector<Element> rows) {
  if (rows.empty()) return;
  page.push_back(space(Shrink, Fixed(6)));
  page.push_back(text(std::move(title)).size(12).font(Font::semibold()).color(title_color));
  page.push_back(column(std::move(rows)).spacing(2).width(Fill));
}

// The field always shows the raw typed text. The request uses the whitespace-trimmed name. Only a
// non-empty trimmed name gives Enter and the Send button a handler, so blank or all-space input
// sends nothing.
Element add_friend_row(const App& app, const Palette& p) {
  const std::string name(app::trim_white_space(app.friend_username));
  // Every edit emits the field's full new text, which becomes app.friend_username on the next
  // render.
  Element input = text_input(tr("username", "usuario"), app.friend_username)
                      .width(Fill)
                      .size(14)
                      .padding(10)
                      .on_input([](const std::string& t) { return emit(app::msg::FriendUsernameChanged{t}); })
                      .input_style(input_style(p.surface, p.border, p.text, p.text_muted, p.text_faint, p.accent));
  Element send = button(row({icon_glyph(ICON_ADD_FRIEND, 15), text(tr("Send request", "Enviar solicitud")).size(14)})
                            .spacing(8)
                            .align_y(Align::Center))
                     .padding(Padding(9, 14))
                     .button_style(solid_button_style(p.inverse, p.inverse_hover, p.on_inverse));
  if (!name.empty()) {
    const app::Message request = app::msg::FriendAction{FriendAction{FriendAction::RequestByName{name}}};
    input.on_submit(emit(request));
    send.on_press(emit(request));
  }
  return row({std::move(input), std::move(send)}).spacing(8).align_y(Align::Center).width(Fill);
}

}  // namespace

// The heading, add row and note always show. The lists appear only once app.friends is loaded, in
// this order: incoming requests, friends, sent, blocked.
Element friends_page(const App& app) {
  const Palette& p = app.palette;
  std::vector<Element> page;
  page.push_back(section_label(p, tr("ADD A FRIEND", "AGREGAR UN AMIGO")));
  page.push_back(add_friend_row(app, p));
  page.push_back(text(tr("Friends are the same in every channel. Only you and they can see it.",
                         "Los amigos son los mismos en todos los canales. Solo ustedes dos lo ven."))
                     .size(12)
                     .color(p.text_faint));
  // The lists aren't loaded yet, so the page stops at a loading line.
  if (!app.friends) {
    page.push_back(text(tr("Loading…", "Cargando…")).size(13).color(p.text_muted));
    return column(std::move(page)).spacing(10).width(Fill);
  }
  const account::Friends& lists = *app.friends;
  // One row per person, with the buttons `actions` makes for that person.
  auto rows = [&](const std::vector<Person>& people, auto actions) {
    std::vector<Element> out;
    for (const Person& person : people) out.push_back(friend_row(app, p, person, actions(person)));
    return out;
  };
  auto action = [&](std::string label, app::Message m, bool destructive) {
    return row_action_button(p, std::move(label), std::move(m), destructive);
  };

  // The title carries the count, so 3 incoming gives "REQUESTS (3)". Decline sends Remove, the
  // same action as removing a friend or cancelling a sent request. Only Block is marked
  // destructive.
  list_section(page, p.text_faint, trf("REQUESTS ({})", "SOLICITUDES ({})", lists.incoming.size()),
               rows(lists.incoming, [&](const Person& who) {
                 return std::vector<Element>{
                     action(tr("Accept", "Aceptar"), friend_message<FriendAction::Accept>(who), false),
                     action(tr("Decline", "Rechazar"), friend_message<FriendAction::Remove>(who), false),
                     action(tr("Block", "Bloquear"), friend_message<FriendAction::Block>(who), true)};
               }));
  // Unlike the other lists, the friends section stays on screen when empty, with a hint on how to
  // add someone.
  if (lists.friends.empty()) {
    page.push_back(space(Shrink, Fixed(6)));
    page.push_back(section_label(p, tr("FRIENDS", "AMIGOS")));
    page.push_back(text(tr("No friends yet. Send a request above, or from someone's card in a channel.",
                           "Todavía no tienes amigos. Envía una solicitud arriba, o desde la tarjeta de alguien en "
                           "un canal."))
                       .size(13)
                       .color(p.text_muted));
  } else {
    list_section(page, p.text_faint, trf("FRIENDS ({})", "AMIGOS ({})", lists.friends.size()),
                 rows(lists.friends, [&](const Person& who) {
                   return std::vector<Element>{
                       action(tr("Remove", "Quitar"), friend_message<FriendAction::Remove>(who), true)};
                 }));
  }
  // Sent requests have no count in their title. Cancel withdraws a request by sending Remove.
  list_section(page, p.text_faint, tr("SENT", "ENVIADAS"), rows(lists.outgoing, [&](const Person& who) {
                 return std::vector<Element>{
                     action(tr("Cancel", "Cancelar"), friend_message<FriendAction::Remove>(who), false)};
               }));
  // Blocked people only offer Unblock, which is not styled as destructive.
  list_section(page, p.text_faint, tr("BLOCKED", "BLOQUEADOS"), rows(lists.blocked, [&](const Person& who) {
                 return std::vector<Element>{
                     action(tr("Unblock", "Desbloquear"), friend_message<FriendAction::Unblock>(who), false)};
               }));
  return column(std::move(page)).spacing(10).width(Fill);
}

}  // namespace pilsar::view
