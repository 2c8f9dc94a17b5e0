/*
 * Turns push-to-talk key texts into GlobalHotkey values. A key name is upper-cased and looked up
 * first in a fixed table of named keys and aliases. It is then looked up in a table of letter,
 * digit, keypad and function keys that is built on first use. Both tables give a canonical code
 * text and an X keysym. parse_ptt_key splits a text at '+', trims Unicode white space from each
 * piece and collects modifier bits from known modifier words. It requires exactly one key, placed
 * last, and with_id then folds the modifier bits into the key's id.
 */
#include "hotkey/keys.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>
#include <string>
#include <vector>

namespace pilsar::hotkey {

namespace {

// One row of the fixed table; several rows may share a code and keysym, one per accepted spelling.
struct KeyName {
  std::string_view name;  // upper case
  std::string_view code;  // canonical code value
  // Keysym constant from the X11 headers included above.
  std::uint32_t keysym;
};

// clang-format off
constexpr KeyName kNamed[] = {
  {"BACKQUOTE", "Backquote", XK_grave}, {"`", "Backquote", XK_grave},
  {"BACKSLASH", "Backslash", XK_backslash}, {"\\", "Backslash", XK_backslash},
  {"BRACKETLEFT", "BracketLeft", XK_bracketleft}, {"[", "BracketLeft", XK_bracketleft},
  {"BRACKETRIGHT", "BracketRight", XK_bracketright}, {"]", "BracketRight", XK_bracketright},
  {"COMMA", "Comma", XK_comma}, {",", "Comma", XK_comma},
  {"EQUAL", "Equal", XK_equal}, {"=", "Equal", XK_equal},
  {"MINUS", "Minus", XK_minus}, {"-", "Minus", XK_minus},
  {"PERIOD", "Period", XK_period}, {".", "Period", XK_period},
  {"QUOTE", "Quote", XK_apostrophe}, {"'", "Quote", XK_apostrophe},
  {"SEMICOLON", "Semicolon", XK_semicolon}, {";", "Semicolon", XK_semicolon},
  {"SLASH", "Slash", XK_slash}, {"/", "Slash", XK_slash},
  {"INTLBACKSLASH", "IntlBackslash", XK_less},
  {"INTLRO", "IntlRo", XK_backslash},
  {"INTLYEN", "IntlYen", XK_yen},
  {"BACKSPACE", "Backspace", XK_BackSpace},
  {"CAPSLOCK", "CapsLock", XK_Caps_Lock},
  {"CONTEXTMENU", "ContextMenu", XK_Menu},
  {"ENTER", "Enter", XK_Return},
  {"SPACE", "Space", XK_space},
  {"TAB", "Tab", XK_Tab},
  {"ALTLEFT", "AltLeft", XK_Alt_L}, {"ALTRIGHT", "AltRight", XK_Alt_R},
  {"CONTROLLEFT", "ControlLeft", XK_Control_L}, {"CONTROLRIGHT", "ControlRight", XK_Control_R},
  {"SHIFTLEFT", "ShiftLeft", XK_Shift_L}, {"SHIFTRIGHT", "ShiftRight", XK_Shift_R},
  {"METALEFT", "MetaLeft", XK_Super_L}, {"METARIGHT", "MetaRight", XK_Super_R},
  {"SUPER", "MetaLeft", XK_Super_L},
  {"CONVERT", "Convert", XK_Henkan}, {"NONCONVERT", "NonConvert", XK_Muhenkan},
  {"KANAMODE", "KanaMode", XK_Hiragana_Katakana},
  {"DELETE", "Delete", XK_Delete}, {"END", "End", XK_End}, {"HELP", "Help", XK_Help},
  {"HOME", "Home", XK_Home}, {"INSERT", "Insert", XK_Insert},
  {"PAGEDOWN", "PageDown", XK_Page_Down}, {"PAGEUP", "PageUp", XK_Page_Up},
  {"ARROWDOWN", "ArrowDown", XK_Down}, {"DOWN", "ArrowDown", XK_Down},
  {"ARROWLEFT", "ArrowLeft", XK_Left}, {"LEFT", "ArrowLeft", XK_Left},
  {"ARROWRIGHT", "ArrowRight", XK_Right}, {"RIGHT", "ArrowRight", XK_Right},
  {"ARROWUP", "ArrowUp", XK_Up}, {"UP", "ArrowUp", XK_Up},
  {"NUMLOCK", "NumLock", XK_Num_Lock},
  {"NUMPADADD", "NumpadAdd", XK_KP_Add},
  {"NUMPADDECIMAL", "NumpadDecimal", XK_KP_Decimal},
  {"NUMPADDIVIDE", "NumpadDivide", XK_KP_Divide},
  {"NUMPADENTER", "NumpadEnter", XK_KP_Enter},
  {"NUMPADEQUAL", "NumpadEqual", XK_KP_Equal},
  {"NUMPADMULTIPLY", "NumpadMultiply", XK_KP_Multiply},
  {"NUMPADSUBTRACT", "NumpadSubtract", XK_KP_Subtract},
  {"NUMPADCOMMA", "NumpadComma", XK_KP_Separator},
  {"ESCAPE", "Escape", XK_Escape}, {"ESC", "Escape", XK_Escape},
  {"PRINTSCREEN", "PrintScreen", XK_Print},
  {"SCROLLLOCK", "ScrollLock", XK_Scroll_Lock},
  {"PAUSE", "Pause", XK_Pause},
  {"AUDIOVOLUMEDOWN", "AudioVolumeDown", XF86XK_AudioLowerVolume},
  {"AUDIOVOLUMEUP", "AudioVolumeUp", XF86XK_AudioRaiseVolume},
  {"AUDIOVOLUMEMUTE", "AudioVolumeMute", XF86XK_AudioMute},
  {"MEDIAPLAYPAUSE", "MediaPlayPause", XF86XK_AudioPlay},
  {"MEDIASTOP", "MediaStop", XF86XK_AudioStop},
  {"MEDIATRACKNEXT", "MediaTrackNext", XF86XK_AudioNext},
  {"MEDIATRACKPREVIOUS", "MediaTrackPrevious", XF86XK_AudioPrev},
  {"BROWSERBACK", "BrowserBack", XF86XK_Back},
  {"BROWSERFORWARD", "BrowserForward", XF86XK_Forward},
  {"BROWSERHOME", "BrowserHome", XF86XK_HomePage},
  {"BROWSERREFRESH", "BrowserRefresh", XF86XK_Refresh},
  {"BROWSERSEARCH", "BrowserSearch", XF86XK_Search},
  {"LAUNCHMAIL", "LaunchMail", XF86XK_Mail},
};
// clang-format on

// Families with numbered members: letters, digits, keypad digits, function keys.
struct Generated {
  std::vector<std::string> names;  // upper-case name, then canonical code, alternating
  std::vector<std::uint32_t> keysyms;
};

// Initialised once, on the first call, as a function-local static. names holds two strings per
// keysyms entry: entry i's upper-case name is names[2*i] and its code is names[2*i+1].
const Generated& generated() {
  static const Generated g = [] {
    Generated out;
    auto add = [&](std::string upper, std::string code, std::uint32_t sym) {
      out.names.push_back(std::move(upper));
      out.names.push_back(std::move(code));
      out.keysyms.push_back(sym);
    };
    for (char c = 'A'; c <= 'Z'; ++c) {
      // Upper-case letters map onto the consecutive lower-case letter keysyms, so 'C' gives XK_a +
      // 2, which is XK_c.
      std::uint32_t sym = XK_a + static_cast<std::uint32_t>(c - 'A');
      add(std::string("KEY") + c, std::string("Key") + c, sym);
      // The bare letter alias, e.g. "Q", shares the code KeyQ.
      add(std::string(1, c), std::string("Key") + c, sym);
    }
    for (char c = '0'; c <= '9'; ++c) {
      std::uint32_t d = static_cast<std::uint32_t>(c - '0');
      add(std::string("DIGIT") + c, std::string("Digit") + c, XK_0 + d);
      add(std::string(1, c), std::string("Digit") + c, XK_0 + d);
      // Keypad digits use the consecutive XK_KP_0.. keysyms; NUM5 is a shorter alias of NUMPAD5.
      add(std::string("NUMPAD") + c, std::string("Numpad") + c, XK_KP_0 + d);
      add(std::string("NUM") + c, std::string("Numpad") + c, XK_KP_0 + d);
    }
    // F1..F35 use the consecutive XK_F1.. keysyms, so F12 is XK_F1 + 11; the name and the code are
    // the same text.
    for (int n = 1; n <= 35; ++n) {
      add("F" + std::to_string(n), "F" + std::to_string(n), XK_F1 + static_cast<std::uint32_t>(n - 1));
    }
    return out;
  }();
  return g;
}

// ASCII-only: bytes outside a..z, including every byte of a multi-byte UTF-8 sequence, pass
// through unchanged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Expects an already upper-cased piece. Several spellings share a bit: CMD, COMMAND, META and
// SUPER all give kMeta, while the CMDORCTRL family gives kControl.
std::optional<std::uint8_t> modifier_by_name(const std::string& up) {
  static constexpr std::pair<std::string_view, std::uint8_t> kMods[] = {
      {"ALT", kAlt},
      {"OPTION", kAlt},
      {"CTRL", kControl},
      {"CONTROL", kControl},
      {"CMDORCTRL", kControl},
      {"CMDORCONTROL", kControl},
      {"COMMANDORCTRL", kControl},
      {"COMMANDORCONTROL", kControl},
      {"CMD", kMeta},
      {"COMMAND", kMeta},
      {"META", kMeta},
      {"SUPER", kMeta},
      {"SHIFT", kShift},
  };
  for (auto& [name, bit] : kMods) {
    if (up == name) return bit;
  }
  return std::nullopt;
}

// Decodes one UTF-8 code point at s[i]; advances i. Invalid bytes count as one unit.
char32_t next_cp(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // n is the count of continuation bytes implied by the lead byte: 110xxxxx gives 1, 1110xxxx
  // gives 2 and 11110xxx gives 3. A lone continuation byte, or a byte from 0xF8 up, gives -1.
  int n = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
  // For n > 0 the whole sequence must fit, which needs i + n < size. For n == 0 the +1 turns the
  // test into i >= size + 1, which is false for any byte in range.
  if (n < 0 || i + static_cast<std::size_t>(n) >= s.size() + (n == 0 ? 1 : 0)) {
    ++i;
    return 0xFFFD;
  }
  // 0x3F >> n keeps the lead byte's payload: 5, 4 or 3 bits for n = 1, 2 or 3.
  char32_t cp = n == 0 ? b : b & (0x3F >> n);
  // Each continuation byte adds its low six bits. For example, C3 A9 gives (0x03 << 6) | 0x29 =
  // 0xE9.
  for (int k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
  i += static_cast<std::size_t>(n) + 1;
  return cp;
}

// Exactly the code points with Unicode's White_Space property.
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t j = start;
    // Decoding into the copy j leaves the first non-white code point unconsumed, so start stops at
    // its first byte.
    if (!is_white(next_cp(s, j))) break;
    start = j;
  }
  std::size_t end = start;
  // end moves past each non-white code point, so it lands just after the last one. An all-white
  // piece leaves end == start and yields an empty view. Undecodable bytes come back as U+FFFD and
  // therefore count as non-white.
  for (std::size_t i = start; i < s.size();) {
    bool white = is_white(next_cp(s, i));
    if (!white) end = i;
  }
  return s.substr(start, end - start);
}

}  // namespace

// The key text points into static storage (the constexpr table or the function-local static), so
// the result stays valid for the program's life. modifiers and id are left 0 for with_id to fill
// in.
std::optional<GlobalHotkey> key_by_name(std::string_view name) {
  const std::string up = upper(name);
  for (auto& k : kNamed) {
    // kNamed is searched before the generated families, so a name found in it never reaches the
    // numbered tables.
    if (k.name == up) return GlobalHotkey{0, k.code, k.keysym, 0};
  }
  const auto& g = generated();
  for (std::size_t i = 0; i < g.keysyms.size(); ++i) {
    if (g.names[2 * i] == up) return GlobalHotkey{0, g.names[2 * i + 1], g.keysyms[i], 0};
  }
  return std::nullopt;
}

namespace {
// The modifier bits need four bits (at most 15), so a shift of 28 puts them in the id's top
// nibble. For example, Ctrl+Shift is 2|8 = 10, giving 0xA0000000 ^ keysym.
GlobalHotkey with_id(GlobalHotkey k, std::uint8_t mods) {
  k.modifiers = mods;
  // The identifier packs the modifiers above the key's symbol.
  k.id = (static_cast<std::uint32_t>(mods) << 28) ^ k.keysym;
  return k;
}
}  // namespace

std::optional<GlobalHotkey> parse_ptt_key(std::string_view text) {
  // Without '+', the whole text is one key name: it is not trimmed and no modifier words are read.
  // "super" alone therefore gives the MetaLeft key from kNamed.
  if (text.find('+') == std::string_view::npos) {
    auto key = key_by_name(text);
    if (!key) return std::nullopt;
    return with_id(*key, 0);
  }
  std::uint8_t mods = 0;
  std::optional<GlobalHotkey> key;
  std::size_t pos = 0;
  while (true) {
    std::size_t plus = text.find('+', pos);
    // An npos length takes the rest of the text as the final piece.
    std::string_view piece = trim(text.substr(pos, plus == std::string_view::npos ? std::string_view::npos : plus - pos));
    // An empty piece fails, as in "ctrl++f9" or a trailing '+'. So does any piece after the key
    // has been found, which is what forces the key to come last.
    if (piece.empty() || key) return std::nullopt;
    // Modifier words are tried before key names, so with '+' "super" is a modifier. Repeats such
    // as "ctrl+control+a" simply set the same bit again.
    if (auto m = modifier_by_name(upper(piece))) {
      mods |= *m;
    } else {
      key = key_by_name(piece);
      if (!key) return std::nullopt;
    }
    if (plus == std::string_view::npos) break;
    pos = plus + 1;
  }
  // A text of modifiers only, such as "ctrl+shift", names no key and fails.
  if (!key) return std::nullopt;
  return with_id(*key, mods);
}

}  // namespace pilsar::hotkey
