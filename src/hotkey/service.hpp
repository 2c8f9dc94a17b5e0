#pragma once
// The global hotkey service: grabs registered keys for the whole X11 session and
// reports their presses and releases (key repeat suppressed) on an event queue.
// It runs its own event thread; register and unregister answer before returning.
// On Wayland, or without a display, every registration fails with an error text.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "hotkey/keys.hpp"
#include "notify/queue.hpp"

namespace pilsar::hotkey {

enum class HotkeyState : std::uint8_t { Pressed, Released };

struct HotkeyEvent {
  std::uint32_t id = 0;
  HotkeyState state = HotkeyState::Pressed;
};

class HotkeyService {
 public:
  // Connects to the display named by DISPLAY (or the given name). Never fails: without
  // a usable display the service exists and refuses registrations.
  static std::unique_ptr<HotkeyService> start(std::optional<std::string> display_name = std::nullopt);
  ~HotkeyService();  // stops the event thread, which closes the event queue

  HotkeyService(const HotkeyService&) = delete;
  HotkeyService& operator=(const HotkeyService&) = delete;

  std::expected<void, std::string> register_hotkey(const GlobalHotkey& key);
  std::expected<void, std::string> unregister_hotkey(const GlobalHotkey& key);

  // The process-wide event queue; it closes when the service is dropped.
  notify::Receiver<HotkeyEvent> events() const;

  struct Impl;

 private:
  explicit HotkeyService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Why global hotkeys cannot work in this session, from its environment values
// (WAYLAND_DISPLAY, XDG_SESSION_TYPE, DISPLAY); nothing when X11 can be tried.
std::optional<std::string> session_problem(const char* wayland_display, const char* session_type,
                                           const char* display);

}  // namespace pilsar::hotkey
