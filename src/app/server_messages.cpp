// The server's messages on a connected channel.
#include "app/core.hpp"
#include "i18n/i18n.hpp"

namespace pilsar::app {

Task handle_server_message(App& app, ChannelEntry& entry, protocol::ServerMessage message) {
  if (message.is<protocol::ServerMessage::LeftServer>()) {
    const std::uint64_t channel = entry.id();
    set_notice(app, trf("You left {}", "Saliste de {}", entry.server.name));
    return app.update(msg::RemoveChannel{channel});
  }
  return Task::none();  // the other kinds belong to the rooms, members and administration handlers
}

}  // namespace pilsar::app
