// Frame time (layout + draw) of a long virtualized message history at 1280 x 720,
// and cold start to the first frame. Goals: at most 4 ms per frame after the
// first, first frame within 300 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "ui/headless.hpp"

namespace {

using namespace pilsar::ui;

const Palette& P = dark_palette();

Element message(std::size_t i) {
  std::vector<Span> spans{span("user" + std::to_string(i % 13)).bold(), span("  ")};
  switch (i % 4) {
    case 0: spans.push_back(span("a short line of chat")); break;
    case 1:
      spans.push_back(span("look at "));
      spans.push_back(span("this link").colored(P.accent).on_link(std::string("https://example.org")));
      spans.push_back(span(" and "));
      spans.push_back(span("some_code()").code(P.surface_raised));
      break;
    case 2:
      spans.push_back(span("@someone").highlighted(P.accent.with_alpha(0.2f)).colored(P.accent));
      spans.push_back(span(" a longer message that wraps onto a second line in a column of this width, with "));
      spans.push_back(span("italic").italic());
      spans.push_back(span(" words and an emoji 🎉 for good measure, then more text to fill the line out"));
      break;
    default: spans.push_back(span("مرحبا 你好 — mixed scripts " + std::to_string(i))); break;
  }
  return container(rich_text(std::move(spans)).size(14)).padding(Padding(4, 16)).width(Fill);
}

Element history() {
  return container(virtual_list(5000, [](std::size_t i) { return std::uint64_t(i); }, message)
                       .id("history")
                       .anchor_end()
                       .scroll_style(scrollable_style(P.border)))
      .width(Fill)
      .height(Fill)
      .style(card_style(P.background, P.text));
}

void BM_HistoryFrame(benchmark::State& state) {
  Harness h(1280, 720);
  h.view(history);
  h.frame();  // first frame measures and caches
  int step = 0;
  for (auto _ : state) {
    // scroll a little each frame, as a reader does
    h.wheel(640, 360, (step++ % 40) < 20 ? 1.0f : -1.0f);
    h.frame();
  }
}
BENCHMARK(BM_HistoryFrame)->Unit(benchmark::kMillisecond);

void BM_HistoryRedrawOnly(benchmark::State& state) {
  Harness h(1280, 720);
  h.view(history);
  h.frame();
  for (auto _ : state) {
    h.view(history);  // a rebuilt view after a message, nothing scrolled
    h.frame();
  }
}
BENCHMARK(BM_HistoryRedrawOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Cold start: fonts registered, first view built, laid out and drawn.
  auto t0 = std::chrono::steady_clock::now();
  {
    Harness h(1280, 720);
    h.view(history);
    h.frame();
  }
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("cold start to first frame: %.1f ms (goal 300 ms)\n", ms);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
