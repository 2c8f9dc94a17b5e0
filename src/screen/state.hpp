#pragma once
// The shared state of one own share or one watch window, between the application
// and the capture or window side.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace pilsar::screen {

struct ScreenState {
  std::mutex error_mu;
  std::optional<std::string> error;  // why the share or window ended
  std::mutex status_mu;
  std::optional<std::string> status;  // the watch window's status line
  std::atomic<bool> stop{false};
  std::atomic<bool> keyframe_requested{false};
  std::atomic<bool> ended{false};
  std::atomic<std::uint8_t> layer_mask{1};
  std::atomic<std::uint8_t> wanted_layer{255};
};

// Replaces the status text a watch window shows.
inline void set_screen_status(ScreenState& state, std::string text) {
  std::lock_guard lock(state.status_mu);
  state.status = std::move(text);
}

}  // namespace pilsar::screen
