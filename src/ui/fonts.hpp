#pragma once
// Fonts built into the program: Inter Regular, SemiBold and Italic and the icon
// font. They are registered with fontconfig before the first frame, so the
// interface looks the same with none of them installed.
#include <cstddef>
#include <span>
#include <string_view>

namespace pilsar::ui {

struct EmbeddedFont {
  std::string_view name;  // file name it is registered under
  std::span<const unsigned char> data;
};

// In registration order: Inter Regular, Inter SemiBold, Inter Italic, the icons.
std::span<const EmbeddedFont> embedded_fonts();

// Registers the embedded fonts once per process; later calls do nothing.
// Returns how many were registered. An icon font missing from the build is
// logged and left out (the glyphs then draw as missing characters).
int register_fonts();

}  // namespace pilsar::ui
