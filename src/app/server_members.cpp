// Members joining, changing and leaving, as the server reports them.
#include "app/core.hpp"

namespace pilsar::app {

bool apply_member_message(App&, ChannelEntry& entry, const protocol::ServerMessage& message) {
  namespace sm = protocol::server_message;
  if (!entry.connection) return false;
  if (const auto* up = std::get_if<sm::MemberUpserted>(&message.value)) {
    if (up->value.user_id == entry.connection->you.user_id) entry.connection->you = up->value;
    entry.connection->members[up->value.user_id] = up->value;
    return true;
  }
  if (const auto* gone = std::get_if<sm::MemberRemoved>(&message.value)) {
    entry.connection->members.erase(gone->user_id);
    return true;
  }
  return false;
}

}  // namespace pilsar::app
