// Rooms, history, message edits and deletions.
#include <algorithm>

#include "app/core.hpp"
#include "store/read_marks.hpp"

namespace pilsar::app {
namespace {

Task on(App& app, msg::OpenRoom m) {
  std::vector<Task> tasks;
  if (ChannelEntry* entry = app.current_entry()) {
    mark_room_read(app, *entry, m.room);
    store::save_read_marks(app.read_marks, app.config_dir);
    entry->selected_room = m.room;
    entry->flags.rules_shown = false;
    request_history(*entry, m.room, false);
    tasks.push_back(load_room_images(app, entry->id()));
  }
  tasks.push_back(Task::focus("composer"));
  return Task::batch(std::move(tasks));
}

Task on(App& app, msg::OpenChannelRoom m) {
  Task selected = app.update(msg::SelectChannel{m.channel});
  const ChannelEntry* entry = app.entry(m.channel);
  if (!entry || !entry->connected() ||
      std::ranges::none_of(entry->connection->rooms, [&](const protocol::Room& r) { return r.id == m.room; }))
    return selected;
  std::vector<Task> tasks;
  tasks.push_back(std::move(selected));
  tasks.push_back(app.update(msg::OpenRoom{m.room}));
  return Task::batch(std::move(tasks));
}

Task on(App& app, msg::CancelEdit) {
  if (ChannelEntry* entry = app.current_entry()) entry->editing.reset();
  return Task::none();
}

Task on(App& app, msg::DeleteMessagePrompt m) {
  if (ChannelEntry* entry = app.current_entry()) entry->delete_prompt = m.message;
  return Task::none();
}

Task on(App& app, msg::CloseRoomEditor) {
  if (ChannelEntry* entry = app.current_entry()) entry->room_editor.reset();
  return Task::none();
}

template <class M>
Task on(App&, M) {
  return Task::none();  // handled once the text rooms exist
}

}  // namespace

Task update_rooms(App& app, RoomsMessage m) {
  return std::visit([&](auto&& one) { return on(app, std::move(one)); }, std::move(m));
}

void request_history(ChannelEntry& entry, std::int64_t room, bool older) {
  if (!entry.connected()) return;
  RoomHistory& history = entry.connection->messages[room];
  if (history.loading) return;
  std::optional<std::int64_t> before;
  if (older) {
    if (!history.has_more) return;
    if (!history.messages.empty()) before = history.messages.begin()->first;
  } else if (history.requested) {
    return;
  }
  history.loading = true;
  history.requested = true;
  send_command(entry, protocol::ClientMessage{protocol::ClientMessage::RequestHistory{room, before, 50}});
}

Task load_room_images(App& app, std::uint64_t channel) {
  const ChannelEntry* entry = app.entry(channel);
  if (!app.gallery || !entry || !entry->connected() || !entry->selected_room) return Task::none();
  const auto history = entry->connection->messages.find(*entry->selected_room);
  if (history == entry->connection->messages.end()) return Task::none();
  constexpr std::size_t kMostImages = 48;
  std::vector<Task> tasks;
  std::size_t taken = 0;
  for (auto it = history->second.messages.rbegin(); it != history->second.messages.rend(); ++it)
    for (const auto& attachment : it->second.attachments) {
      if (taken++ == kMostImages) return Task::batch(std::move(tasks));
      tasks.push_back(gallery_task(app.gallery->remember_local_image(channel, attachment)));
    }
  return Task::batch(std::move(tasks));
}

}  // namespace pilsar::app
