// Decode + thumbnail against a plain decode by the same library, same run.
#include "media/fixtures.hpp"
#include "media/image.hpp"
#include "media/image_internal.hpp"

#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <jpeglib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

using fixtures::Bytes;
using pilsar::media::DecodedImage;

const Bytes& photo() {
  static const Bytes bytes = [] {
    DecodedImage img = fixtures::noise(4000, 3000);
    for (std::size_t i = 0; i < img.pixels.size(); i += 4)
      for (int c = 0; c < 3; ++c)
        img.pixels[i + c] = static_cast<std::uint8_t>((i / 4 % 4000) / 20 + c * 50 + img.pixels[i + c] / 8);
    return fixtures::jpeg(img, 85);
  }();
  return bytes;
}

// Frames of a quarter of the canvas moving about on it, as stickers and small
// loops are made.
const Bytes& animation() {
  static const Bytes bytes = [] {
    std::vector<fixtures::GifFrame> frames;
    for (std::uint32_t i = 0; i < 100; ++i)
      frames.push_back({.left = (i * 7) % 240, .top = (i * 5) % 180, .w = 240, .h = 180,
                        .index = static_cast<std::uint8_t>(1 + i % 3), .delay_cs = 4});
    frames.front() = {.index = 1, .delay_cs = 4};
    return fixtures::gif(480, 360, frames);
  }();
  return bytes;
}

// Every frame paints the whole canvas, as clips cut from a video are made.
const Bytes& whole_frame_animation() {
  static const Bytes bytes = [] {
    std::vector<fixtures::GifFrame> frames;
    for (std::uint32_t i = 0; i < 100; ++i)
      frames.push_back({.index = static_cast<std::uint8_t>(i % 4), .delay_cs = 4, .pattern = 5});
    return fixtures::gif(480, 360, frames);
  }();
  return bytes;
}

const Bytes& gif_of(std::int64_t which) { return which == 0 ? animation() : whole_frame_animation(); }

// libjpeg straight to RGB rows at the DCT scale 1/arg, no limits, no orientation.
// At 1/8 it shows the entropy decoding that every scale still pays.
void BM_JpegPlainDecode(benchmark::State& state) {
  const Bytes& b = photo();
  std::vector<std::uint8_t> rgb;
  for (auto _ : state) {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, b.data(), static_cast<unsigned long>(b.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    cinfo.scale_denom = static_cast<unsigned>(state.range(0));
    jpeg_start_decompress(&cinfo);
    rgb.resize(std::size_t{cinfo.output_width} * cinfo.output_height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = &rgb[std::size_t{cinfo.output_scanline} * cinfo.output_width * 3];
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    benchmark::DoNotOptimize(rgb.data());
  }
  state.counters["bytes"] = static_cast<double>(b.size());
}

void BM_JpegDecodeThumbnail(benchmark::State& state) {
  for (auto _ : state) {
    auto t = pilsar::media::decode_thumbnail(photo());
    benchmark::DoNotOptimize(t);
  }
}

void BM_JpegDecodeLimited(benchmark::State& state) {
  for (auto _ : state) {
    auto img = pilsar::media::decode_image_limited(photo());
    benchmark::DoNotOptimize(img);
  }
}

int gif_read(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<std::pair<const Bytes*, std::size_t>*>(gif->UserData);
  const int take = std::min<int>(n, static_cast<int>(src->first->size() - src->second));
  std::memcpy(out, src->first->data() + src->second, static_cast<std::size_t>(take));
  src->second += static_cast<std::size_t>(take);
  return take;
}

// giflib's own whole-file read: every frame's indices, no composition.
void BM_GifPlainDecode(benchmark::State& state) {
  for (auto _ : state) {
    std::pair<const Bytes*, std::size_t> src{&animation(), 0};
    int err = 0;
    GifFileType* gif = DGifOpen(&src, gif_read, &err);
    DGifSlurp(gif);
    benchmark::DoNotOptimize(gif->ImageCount);
    DGifCloseFile(gif, &err);
  }
}

// The still thumbnail of the animation: first frame and the animated flag.
void BM_GifDecodeThumbnail(benchmark::State& state) {
  for (auto _ : state) {
    auto t = pilsar::media::decode_thumbnail(animation());
    benchmark::DoNotOptimize(t);
  }
}

void BM_GifThumbnailFrames(benchmark::State& state) {
  std::size_t frames = 0;
  for (auto _ : state) {
    auto f = pilsar::media::decode_frames(gif_of(state.range(0)), pilsar::media::THUMB_FRAME_BUDGET,
                                          pilsar::media::FrameShape::fit(pilsar::media::THUMB_W, pilsar::media::THUMB_H));
    frames = f ? f->size() : 0;
    benchmark::DoNotOptimize(f);
  }
  state.counters["frames"] = static_cast<double>(frames);
}

// Every whole picture as the reader composes it, kept as it is.
void BM_GifFramesUnscaled(benchmark::State& state) {
  std::size_t count = 0;
  for (auto _ : state) {
    auto reader = pilsar::media::detail::open_frame_reader(gif_of(state.range(0)));
    std::vector<DecodedImage> frames;
    while (auto raw = reader->next()) frames.push_back(raw->image);
    count = frames.size();
    benchmark::DoNotOptimize(frames);
  }
  state.counters["frames"] = static_cast<double>(count);
}

// Keeps each benchmark's time (the median when repeated) to set the two
// thumbnails beside the plain decodes at the end.
class Figures : public benchmark::ConsoleReporter {
 public:
  // Plain text: the figures are read from logs and scripts as often as from a terminal.
  Figures() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median") {
        ms_[r.run_name.function_name + r.run_name.args] = r.GetAdjustedRealTime();
        if (auto f = r.counters.find("frames"); f != r.counters.end())
          frames_[r.run_name.function_name + r.run_name.args] = f->second.value;
      }
    ConsoleReporter::ReportRuns(runs);
  }

  void summary() const {
    auto line = [&](const char* what, const char* part, const char* whole, double goal) {
      const auto a = ms_.find(part), b = ms_.find(whole);
      if (a == ms_.end() || b == ms_.end()) return;
      std::printf("%s: %.1f ms against %.1f ms, ratio %.2f", what, a->second, b->second, a->second / b->second);
      if (goal > 0) std::printf(" (goal at most %.2f: %s)", goal, a->second / b->second <= goal ? "met" : "missed");
      const auto fa = frames_.find(part), fb = frames_.find(whole);
      if (fa != frames_.end() && fb != frames_.end() && fa->second > 0 && fb->second > 0)
        std::printf("; %.0f against %.0f frames, %.2f ms against %.2f ms a frame, ratio %.2f", fa->second, fb->second,
                    a->second / fa->second, b->second / fb->second,
                    (a->second / fa->second) / (b->second / fb->second));
      std::printf("\n");
    };
    line("4000 x 3000 JPEG thumbnail / plain decode", "BM_JpegDecodeThumbnail", "BM_JpegPlainDecode1", 0.5);
    line("libjpeg alone at 1/8 / plain decode", "BM_JpegPlainDecode8", "BM_JpegPlainDecode1", 0);
    line("GIF still thumbnail / plain decode of all frames", "BM_GifDecodeThumbnail", "BM_GifPlainDecode", 0);
    line("GIF thumbnail frames / unscaled frames, quarter-canvas frames", "BM_GifThumbnailFrames0",
         "BM_GifFramesUnscaled0", 1.0);
    line("GIF thumbnail frames / unscaled frames, whole-canvas frames", "BM_GifThumbnailFrames1",
         "BM_GifFramesUnscaled1", 1.0);
  }

 private:
  std::map<std::string, double> ms_;
  std::map<std::string, double> frames_;
};

}  // namespace

// Medians of a few runs: the ratio of the two is the figure that counts.
BENCHMARK(BM_JpegPlainDecode)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_JpegDecodeLimited)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegDecodeThumbnail)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_GifPlainDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifDecodeThumbnail)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifFramesUnscaled)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_GifThumbnailFrames)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

int main(int argc, char** argv) {
  // The repetitions run in a random order, one benchmark's beside another's,
  // so a change of load on the machine falls on both sides of a ratio alike.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  Figures figures;
  benchmark::RunSpecifiedBenchmarks(&figures);
  figures.summary();
  benchmark::Shutdown();
  return 0;
}
