// The signed-out window rebuilds its whole view, with the 64 bars of the
// wave, on every 50 ms animation tick: time of one tick (view built, laid out
// and the changed part drawn over the last frame at 1280 x 720, with how many
// pixels and rectangles that is), and of building the view alone. Goal: a
// tick well under its 50 ms, so the wave costs little of a core.
#include <benchmark/benchmark.h>

#include "app/state.hpp"
#include "ui/headless.hpp"

namespace {

using pilsar::app::App;

void BM_SignInTick(benchmark::State& state) {
  App app;
  app.palette = pilsar::ui::dark_palette();
  pilsar::ui::Harness h(1280, 720);
  h.theme(app.palette);
  h.view([&] { return app.view(); });
  h.frame();
  double pixels = 0, rects = 0;
  for (auto _ : state) {
    app.animation_time += 0.05f;
    h.view([&] { return app.view(); });
    h.frame();
    for (const auto& r : h.painted()) pixels += double(r.w) * r.h;
    rects += double(h.painted().size());
  }
  // What a tick repaints of the 921,600 pixels of the window.
  state.counters["painted_px"] = pixels / double(state.iterations());
  state.counters["rects"] = rects / double(state.iterations());
}
BENCHMARK(BM_SignInTick)->Unit(benchmark::kMillisecond);

void BM_SignInViewBuild(benchmark::State& state) {
  App app;
  app.palette = pilsar::ui::dark_palette();
  for (auto _ : state) {
    app.animation_time += 0.05f;
    benchmark::DoNotOptimize(app.view());
  }
}
BENCHMARK(BM_SignInViewBuild)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
