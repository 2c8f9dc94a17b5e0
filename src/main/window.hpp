#pragma once
// The window runner the entry hands off to.
#include "main/entry.hpp"

namespace pilsar::main {

// Opens the program's window with the GUI toolkit and runs the application in
// it until it quits; a close request goes through the application's Quit and
// ends the program with status 0.
GuiRunner window_runner();

// "pilsar", or "pilsar ({profile})" for an app id "pilsar-{profile}".
std::string window_title(std::string_view app_id);

}  // namespace pilsar::main
