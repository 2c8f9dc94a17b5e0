/*
 * Turns SDL events into the toolkit's input events for the runner. translate() switches on the SDL
 * event type, fills one InputEvent and returns nothing for types it does not handle. Keyboard
 * events go through translate_key(), which fills the modifiers, the key name, a physical name for
 * letters and digits, and a Key kind. utf8_of() and modifiers_of() are the shared helpers for
 * character text and modifier bits.
 */
#pragma once
// SDL events to toolkit input events; internal to the runner.
#include <SDL.h>

#include <optional>
#include <string>

#include "ui/engine.hpp"

namespace pilsar::ui {

// Encodes one code point as UTF-8 by its range: one byte below 0x80, two below 0x800, three below
// 0x10000, else four; for example U+00E9 gives the bytes C3 A9.
inline std::string utf8_of(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xC0 | (c >> 6));
    s += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += char(0xE0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  } else {
    s += char(0xF0 | (c >> 18));
    s += char(0x80 | ((c >> 12) & 0x3F));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  }
  return s;
}

// Each flag is set when either the left or the right key of its kind is held, because the combined
// SDL masks cover both sides.
inline Modifiers modifiers_of(unsigned mod) {
  return {(mod & KMOD_SHIFT) != 0, (mod & KMOD_CTRL) != 0, (mod & KMOD_ALT) != 0, (mod & KMOD_GUI) != 0};
}

inline KeyEvent translate_key(const SDL_KeyboardEvent& k) {
  KeyEvent e;
  SDL_Keycode code = k.keysym.sym;
  SDL_Scancode sc = k.keysym.scancode;
  Uint16 mod = k.keysym.mod;
  e.modifiers = modifiers_of(mod);
  e.repeat = k.repeat != 0;
  e.name = SDL_GetKeyName(code);
  // The physical name comes from the scancode, so it stays a..z or 0..9 whatever the keyboard
  // layout; every other key leaves it unset.
  if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) e.physical = std::string(1, char('a' + (sc - SDL_SCANCODE_A)));
  else if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_9) e.physical = std::string(1, char('1' + (sc - SDL_SCANCODE_1)));
  else if (sc == SDL_SCANCODE_0) e.physical = "0";
  // Keypad Enter counts as Enter, and Space gets its own Key as well as the character text " ".
  switch (code) {
    case SDLK_RETURN: case SDLK_KP_ENTER: e.key = Key::Enter; break;
    case SDLK_ESCAPE: e.key = Key::Escape; break;
    case SDLK_TAB: e.key = Key::Tab; break;
    case SDLK_BACKSPACE: e.key = Key::Backspace; break;
    case SDLK_DELETE: e.key = Key::Delete; break;
    case SDLK_LEFT: e.key = Key::Left; break;
    case SDLK_RIGHT: e.key = Key::Right; break;
    case SDLK_UP: e.key = Key::Up; break;
    case SDLK_DOWN: e.key = Key::Down; break;
    case SDLK_HOME: e.key = Key::Home; break;
    case SDLK_END: e.key = Key::End; break;
    case SDLK_PAGEUP: e.key = Key::PageUp; break;
    case SDLK_PAGEDOWN: e.key = Key::PageDown; break;
    case SDLK_SPACE: e.key = Key::Space; e.character = " "; break;
    default:
      // Function keys carry their number, so SDLK_F3 gives 3; F13 to F24 are offset from 13
      // separately because their keycodes do not follow F12's.
      if (code >= SDLK_F1 && code <= SDLK_F12) {
        e.key = Key::Function;
        e.function = int(code - SDLK_F1) + 1;
      } else if (code >= SDLK_F13 && code <= SDLK_F24) {
        e.key = Key::Function;
        e.function = int(code - SDLK_F13) + 13;
      } else if (code > 32 && !(code & SDLK_SCANCODE_MASK)) {
        e.key = Key::Character;
        e.character = utf8_of(char32_t(code));
      }
      break;
  }
  return e;
}

inline std::optional<InputEvent> translate(const SDL_Event& ev) {
  InputEvent e;
  using T = InputEvent::Type;
  switch (ev.type) {
    case SDL_MOUSEMOTION:
      e.type = T::PointerMoved;
      e.x = float(ev.motion.x);
      e.y = float(ev.motion.y);
      return e;
    case SDL_MOUSEBUTTONDOWN: case SDL_MOUSEBUTTONUP:
      e.type = ev.type == SDL_MOUSEBUTTONDOWN ? T::PointerPressed : T::PointerReleased;
      e.x = float(ev.button.x);
      e.y = float(ev.button.y);
      // Only right and middle are told apart; left and every other button become 1.
      e.button = ev.button.button == SDL_BUTTON_RIGHT ? 3 : ev.button.button == SDL_BUTTON_MIDDLE ? 2 : 1;
      e.clicks = ev.button.clicks;
      return e;
    case SDL_MOUSEWHEEL: {
      e.type = T::Wheel;
      // Flipped wheels report inverted deltas, so both axes are negated to give one direction for
      // every device; the pointer position and modifiers are read from the current SDL state,
      // since only the deltas come from the event.
      float flip = ev.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
      e.dx = ev.wheel.preciseX * flip;
      e.dy = ev.wheel.preciseY * flip;
      e.key.modifiers = modifiers_of(SDL_GetModState());
      int mx = 0, my = 0;
      SDL_GetMouseState(&mx, &my);
      e.x = float(mx);
      e.y = float(my);
      return e;
    }
    case SDL_KEYDOWN: case SDL_KEYUP:
      e.type = ev.type == SDL_KEYDOWN ? T::KeyPressed : T::KeyReleased;
      e.key = translate_key(ev.key);
      return e;
    case SDL_TEXTINPUT:
      e.type = T::TextInput;
      e.text = ev.text.text;
      return e;
    case SDL_TEXTEDITING:
      e.type = T::TextEditing;
      e.text = ev.edit.text;
      {
        // SDL gives the cursor in characters; fields keep bytes
        std::size_t bytes = 0;
        int chars = ev.edit.start;
        const std::string& t = e.text;
        while (chars-- > 0 && bytes < t.size()) {
          ++bytes;
          while (bytes < t.size() && (static_cast<unsigned char>(t[bytes]) & 0xC0) == 0x80) ++bytes;
        }
        e.preedit_cursor = int(bytes);
      }
      return e;
    // Unhandled event types yield no input event.
    default: return std::nullopt;
  }
}

}  // namespace pilsar::ui
