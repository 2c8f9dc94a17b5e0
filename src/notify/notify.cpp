#include "notify/notify.hpp"

#include <mutex>

namespace pilsar::notify {

namespace {
struct Slot {
  std::mutex mu;
  Sender<Click> sender;
};

Slot& notify_sender() {
  static Slot slot;  // made empty on first use
  return slot;
}
}  // namespace

Receiver<Click> notify_events() {
  auto [tx, rx] = unbounded_queue<Click>();
  Sender<Click> old;
  {
    auto& slot = notify_sender();
    std::lock_guard lock(slot.mu);
    old = std::move(slot.sender);
    slot.sender = std::move(tx);
  }
  // Dropping the old sender outside the lock wakes the previous stream, which ends.
  old.reset();
  return std::move(rx);
}

bool post_click(Click click) {
  auto& slot = notify_sender();
  std::lock_guard lock(slot.mu);
  return slot.sender.send(click);
}

}  // namespace pilsar::notify
