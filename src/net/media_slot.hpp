#pragma once
// The channel's current connection for file transfers. The session fills it
// after the Welcome and empties it when it ends; transfers copy it out when
// they start, so an emptied slot does not break a stream already open.
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace pilsar::net {

// Defined in "net/media_connection.hpp" (it pulls in the QUIC headers).
struct MediaConnection;

class MediaSlot {
 public:
  // nullptr empties the slot. Storing or dropping never opens or closes the connection.
  void set(std::shared_ptr<const MediaConnection> connection);
  // A further reference to the connection, or "Not connected" / "Sin conexión".
  std::expected<std::shared_ptr<const MediaConnection>, std::string> get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const MediaConnection> connection_;
};

}  // namespace pilsar::net
