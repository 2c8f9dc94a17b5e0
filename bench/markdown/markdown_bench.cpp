// Parse time of 1 MB rules texts: ordinary rules, and long runs of markup
// characters or openers that never close, which must cost no more than text.
#include <benchmark/benchmark.h>

#include <string>

#include "markdown/markdown.hpp"

namespace {

// 1 << 20 = 1,048,576 bytes, the target size of every generated text.
constexpr std::size_t kSize = 1 << 20;

// Appends whole copies of `unit` until the size reaches kSize, so the result can overshoot by up
// to unit.size() - 1 bytes; for " _a_b" that is 209,716 copies, 1,048,580 bytes. The reserve
// covers that overshoot, so the string never reallocates.
std::string repeat(std::string_view unit) {
  std::string s;
  s.reserve(kSize + unit.size());
  while (s.size() < kSize) s += unit;
  return s;
}

// 174,762 copies of "__a " (699,048 bytes) open bold again and again, then 349,525 underscores
// follow, for 1,048,573 bytes in all.
std::string nested() {
  std::string s;
  for (std::size_t i = 0; i < kSize / 6; ++i) s += "__a ";
  s += std::string(kSize / 3, '_');
  return s;
}

// Counting iterations times the text size makes the reported rate bytes per second of input.
void parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(pilsar::markdown::parse_markdown_blocks(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Covers a heading, both ordered-list markers, a nested item, a code span, a link with
// parentheses, a quote and a rule.
const std::string kRules = repeat(
    "# Rules of the house\n\n"
    "1. Be **kind**; no *personal* attacks.\n"
    "2) Keep `#general` on topic, see https://example.org/faq_(long).\n"
    "  - no spam, no snake_case_jokes\n"
    "> Moderators decide.\n> Appeals: __write__ to @mods.\n\n---\n");

}  // namespace

BENCHMARK_CAPTURE(parse, rules, kRules)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, stars, repeat("*"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, underscores, repeat("_"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, backticks, repeat("`"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, brackets, repeat("["))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, unclosed_underscores, repeat(" _a_b"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, unclosed_stars, repeat("*a**"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, nested_bold, nested())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, failing_links, repeat("http:///"))->Unit(benchmark::kMillisecond);
// One link start followed by about 1 MiB of closing parentheses.
BENCHMARK_CAPTURE(parse, closing_parens, "https://a" + repeat(")"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, short_lines, repeat("*a\n"))->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
