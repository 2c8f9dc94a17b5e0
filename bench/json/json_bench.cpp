// Time and peak heap of the strict reader on replies at the 4 MiB cap, in the
// shapes that cost most: repeats of one key, of many keys, repeats under a long
// path of long keys at the depth limit, many small objects with repeats, and
// repeated keys whose dropped values held repeats. Each prints its peak heap
// beside the input size, and that of nlohmann's plain reader for the same text.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "json/strict.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void count_in(void* p) {
  const std::size_t now = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  count_in(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr std::size_t kCap = std::size_t{4} << 20;

// Heap held at the worst moment of `run`, beyond what was held before.
template <class F>
std::size_t peak_of(F&& run) {
  const std::size_t base = g_live.load();
  g_peak.store(base);
  run();
  return g_peak.load() - base;
}

// `open`, then `unit(i)` for i = 0, 1, ... while the text stays under the cap, then `close`.
template <class Unit>
std::string fill(std::string open, Unit unit, std::string_view close) {
  std::string s = std::move(open);
  for (std::size_t i = 0;; ++i) {
    std::string u = unit(i);
    if (s.size() + u.size() + close.size() > kCap) break;
    s += u;
  }
  if (s.back() == ',') s.pop_back();
  return s + std::string(close);
}

std::string hex_key(std::size_t i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%05zx", i);
  return buf;
}

std::string one_key() {
  return fill("{", [](std::size_t) { return std::string("\"k\":0,"); }, "}");
}

// Every key given twice: as many distinct repeated keys as fit.
std::string many_keys() {
  return fill("{", [](std::size_t i) { return "\"" + hex_key(i / 2) + "\":0,"; }, "}");
}

// 1000 keys given again and again, in turn.
std::string key_cycle() {
  return fill("{", [](std::size_t i) { return "\"" + hex_key(i % 1000) + "\":0,"; }, "}");
}

// 127 objects under keys of 16 KiB each (2 MiB of path), then repeats in the innermost.
std::string deep_long_path() {
  std::string open;
  for (int d = 0; d < 127; ++d) open += "{\"" + std::string(16 << 10, static_cast<char>('a' + d % 26)) + "\":";
  return fill(open + "{", [](std::size_t i) { return i % 2 ? std::string("\"k\":0,") : "\"" + hex_key(i) + "\":0,"; },
              std::string(128, '}'));
}

std::string small_objects() {
  return fill("[", [](std::size_t) { return std::string(R"({"a":0,"a":0},)"); }, "]");
}

// The same key again and again, each value an object with a repeat of its own.
std::string replaced_values() {
  return fill("{", [](std::size_t) { return std::string(R"("a":{"b":0,"b":[{"c":0,"c":0}]},)"); }, "}");
}

void read(benchmark::State& state, std::string (*make)()) {
  const std::string text = make();
  const std::size_t plain = peak_of([&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); });
  std::size_t peak = 0;
  for (auto _ : state) {
    peak = peak_of([&] {
      pilsar::json::StrictDocument doc;
      std::string error;
      if (!pilsar::json::parse_strict(text, doc, error)) state.SkipWithError(error.c_str());
      benchmark::DoNotOptimize(doc.root());
    });
  }
  const double size = static_cast<double>(text.size());
  state.counters["input_MiB"] = size / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["peak_x_input"] = static_cast<double>(peak) / size;
  state.counters["plain_peak_x_input"] = static_cast<double>(plain) / size;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK_CAPTURE(read, one_key, one_key)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read, many_keys, many_keys)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read, key_cycle, key_cycle)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read, deep_long_path, deep_long_path)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read, small_objects, small_objects)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read, replaced_values, replaced_values)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
