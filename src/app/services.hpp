#pragma once
// Everything the application core takes from outside, in one record, so tests
// control time, the environment and every effect that leaves the process.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sounds/sounds.hpp"

namespace pilsar::audio {
class DeviceHost;
}
namespace pilsar::net {
class NetRuntime;
}
namespace pilsar::hotkey {
class HotkeyService;
}

namespace pilsar::app {

// How a started browser launcher ended, given to `then` (from a thread of its
// own) when it ends: success, or why it failed. A launcher that ends after a
// few seconds counts as a success: it had handed the address on.
using LauncherOutcome = std::expected<void, std::string>;
using LauncherEnd = std::function<void(std::function<void(LauncherOutcome)> then)>;

// Starts the desktop's URL launcher (xdg-open, found on PATH) with the address.
std::expected<LauncherEnd, std::string> launch_browser(const std::string& url);

struct Services {
  // Monotonic clock.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Wall clock (dates shown, certificate ages).
  std::function<std::chrono::system_clock::time_point()> wall_now = [] { return std::chrono::system_clock::now(); };
  // Environment variables as the interface-language rule reads them.
  std::function<std::optional<std::string>(const char*)> env;
  // Hands an address to the desktop's browser launcher; returns once it started,
  // with the wait for how the launcher ended.
  std::function<std::expected<LauncherEnd, std::string>(const std::string&)> open_url;
  // Where the audio engines and the sound thread open their devices (null: ALSA).
  std::shared_ptr<audio::DeviceHost> audio_host;
  // Starts the global hotkey service (null result: none on this system).
  std::function<std::shared_ptr<hotkey::HotkeyService>()> start_hotkeys;
  // Starts the sound thread and returns its queue (tests keep the receiving end).
  std::function<sounds::SoundSender()> start_sounds;
  // The runtime channel sessions run on.
  std::shared_ptr<net::NetRuntime> net;
  // The desktop notification hook (title, body, server name); this platform
  // shows nothing, so it is empty unless a test listens.
  std::function<void(const std::string&, const std::string&, const std::string&)> notify_desktop;
  // Runs secret-store work (which may wait on a keyring's prompt) off the interface
  // thread, one job at a time in the order given. Empty: at once, on the calling thread.
  std::function<void(std::function<void()>)> secret_work;
  // Installed by tests: builds the HTTP clients with extra trusted roots.
  std::optional<std::string> ca_file;
  // Installed by tests: the key update manifests are checked against instead of
  // the one built into the program.
  std::optional<std::array<std::uint8_t, 32>> release_key;

  // The real system: environment, clocks, ALSA, X11 hotkeys, xdg-open.
  static Services system();
};

}  // namespace pilsar::app
