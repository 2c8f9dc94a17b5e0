#pragma once
// Layout, drawing and input handling of an element tree; shared by the window
// runner and the headless harness. Internal to the toolkit.
#include <cairo.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/element.hpp"
#include "ui/task.hpp"
#include "ui/theme.hpp"

namespace pilsar::ui {

struct InputEvent {
  enum class Type : std::uint8_t {
    PointerMoved, PointerPressed, PointerReleased, PointerLeft, Wheel,
    KeyPressed, KeyReleased, TextInput, TextEditing,
  };
  Type type = Type::PointerMoved;
  float x = 0, y = 0;
  int button = 1;  // 1 primary, 2 middle, 3 secondary
  int clicks = 1;
  float dx = 0, dy = 0;  // wheel, in lines (dy positive: away from the user; dx: to the right)
  // key.modifiers: the modifiers held during a wheel turn
  KeyEvent key;
  std::string text;       // typed text or pre-edit text
  int preedit_cursor = 0;  // bytes into the pre-edit text
};

struct Services {
  std::function<std::optional<std::string>()> read_clipboard;
  std::function<void(const std::string&)> write_clipboard;
  // A text field gained or lost the keyboard; caret rectangle for the input method.
  std::function<void(bool active, Rect caret)> text_input;
  // The clock the caret blinks by; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Half a blink: the caret is shown this long, then hidden this long.
inline constexpr std::chrono::milliseconds CARET_BLINK{530};

class Engine {
 public:
  explicit Engine(Services services = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void set_view(Element root);
  const Element& view() const;
  void resize(float width, float height);
  void set_theme(std::shared_ptr<const Theme> theme);

  void layout();
  // Paints what changed since the last frame, or the whole window for the first
  // one and after resize(), set_theme() or repaint_all(): the theme's background
  // and the tree over those parts only; the surface keeps the rest from the
  // frames before. Lays out first when needed. Returns the parts painted, in the
  // surface's pixels: what to show; none when nothing visible changed.
  std::vector<PixelRect> draw(cairo_t* cr);
  void repaint_all();  // the next frame paints everything (the surface lost its pixels)
  // Returns whether a widget acted on the event.
  bool handle(const InputEvent& ev);
  std::vector<Msg> take_messages();
  bool dirty() const;
  Cursor cursor() const;

  // A task's action on the widgets (focus, select-all, scrolling): applied and
  // true, or false for any other kind of action. Runners apply them once the view
  // built after the update that returned them is set, so a field the update has
  // just opened can take the focus.
  bool apply(const Task::Action& a);

  void focus(const std::string& id);
  void focus_next(bool backwards);
  void select_all(const std::string& id);
  void scroll_to(const std::string& id, float relative_y, bool to_end);
  std::optional<std::string> focused_id() const;
  bool text_focused() const;

  // Whether the window has the keyboard; the caret blinks only while it has.
  void set_window_focused(bool focused);
  // When the caret next turns on or off; none while no text field blinks, so an
  // idle window without a focused field never wakes for it.
  std::optional<std::chrono::steady_clock::time_point> next_wake() const;
  bool caret_shown() const;  // at the engine's clock now

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Fonts in the same fontconfig set the toolkit draws with (embedded ones included).
void ensure_fonts();

}  // namespace pilsar::ui
