// Rooms, history, message edits and deletions.
#include "app/core.hpp"

namespace pilsar::app {
namespace {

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

}  // namespace pilsar::app
