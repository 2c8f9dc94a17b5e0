#pragma once
// Work the application asks the runner for (Task), the event sources it listens
// to (Subscription), and the input events those sources see.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/element.hpp"

namespace pilsar::ui {

enum class Key : std::uint8_t {
  Other, Character, Enter, Escape, Tab, Backspace, Delete, Left, Right, Up, Down,
  Home, End, PageUp, PageDown, Space, Function,
};

struct Modifiers {
  bool shift = false, ctrl = false, alt = false, logo = false;
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

struct KeyEvent {
  Key key = Key::Other;
  int function = 0;        // 1..24 for Key::Function
  std::string character;   // what the layout types, lower case ("v", "ñ"); empty if none
  std::string physical;    // the Latin letter or digit at this physical position ("v")
  std::string name;        // the key's name ("F9", "Return", "A")
  Modifiers modifiers;
  bool repeat = false;
};

struct Event {
  enum class Type : std::uint8_t {
    KeyPressed, KeyReleased, PointerMoved, WindowOpened, WindowResized,
    WindowFocused, WindowUnfocused, FileDropped, CloseRequested,
  };
  Type type = Type::PointerMoved;
  KeyEvent key;
  float x = 0, y = 0;           // pointer position
  float width = 0, height = 0;  // window size (logical pixels)
  std::string path;             // dropped file
  bool captured = false;        // a widget already acted on it (for example a focused input)
};

// Handle given to background work: emits messages back to the interface thread.
// Copyable and thread-safe; emits after the work was cancelled are dropped.
class Emitter {
 public:
  struct State;
  Emitter() = default;
  explicit Emitter(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void emit(Msg m) const;
  bool stopped() const;
  // Runs f once when the work is cancelled (at once when it already is).
  void on_stop(std::function<void()> f) const;
  // The runtime's asio::io_context (see ui/asio.hpp); null in headless tests.
  void* io_context() const;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

class Task {
 public:
  enum class Type : std::uint8_t {
    Done, Perform, Run, ReadClipboard, After, Focus, FocusNext, FocusPrevious, SelectAll,
    ScrollTo, ScrollToEnd, WriteClipboard, Attention, Exit,
  };
  struct Action {
    Type type = Type::Done;
    Msg msg;
    std::function<Msg()> work;
    std::function<void(Emitter)> run;
    std::function<Msg(std::optional<std::string>)> clipboard;
    std::string text;  // widget id or clipboard text
    float value = 0;
    std::chrono::milliseconds delay{0};
    std::shared_ptr<Task> then;
  };

  Task() = default;
  static Task none() { return {}; }
  static Task done(Msg m);
  static Task batch(std::vector<Task> tasks);
  // Runs work on the blocking pool; its result comes back as a message.
  static Task perform(std::function<Msg()> work);
  // Runs work on an asynchronous worker thread; it may emit any number of messages.
  static Task run(std::function<void(Emitter)> work);
  static Task read_clipboard(std::function<Msg(std::optional<std::string>)> to_msg);
  static Task after(std::chrono::milliseconds delay, Task then);
  static Task focus(std::string id);
  static Task focus_next();
  static Task focus_previous();
  static Task select_all(std::string id);
  static Task scroll_to(std::string id, float relative_y);  // 0 top, 1 end
  static Task scroll_to_end(std::string id);
  static Task write_clipboard(std::string text);
  static Task request_attention();
  static Task exit();  // ends the event loop; run() returns success

  bool empty() const { return actions_.empty(); }
  const std::vector<Action>& actions() const { return actions_; }
  std::vector<Action>& actions() { return actions_; }

 private:
  std::vector<Action> actions_;
};

class Subscription {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Type : std::uint8_t { Timer, Events, Stream };
  struct Recipe {
    Type type = Type::Timer;
    std::string identity;  // equal identities between rebuilds keep running
    std::chrono::milliseconds period{0};
    std::function<Msg(Clock::time_point)> tick;
    std::function<std::optional<Msg>(const Event&)> filter;
    std::function<void(Emitter)> start;
  };

  Subscription() = default;
  static Subscription none() { return {}; }
  static Subscription batch(std::vector<Subscription> subs);
  // A tick every period; an unchanged period keeps its phase across rebuilds.
  static Subscription every(std::chrono::milliseconds period, std::function<Msg(Clock::time_point)> tick,
                            std::string tag = {});
  // Every window and input event, through a filter.
  static Subscription events(std::function<std::optional<Msg>(const Event&)> filter, std::string tag = {});
  // Key presses only.
  static Subscription key_presses(std::function<std::optional<Msg>(const KeyEvent&)> filter,
                                  std::string tag = {});
  static Subscription close_requests(Msg m);
  // Long-running work keyed by id: started when first listed, cancelled when no
  // longer listed; it emits messages through the emitter meanwhile.
  static Subscription stream(std::string id, std::function<void(Emitter)> start);

  const std::vector<Recipe>& recipes() const { return recipes_; }

 private:
  std::vector<Recipe> recipes_;
};

}  // namespace pilsar::ui
