// The sound output's data callback (mixing playing cues into one device buffer)
// and the one-time decoding of the built-in clips.
#include <benchmark/benchmark.h>

#include "audio/sample.hpp"
#include "sounds/clips.hpp"
#include "sounds/mix.hpp"

using namespace pilsar::sounds;

static void BM_MixThreeCuesStereoS16(benchmark::State& state) {
  auto clips = decode_clips(kBuiltinClips);
  ActiveList list;
  list.clips.reserve(8);
  std::vector<std::int16_t> buf(480 * 2);  // one 10 ms period
  for (auto _ : state) {
    if (list.clips.size() < 3) {
      state.PauseTiming();
      for (int c : {0, 10, 16}) list.clips.push_back({clips[c], clips[c]->size(), 0, 0.8F});
      state.ResumeTiming();
    }
    mix_into(list, buf.data(), 480, 2, std::int16_t{0}, pilsar::audio::float_to_s16);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_MixThreeCuesStereoS16);

static void BM_DecodeBuiltinClips(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(decode_clips(kBuiltinClips));
}
BENCHMARK(BM_DecodeBuiltinClips)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
