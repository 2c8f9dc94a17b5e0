#pragma once
// Reads the X11 CLIPBOARD selection as text, the way a paste in another
// program would. Kept apart so Xlib's macros never meet gtest.
#include <chrono>
#include <optional>
#include <string>

namespace pilsar::test {

// The UTF8_STRING of the current CLIPBOARD owner on $DISPLAY; none when nobody
// owns it or the owner does not answer within the limit.
std::optional<std::string> read_x_clipboard(std::chrono::milliseconds limit);

}  // namespace pilsar::test
