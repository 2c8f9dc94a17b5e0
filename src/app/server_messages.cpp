// The server's messages on a connected channel.
#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "log/log.hpp"

namespace pilsar::app {
namespace {

// The server's answer to the user's LeaveChannel. Removing a saved channel
// is not the server's decision alone: without the user's request it is ignored.
Task on_left_server(App& app, std::uint64_t channel) {
  const ChannelEntry* entry = app.entry(channel);
  if (!entry || !entry->flags.leave_requested) {
    log::warn(kTarget, "channel {} said the user left without being asked; ignored", channel);
    return Task::none();
  }
  set_notice(app, trf("You left {}", "Saliste de {}", entry->server.name));
  return app.update(msg::RemoveChannel{channel});
}

}  // namespace

Task handle_server_message(App& app, std::uint64_t channel, protocol::ServerMessage message) {
  if (message.is<protocol::ServerMessage::LeftServer>()) return on_left_server(app, channel);
  return Task::none();  // the other kinds belong to the rooms, members and administration handlers
}

}  // namespace pilsar::app
