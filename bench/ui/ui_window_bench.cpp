// With a real window (needs a display, e.g. under xvfb-run): time from start to
// the first frame, and the processor time the loop uses while nothing happens.
// The first run drives a bare view; the second the real application, booted
// from a temporary home the way the program boots.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <variant>

#include "app/message.hpp"
#include "app/state.hpp"
#include "main/entry.hpp"
#include "main/window.hpp"
#include "ui/runner.hpp"

// Takes the keyboard away from the program's window (blur.cpp).
void blur_window();

namespace {

using namespace pilsar::ui;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct FirstFrame {};
struct IdleEnd {};
using Message = std::variant<FirstFrame, IdleEnd>;

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

void print_idle(const char* name, const char* phase, double used) {
  std::printf("%s: processor time for 2 s %s: %.1f ms (%.3f %% of one core)\n", name, phase, used,
              used / 2000 * 100);
}

// Reads the processor time from a thread of its own while the program gets no
// input at all: first as started (focused), then after the window has lost the
// keyboard, which stops the caret and the sign-in screen's animation. The
// readings bring no message into the program, so they cause no redraw. The
// unfocused reading starts after the update check the program schedules 5 s
// after start has come and gone.
void watch_idle(const char* name) {
  std::this_thread::sleep_for(500ms);
  double start = cpu_ms();
  std::this_thread::sleep_for(2000ms);
  print_idle(name, "with the window focused (caret and animations running)", cpu_ms() - start);
  blur_window();
  std::this_thread::sleep_for(3500ms);
  start = cpu_ms();
  std::this_thread::sleep_for(2000ms);
  const double used = cpu_ms() - start;
  print_idle(name, "idle, window unfocused", used);
  std::printf("%s: idle goal under 0.1 %% of one core: %s\n", name, used / 2000 * 100 < 0.1 ? "met" : "missed");
  std::fflush(stdout);
}

// Wraps a program: boots it with the probes and answers them; everything else is
// its own.
ProgramCore measured(ProgramCore inner, const char* name, Clock::time_point t0) {
  auto boot = inner.boot;
  inner.boot = [boot, name, t0] {
    const auto start = Clock::now();
    Task t = boot();
    std::printf("%s: window open after %.1f ms; boot took %.1f ms\n", name,
                std::chrono::duration<double, std::milli>(start - t0).count(),
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    return Task::batch({std::move(t), Task::done(Message(FirstFrame{}))});
  };
  // The first view's build, and the average over the rest.
  auto view = inner.view;
  auto views = std::make_shared<std::pair<int, double>>(0, 0.0);
  inner.view = [view, views, name] {
    const auto start = Clock::now();
    Element e = view();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (views->first++ == 0) std::printf("%s: first view built in %.2f ms\n", name, ms);
    else views->second += ms;
    return e;
  };
  auto update = inner.update;
  auto watcher = std::make_shared<std::thread>();
  inner.update = [update, name, t0, views, watcher](Msg&& m) -> Task {
    auto* probe = std::any_cast<Message>(&m);
    if (!probe) return update(std::move(m));
    if (std::holds_alternative<FirstFrame>(*probe)) {
      std::printf("%s: start to first frame: %.1f ms (goal 150 ms)\n", name,
                  std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      *watcher = std::thread(watch_idle, name);
      return Task::after(8200ms, Task::done(Message(IdleEnd{})));
    }
    watcher->join();
    if (views->first > 1)
      std::printf("%s: %d later views built in %.3f ms each\n", name, views->first - 1,
                  views->second / (views->first - 1));
    return Task::exit();
  };
  return inner;
}

struct Bare {};

int bare_view() {
  const auto t0 = Clock::now();
  Program<Bare, int> p;
  p.boot = [] { return std::pair{std::make_unique<Bare>(), Task::none()}; };
  p.update = [](Bare&, int) { return Task::none(); };
  p.view = [](const Bare&) {
    const Palette& pal = dark_palette();
    return container(text("idle").size(20)).center().style(card_style(pal.background, pal.text));
  };
  auto r = run_core(Settings{}, measured(erase(std::move(p)), "bare view", t0));
  if (!r) std::fprintf(stderr, "Error: %s\n", r.error().describe().c_str());
  return r ? 0 : 1;
}

int application() {
  const auto t0 = Clock::now();
  // A private home without a session bus, so nothing of the user's is touched
  // and the secrets go to files.
  char tmpl[] = "/tmp/pilsar-bench-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(tmpl);
  ::setenv("HOME", home.c_str(), 1);
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "PILSAR_PROFILE"}) ::unsetenv(v);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto boot = pilsar::main::prepare_boot();
  if (!boot) {
    std::fprintf(stderr, "Error: %s\n", boot.error().c_str());
    return 1;
  }
  Settings settings = pilsar::main::toolkit_settings(pilsar::main::gui_settings());
  std::optional<pilsar::store::BootRecord> slot(std::move(*boot));
  auto r = run_core(settings, measured(erase(pilsar::main::app_program(slot, settings)), "application", t0));
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  if (!r) std::fprintf(stderr, "Error: %s\n", r.error().describe().c_str());
  return r ? 0 : 1;
}

}  // namespace

int main() { return bare_view() | application(); }
