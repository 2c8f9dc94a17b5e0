#pragma once
// What share and watch requests do on this platform: no capture source is listed,
// a capture cannot start and no watch window can open. The application applies the
// returned outcome (stopping its own share, the error cue, the notice).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pilsar::screen {

// The share-screen picker's state, taken out of the application when Share is pressed.
struct SharePicker {
  std::vector<std::string> sources;  // always empty here
  std::uint64_t chosen = 0;
  std::uint32_t quality = 1080;
  bool text_mode = false;  // Game when the picker opens
};

// The picker's sources on this platform: none.
std::vector<std::string> capture_sources();
// Whether this platform can capture a screen or window at all.
bool capture_supported();

struct ShareStartOutcome {
  bool stop_own_share = false;  // stop the running own share first
  bool error_cue = false;       // queue the Error cue under the alerts rule
  std::optional<std::string> notice;
};

// Share pressed in the picker. `in_voice`: the user is in a voice room;
// `voice_channel_connected`: that room's channel entry exists and is connected.
ShareStartOutcome start_screen_share(const SharePicker& picker, bool in_voice, bool voice_channel_connected);

// A request to watch a share, as the application sees it.
struct WatchRequest {
  bool in_voice = false;
  bool already_watched = false;          // the watch list holds (voice channel, share id)
  bool share_listed = false;             // the voice channel is connected and lists the share
  std::optional<std::string> sharer;     // the sharer's display name among the members
  std::vector<std::string> layer_labels;  // empty unless the server has "share-layers"
};

// The notice to show, or nothing when the request is ignored.
std::optional<std::string> open_screen_window(const WatchRequest& request);

// The window title of a watch: "{}'s screen · pilsar" with the sharer's name or "?".
std::string watch_title(const std::optional<std::string>& sharer);

// The capture start and the watch window of this platform: they fail at once.
std::string capture_start_error();
std::string watch_window_error();

// "Screen sharing stopped: {}", for an own share that ended with a reason.
std::string share_stopped_notice(const std::string& reason);

}  // namespace pilsar::screen
