#pragma once
// Key texts of the push-to-talk setting: "F9", "ctrl+shift+f9", "Alt+KeyQ", ...
// Key names are the KeyboardEvent code values ("KeyA", "Digit1", "F1".."F35",
// "Backquote", "CapsLock", "ScrollLock", "Pause", "Insert", ...) plus short aliases
// (a letter or digit, the punctuation character, ESC, UP/DOWN/LEFT/RIGHT, NUM0..NUM9,
// SUPER), compared without regard to ASCII case.
#include <cstdint>
#include <optional>
#include <string_view>

namespace pilsar::hotkey {

enum Modifier : std::uint8_t {
  kAlt = 1,
  kControl = 2,
  kMeta = 4,
  kShift = 8,
};

struct GlobalHotkey {
  std::uint8_t modifiers = 0;  // Modifier bits
  std::string_view key;        // canonical code name, e.g. "F9"
  std::uint32_t keysym = 0;    // the X keysym of the key
  std::uint32_t id = 0;        // derived from modifiers and key

  bool operator==(const GlobalHotkey& o) const {
    return modifiers == o.modifiers && key == o.key && id == o.id;
  }
};

// The key named by one piece (upper-cased as a whole, no trimming); nothing when unknown.
std::optional<GlobalHotkey> key_by_name(std::string_view name);

// Pieces split at "+": modifiers first, the key last. See the rules in keys.cpp.
std::optional<GlobalHotkey> parse_ptt_key(std::string_view text);

}  // namespace pilsar::hotkey
