#pragma once
// The window runner: opens the window, runs the event loop on the calling thread
// (the interface thread) and drives the application's functions:
//
//   boot -> (App, Task); update(App&, Message) -> Task; view(const App&) -> Element;
//   title(const App&) -> string; subscription(const App&) -> Subscription.
//
// After every batch of messages the subscriptions are diffed, the title is set
// when it changed and the view is rebuilt. Nothing is redrawn while nothing
// happens: the loop sleeps until input, a timer or a finished task wakes it.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ui/element.hpp"
#include "ui/task.hpp"
#include "ui/theme.hpp"

namespace pilsar::ui {

struct WindowSettings {
  int width = 1280, height = 720;  // inner size, logical pixels; centred when opened
  std::string title = "pilsar";
  std::string app_id = "pilsar";  // X11 class and Wayland app id
  std::vector<std::uint8_t> icon_rgba;  // icon_size * icon_size RGBA pixels; empty: our own 64 x 64 icon
  int icon_size = 64;
  bool resizable = true;
};

struct Settings {
  WindowSettings window;
  float default_text_size = 16;
  Font default_font;
  bool antialiasing = true;
  int io_threads = 2;
  int blocking_threads = 4;
};

// Why the runner could not run; describe() names the failed stage first.
struct RunError {
  std::string stage;  // "creating the asynchronous executor", "creating the window", ...
  std::string detail;
  std::string describe() const { return stage + ": " + detail; }
};

// Type-erased program; run() below builds one from typed functions.
struct ProgramCore {
  // Optional: runs once the display is reached, before the window is made.
  std::function<void()> before_window;
  std::function<Task()> boot;
  std::function<Task(Msg&&)> update;
  std::function<Element()> view;
  std::function<std::string()> title;
  std::function<Subscription()> subscription;
  std::function<std::shared_ptr<const Theme>()> theme;
  // Optional: runs once the event loop has ended, before the window closes and
  // the runtime's threads are stopped and waited for.
  std::function<void()> ended;
};

std::expected<void, RunError> run_core(const Settings& settings, ProgramCore program);

template <class App, class Message>
struct Program {
  std::function<void()> before_window;  // optional: see ProgramCore
  std::function<std::pair<std::unique_ptr<App>, Task>()> boot;
  std::function<Task(App&, Message)> update;
  std::function<Element(const App&)> view;
  std::function<std::string(const App&)> title;          // optional
  std::function<Subscription(const App&)> subscription;  // optional
  std::function<std::shared_ptr<const Theme>(const App&)> theme;  // optional: toolkit defaults
  std::function<void()> ended;  // optional: see ProgramCore
};

template <class App, class Message>
ProgramCore erase(Program<App, Message> p) {
  auto app = std::make_shared<std::unique_ptr<App>>();
  ProgramCore core;
  core.before_window = std::move(p.before_window);
  core.ended = std::move(p.ended);
  core.boot = [app, boot = std::move(p.boot)] {
    auto [a, task] = boot();
    *app = std::move(a);
    return std::move(task);
  };
  core.update = [app, f = std::move(p.update)](Msg&& m) -> Task {
    if (auto* msg = std::any_cast<Message>(&m)) return f(**app, std::move(*msg));
    return Task::none();
  };
  core.view = [app, f = std::move(p.view)] { return f(**app); };
  if (p.title) core.title = [app, f = std::move(p.title)] { return f(**app); };
  if (p.subscription) core.subscription = [app, f = std::move(p.subscription)] { return f(**app); };
  if (p.theme) core.theme = [app, f = std::move(p.theme)] { return f(**app); };
  return core;
}

template <class App, class Message>
std::expected<void, RunError> run(const Settings& settings, Program<App, Message> program) {
  return run_core(settings, erase(std::move(program)));
}

// Our own 64 x 64 window icon, RGBA.
std::vector<std::uint8_t> window_icon_rgba();

}  // namespace pilsar::ui
