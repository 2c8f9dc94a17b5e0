// With a real window (needs a display, e.g. under xvfb-run): time from start to
// the first frame, and the processor time the loop uses while nothing happens.
// The first run drives a bare view; the second the real application, booted
// from a temporary home the way the program boots (the sign-in screen with its
// moving wave); the third a signed-in window with the caret blinking in the
// composer of a text room. Goals, of one core: the sign-in screen focused at
// most 1.5 %, the composer's caret at most 0.3 %, any window idle and
// unfocused under 0.1 %.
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
#if PILSAR_BENCH_SIGNED_IN
#include "app/core.hpp"
#include "app_driver/app_driver.hpp"
#endif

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

double print_idle(const char* name, const char* phase, double used) {
  const double percent = used / 2000 * 100;
  std::printf("%s: processor time for 2 s %s: %.1f ms (%.3f %% of one core)\n", name, phase, used, percent);
  return percent;
}

// What the focused reading may come to, in % of one core; none: no goal.
struct Goals {
  const char* name;
  double focused = -1;
};

// Reads the processor time from a thread of its own while the program gets no
// input at all: first as started (focused), then after the window has lost the
// keyboard, which stops the caret and the sign-in screen's animation. The
// readings bring no message into the program, so they cause no redraw. The
// unfocused reading starts after the update check the program schedules 5 s
// after start has come and gone.
void watch_idle(Goals goals) {
  const char* name = goals.name;
  std::this_thread::sleep_for(500ms);
  double start = cpu_ms();
  std::this_thread::sleep_for(2000ms);
  const double focused = print_idle(name, "with the window focused (caret and animations running)", cpu_ms() - start);
  if (goals.focused >= 0)
    std::printf("%s: focused goal at most %.1f %% of one core: %s\n", name, goals.focused,
                focused <= goals.focused ? "met" : "missed");
  blur_window();
  std::this_thread::sleep_for(3500ms);
  start = cpu_ms();
  std::this_thread::sleep_for(2000ms);
  const double idle = print_idle(name, "idle, window unfocused", cpu_ms() - start);
  std::printf("%s: idle goal under 0.1 %% of one core: %s\n", name, idle < 0.1 ? "met" : "missed");
  std::fflush(stdout);
}

// Wraps a program: boots it with the probes and answers them; everything else is
// its own.
ProgramCore measured(ProgramCore inner, Goals goals, Clock::time_point t0) {
  const char* name = goals.name;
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
  inner.update = [update, goals, name, t0, views, watcher](Msg&& m) -> Task {
    auto* probe = std::any_cast<Message>(&m);
    if (!probe) return update(std::move(m));
    if (std::holds_alternative<FirstFrame>(*probe)) {
      std::printf("%s: start to first frame: %.1f ms (goal 150 ms)\n", name,
                  std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      *watcher = std::thread(watch_idle, goals);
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
  auto r = run_core(Settings{}, measured(erase(std::move(p)), Goals{"bare view"}, t0));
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
  // Every service on loopback where nothing listens: the update check five
  // seconds in must not look up the placeholder addresses.
  for (const char* v : {"PILSAR_AUTH_URL", "PILSAR_WEB_URL", "PILSAR_AVATAR_URL"}) ::setenv(v, "http://127.0.0.1:9", 1);
  ::setenv("PILSAR_UPDATE_URL", "http://127.0.0.1:9/client/latest.json", 1);
  auto boot = pilsar::main::prepare_boot();
  if (!boot) {
    std::fprintf(stderr, "Error: %s\n", boot.error().c_str());
    return 1;
  }
  Settings settings = pilsar::main::toolkit_settings(pilsar::main::gui_settings());
  std::optional<pilsar::store::BootRecord> slot(std::move(*boot));
  auto r = run_core(settings, measured(erase(pilsar::main::app_program(slot, settings)), Goals{"sign-in screen", 1.5}, t0));
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  if (!r) std::fprintf(stderr, "Error: %s\n", r.error().describe().c_str());
  return r ? 0 : 1;
}

#if PILSAR_BENCH_SIGNED_IN
// A signed-in window on a text room of a connected channel, its composer
// focused: the caret blinks and nothing else moves. The application's state is
// made by the core test driver; nothing here reaches a network.
int composer() {
  const auto t0 = Clock::now();
  pilsar::test::DriverOptions options;
  options.session_json = pilsar::test::kSession;
  const char* display = std::getenv("DISPLAY");
  const std::string shown_on = display ? display : "";
  pilsar::test::AppDriver driver(options);  // keeps the tests off the display
  ::setenv("DISPLAY", shown_on.c_str(), 1);
  pilsar::app::App& app = driver.app();
  pilsar::app::ChannelEntry e;
  e.server.id = 1;
  e.server.name = "bench";
  e.status.value = pilsar::app::ChannelStatus::Connected{};
  e.commands.emplace();
  e.connection.emplace();
  auto& c = *e.connection;
  c.server_name = "bench";
  pilsar::protocol::Member me;
  me.user_id = *pilsar::app::Uuid::parse("6f1c0a52-3b7e-4d2a-9c1e-2f4b5a6d7e80");
  me.username = "ana";
  me.display_name = "Ana";
  c.members.upsert(me);
  c.you = me;
  c.rooms.push_back(pilsar::protocol::Room{.id = 1, .kind = pilsar::protocol::RoomKind::Text, .name = "general"});
  auto& history = c.messages[1];
  history.requested = true;
  for (std::int64_t i = 1; i <= 40; ++i) {
    pilsar::protocol::Message m;
    m.id = i;
    m.room_id = 1;
    m.author_id = me.user_id;
    m.created_at = 1'700'000'000'000 + i * 40'000;
    m.body = i % 3 ? "a line of chat with **bold** and `code`" : "a longer message that wraps onto a second line "
                                                              "in a column of this width, with an emoji 🎉";
    history.messages[i] = std::move(m);
  }
  e.selected_room = 1;
  app.channels.push_back(std::move(e));
  app.view_channel = 1;

  ProgramCore p;
  p.boot = [] { return Task::focus("composer"); };
  p.update = [](Msg&&) { return Task::none(); };
  p.view = [&app] { return app.view(); };
  p.theme = [theme = theme_for(app.palette)] { return theme; };
  auto r = run_core(Settings{}, measured(std::move(p), Goals{"composer", 0.3}, t0));
  if (!r) std::fprintf(stderr, "Error: %s\n", r.error().describe().c_str());
  return r ? 0 : 1;
}
#else
int composer() { return 0; }
#endif

}  // namespace

int main() { return bare_view() | application() | composer(); }
