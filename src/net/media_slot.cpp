/*
 * Holds the channel's current transfer connection behind a mutex. set swaps the shared pointer
 * under the lock, and get returns another reference, or the localized not-connected text when the
 * slot is empty.
 */
#include "net/media_slot.hpp"

#include "i18n/i18n.hpp"

#include <utility>

namespace pilsar::net {

void MediaSlot::set(std::shared_ptr<const MediaConnection> connection) {
  std::shared_ptr<const MediaConnection> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(connection_, std::move(connection));
  }
  // The old reference goes after the lock is released.
}

std::expected<std::shared_ptr<const MediaConnection>, std::string> MediaSlot::get() const {
  std::lock_guard lock(mu_);
  if (connection_) return connection_;
  return std::unexpected(tr("Not connected", "Sin conexión"));
}

}  // namespace pilsar::net
