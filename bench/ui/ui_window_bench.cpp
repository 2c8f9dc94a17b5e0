// With a real window (needs a display, e.g. under xvfb-run): time from start to
// the first frame, and the processor time the loop uses while nothing happens.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <variant>

#include "ui/runner.hpp"

namespace {

using namespace pilsar::ui;
using Clock = std::chrono::steady_clock;

struct FirstFrame {};
struct IdleStart {};
struct IdleEnd {};
using Message = std::variant<FirstFrame, IdleStart, IdleEnd>;

struct App {};

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

}  // namespace

int main() {
  auto t0 = Clock::now();
  double idle_cpu = 0;
  Program<App, Message> p;
  p.boot = [] {
    using namespace std::chrono_literals;
    return std::pair{std::make_unique<App>(),
                     Task::batch({Task::done(Message(FirstFrame{})), Task::after(500ms, Task::done(Message(IdleStart{}))),
                                  Task::after(2500ms, Task::done(Message(IdleEnd{})))})};
  };
  p.update = [&](App&, Message m) -> Task {
    if (std::holds_alternative<FirstFrame>(m))
      std::printf("start to first frame: %.1f ms (goal 300 ms)\n",
                  std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (std::holds_alternative<IdleStart>(m)) idle_cpu = cpu_ms();
    if (std::holds_alternative<IdleEnd>(m)) {
      std::printf("processor time while idle for 2 s: %.1f ms\n", cpu_ms() - idle_cpu);
      return Task::exit();
    }
    return Task::none();
  };
  p.view = [](const App&) {
    const Palette& pal = dark_palette();
    return container(text("idle").size(20)).center().style(card_style(pal.background, pal.text));
  };
  auto r = run(Settings{}, p);
  if (!r) {
    std::fprintf(stderr, "Error: %s\n", r.error().describe().c_str());
    return 1;
  }
  return 0;
}
