#pragma once
// The window runner the entry hands off to.
#include <optional>

#include "main/entry.hpp"
#include "ui/runner.hpp"

namespace pilsar::app {
struct App;
struct Message;
}  // namespace pilsar::app

namespace pilsar::main {

// Opens the program's window with the GUI toolkit and runs the application in
// it until it quits; a close request goes through the application's Quit and
// ends the program with status 0.
GuiRunner window_runner();

// The toolkit's settings for the program's window.
ui::Settings toolkit_settings(const GuiSettings& gui);
// The application as the toolkit runs it; it boots from the record in the slot.
ui::Program<app::App, app::Message> app_program(std::optional<store::BootRecord>& slot, const ui::Settings& settings);

// "pilsar", or "pilsar ({profile})" for an app id "pilsar-{profile}".
std::string window_title(std::string_view app_id);

}  // namespace pilsar::main
