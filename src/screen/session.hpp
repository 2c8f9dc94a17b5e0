#pragma once
// The own outgoing share and the watched shares, as the application holds them.
// Nothing creates either on this platform, but their ends and the per-tick polling
// run all the same. Dropping one ends it in order (see the destructors).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "screen/hub.hpp"
#include "screen/state.hpp"

namespace pilsar::screen {

struct ScreenShare {
  std::uint64_t channel = 0;
  std::shared_ptr<ScreenHub> hub;
  std::shared_ptr<ScreenState> state;
  std::shared_ptr<quic::Connection> direct;

  ScreenShare() = default;
  ScreenShare(const ScreenShare&) = delete;
  ScreenShare& operator=(const ScreenShare&) = delete;
  // Stops the capture, clears the hub's direct viewer and own share, then closes
  // its own direct connection with "bye".
  ~ScreenShare();
};

struct ScreenWatch {
  std::string title;
  std::shared_ptr<ScreenHub> hub;
  std::shared_ptr<ScreenState> state;
  std::uint32_t hub_key = 0;
  std::uint64_t channel = 0;
  std::shared_ptr<quic::Connection> direct;
  std::uint32_t share_id = 0;
  bool wants_direct = false;

  ScreenWatch() = default;
  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;
  // Closes the direct connection with "bye" before taking the hub's lock, removes
  // the window's frame queue from the hub, then tells the window to stop.
  ~ScreenWatch();
};

struct PollOutcome {
  std::optional<std::string> notice;  // "Screen sharing stopped: {}"
  bool stop_own_share = false;
};

// One audio tick: each watch for which `update_screen_watch` answers false is
// dropped (the others keep their order); an own share that ended with a reason
// is reported for stopping. An ended share without a reason keeps running.
PollOutcome poll_screen_watches(std::vector<std::unique_ptr<ScreenWatch>>& watches, ScreenShare* own,
                                const std::function<bool(ScreenWatch&)>& update_screen_watch);

}  // namespace pilsar::screen
