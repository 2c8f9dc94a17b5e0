// Rooms, history, message edits and deletions.
#include <algorithm>
#include <atomic>
#include <limits>

#include "app/core.hpp"
#include "preview/fetch.hpp"

namespace pilsar::app {
namespace {

// Older history is asked for while the top of the list is this close.
constexpr float kHistoryThreshold = 120.0f;
// The list still counts as at its end this close to it.
constexpr float kEndSlack = 4.0f;

// False whenever the entry is offline, even for a room it knew about before.
bool has_room(const ChannelEntry& entry, std::int64_t room) {
  return entry.connected() && entry.connection->has_room(room);
}

Task on(App& app, msg::OpenChannelRoom m) {
  // The channel is selected first. The room opens only if that channel exists and has it, and both
  // tasks run in that order.
  Task first = app.update(msg::SelectChannel{m.channel});
  const ChannelEntry* entry = app.entry(m.channel);
  if (!entry || !has_room(*entry, m.room)) return first;
  Task second = app.update(msg::OpenRoom{m.room});
  return Task::batch({std::move(first), std::move(second)});
}

Task on(App& app, msg::OpenRoom m) {
  ChannelEntry* entry = app.current_entry();
  if (app.view_channel && entry) {
    // Read marks are only changed when a channel is in view, and they are saved right away.
    mark_room_read(app, *entry, m.room);
    save_read_marks(app);
  }
  if (entry) {
    // The old room is left only on a switch; reopening the same room keeps its state.
    if (entry->selected_room != m.room) leave_open_room(*entry);
    entry->selected_room = m.room;
    restore_returned_sends(app, *entry);
    entry->flags.rules_shown = false;
    entry->scrolled_back.erase(m.room);  // a room opens at its newest message
    trim_held_messages(*entry);           // the room left now counts as not open
    // With older=false this asks for the newest page only once per room, because of the requested
    // flag.
    request_history(*entry, m.room, false);
  }
  std::vector<Task> tasks;
  if (app.view_channel) {
    tasks.push_back(load_room_images(app, *app.view_channel));
    tasks.push_back(request_link_previews(app, *app.view_channel));
    if (entry) tasks.push_back(Task::scroll_to_end(message_list_id(entry->id(), m.room)));
  }
  // The composer takes focus even when no channel is in view.
  tasks.push_back(Task::focus("composer"));
  return Task::batch(std::move(tasks));
}

// The toolkit reports the offset from the top of the list, where the oldest
// messages are: near the top asks for the page before them.
Task on(App& app, msg::MessagesScrolled m) {
  ChannelEntry* entry = app.current_entry();
  if (!entry || !entry->selected_room) return Task::none();
  const ui::Viewport& v = m.viewport;
  // Example: content 1000 and viewport 400 give range 600. An offset of 598 is 2 from the end,
  // within kEndSlack, so the room follows new messages. An offset of 100 is under 120, so older
  // history is requested.
  const float range = std::max(v.content_height - v.viewport_height, 0.0f);
  const float offset = std::clamp(v.offset_y, 0.0f, range);
  const std::int64_t room = *entry->selected_room;
  // follows_new_messages reads this set.
  if (range - offset > kEndSlack) entry->scrolled_back.insert(room);
  else entry->scrolled_back.erase(room);
  // Repeated scroll events are harmless: request_history sends nothing while a request for the
  // room is loading.
  if (offset < kHistoryThreshold) request_history(*entry, room, true);
  return Task::none();
}

Task on(App& app, msg::OpenNewRoom m) {
  ChannelEntry* entry = app.current_entry();
  if (!entry) return Task::none();
  entry->new_room = NewRoomForm{m.kind, {}};
  // The name is typed next: the keys must not go on into the composer.
  return Task::focus("new-room");
}

Task on(App& app, msg::NewRoomNameChanged m) {
  if (ChannelEntry* entry = app.current_entry(); entry && entry->new_room) entry->new_room->name = std::move(m.text);
  return Task::none();
}

Task on(App& app, msg::CloseNewRoom) {
  if (ChannelEntry* entry = app.current_entry()) entry->new_room.reset();
  return Task::none();
}

Task on(App& app, msg::CreateRoom) {
  ChannelEntry* entry = app.current_entry();
  if (!entry || !entry->new_room) return Task::none();
  // Offline the form stays with its name: the request would be dropped.
  if (!entry->connected() && !trim_white_space(entry->new_room->name).empty()) {
    set_notice(app, not_connected_text());
    return Task::none();
  }
  // From here the form always closes. A blank name closes it without sending.
  NewRoomForm form = std::move(*entry->new_room);
  entry->new_room.reset();
  if (!trim_white_space(form.name).empty())
    send_command(*entry, protocol::client_message::CreateRoom{form.kind, std::move(form.name)});
  return Task::none();
}

Task on(App& app, msg::EditRoom m) {
  ChannelEntry* entry = app.current_entry();
  if (!entry || !has_room(*entry, m.room)) return Task::none();
  const auto& rooms = entry->connection->rooms;
  const auto it = std::ranges::find(rooms, m.room, &protocol::Room::id);
  // The editor starts from the room's current name with the delete prompt hidden.
  entry->room_editor = RoomEditor{it->name, m.room, false};
  return Task::focus("room-name");
}

Task on(App& app, msg::RoomNameChanged m) {
  if (ChannelEntry* entry = app.current_entry(); entry && entry->room_editor)
    entry->room_editor->name = std::move(m.text);
  return Task::none();
}

Task on(App& app, msg::DeleteRoomPrompt m) {
  if (ChannelEntry* entry = app.current_entry(); entry && entry->room_editor)
    entry->room_editor->delete_prompt = m.shown;
  return Task::none();
}

Task on(App& app, msg::CloseRoomEditor) {
  if (ChannelEntry* entry = app.current_entry()) entry->room_editor.reset();
  return Task::none();
}

Task on(App& app, msg::SaveRoom) {
  ChannelEntry* entry = app.current_entry();
  if (!entry || !entry->room_editor) return Task::none();
  // Offline, the editor stays open with its edits.
  if (!entry->connected()) {
    set_notice(app, not_connected_text());
    return Task::none();
  }
  RoomEditor editor = std::move(*entry->room_editor);
  entry->room_editor.reset();
  // If the room is gone by now, the editor closes silently.
  if (!has_room(*entry, editor.room_id)) return Task::none();
  const std::string name(trim_white_space(editor.name));
  const auto& rooms = entry->connection->rooms;
  const auto it = std::ranges::find(rooms, editor.room_id, &protocol::Room::id);
  // A blank or unchanged name sends nothing.
  if (name.empty() || name == it->name) return Task::none();
  send_command(*entry, protocol::client_message::RenameRoom{editor.room_id, name});
  return Task::none();
}

Task on(App& app, msg::MoveRoom m) {
  if (ChannelEntry* entry = app.current_entry()) move_room(*entry, m.direction);
  return Task::none();
}

Task on(App& app, msg::DeleteRoom) {
  ChannelEntry* entry = app.current_entry();
  if (!entry || !entry->room_editor) return Task::none();
  // The id is read before the reset destroys the editor.
  const std::int64_t room = entry->room_editor->room_id;
  entry->room_editor.reset();
  // There is no connection check here, and the send result is ignored.
  send_command(*entry, protocol::client_message::DeleteRoom{room});
  return Task::none();
}

Task on(App& app, msg::StartEdit m) {
  ChannelEntry* entry = app.current_entry();
  if (!entry || !entry->connected()) return Task::none();
  const protocol::Message* message = find_message(*entry->connection, m.message);
  if (!message) return Task::none();
  entry->editing = EditBox{message->id, message->body, message->body};
  // Editing and the delete prompt exclude each other; DeleteMessagePrompt clears editing the same
  // way.
  entry->delete_prompt.reset();
  return Task::focus("message-edit");
}

Task on(App& app, msg::EditTextChanged m) {
  if (ChannelEntry* entry = app.current_entry(); entry && entry->editing) entry->editing->text = std::move(m.text);
  return Task::none();
}

Task on(App& app, msg::CancelEdit) {
  if (ChannelEntry* entry = app.current_entry()) entry->editing.reset();
  return Task::focus("composer");
}

Task on(App& app, msg::SaveEdit) {
  ChannelEntry* entry = app.current_entry();
  if (!entry || !entry->editing) return Task::none();
  // The server refuses a longer body: the box stays open to shorten it.
  if (trim_white_space(entry->editing->text).size() > MAX_MESSAGE_BYTES) {
    set_notice(app, message_too_long_text());
    return Task::none();
  }
  // Offline the box stays open with its text, to be saved once the channel is back.
  if (!entry->connected()) {
    set_notice(app, not_connected_text());
    return Task::none();
  }
  // The box closes only after the checks above have passed.
  EditBox box = std::move(*entry->editing);
  entry->editing.reset();
  const protocol::Message* message = find_message(*entry->connection, box.message_id);
  // If the message vanished meanwhile, the box is closed and nothing is sent.
  if (!message) return Task::none();
  std::string body(trim_white_space(box.text));
  // An unchanged body, or emptying a message that has no attachments, sends nothing.
  if (body == message->body || (body.empty() && message->attachments.empty())) return Task::focus("composer");
  const auto server = decode_fingerprint(entry->server);
  const std::int64_t id = message->id;
  bool queued = false;
  // A signed edit is sent only when the server fingerprint decodes and the server offers
  // "signed-messages".
  if (server && entry->connection->has_feature("signed-messages")) {
    auto proof = sign_message_edit(app, *message, *entry->connection, *server, body);
    queued = send_command(*entry, protocol::client_message::EditMessageSigned{id, std::move(body), std::move(proof)});
  } else {
    queued = send_command(*entry, protocol::client_message::EditMessage{id, std::move(body)});
  }
  // Only a queued edit is recorded as waiting for an answer, and it is recorded with the text as
  // typed, before trimming.
  if (queued) entry->connection->unanswered.push_back(UnansweredWrite{0, id, std::move(box.text)});
  return Task::focus("composer");
}

Task on(App& app, msg::DeleteMessagePrompt m) {
  if (ChannelEntry* entry = app.current_entry()) {
    entry->delete_prompt = m.message;
    entry->editing.reset();
  }
  return Task::none();
}

Task on(App& app, msg::DeleteMessage m) {
  ChannelEntry* entry = app.current_entry();
  if (!entry) return Task::none();
  entry->delete_prompt.reset();
  // The send result is ignored; a failure gives no notice.
  send_command(*entry, protocol::client_message::DeleteMessage{m.message});
  return Task::none();
}

// The selected room's history, when the entry is connected.
const RoomHistory* open_history(const App& app, std::uint64_t channel) {
  // Null when the entry is offline, has no selected room, or holds no history for it.
  const ChannelEntry* entry = app.entry(channel);
  if (!entry || !entry->connected() || !entry->selected_room) return nullptr;
  const auto it = entry->connection->messages.find(*entry->selected_room);
  return it == entry->connection->messages.end() ? nullptr : &it->second;
}

// A message this much later than the one before starts a new author group.
constexpr std::int64_t kGroupGapMs = 300000;

std::uint64_t next_revision() {
  // One counter for the whole process, starting at 1. Each call returns a value no earlier call
  // returned.
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

// Row i after the message before it changed (or it did).
void settle(std::deque<HistoryRow>& rows, std::size_t i) {
  // Out of range is a no-op, so callers may settle the row past the last one.
  if (i >= rows.size()) return;
  HistoryRow& row = rows[i];
  // The first row always starts both a day and a group.
  if (i == 0) {
    row.new_day = row.new_group = true;
    return;
  }
  const HistoryRow& before = rows[i - 1];
  row.new_day = row.day != before.day;
  // Signed: a message dated before the one above it still continues the group.
  std::int64_t gap = 0;
  // On overflow the gap saturates: a huge forward jump becomes the maximum (a new group), and a
  // huge backward jump becomes 0 (the group continues).
  if (__builtin_sub_overflow(row.created_at, before.created_at, &gap))
    gap = row.created_at > before.created_at ? std::numeric_limits<std::int64_t>::max() : 0;
  // Example: same author and day, 240000 ms (4 minutes) later stays in the group. A gap of 300000
  // ms or more starts a new one.
  row.new_group = row.new_day || row.author != before.author || gap >= kGroupGapMs;
}

std::deque<HistoryRow>::iterator row_of(std::deque<HistoryRow>& rows, std::int64_t id) {
  // Rows are sorted by id, so this finds the row with that id or the place to insert it.
  return std::ranges::lower_bound(rows, id, {}, &HistoryRow::id);
}

}  // namespace

std::size_t message_bytes(const protocol::Message& message) {
  // A map node's links and the allocators' headers, about.
  constexpr std::size_t kEntry = sizeof(protocol::Message) + sizeof(HistoryRow) + 64;
  // An estimate: a fixed cost per message plus its body bytes, plus each attachment's struct size
  // and id length.
  std::size_t bytes = kEntry + message.body.size();
  for (const auto& a : message.attachments) bytes += sizeof(protocol::Attachment) + a.id.size();
  return bytes;
}

// Inserts or replaces a message. Returns the id of the oldest message when holding it pushed the
// history past kHeldMessages.
std::optional<std::int64_t> RoomHistory::put(protocol::Message message) {
  const std::int64_t id = message.id;
  auto at = row_of(rows, id);
  const auto i = static_cast<std::size_t>(at - rows.begin());
  // A row is added only for a new id, and only that bumps the revision; a replacement keeps it.
  if (at == rows.end() || at->id != id) {
    at = rows.insert(at, HistoryRow{.id = id});
    revision = next_revision();
  }
  // The day is recomputed only when the time changed or was never set (0).
  if (at->created_at != message.created_at || at->day == 0) at->day = local_day(message.created_at);
  at->created_at = message.created_at;
  at->author = message.author_id;
  // The old copy's bytes are subtracted before the new copy's are added, so a replacement is not
  // counted twice.
  if (const auto old = messages.find(id); old != messages.end()) bytes -= message_bytes(old->second);
  bytes += message_bytes(message);
  messages.insert_or_assign(id, std::move(message));
  // Both this row and the next depend on this message, so both are settled.
  settle(rows, i);
  settle(rows, i + 1);
  if (messages.size() <= kHeldMessages) return std::nullopt;
  // The smallest id is dropped from the map and from the front of the rows. has_more lets
  // request_history fetch older pages again.
  const std::int64_t oldest = messages.begin()->first;
  bytes -= message_bytes(messages.begin()->second);
  messages.erase(messages.begin());
  rows.pop_front();
  settle(rows, 0);
  revision = next_revision();
  has_more = true;
  return oldest;
}

// Returns false only when the message was not held. A missing row still counts as erased.
bool RoomHistory::erase(std::int64_t id) {
  const auto held = messages.find(id);
  if (held == messages.end()) return false;
  bytes -= message_bytes(held->second);
  messages.erase(held);
  auto at = row_of(rows, id);
  if (at == rows.end() || at->id != id) return true;
  const auto i = static_cast<std::size_t>(at - rows.begin());
  rows.erase(at);
  // The row that followed the removed one now sits at i and gets a new predecessor.
  settle(rows, i);
  revision = next_revision();
  return true;
}

Task update_rooms(App& app, RoomsMessage m) {
  return std::visit([&](auto&& one) { return on(app, std::move(one)); }, std::move(m));
}

// Allows one request per room at a time. Older pages come in 50s before the oldest held id, and
// the newest page is asked for only once.
void request_history(ChannelEntry& entry, std::int64_t room, bool older) {
  if (!entry.connected()) return;
  // operator[] creates an empty history for a room seen for the first time.
  RoomHistory& history = entry.connection->messages[room];
  if (history.loading) return;  // one request per room at a time
  std::optional<std::int64_t> before;
  if (older) {
    // No older page is requested once the server has no more, or the history is already full.
    if (!history.has_more || history.messages.size() >= kHeldMessages) return;
    // An empty history sends no `before`, which asks for the newest page.
    if (!history.messages.empty()) before = history.messages.begin()->first;
  } else if (history.requested) {
    return;
  }
  history.loading = true;
  history.requested = true;
  send_command(entry, protocol::client_message::RequestHistory{room, before, 50});
}

// Reorders a room among rooms of its own kind. Example: A(0), B(1), C(2) with C moved by -1
// becomes A, C, B, which sends C→1 and B→2. A move past either end does nothing.
void move_room(ChannelEntry& entry, std::int32_t direction) {
  if (!entry.connected() || !entry.room_editor) return;
  const auto& rooms = entry.connection->rooms;
  const auto it = std::ranges::find(rooms, entry.room_editor->room_id, &protocol::Room::id);
  if (it == rooms.end()) return;
  std::vector<const protocol::Room*> same_kind;
  for (const auto& r : rooms)
    if (r.kind == it->kind) same_kind.push_back(&r);
  const auto i = static_cast<std::int64_t>(std::ranges::find(same_kind, &*it) - same_kind.begin());
  const std::int64_t j = i + direction;
  if (j < 0 || j >= static_cast<std::int64_t>(same_kind.size())) return;
  std::swap(same_kind[static_cast<std::size_t>(i)], same_kind[static_cast<std::size_t>(j)]);
  std::vector<protocol::ClientMessage> moves;
  // Only rooms whose position differs from their new index are sent.
  for (std::size_t p = 0; p < same_kind.size(); ++p)
    if (same_kind[p]->position != static_cast<std::int32_t>(p))
      moves.push_back(protocol::client_message::MoveRoom{same_kind[p]->id, static_cast<std::int32_t>(p)});
  for (auto& move : moves) send_command(entry, std::move(move));
}

Task load_room_images(App& app, std::uint64_t channel) {
  const RoomHistory* history = open_history(app, channel);
  if (!history || !app.gallery) return Task::none();
  std::vector<protocol::Attachment> wanted;
  // Walks the newest messages first and stops at 48 attachments in total.
  for (auto it = history->messages.rbegin(); it != history->messages.rend() && wanted.size() < 48; ++it)
    for (const auto& a : it->second.attachments) {
      if (wanted.size() == 48) break;
      wanted.push_back(a);
    }
  std::vector<Task> tasks;
  for (const auto& a : wanted) tasks.push_back(gallery_task(app.gallery->remember_local_image(channel, a)));
  return Task::batch(std::move(tasks));
}

Task request_link_previews(App& app, std::uint64_t channel) {
  std::vector<std::string_view> bodies;
  if (const RoomHistory* history = open_history(app, channel))
    for (const auto& [id, message] : history->messages) bodies.push_back(message.body);
  if (app.settings.hide_link_previews) return Task::none();
  // The whole cache is cleared once it holds more than 500 entries.
  if (app.link_previews.size() > 500) app.link_previews.clear();
  return preview_links(app, bodies);
}

Task link_preview_task(const App& app, std::string url) {
  // Without an HTTP client, an empty result for the URL comes back at once.
  if (!app.preview_http) return done(msg::LinkPreviewFetched{std::nullopt, std::move(url)});
  return perform([url = std::move(url), client = *app.preview_http]() -> Message {
    return msg::LinkPreviewFetched{preview::fetch_link_preview(url, client), url};
  });
}

const protocol::Message* find_message(const ChannelConnection& connection, std::int64_t id) {
  // Searches the history of every room and returns the first match.
  for (const auto& [room, history] : connection.messages)
    if (auto it = history.messages.find(id); it != history.messages.end()) return &it->second;
  return nullptr;
}

bool follows_new_messages(const ChannelEntry& entry, std::int64_t room) { return !entry.scrolled_back.contains(room); }

// For example, channel 7 and room 12 give "messages-7-12".
std::string message_list_id(std::uint64_t channel, std::int64_t room) {
  return "messages-" + std::to_string(channel) + "-" + std::to_string(room);
}

}  // namespace pilsar::app
