// Members joining, changing and leaving, as the server reports them.
#include <pilsar/protocol/helpers.hpp>

#include "app/core.hpp"

namespace pilsar::app {

std::optional<Task> apply_member_message(App& app, ChannelEntry& entry, const protocol::ServerMessage& message) {
  namespace sm = protocol::server_message;
  if (const auto* up = std::get_if<sm::MemberUpserted>(&message.value)) {
    const protocol::Member& member = up->value;
    Task avatar;
    if (app.gallery) {
      std::optional<std::string_view> key;
      if (member.avatar && protocol::is_media_name(*member.avatar)) key = *member.avatar;
      avatar = gallery_task(app.gallery->request_avatar(key));
    }
    if (entry.connection) {
      if (member.user_id == entry.connection->you.user_id) entry.connection->you = member;
      entry.connection->members[member.user_id] = member;
    }
    return avatar;
  }
  if (const auto* gone = std::get_if<sm::MemberRemoved>(&message.value)) {
    if (entry.connection) entry.connection->members.erase(gone->user_id);
    return Task::none();
  }
  return std::nullopt;
}

}  // namespace pilsar::app
