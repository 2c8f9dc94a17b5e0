// The server messages of a connected channel, applied in one fixed order:
// image and preview requests first, then the counters and cues (which compare
// with the state from before the message), then the channel data, then the
// signature check of what was just stored.
#include <algorithm>
#include <chrono>
#include <queue>
#include <set>

#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "log/log.hpp"
#include "markup/markup.hpp"
#include "markup/unicode.hpp"

namespace pilsar::app {
namespace {

using SM = protocol::ServerMessage;
using namespace std::chrono_literals;

// Typing notices kept per room: past three names the line says several people.
constexpr std::size_t kTypistsKept = 16;
// Signatures and certificates kept beyond those of held messages.
constexpr std::size_t kSpareProofs = 4096;

// The user reads this room now: focused window, channel shown, room open.
bool views_room(const App& app, const ChannelEntry& entry, std::int64_t room) {
  return app.window_focused && app.view_channel == entry.id() && entry.selected_room == room &&
         !entry.flags.rules_shown;
}

void request_images(App& app, std::uint64_t channel, const protocol::Message& message, std::vector<Task>& tasks) {
  if (!app.gallery) return;
  for (const auto& attachment : message.attachments)
    tasks.push_back(gallery_task(app.gallery->remember_local_image(channel, attachment)));
}

// At most n code points of the text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) pos += markup::decode_utf8(text, pos).len;
  return text.substr(0, pos);
}

void remove_typist(ChannelEntry& entry, std::int64_t room, const Uuid& user) {
  if (entry.typing.empty()) return;
  auto it = entry.typing.find(room);
  if (it == entry.typing.end()) return;
  it->second.erase(user);
  if (it->second.empty()) entry.typing.erase(it);
}

// The room a message of this kind is about, when it is about one.
std::optional<std::int64_t> room_of(const SM& message) {
  if (const auto* m = message.get_if<SM::MessageCreated>()) return m->message.room_id;
  if (const auto* m = message.get_if<SM::MessageEdited>()) return m->value.room_id;
  if (const auto* m = message.get_if<SM::History>()) return m->room_id;
  if (const auto* m = message.get_if<SM::Typing>()) return m->room_id;
  return std::nullopt;
}

void note_typist(ChannelEntry& entry, std::int64_t room, const Uuid& user, Instant now) {
  auto& typists = entry.typing[room];
  if (typists.size() < kTypistsKept || typists.contains(user)) typists[user] = now;
}

void apply_room_heads(App& app, ChannelEntry& entry, const std::vector<protocol::RoomHead>& heads) {
  const bool viewing = app.view_channel == entry.id() && app.window_focused;
  auto& marks = app.read_marks.marks[entry.id()];
  for (const auto& head : heads) {
    // Marks are kept (and written) only for rooms the channel has.
    if (entry.connection && !entry.connection->has_room(head.room_id)) continue;
    auto& newest = entry.room_heads[head.room_id];
    newest = std::max({newest, head.message_id, std::int64_t{0}});
    const auto room = static_cast<std::uint64_t>(head.room_id);
    const auto id = static_cast<std::uint64_t>(std::max<std::int64_t>(head.message_id, 0));
    if (auto mark = marks.find(room); mark != marks.end()) {
      const bool on_screen = viewing && entry.selected_room == head.room_id && !entry.flags.rules_shown;
      if (id > mark->second && !on_screen) {
        auto& counts = entry.unread[head.room_id];
        counts[0] = std::max<std::uint32_t>(counts[0], 1);
      }
    } else {
      marks[room] = id;  // a room first seen counts as read
      app.read_marks.dirty = true;
    }
  }
  if (viewing && entry.selected_room && !entry.flags.rules_shown) mark_room_read(app, entry, *entry.selected_room);
}

// Counting, desktop notification, attention and the sound cue of a new message.
void on_new_message(App& app, ChannelEntry& entry, const protocol::Message& message, std::vector<Task>& tasks) {
  if (!entry.connection) return;
  const ChannelConnection& conn = *entry.connection;
  const bool own = message.author_id == conn.you.user_id;
  const bool mention = !own && markup::mentions_user(message.body, conn.you.username);
  const bool viewed = views_room(app, entry, message.room_id);

  auto& head = entry.room_heads[message.room_id];
  head = std::max(head, message.id);
  bool counted = false;
  if (own || viewed) {
    mark_room_read(app, entry, message.room_id);
  } else {
    auto& counts = entry.unread[message.room_id];
    ++counts[0];
    if (mention) ++counts[1];
    counted = true;
  }

  using store::NotificationLevel;
  const auto level = app.settings.notifications;
  const bool wanted = level == NotificationLevel::All || (level == NotificationLevel::Mentions && mention);
  if (wanted && !app.window_focused && entry.unread.contains(message.room_id)) {
    std::string author = "?", room = "?";
    if (auto m = conn.members.find(message.author_id); m != conn.members.end()) author = m->second.display_name;
    for (const auto& r : conn.rooms)
      if (r.id == message.room_id) room = r.name;
    const std::string title = trf("{} in #{}", "{} en #{}", isolate(author), isolate(room));
    std::string body(first_chars(message.body, 200));
    if (trim_white_space(body).empty()) body = tr("Sent an image", "Envió una imagen");
    if (app.services.notify_desktop) app.services.notify_desktop(title, body, conn.server_name);
  }

  if (counted && mention && !app.window_focused) tasks.push_back(Task::request_attention());

  if (own || viewed) return;
  const auto now = app.services.now();
  if (!markup::mentions_user(message.body, conn.you.username) && app.last_message_cue &&
      now - *app.last_message_cue < 1500ms)
    return;  // a burst of messages gives one cue
  app.last_message_cue = now;
  play_cue_if_enabled(app, sounds::SoundCue::Message);
}

void forget_signature(ChannelConnection& conn, std::int64_t id) {
  conn.proofs.erase(id);
  conn.proof_states.erase(id);
}

// Takes bytes a room gave up off the channel's total, never below nothing.
void less_held(ChannelConnection& conn, std::size_t bytes) { conn.held_bytes -= std::min(conn.held_bytes, bytes); }

// Keeps the channel's byte total in step with one room's change, made by the
// callable.
template <class Change>
void change_room(ChannelConnection& conn, RoomHistory& history, Change&& change) {
  const std::size_t before = history.bytes;
  change();
  if (history.bytes >= before) conn.held_bytes += history.bytes - before;
  else less_held(conn, before - history.bytes);
}

// What is known of a message no longer held goes with it. A room not open and
// not opened in this connection holds fewer: nobody reads them until it
// opens, and then its newest page is asked for anyway.
void store_message(const ChannelEntry& entry, ChannelConnection& conn, std::int64_t room, protocol::Message message) {
  RoomHistory& history = conn.messages[room];
  change_room(conn, history, [&] {
    if (const auto dropped = history.put(std::move(message))) forget_signature(conn, *dropped);
    if (history.requested || entry.selected_room == room) return;
    while (history.messages.size() > kHeldUnopened) {
      const std::int64_t oldest = history.messages.begin()->first;
      history.erase(oldest);
      forget_signature(conn, oldest);
      history.has_more = true;
    }
  });
}

void apply_room_upserted(const ChannelEntry& entry, ChannelConnection& conn, protocol::Room room) {
  auto it = std::ranges::find(conn.rooms, room.id, &protocol::Room::id);
  if (it != conn.rooms.end()) {
    *it = std::move(room);
  } else if (conn.rooms.size() >= kRoomsKept) {
    if (!std::exchange(conn.rooms_capped, true))
      log::warn(kTarget, "channel {} has more than {} rooms; the others are ignored", entry.id(), kRoomsKept);
    return;
  } else {
    conn.rooms.push_back(std::move(room));
  }
  std::ranges::stable_sort(conn.rooms, [](const protocol::Room& a, const protocol::Room& b) {
    return std::pair(a.position, a.id) < std::pair(b.position, b.id);
  });
}

void apply_room_deleted(App& app, ChannelEntry& entry, std::int64_t room) {
  ChannelConnection& conn = *entry.connection;
  forget_room(app, entry, room);
  if (entry.room_editor && entry.room_editor->room_id == room) entry.room_editor.reset();
  std::erase_if(conn.rooms, [&](const protocol::Room& r) { return r.id == room; });
  if (auto history = conn.messages.find(room); history != conn.messages.end()) {
    for (const auto& [id, message] : history->second.messages) forget_signature(conn, id);
    less_held(conn, history->second.bytes);
    conn.messages.erase(history);
  }
  if (entry.selected_room == room) {
    entry.selected_room.reset();
    for (const auto& r : conn.rooms)
      if (r.kind == protocol::RoomKind::Text) {
        entry.selected_room = r.id;
        break;
      }
  }
}

// Proofs come before their messages, so some are kept for messages not held;
// past that spare, only those of held messages and those just received stay,
// with the certificates they name.
void prune_proofs(ChannelConnection& conn, const std::set<std::int64_t>& fresh) {
  std::size_t held = 0;
  for (const auto& [room, history] : conn.messages) held += history.messages.size();
  const std::size_t kept = held + fresh.size() + kSpareProofs;
  if (conn.proofs.size() <= kept && conn.certificates.size() <= kept) return;
  std::erase_if(conn.proofs,
                [&](const auto& one) { return !fresh.contains(one.first) && !find_message(conn, one.first); });
  std::set<std::array<std::uint8_t, 32>> named;
  for (const auto& [id, proof] : conn.proofs)
    if (proof) named.insert(proof->device_key);
  std::erase_if(conn.certificates, [&](const auto& one) { return !named.contains(one.first); });
}

void apply_proofs(ChannelConnection& conn, SM::Proofs proofs) {
  std::set<std::int64_t> fresh;
  for (auto& [id, proof] : proofs.proofs) {
    fresh.insert(id);
    conn.proofs.insert_or_assign(id, std::move(proof));
  }
  for (auto& cert : proofs.certs)
    if (auto claims = protocol::decode_identity_claims(cert.claims))
      conn.certificates.insert_or_assign(claims->device_key, std::move(cert));
  prune_proofs(conn, fresh);
}

// An edit box or delete confirmation of a message no longer held draws
// nothing, yet an open edit box keeps the composer from taking Tab and paste.
// A changed edit is kept in the unsent file rather than thrown away.
void close_boxes_of_gone_messages(App& app, ChannelEntry& entry) {
  const auto gone = [&](std::int64_t id) { return !find_message(*entry.connection, id); };
  if (entry.editing && gone(entry.editing->message_id)) {
    Told told = keep_gone_edit(app, entry, *entry.editing);
    entry.editing.reset();
    tell(app, std::move(told));
  }
  if (entry.delete_prompt && gone(*entry.delete_prompt)) entry.delete_prompt.reset();
}

// Step 9: the channel data. Kinds not listed here belong to the members,
// voice, screen-share and administration handling.
void apply_to_connection(App& app, ChannelEntry& entry, SM& message) {
  ChannelConnection& conn = *entry.connection;
  if (auto* m = message.get_if<SM::RoomUpserted>()) {
    apply_room_upserted(entry, conn, std::move(m->value));
  } else if (auto* m = message.get_if<SM::RoomDeleted>()) {
    end_room_sends(app, entry, m->room_id);
    apply_room_deleted(app, entry, m->room_id);
    close_boxes_of_gone_messages(app, entry);
  } else if (auto* m = message.get_if<SM::MessageCreated>()) {
    if (m->message.author_id == conn.you.user_id && m->nonce)
      message_answered(app, entry, UnansweredWrite{*m->nonce, std::nullopt});
    const auto room = m->message.room_id;
    store_message(entry, conn, room, std::move(m->message));
    trim_held_messages(entry);
    close_boxes_of_gone_messages(app, entry);  // the oldest may have gone
  } else if (auto* m = message.get_if<SM::MessageEdited>()) {
    if (m->value.author_id == conn.you.user_id) message_answered(app, entry, UnansweredWrite{0, m->value.id});
    auto history = conn.messages.find(m->value.room_id);
    if (history == conn.messages.end()) return;
    if (history->second.messages.contains(m->value.id))
      change_room(conn, history->second, [&] { history->second.put(std::move(m->value)); });
    trim_held_messages(entry);  // a longer body
  } else if (auto* m = message.get_if<SM::MessageDeleted>()) {
    if (auto history = conn.messages.find(m->room_id); history != conn.messages.end())
      change_room(conn, history->second, [&] {
        if (history->second.erase(m->message_id)) forget_signature(conn, m->message_id);
      });
    close_boxes_of_gone_messages(app, entry);
  } else if (auto* m = message.get_if<SM::History>()) {
    RoomHistory& history = conn.messages[m->room_id];
    history.has_more = m->has_more;
    history.loading = false;
    sends_seen_stored(app, entry, m->room_id, m->messages);
    for (auto& one : m->messages) store_message(entry, conn, m->room_id, std::move(one));
    trim_held_messages(entry);
    // After a reconnection the messages come anew: a box of one not among them draws nothing.
    close_boxes_of_gone_messages(app, entry);
    settle_unsure_edits(app, entry, m->room_id);
  } else if (auto* m = message.get_if<SM::Proofs>()) {
    apply_proofs(conn, std::move(*m));
  } else if (!apply_voice_message(app, entry, message)) {
    apply_admin_message(app, entry, message);
  }
}

bool member_missing(const ChannelEntry* entry, const Uuid& user) {
  return !entry || !entry->connection || !entry->connection->members.contains(user);
}

}  // namespace

// Rooms not open give up their oldest messages, across the channel, once
// they hold more than the bound, down to three quarters of it: the rooms are
// gone through once for many messages, not for each. A room that lost some
// asks for its newest page again when it opens, and for older ones after.
void trim_held_messages(ChannelEntry& entry) {
  if (!entry.connection) return;
  ChannelConnection& conn = *entry.connection;
  const auto open = entry.selected_room ? conn.messages.find(*entry.selected_room) : conn.messages.end();
  const std::size_t open_bytes = open == conn.messages.end() ? 0 : open->second.bytes;
  if (conn.held_bytes <= open_bytes + kHeldBytesNotOpen) return;
  const std::size_t not_open = conn.held_bytes - open_bytes;
  const std::size_t kept = kHeldBytesNotOpen / 4 * 3;

  // Each room by its oldest message, the oldest of all on top.
  using Oldest = std::pair<std::int64_t, std::int64_t>;  // message id, room
  std::priority_queue<Oldest, std::vector<Oldest>, std::greater<>> queue;
  for (const auto& [room, history] : conn.messages)
    if (!history.messages.empty() && (open == conn.messages.end() || room != open->first))
      queue.emplace(history.messages.begin()->first, room);
  std::size_t left = not_open;
  while (left > kept && !queue.empty()) {
    const auto [id, room] = queue.top();
    queue.pop();
    RoomHistory& history = conn.messages.at(room);
    const std::size_t before = history.bytes;
    history.erase(id);
    forget_signature(conn, id);
    left -= std::min(left, before - history.bytes);
    less_held(conn, before - history.bytes);
    history.has_more = true;
    history.requested = false;
    if (!history.messages.empty()) queue.emplace(history.messages.begin()->first, room);
  }
}

Task preview_links(App& app, const std::vector<std::string_view>& bodies) {
  if (app.settings.hide_link_previews || bodies.empty()) return Task::none();
  if (app.link_previews.size() > 500) app.link_previews.clear();
  std::vector<Task> tasks;
  for (const std::string_view body : bodies) {
    const auto link = markup::first_https_link(body);
    if (!link) continue;
    std::string url(*link);
    if (app.link_previews.contains(url)) continue;  // loading, missing or loaded
    app.link_previews.emplace(url, std::nullopt);
    tasks.push_back(link_preview_task(app, std::move(url)));
  }
  return Task::batch(std::move(tasks));
}

Task handle_server_message(App& app, ChannelEntry& entry_in, protocol::ServerMessage message) {
  const std::uint64_t channel = entry_in.id();

  if (message.is<SM::LeftServer>()) {
    const ChannelEntry* entry = app.entry(channel);
    const std::string name = entry ? entry->server.name : std::string();
    set_notice(app, trf("You left {}", "Saliste de {}", isolate(name)));
    return app.update(msg::RemoveChannel{channel});
  }

  std::vector<Task> tasks;
  // Messages and typing in a room the channel does not have are shown nowhere;
  // kept, they would let a server grow the channel's data without end.
  ChannelEntry* entry = app.entry(channel);
  const auto room = room_of(message);
  const bool foreign = room && entry && entry->connection && !entry->connection->has_room(*room);
  // The echo of a send to a room deleted since is not kept, but still answers its send.
  if (const auto* m = message.get_if<SM::MessageCreated>(); m && foreign && m->nonce)
    if (m->message.author_id == entry->connection->you.user_id)
      message_answered(app, *entry, UnansweredWrite{*m->nonce, std::nullopt});
  // A Pong answers the Ping that settles which requests refusals answered.
  if (const auto* m = message.get_if<SM::Pong>(); m && entry) {
    refusals_settled(app, *entry, m->value);
    report_pong(*entry, m->value);
  }
  const bool ignored = message.is<SM::Welcome>() || message.is<SM::Rejected>() || message.is<SM::Pong>() ||
                       message.is<SM::Removed>() || message.is<SM::SignedInElsewhere>() || foreign;
  if (!ignored) {

    // 1. Image requests.
    if (const auto* m = message.get_if<SM::MessageCreated>()) {
      request_images(app, channel, m->message, tasks);
    } else if (const auto* m = message.get_if<SM::History>()) {
      for (const auto& one : m->messages) request_images(app, channel, one, tasks);
    } else if (const auto* m = message.get_if<SM::MemberUpserted>()) {
      if (app.gallery) tasks.push_back(gallery_task(app.gallery->request_avatar(m->value.avatar)));
    }

    // 2. Screen-share steps belong to the screen-share handling.

    // 3. Unread bookkeeping of the newest message per room.
    if (const auto* m = message.get_if<SM::RoomHeads>(); m && entry) apply_room_heads(app, *entry, m->value);

    // 4. Link previews.
    std::vector<std::string_view> bodies;
    if (const auto* m = message.get_if<SM::MessageCreated>()) bodies.push_back(m->message.body);
    else if (const auto* m = message.get_if<SM::MessageEdited>()) bodies.push_back(m->value.body);
    else if (const auto* m = message.get_if<SM::History>())
      for (const auto& one : m->messages) bodies.push_back(one.body);
    tasks.push_back(preview_links(app, bodies));

    // 5. Typing indicators.
    if (const auto* m = message.get_if<SM::Typing>(); m && entry && !app.settings.hide_typing)
      note_typist(*entry, m->room_id, m->user_id, app.services.now());
    if (const auto* m = message.get_if<SM::MessageCreated>(); m && entry)
      remove_typist(*entry, m->message.room_id, m->message.author_id);

    // 6 and 7. Counting, notification, attention and the sound cue.
    if (const auto* m = message.get_if<SM::MessageCreated>(); m && entry) on_new_message(app, *entry, m->message, tasks);

    // 8. The messages whose signatures are checked once stored.
    std::vector<std::int64_t> ids;
    if (const auto* m = message.get_if<SM::MessageCreated>()) ids.push_back(m->message.id);
    else if (const auto* m = message.get_if<SM::MessageEdited>()) ids.push_back(m->value.id);
    else if (const auto* m = message.get_if<SM::History>())
      for (const auto& one : m->messages) ids.push_back(one.id);

    // 9. The channel data.
    if (entry && entry->connection) apply_to_connection(app, *entry, message);

    // 10. Signature check against the proofs and certificates received so far.
    if (!ids.empty() && app.auth_keys && entry && entry->connection)
      if (auto server = decode_fingerprint(entry->server))
        verify_message_signatures(*entry->connection, ids, *server, *app.auth_keys);
  }

  // 11. Local voice follows what the server now says about the user.
  if (app.entry(channel)) tasks.push_back(sync_voice_session(app, channel));

  // 12. Overlays about a user who is no longer a member.
  entry = app.entry(channel);  // the steps above may have removed it
  if (app.profile_card.open() && app.profile_card.channel == channel && member_missing(entry, app.profile_card.user))
    app.profile_card.state = ProfileCard::Closed{};
  if (app.member_menu && app.member_menu->channel == channel && member_missing(entry, app.member_menu->user))
    app.member_menu.reset();

  // A deletion may have moved the selection to a room a text is held for.
  if (entry) restore_returned_sends(app, *entry);

  std::erase_if(tasks, [](const Task& t) { return t.empty(); });
  if (tasks.empty()) return Task::none();
  return Task::batch(std::move(tasks));
}

}  // namespace pilsar::app
