// Boxes filled straight into an image's pixels. Cairo spends several
// microseconds on every rounded shape however small, mostly on its general
// path machinery; rounded boxes with a colour or a gradient are what this
// interface paints most (panels, cards, buttons, the sign-in wave's bars), so
// they are filled here with the same coverage rules: whole pixels inside,
// exact coverage across a vertical edge, 15 samples down each pixel where an
// edge or a corner crosses it. Anything unusual (rotation, a clip that is not
// whole pixels, a group, a translucent gradient) is left to cairo.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ui/paint.hpp"

namespace pilsar::ui {
namespace {

constexpr int SUBROWS = 15;
// Where each sample row lies down its pixel.
constexpr auto SUBROW_MIDDLE = [] {
  std::array<double, SUBROWS> at{};
  for (int s = 0; s < SUBROWS; ++s) at[std::size_t(s)] = (s + 0.5) / SUBROWS;
  return at;
}();

// v held to 0..1, a NaN taken as 0: std::clamp passes a NaN through, and
// turning one into an integer is undefined.
float unit(float v) { return v > 0 ? std::min(v, 1.0f) : 0.0f; }

std::uint32_t channel(float v) { return std::uint32_t(unit(v) * 255.0f + 0.5f); }

// A pixel as the image holds it: alpha, red, green, blue from the top byte down.
std::uint32_t pixel(std::uint32_t a, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return (a << 24) | (r << 16) | (g << 8) | b;
}

// A colour multiplied by its alpha, packed.
std::uint32_t premul(Color c) {
  float a = unit(c.a);
  return pixel(channel(a), channel(c.r * a), channel(c.g * a), channel(c.b * a));
}

// mul8 on the two channels of each 16-bit half at once: the same sums, as
// neither half can carry into the other (255 * 255 + 255 < 65536).
[[gnu::always_inline]] inline std::uint32_t mul8_pairs(std::uint32_t pairs, std::uint32_t b) {
  const std::uint32_t t = pairs * b + 0x00800080u;
  return ((t + ((t >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
}

// The source over one pixel with coverage 0..255, as cairo composites it. A
// premultiplied source has no channel above its alpha, so no sum passes 255.
[[gnu::always_inline]] inline void blend(std::uint32_t& px, std::uint32_t src, std::uint32_t cover) {
  if (cover == 0) return;
  if (cover == 255 && src >= 0xFF000000u) {
    px = src;
    return;
  }
  std::uint32_t rb = src & 0x00FF00FFu, ag = (src >> 8) & 0x00FF00FFu;
  if (cover < 255) {
    rb = mul8_pairs(rb, cover);
    ag = mul8_pairs(ag, cover);
  }
  const std::uint32_t keep = 255 - (ag >> 16);
  const std::uint32_t d = px;
  rb += mul8_pairs(d & 0x00FF00FFu, keep);
  ag += mul8_pairs((d >> 8) & 0x00FF00FFu, keep);
  px = (ag << 8) | rb;
}

// One colour over n pixels, four at a time: left to itself the compiler stores
// one pixel at a time here, and these runs are most of what a frame fills.
void fill_run(std::uint32_t* px, std::size_t n, std::uint32_t v) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i four = _mm_set1_epi32(int(v));
  for (; i + 4 <= n; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(px + i), four);
#endif
  for (; i < n; ++i) px[i] = v;
}

struct PixelBox {
  int x0, y0, x1, y1;
};

// Where the fill may write: the clip in whole device pixels, inside the image;
// none when the clip is not that simple.
bool clip_boxes(cairo_t* cr, const cairo_matrix_t& m, int width, int height, std::vector<PixelBox>& out) {
  cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
  bool ok = list->status == CAIRO_STATUS_SUCCESS;
  for (int i = 0; ok && i < list->num_rectangles; ++i) {
    const cairo_rectangle_t& r = list->rectangles[i];
    double x0 = r.x * m.xx + m.x0, y0 = r.y * m.yy + m.y0;
    double x1 = (r.x + r.width) * m.xx + m.x0, y1 = (r.y + r.height) * m.yy + m.y0;
    auto whole = [](double v) { return std::abs(v - std::round(v)) < 1e-6; };
    ok = whole(x0) && whole(y0) && whole(x1) && whole(y1);
    PixelBox b{std::max(0, int(std::lround(x0))), std::max(0, int(std::lround(y0))),
               std::min(width, int(std::lround(x1))), std::min(height, int(std::lround(y1)))};
    if (ok && b.x1 > b.x0 && b.y1 > b.y0) out.push_back(b);
  }
  cairo_rectangle_list_destroy(list);
  return ok;
}

// The paint of a box: one colour, or colours along a line.
class Paint {
 public:
  // The colours, once for any number of boxes.
  bool prepare(const Background& bg) {
    if (auto* c = std::get_if<Color>(&bg)) {
      solid_ = premul(*c);
      return true;
    }
    const auto* g = std::get_if<Gradient>(&bg);
    if (!g || g->stops.empty()) return false;
    for (auto& [at, c] : g->stops)
      if (!(c.a >= 1 && at >= 0 && at <= 1)) return false;  // NaNs included
    gradient_ = true;
    angle_ = g->angle;
    stops_ = g->stops;
    for (auto& [at, c] : stops_)
      c = {unit(c.r), unit(c.g), unit(c.b), 1};
    std::stable_sort(stops_.begin(), stops_.end(), [](auto& a, auto& b) { return a.first < b.first; });
    return true;
  }

  // The gradient's line for box r, in device space. The box is not empty and the
  // scale is positive, so the line has a length. The position along the line is
  // measured in the user's space, as cairo measures it: scaled first, the line
  // would turn wherever the two axes scale differently.
  void place(Rect r, const cairo_matrix_t& m) {
    if (!gradient_) return;
    const GradientLine line = gradient_line(r, angle_);
    const double vx = double(line.x1) - line.x0, vy = double(line.y1) - line.y0;
    const double len2 = vx * vx + vy * vy;
    ox_ = line.x0 * m.xx + m.x0;
    oy_ = line.y0 * m.yy + m.y0;
    ux_ = vx / (len2 * m.xx);
    uy_ = vy / (len2 * m.yy);
  }

  // Whether every pixel of a row of this many columns has the same colour: a
  // gradient turned a rounding error off the vertical moves its position along
  // a row by far less than one level's worth.
  bool flat_rows(std::size_t columns) const { return !gradient_ || std::abs(ux_) * double(columns) < 1e-6; }

  // The colour at the centre of pixel (x, y), packed: the stops' colours
  // blended along the line, the ends' beyond them.
  std::uint32_t at(int x, int y) const {
    if (!gradient_) return solid_;
    const float t = float((x + 0.5 - ox_) * ux_ + (y + 0.5 - oy_) * uy_);
    const auto* s = stops_.data();
    const std::size_t n = stops_.size();
    Color c = s[0].second;
    if (t >= s[n - 1].first) {
      c = s[n - 1].second;
    } else if (t > s[0].first) {
      std::size_t k = 1;
      while (t > s[k].first) ++k;
      const auto& [a, ca] = s[k - 1];
      const auto& [b, cb] = s[k];
      const float f = (t - a) / (b - a);
      c = {ca.r + (cb.r - ca.r) * f, ca.g + (cb.g - ca.g) * f, ca.b + (cb.b - ca.b) * f, 1};
    }
    auto to8 = [](float v) { return std::uint32_t(v * 255.0f + 0.5f); };  // opaque stops, all in 0..1
    return pixel(255, to8(c.r), to8(c.g), to8(c.b));
  }

 private:
  std::uint32_t solid_ = 0;
  bool gradient_ = false;
  float angle_ = 0;
  double ox_ = 0, oy_ = 0, ux_ = 0, uy_ = 0;
  std::vector<std::pair<float, Color>> stops_;
};

// sqrt() of a number known not to be negative, without libm's error path.
double root(double v) {
#if defined(__SSE2__)
  return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(v)));
#else
  return std::sqrt(v);
#endif
}

// An axis-aligned box with elliptic corners, in device space.
struct Shape {
  double x0, y0, x1, y1;
  std::array<double, 4> rx, ry;  // top left, top right, bottom right, bottom left

  // How far a corner pulls the edge in at height y (0 outside the corners).
  double inset(double y, std::size_t top, std::size_t bottom) const {
    double d;
    std::size_t c;
    if (y < y0 + ry[top]) {
      c = top;
      d = (y0 + ry[top] - y) / ry[top];
    } else if (y > y1 - ry[bottom]) {
      c = bottom;
      d = (y - (y1 - ry[bottom])) / ry[bottom];
    } else {
      return 0;
    }
    return rx[c] * (1 - root(std::max(0.0, 1 - d * d)));
  }
  // The shape's span across the horizontal line at height y.
  bool span(double y, double& left, double& right) const {
    if (y < y0 || y >= y1) return false;
    const double l = inset(y, 0, 3);
    const bool same = rx[0] == rx[1] && ry[0] == ry[1] && rx[3] == rx[2] && ry[3] == ry[2];
    left = x0 + l;
    right = x1 - (same ? l : inset(y, 1, 2));
    return right > left;
  }
};

// floor() for the window's coordinates: a call into libm where the compiler
// may not use the instruction, and this runs many times a row.
int floor_int(double v) {
  const int i = int(v);
  return i - (v < double(i));
}

// Adds the part of [left, right) over each pixel column from x0 to sum, kept as
// a running difference: whole columns cost nothing, each end one step. sum has
// two columns more than the box, so a step past its right edge needs no test.
void add_span(double left, double right, int x0, int columns, double* sum) {
  left = std::max(left, double(x0));
  right = std::min(right, double(x0 + columns));
  if (right <= left) return;
  const int a = floor_int(left), b = floor_int(right);
  double* at = sum + (a - x0);  // column a, and b - a columns on
  const int to_b = b - a;
  if (to_b == 0) {  // within one column
    at[0] += right - left;
    at[1] -= right - left;
    return;
  }
  at[0] += a + 1 - left;  // the left end's part of its column
  at[1] += left - a;      // then whole columns up to b
  at[to_b] += right - b - 1;
  at[to_b + 1] -= right - b;
}

double overlap(int px, double left, double right) {
  return std::clamp(std::min(px + 1.0, right) - std::max(double(px), left), 0.0, 1.0);
}

}  // namespace

namespace {

// The image a cairo context draws into, when the fill may write its pixels
// itself: plain device space, whole-pixel clips, no group, painting over.
struct Target {
  cairo_surface_t* surface = nullptr;
  unsigned char* data = nullptr;
  int stride = 0, width = 0, height = 0;
  cairo_matrix_t m{};
  std::vector<PixelBox> clips;
};

bool open_target(cairo_t* cr, Target& t) {
  cairo_surface_t* target = cairo_get_target(cr);
  if (cairo_get_group_target(cr) != target || cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE) return false;
  const cairo_format_t format = cairo_image_surface_get_format(target);
  if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) return false;
  if (cairo_get_operator(cr) != CAIRO_OPERATOR_OVER || cairo_get_antialias(cr) != CAIRO_ANTIALIAS_DEFAULT)
    return false;
  double ox = 0, oy = 0, sx = 1, sy = 1;
  cairo_surface_get_device_offset(target, &ox, &oy);
  cairo_surface_get_device_scale(target, &sx, &sy);
  if (ox != 0 || oy != 0 || sx != 1 || sy != 1) return false;
  cairo_get_matrix(cr, &t.m);
  if (t.m.xy != 0 || t.m.yx != 0 || t.m.xx <= 0 || t.m.yy <= 0) return false;
  t.surface = target;
  t.width = cairo_image_surface_get_width(target);
  t.height = cairo_image_surface_get_height(target);
  return true;
}

bool open_clips(cairo_t* cr, Target& t) {
  if (!clip_boxes(cr, t.m, t.width, t.height, t.clips)) return false;
  cairo_surface_flush(t.surface);
  t.data = cairo_image_surface_get_data(t.surface);
  t.stride = cairo_image_surface_get_stride(t.surface);
  return true;
}

void fill(Target& t, const Paint& paint, Rect r, const Radius& radius) {
  const cairo_matrix_t& m = t.m;
  const Radius c = clamp_radius(r, radius);
  const std::array<float, 4> corner{c.top_left, c.top_right, c.bottom_right, c.bottom_left};
  // In double: a box near the float range ends past it.
  Shape shape{r.x * m.xx + m.x0, r.y * m.yy + m.y0, (double(r.x) + r.w) * m.xx + m.x0,
              (double(r.y) + r.h) * m.yy + m.y0, {}, {}};
  if (!std::isfinite(shape.x0) || !std::isfinite(shape.y0) || !std::isfinite(shape.x1) || !std::isfinite(shape.y1))
    return;  // no place to fill
  for (std::size_t i = 0; i < 4; ++i) {
    shape.rx[i] = std::max(0.0f, corner[i]) * m.xx;
    shape.ry[i] = std::max(0.0f, corner[i]) * m.yy;
  }
  // Held to the image before they become integers: a huge box's edges are not
  // any int's.
  auto at_x = [&](double v) { return std::clamp(v, -1.0, double(t.width) + 1); };
  auto at_y = [&](double v) { return std::clamp(v, -1.0, double(t.height) + 1); };
  const PixelBox whole{int(std::floor(at_x(shape.x0))), int(std::floor(at_y(shape.y0))),
                       int(std::ceil(at_x(shape.x1))), int(std::ceil(at_y(shape.y1)))};

  unsigned char* data = t.data;
  const int stride = t.stride;
  auto to8 = [](double c) { return std::uint32_t(std::clamp(c, 0.0, 1.0) * 255 + 0.5); };
  // Scratch rows kept between calls: a frame fills many small boxes.
  thread_local std::vector<std::uint32_t> plain, cover;
  thread_local std::vector<double> sum;
  for (const PixelBox& clip : t.clips) {
    const PixelBox b{std::max(whole.x0, clip.x0), std::max(whole.y0, clip.y0), std::min(whole.x1, clip.x1),
                     std::min(whole.y1, clip.y1)};
    if (b.x1 <= b.x0 || b.y1 <= b.y0) continue;
    const auto columns = std::size_t(b.x1 - b.x0);
    plain.resize(columns);
    for (int x = b.x0; x < b.x1; ++x) plain[std::size_t(x - b.x0)] = to8(overlap(x, shape.x0, shape.x1));
    cover.resize(columns);
    sum.resize(columns + 2);
    // Rows wholly between the corners and the top and bottom edges share one coverage.
    const double plain_top = shape.y0 + std::max(shape.ry[0], shape.ry[1]);
    const double plain_bottom = shape.y1 - std::max(shape.ry[2], shape.ry[3]);
    // The columns the plain rows cover wholly: the same run in every such row.
    std::size_t full0 = 0, full1 = 0;
    while (full0 < columns && plain[full0] != 255) ++full0;
    full1 = full0;
    while (full1 < columns && plain[full1] == 255) ++full1;
    for (int y = b.y0; y < b.y1; ++y) {
      auto* px = reinterpret_cast<std::uint32_t*>(data + std::ptrdiff_t(y) * stride) + b.x0;
      const bool corner_row = y < plain_top || y + 1 > plain_bottom;
      const std::uint32_t* row = plain.data();
      std::size_t f0 = full0, f1 = full1;
      if (corner_row) {
        std::fill(sum.begin(), sum.end(), 0.0);
        // The spans first, then their sums: the square roots of the sample
        // rows overlap instead of waiting on each other's sums.
        std::array<double, SUBROWS> lefts{}, rights{};
        for (std::size_t s = 0; s < SUBROWS; ++s)
          if (!shape.span(y + SUBROW_MIDDLE[s], lefts[s], rights[s])) lefts[s] = rights[s] = b.x0;  // empty
        for (std::size_t s = 0; s < SUBROWS; ++s) add_span(lefts[s], rights[s], b.x0, int(columns), sum.data());
        double running = 0;
        for (std::size_t i = 0; i < columns; ++i) {
          running += sum[i];
          cover[i] = to8(running / SUBROWS);
        }
        row = cover.data();
        f0 = f1 = columns;  // blended column by column
      }
      if (!paint.flat_rows(columns)) {
        for (std::size_t i = 0; i < columns; ++i) blend(px[i], paint.at(b.x0 + int(i), y), row[i]);
        continue;
      }
      const std::uint32_t c = paint.at(b.x0, y);  // once a row
      for (std::size_t i = 0; i < f0; ++i) blend(px[i], c, row[i]);
      if (c >= 0xFF000000u)
        fill_run(px + f0, f1 - f0, c);
      else
        for (std::size_t i = f0; i < f1; ++i) blend(px[i], c, 255);
      for (std::size_t i = f1; i < columns; ++i) blend(px[i], c, row[i]);
    }
    cairo_surface_mark_dirty_rectangle(t.surface, b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0);
  }
}

}  // namespace

bool fill_box_in_pixels(cairo_t* cr, Rect r, const Background& bg, const Radius& radius) {
  Target t;
  if (!open_target(cr, t)) return false;
  if (r.w <= 0 || r.h <= 0) return true;
  Paint paint;
  if (!paint.prepare(bg) || !open_clips(cr, t)) return false;
  paint.place(r, t.m);
  fill(t, paint, r, radius);
  return true;
}

bool fill_boxes_in_pixels(cairo_t* cr, const std::vector<Rect>& boxes, const Background& bg, const Radius& radius) {
  Target t;
  Paint paint;
  // every box or none: all that can refuse is checked before the first is filled
  if (!open_target(cr, t) || !paint.prepare(bg) || !open_clips(cr, t)) return false;
  for (const Rect& r : boxes) {
    if (r.w <= 0 || r.h <= 0) continue;
    paint.place(r, t.m);
    fill(t, paint, r, radius);
  }
  return true;
}

}  // namespace pilsar::ui
