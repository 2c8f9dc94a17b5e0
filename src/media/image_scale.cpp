// The triangle-filter scaler behind fit_image and crop_square.
#include "media/image.hpp"
#include "media/image_internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace pilsar::media {
namespace {

struct Taps {
  std::vector<std::uint32_t> first;  // per destination pixel: first source index
  std::vector<std::uint32_t> count;
  std::vector<float> weights;        // concatenated, normalised
  std::vector<std::size_t> offset;
};

Taps make_taps(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  t.first.resize(dst);
  t.count.resize(dst);
  t.offset.resize(dst);
  const double ratio = static_cast<double>(src) / dst;
  const double radius = std::max(ratio, 1.0);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double c = (i + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(c - radius - 0.5)));
    const auto hi = std::min<std::int64_t>(src - 1, static_cast<std::int64_t>(std::ceil(c + radius - 0.5)));
    t.offset[i] = t.weights.size();
    double sum = 0;
    const std::size_t start = t.weights.size();
    for (std::int64_t j = lo; j <= hi; ++j) {
      const double w = std::max(0.0, 1.0 - std::abs(j + 0.5 - c) / radius);
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    for (std::size_t k = start; k < t.weights.size(); ++k)
      t.weights[k] = sum > 0 ? static_cast<float>(t.weights[k] / sum) : 0.0f;
    t.first[i] = static_cast<std::uint32_t>(lo);
    t.count[i] = static_cast<std::uint32_t>(t.weights.size() - start);
  }
  return t;
}

// Rounds half away from zero (values here are never negative) and clamps.
std::uint8_t to_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

std::uint32_t scaled_side(std::uint32_t side, double s) {
  const double v = std::round(side * s);
  const double clamped = std::clamp(v, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(clamped));
}

}  // namespace

namespace detail {

DecodedImage resample(const DecodedImage& src, std::uint32_t tw, std::uint32_t th) {
  DecodedImage out;
  out.width = tw;
  out.height = th;
  out.pixels.assign(std::size_t{tw} * th * 4, 0);
  if (src.width == 0 || src.height == 0 || tw == 0 || th == 0) return out;
  if (tw == src.width && th == src.height) return src;
  const std::uint32_t sw = src.width, sh = src.height;
  // Horizontal pass into a small window of float rows, consumed by the vertical
  // pass as it moves down, so the memory is a few rows whatever the size.
  const Taps hx = make_taps(sw, tw);
  const Taps vy = make_taps(sh, th);
  const std::size_t window = *std::ranges::max_element(vy.count);
  const std::size_t row_len = std::size_t{tw} * 4;
  std::vector<float> ring(window * row_len);
  std::vector<float> rowf(std::size_t{sw} * 4);
  auto horizontal = [&](std::uint32_t y) {
    const std::uint8_t* row = &src.pixels[std::size_t{y} * sw * 4];
    for (std::size_t i = 0; i < rowf.size(); ++i) rowf[i] = row[i];
    float* dst = &ring[(y % window) * row_len];
    for (std::uint32_t x = 0; x < tw; ++x) {
      float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
      const float* w = &hx.weights[hx.offset[x]];
      const float* p = rowf.data() + std::size_t{hx.first[x]} * 4;
      for (std::uint32_t k = 0; k < hx.count[x]; ++k, p += 4) {
        a0 += w[k] * p[0];
        a1 += w[k] * p[1];
        a2 += w[k] * p[2];
        a3 += w[k] * p[3];
      }
      float* d = dst + std::size_t{x} * 4;
      d[0] = a0;
      d[1] = a1;
      d[2] = a2;
      d[3] = a3;
    }
  };
  std::uint32_t next_row = 0;  // first source row not yet in the window
  std::vector<float> acc(row_len);
  for (std::uint32_t y = 0; y < th; ++y) {
    const std::uint32_t first = vy.first[y], count = vy.count[y];
    for (next_row = std::max(next_row, first); next_row < first + count; ++next_row) horizontal(next_row);
    std::ranges::fill(acc, 0.0f);
    const float* w = &vy.weights[vy.offset[y]];
    for (std::uint32_t k = 0; k < count; ++k) {
      const float* row = &ring[((first + k) % window) * row_len];
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += w[k] * row[i];
    }
    std::uint8_t* dst = &out.pixels[std::size_t{y} * tw * 4];
    for (std::size_t i = 0; i < acc.size(); ++i) dst[i] = to_byte(acc[i]);
  }
  return out;
}

}  // namespace detail

using detail::resample;

std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t w, std::uint32_t h, std::uint32_t box_w,
                                                 std::uint32_t box_h) {
  if (w == 0 || h == 0) return {box_w != 0 ? 1u : 0u, box_h != 0 ? 1u : 0u};
  const double s = std::min({static_cast<double>(box_w) / w, static_cast<double>(box_h) / h, 1.0});
  return {scaled_side(w, s), scaled_side(h, s)};
}

DecodedImage fit_image(const DecodedImage& image, std::uint32_t box_w, std::uint32_t box_h) {
  const auto [tw, th] = fit_size(image.width, image.height, box_w, box_h);
  if (tw == image.width && th == image.height) return image;
  return resample(image, tw, th);
}

DecodedImage centre_square(const DecodedImage& image) {
  const std::uint32_t side = std::min(image.width, image.height);
  const std::uint32_t left = (image.width - side) / 2, top = (image.height - side) / 2;
  DecodedImage sq;
  sq.width = sq.height = side;
  sq.pixels.resize(std::size_t{side} * side * 4);
  for (std::uint32_t y = 0; y < side; ++y)
    std::memcpy(&sq.pixels[std::size_t{y} * side * 4],
                &image.pixels[(std::size_t{top + y} * image.width + left) * 4], std::size_t{side} * 4);
  return sq;
}

DecodedImage crop_square(const DecodedImage& image, std::uint32_t size) {
  DecodedImage out = resample(centre_square(image), size, size);
  const float r = static_cast<float>(size) / 2.0f;
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      const float dx = static_cast<float>(x) + 0.5f - r, dy = static_cast<float>(y) + 0.5f - r;
      const float cover = std::clamp(r - std::sqrt(dx * dx + dy * dy) + 0.5f, 0.0f, 1.0f);
      std::uint8_t& a = out.pixels[(std::size_t{y} * size + x) * 4 + 3];
      a = to_byte(static_cast<float>(a) * cover);
    }
  }
  return out;
}

}  // namespace pilsar::media
