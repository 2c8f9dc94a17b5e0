// Parse time of 1 MB message texts: ordinary chat, and long runs of markup
// characters or links that keep failing.
#include <benchmark/benchmark.h>

#include <string>

#include "markup/markup.hpp"
#include "markup/unicode.hpp"

namespace {

// 1 << 20 bytes, the size each repeated text reaches or just passes.
constexpr std::size_t kSize = 1 << 20;

// Adds whole units until kSize is reached; the extra unit.size() in the reserve holds the last
// copy that crosses it.
std::string repeat(std::string_view unit) {
  std::string s;
  s.reserve(kSize + unit.size());
  while (s.size() < kSize) s += unit;
  return s;
}

void parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(pilsar::markup::parse_markup(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Counts clusters by jumping from each boundary to the next; the loop ends only because every call
// returns a position past `pos`.
void graphemes(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) pos = pilsar::markup::next_grapheme_boundary(text, pos);
    benchmark::DoNotOptimize(n);
  }
  // Bytes processed are the whole text per iteration, so chat and emoji rates compare per byte.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// One line mixing a mention, bold, a code span, italics and a link with parentheses, repeated to
// about 1 MiB.
const std::string kChat = repeat(
    "hey @alice, did you see **this**? `make -j3` broke on *my* box: https://example.org/log_(1).txt\n");

}  // namespace

BENCHMARK_CAPTURE(parse, chat, kChat)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, stars, repeat("*"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, backticks, repeat("`"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, brackets, repeat("["))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, at_signs, repeat("@"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, failing_links, repeat("http:///"))->Unit(benchmark::kMillisecond);
// A single link start, then about 1 MiB of closing parentheses.
BENCHMARK_CAPTURE(parse, closing_parens, "https://a" + repeat(")"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(graphemes, chat, kChat)->Unit(benchmark::kMillisecond);
// Each unit joins three people with zero-width joiners, then gives a pair of regional indicators
// and an e with a combining acute.
BENCHMARK_CAPTURE(graphemes, emoji, repeat("\U0001f468\u200d\U0001f469\u200d\U0001f467\U0001f1ea\U0001f1f8e\u0301"))
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
