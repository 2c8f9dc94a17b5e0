#pragma once
// The program's start-up sequence and the hand-off to the GUI runner.
#include <chrono>
#include <cstdio>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/boot.hpp"

namespace pilsar::main {

struct FontEntry {
  std::string family;
  int weight = 400;  // 400 regular, 600 semi-bold
  bool italic = false;
  std::string asset;  // embedded file under assets/
};

// What the runner needs besides the boot record, before the first frame.
struct GuiSettings {
  std::vector<FontEntry> fonts;  // registered in this order
  std::string default_font = "Inter";
  int default_weight = 400;
  float default_text_size = 16.0f;
  bool antialiasing = true;
  int window_width = 1280;  // logical pixels
  int window_height = 720;
  bool centered = true;
  std::string icon_asset = "icon-64.rgba";  // 64 x 64 RGBA, 16384 bytes
  int icon_size = 64;
  std::string application_id = "pilsar";  // also with a profile
  // A close request goes to the application's quit path instead of closing the window.
  bool exit_on_close_request = false;
};

GuiSettings gui_settings();

// The stages a runner can fail in, as they are named to the user.
inline constexpr std::string_view STAGE_EXECUTOR = "creating the asynchronous executor";
inline constexpr std::string_view STAGE_WINDOW = "creating the window";
inline constexpr std::string_view STAGE_GRAPHICS = "creating the graphics back-end";

struct RunnerError {
  std::string stage;  // one of the STAGE_ names
  std::string cause;
  // "creating the window: <cause>"
  std::string description() const { return stage + ": " + cause; }
};

// Runs the event loop with the boot record until it ends; the GUI toolkit provides it.
using GuiRunner = std::function<std::expected<void, RunnerError>(GuiSettings, store::BootRecord)>;

// Calls the runner and turns its outcome into the exit status, writing
// "Error: {description}" to `err` on failure.
int hand_off(const GuiRunner& runner, GuiSettings gui, store::BootRecord boot, std::FILE* err = stderr);

// An environment address: the variable's value when set and valid UTF-8 (even empty),
// else the built-in one.
std::string service_address(const char* variable, std::string_view builtin);

// Steps before the hand-off: addresses, directories, profile, settings and read marks.
// The error is the description for "pilsar: cannot open settings: {}".
std::expected<store::BootRecord, std::string> prepare_boot();

// What DBUS_SESSION_BUS_ADDRESS is set to when there is no session bus: a transport no
// bus library knows, so none of them launches a bus of its own.
inline constexpr const char* NO_SESSION_BUS = "disabled:";

// Before any thread: without a session bus (no address in the environment, no per-user
// socket), sets the address to NO_SESSION_BUS.
void keep_off_missing_session_bus();

// From now on the process has `patience` to end by itself; past that it ends with
// `status` (standard streams flushed) without waiting for threads that are still
// busy or running static destructors under them.
void end_within(std::chrono::milliseconds patience, int status);

// The whole entry: logging, prepare_boot, hand-off. Returns the exit status; when the
// secret store's thread was given up on (a keyring call still waiting), ends the process
// itself with that status, without running static destructors.
int run(const GuiRunner& runner);

}  // namespace pilsar::main
