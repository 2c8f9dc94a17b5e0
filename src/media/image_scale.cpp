// The triangle-filter scaler behind fit_image and crop_square.
#include "media/image.hpp"
#include "media/image_internal.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

namespace pilsar::media {
namespace {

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

// A pixel's four samples sit in the lanes of one SSE register: each lane gets
// the multiply and add a lone float would, so the sums are those of one float
// at a time, in fewer steps. (Containers hold this type: __m128 carries an
// attribute that templates drop.)
using Pixel = float __attribute__((vector_size(16)));

// n pixels of bytes to floats.
void load_pixels(const std::uint8_t* src, std::size_t n, Pixel* dst) {
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
    const __m128i lo = _mm_unpacklo_epi8(b, zero), hi = _mm_unpackhi_epi8(b, zero);
    dst[i] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero));
    dst[i + 1] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero));
    dst[i + 2] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero));
    dst[i + 3] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero));
  }
  for (; i < n; ++i) {
    std::int32_t v;
    std::memcpy(&v, src + i * 4, 4);
    const __m128i b = _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), zero);
    dst[i] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(b, zero));
  }
}

// to_byte on every lane of n pixels (sums of weighted samples are never NaN).
void store_pixels(const Pixel* src, std::size_t n, std::uint8_t* dst) {
  const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
  auto ints = [&](__m128 v) { return _mm_cvttps_epi32(_mm_add_ps(_mm_min_ps(_mm_max_ps(v, zero), top), half)); };
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i a = _mm_packs_epi32(ints(src[i]), ints(src[i + 1]));
    const __m128i b = _mm_packs_epi32(ints(src[i + 2]), ints(src[i + 3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), _mm_packus_epi16(a, b));
  }
  for (; i < n; ++i) {
    const __m128i a = _mm_packs_epi32(ints(src[i]), _mm_setzero_si128());
    const std::int32_t v = _mm_cvtsi128_si32(_mm_packus_epi16(a, a));
    std::memcpy(dst + i * 4, &v, 4);
  }
}

// Target pixels [x0, x1) x [y0, y1) of `out`, filtered from the window of src.
// Each pixel is a sum over the same taps in the same order whatever the
// region, so a part computed again equals that part of the whole. (A weight
// of 0 past a pixel's last tap adds +0 to a sum that is never -0.)
void resample_region(const DecodedImage& src, const detail::PixelRect& win, const detail::Taps& hx,
                     const detail::Taps& vy, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1,
                     DecodedImage& out) {
  if (x0 >= x1 || y0 >= y1) return;
  const std::uint32_t sx0 = hx.first[x0], sx1 = hx.first[x1 - 1] + hx.count[x1 - 1];
  const std::size_t cols = x1 - x0, span = hx.span;
  // Each horizontal weight in all four lanes, and where each target pixel starts reading.
  std::vector<Pixel> wx(cols * span);
  for (std::size_t i = 0; i < wx.size(); ++i) wx[i] = _mm_set1_ps(hx.weights[x0 * span + i]);
  std::vector<std::uint32_t> starts(cols);
  for (std::size_t j = 0; j < cols; ++j) starts[j] = hx.first[x0 + j] - sx0;
  // Horizontal pass into a ring of vy.span rows, consumed by the vertical pass
  // as it moves down, so the memory is a few rows whatever the size.
  const std::size_t window = vy.span;
  std::vector<Pixel> ring(window * cols);
  // Zeros past the end for the padding taps of the last pixels.
  std::vector<Pixel> rowf(sx1 - sx0 + span);
  auto horizontal = [&](std::uint32_t y) {
    load_pixels(&src.pixels[(std::size_t{win.y + y} * src.width + win.x + sx0) * 4], sx1 - sx0, rowf.data());
    Pixel* dst = &ring[(y % window) * cols];
    for (std::size_t j = 0; j < cols; ++j) {
      const Pixel* w = &wx[j * span];
      const Pixel* p = &rowf[starts[j]];
      __m128 a = _mm_mul_ps(w[0], p[0]);
      for (std::size_t k = 1; k < span; ++k) a = _mm_add_ps(a, _mm_mul_ps(w[k], p[k]));
      dst[j] = a;
    }
  };
  std::uint32_t next_row = 0;  // first source row not yet in the ring
  std::vector<Pixel> acc(cols);
  for (std::uint32_t y = y0; y < y1; ++y) {
    const std::uint32_t first = vy.first[y], count = vy.count[y];
    for (next_row = std::max(next_row, first); next_row < first + count; ++next_row) horizontal(next_row);
    for (std::uint32_t k = 0; k < count; ++k) {
      const __m128 w = _mm_set1_ps(vy.weights[std::size_t{y} * vy.span + k]);
      const Pixel* row = &ring[((first + k) % window) * cols];
      if (k == 0)
        for (std::size_t j = 0; j < cols; ++j) acc[j] = _mm_mul_ps(w, row[j]);
      else
        for (std::size_t j = 0; j < cols; ++j) acc[j] = _mm_add_ps(acc[j], _mm_mul_ps(w, row[j]));
    }
    store_pixels(acc.data(), cols, &out.pixels[(std::size_t{y} * out.width + x0) * 4]);
  }
}

// The soft-edged disc of crop_square over rows and columns [x0, x1) x [y0, y1).
void disc_mask(DecodedImage& out, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1) {
  const float r = static_cast<float>(out.width) / 2.0f;
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      const float dx = static_cast<float>(x) + 0.5f - r, dy = static_cast<float>(y) + 0.5f - r;
      const float cover = std::clamp(r - std::sqrt(dx * dx + dy * dy) + 0.5f, 0.0f, 1.0f);
      std::uint8_t& a = out.pixels[(std::size_t{y} * out.width + x) * 4 + 3];
      a = to_byte(static_cast<float>(a) * cover);
    }
  }
}

DecodedImage blank(std::uint32_t w, std::uint32_t h) {
  DecodedImage out;
  out.width = w;
  out.height = h;
  out.pixels.assign(std::size_t{w} * h * 4, 0);
  return out;
}

detail::PixelRect centre_square_rect(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t side = std::min(w, h);
  return {(w - side) / 2, (h - side) / 2, side, side};
}

}  // namespace

namespace detail {

PixelRect PixelRect::joined(const PixelRect& o) const {
  if (empty()) return o;
  if (o.empty()) return *this;
  const std::uint64_t x0 = std::min(x, o.x), y0 = std::min(y, o.y);
  const std::uint64_t x1 = std::max(std::uint64_t{x} + w, std::uint64_t{o.x} + o.w);
  const std::uint64_t y1 = std::max(std::uint64_t{y} + h, std::uint64_t{o.y} + o.h);
  return {static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0), static_cast<std::uint32_t>(x1 - x0),
          static_cast<std::uint32_t>(y1 - y0)};
}

PixelRect PixelRect::clipped(const PixelRect& o) const {
  const std::uint64_t x0 = std::max(x, o.x), y0 = std::max(y, o.y);
  const std::uint64_t x1 = std::min(std::uint64_t{x} + w, std::uint64_t{o.x} + o.w);
  const std::uint64_t y1 = std::min(std::uint64_t{y} + h, std::uint64_t{o.y} + o.h);
  if (x0 >= x1 || y0 >= y1) return {};
  return {static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0), static_cast<std::uint32_t>(x1 - x0),
          static_cast<std::uint32_t>(y1 - y0)};
}

Taps make_taps(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  t.first.resize(dst);
  t.count.resize(dst);
  const double ratio = static_cast<double>(src) / dst;
  const double radius = std::max(ratio, 1.0);
  std::vector<float> trimmed;  // each pixel's taps one after the other, then padded below
  std::vector<double> v;
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double c = (i + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(c - radius - 0.5)));
    const auto hi = std::min<std::int64_t>(src - 1, static_cast<std::int64_t>(std::ceil(c + radius - 0.5)));
    v.clear();
    double sum = 0;
    for (std::int64_t j = lo; j <= hi; ++j) {
      v.push_back(std::max(0.0, 1.0 - std::abs(j + 0.5 - c) / radius));
      sum += v.back();
    }
    // Taps of weight 0 at either end would only add +0: leave them out.
    std::size_t a = 0, b = v.size();
    while (a < b && v[a] == 0.0) ++a;
    while (b > a && v[b - 1] == 0.0) --b;
    if (a == b) b = a + 1;  // keep one tap, even of weight 0
    for (std::size_t k = a; k < b; ++k)
      trimmed.push_back(sum > 0 ? static_cast<float>(static_cast<float>(v[k]) / sum) : 0.0f);
    t.first[i] = static_cast<std::uint32_t>(lo + static_cast<std::int64_t>(a));
    t.count[i] = static_cast<std::uint32_t>(b - a);
    t.span = std::max(t.span, t.count[i]);
  }
  t.weights.assign(std::size_t{t.span} * dst, 0.0f);
  auto from = trimmed.begin();
  for (std::uint32_t i = 0; i < dst; ++i) {
    std::copy(from, from + t.count[i], t.weights.begin() + std::size_t{i} * t.span);
    from += t.count[i];
  }
  return t;
}

DecodedImage resample(const DecodedImage& src, std::uint32_t tw, std::uint32_t th) {
  DecodedImage out = blank(tw, th);
  if (src.width == 0 || src.height == 0 || tw == 0 || th == 0) return out;
  if (tw == src.width && th == src.height) return src;
  resample_region(src, {0, 0, src.width, src.height}, make_taps(src.width, tw), make_taps(src.height, th), 0, tw, 0,
                  th, out);
  return out;
}

ShapedCanvas::ShapedCanvas(std::uint32_t canvas_w, std::uint32_t canvas_h, FrameShape shape) {
  std::uint32_t tw = 0, th = 0;
  if (shape.kind == FrameShape::Kind::Square) {
    window_ = centre_square_rect(canvas_w, canvas_h);
    tw = th = shape.w;
    disc_ = true;
  } else {
    window_ = {0, 0, canvas_w, canvas_h};
    std::tie(tw, th) = fit_size(canvas_w, canvas_h, shape.w, shape.h);
  }
  same_size_ = tw == window_.w && th == window_.h;
  if (!same_size_ && !window_.empty() && tw != 0 && th != 0) {
    hx_ = make_taps(window_.w, tw);
    vy_ = make_taps(window_.h, th);
  }
  out_ = blank(tw, th);
}

void ShapedCanvas::update(const DecodedImage& canvas, PixelRect changed) {
  // In window coordinates from here on.
  const PixelRect c = changed.clipped(window_);
  if (c.empty() || out_.pixels.empty()) return;
  const std::uint32_t cx0 = c.x - window_.x, cx1 = cx0 + c.w, cy0 = c.y - window_.y, cy1 = cy0 + c.h;
  std::uint32_t x0 = cx0, x1 = cx1, y0 = cy0, y1 = cy1;
  if (same_size_) {
    for (std::uint32_t y = cy0; y < cy1; ++y)
      std::memcpy(&out_.pixels[(std::size_t{y} * out_.width + cx0) * 4],
                  &canvas.pixels[(std::size_t{window_.y + y} * canvas.width + window_.x + cx0) * 4],
                  std::size_t{c.w} * 4);
  } else {
    // The target pixels whose taps reach [c0, c1): taps move right monotonically.
    auto reach = [](const Taps& t, std::uint32_t c0, std::uint32_t c1, std::uint32_t& lo, std::uint32_t& hi) {
      const auto n = static_cast<std::uint32_t>(t.first.size());
      lo = 0;
      while (lo < n && t.first[lo] + t.count[lo] <= c0) ++lo;
      hi = lo;
      while (hi < n && t.first[hi] < c1) ++hi;
    };
    reach(hx_, cx0, cx1, x0, x1);
    reach(vy_, cy0, cy1, y0, y1);
    resample_region(canvas, window_, hx_, vy_, x0, x1, y0, y1, out_);
  }
  if (disc_) disc_mask(out_, x0, x1, y0, y1);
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
  disc_mask(out, 0, size, 0, size);
  return out;
}

}  // namespace pilsar::media
