/*
 * Ends the own share and watches in a fixed order through their destructors, and checks the
 * watches once per tick. poll_screen_watches drops each watch its callback rejects, then reports
 * an own share that has ended with an error reason.
 */
#include "screen/session.hpp"

#include "screen/platform.hpp"

namespace pilsar::screen {

ScreenShare::~ScreenShare() {
  // The capture side is told to stop first. set_connection takes the hub's lock itself, so it must
  // run before this function takes that lock.
  if (state) state->stop = true;
  if (hub) {
    hub->set_connection(nullptr);
    std::lock_guard lock(hub->mu);
    hub->own_share.reset();
    // 255 restores the hub's initial wanted layers for the next own share.
    hub->wanted_layers = 255;
  }
  state.reset();
  hub.reset();
  close_with_bye(std::move(direct));
}

ScreenWatch::~ScreenWatch() {
  close_with_bye(direct);
  if (hub) {
    FrameSender removed;  // dropped after the lock, which ends the window's queue
    std::lock_guard lock(hub->mu);
    if (auto it = hub->watchers.find(hub_key); it != hub->watchers.end()) {
      removed = std::move(it->second);
      hub->watchers.erase(it);
    }
  }
  if (state) state->stop = true;
}

PollOutcome poll_screen_watches(std::vector<std::unique_ptr<ScreenWatch>>& watches, ScreenShare* own,
                                const std::function<bool(ScreenWatch&)>& update_screen_watch) {
  // Erasing a watch destroys it, which runs the ~ScreenWatch steps for that watch.
  std::erase_if(watches, [&](const std::unique_ptr<ScreenWatch>& w) { return !update_screen_watch(*w); });
  PollOutcome out;
  if (own && own->state && own->state->ended) {
    std::optional<std::string> error;
    {
      std::lock_guard lock(own->state->error_mu);
      // The error is taken out under its lock, so a reason is reported on one poll only; later
      // polls find none and do not report the share again.
      error = std::exchange(own->state->error, std::nullopt);
    }
    if (error) {
      out.notice = share_stopped_notice(*error);
      out.stop_own_share = true;
    }
  }
  return out;
}

}  // namespace pilsar::screen
