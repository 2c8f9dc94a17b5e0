// Decode + thumbnail against a plain decode by the same library, same run.
#include "media/fixtures.hpp"
#include "media/image.hpp"

#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <jpeglib.h>

#include <cstring>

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

// libjpeg straight to RGB rows, no limits, no orientation, no scaling.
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

void BM_GifThumbnailFrames(benchmark::State& state) {
  std::size_t frames = 0;
  for (auto _ : state) {
    auto f = pilsar::media::decode_frames(animation(), pilsar::media::THUMB_FRAME_BUDGET, [](const DecodedImage& i) {
      return pilsar::media::fit_image(i, pilsar::media::THUMB_W, pilsar::media::THUMB_H);
    });
    frames = f ? f->size() : 0;
    benchmark::DoNotOptimize(f);
  }
  state.counters["frames"] = static_cast<double>(frames);
}

void BM_GifFramesUnscaled(benchmark::State& state) {
  for (auto _ : state) {
    auto f = pilsar::media::decode_frames(animation(), std::uint64_t{1} << 40, [](const DecodedImage& i) { return i; });
    benchmark::DoNotOptimize(f);
  }
}

}  // namespace

BENCHMARK(BM_JpegPlainDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegDecodeLimited)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegDecodeThumbnail)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifPlainDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifFramesUnscaled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifThumbnailFrames)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
