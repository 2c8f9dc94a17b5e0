#pragma once
// Clicks on desktop notifications, as (channel id, room id) pairs. Nothing on this
// platform produces them; a source that shows notifications would send on the
// sender held in the process-wide slot.
#include <cstdint>

#include "notify/queue.hpp"

namespace pilsar::notify {

struct Click {
  std::uint64_t channel = 0;  // the saved channel's local id
  std::int64_t room = 0;
};

// A new click stream. The stream handed out by the previous call ends (its sender is
// replaced); the newest stays open for the rest of the run.
Receiver<Click> notify_events();

// Hands a click to the newest stream, for a click source; false before the first
// stream or once it is gone.
bool post_click(Click click);

}  // namespace pilsar::notify
