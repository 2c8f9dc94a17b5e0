/*
 * Cairo drawing helpers for widgets: rectangle geometry, rounded boxes filled with a colour or a
 * linear gradient, stroked borders, Pango text, and selection and caret rectangles. Fills first
 * try fill_box_in_pixels or fill_boxes_in_pixels and fall back to a cairo path when those return
 * false. Border and text drawing check the current clip, which marks the part being repainted, and
 * skip drawing that cannot touch it, so partial repaints stay cheap.
 */
#include "ui/paint.hpp"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "ui/look.hpp"

namespace pilsar::ui {

Rect intersect(Rect a, Rect b) {
  float x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  float x1 = std::min(a.right(), b.right()), y1 = std::min(a.bottom(), b.bottom());
  // Rectangles that do not meet give zero width or height: {0,0,10,10} and {20,0,5,5} give x0=20
  // and x1=10, so the width is 0.
  return {x0, y0, std::max(0.0f, x1 - x0), std::max(0.0f, y1 - y0)};
}

// The comparisons are strict, so rectangles that only share an edge do not overlap.
bool overlaps(Rect a, Rect b) { return a.x < b.right() && b.x < a.right() && a.y < b.bottom() && b.y < a.bottom(); }

void set_color(cairo_t* cr, Color c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

Radius clamp_radius(Rect r, Radius rad) {
  // Each radius is capped at half the shorter side: a 40x10 box with radius 8 gets radius 5.
  const float most = std::min(r.w, r.h) / 2;
  return {std::min(rad.top_left, most), std::min(rad.top_right, most), std::min(rad.bottom_right, most),
          std::min(rad.bottom_left, most)};
}

void rounded_rect(cairo_t* cr, Rect r, Radius rad) {
  const Radius c = clamp_radius(r, rad);
  const float tl = c.top_left, tr = c.top_right, br = c.bottom_right, bl = c.bottom_left;
  // A new sub-path keeps the outline from joining the current point. It runs clockwise from just
  // after the top-left corner, and the arc is skipped for each zero radius.
  cairo_new_sub_path(cr);
  cairo_move_to(cr, r.x + tl, r.y);
  cairo_line_to(cr, r.right() - tr, r.y);
  if (tr > 0) cairo_arc(cr, r.right() - tr, r.y + tr, tr, -M_PI / 2, 0);
  cairo_line_to(cr, r.right(), r.bottom() - br);
  if (br > 0) cairo_arc(cr, r.right() - br, r.bottom() - br, br, 0, M_PI / 2);
  cairo_line_to(cr, r.x + bl, r.bottom());
  if (bl > 0) cairo_arc(cr, r.x + bl, r.bottom() - bl, bl, M_PI / 2, M_PI);
  cairo_line_to(cr, r.x, r.y + tl);
  if (tl > 0) cairo_arc(cr, r.x + tl, r.y + tl, tl, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

bool has_background(const Background& bg) {
  if (std::holds_alternative<std::monostate>(bg)) return false;
  // A fully transparent colour counts as no background. Any other alternative counts, including a
  // gradient whose stops are all transparent.
  if (auto c = std::get_if<Color>(&bg)) return c->a > 0;
  return true;
}

GradientLine gradient_line(Rect r, float angle) {
  const float cx = r.x + r.w / 2, cy = r.y + r.h / 2;
  const float dx = std::cos(angle), dy = std::sin(angle);
  // The half length is the box's extent projected on the angle's direction, so the gradient spans
  // the box edge to edge. At angle 0 on a 100x40 box, half is 50 and the line runs from the left
  // edge to the right edge at mid height.
  const float half = (std::abs(dx) * r.w + std::abs(dy) * r.h) / 2;
  return {cx - dx * half, cy - dy * half, cx + dx * half, cy + dy * half};
}

void fill_with_cairo(cairo_t* cr, Rect r, const Background& bg, const Border& border) {
  rounded_rect(cr, r, border.radius);
  if (auto c = std::get_if<Color>(&bg)) {
    set_color(cr, *c);
    cairo_fill(cr);
    return;
  }
  // Only a gradient reaches this point: colours return above, and both callers exclude monostate
  // through has_background().
  const auto& g = std::get<Gradient>(bg);
  const GradientLine line = gradient_line(r, g.angle);
  cairo_pattern_t* pat = cairo_pattern_create_linear(line.x0, line.y0, line.x1, line.y1);
  for (auto& [off, c] : g.stops) cairo_pattern_add_color_stop_rgba(pat, off, c.r, c.g, c.b, c.a);
  cairo_set_source(cr, pat);
  cairo_fill(cr);
  cairo_pattern_destroy(pat);
}

void fill_background(cairo_t* cr, Rect r, const Background& bg, const Border& border) {
  if (!has_background(bg)) return;
  if (!fill_box_in_pixels(cr, r, bg, border.radius)) fill_with_cairo(cr, r, bg, border);
}

namespace {

// Whether the part being painted lies wholly inside `inside`: then nothing
// drawn outside it can show.
bool clip_within(cairo_t* cr, Rect inside) {
  double x0, y0, x1, y1;
  cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
  // The extents are in user space, the same space as the rectangles passed in.
  return x0 >= inside.x && y0 >= inside.y && x1 <= inside.right() && y1 <= inside.bottom();
}

// Whether the part being painted misses `area`.
bool clip_misses(cairo_t* cr, Rect area) {
  double x0, y0, x1, y1;
  cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
  return x1 <= area.x || y1 <= area.y || x0 >= area.right() || y0 >= area.bottom();
}

}  // namespace

void stroke_border(cairo_t* cr, Rect r, const Border& b) {
  if (b.width <= 0 || b.color.a <= 0) return;
  // The stroke keeps to a band along the edges and to the corners' squares,
  // give or take a pixel of antialiasing: a repaint clear of those (a caret,
  // a hovered row) needs none of it.
  const float reach =
      std::max({b.width, b.radius.top_left, b.radius.top_right, b.radius.bottom_right, b.radius.bottom_left}) + 1;
  // With width 1 and radii of 6, reach is 7, so a 100x40 box has clear {x+7, y+7, 86, 26}. A
  // repaint clip inside that region skips the stroke.
  const Rect clear{r.x + reach, r.y + reach, r.w - 2 * reach, r.h - 2 * reach};
  if (clear.w > 0 && clear.h > 0 && clip_within(cr, clear)) return;
  // The stroke is centred on the path, so the path is inset by half the width and the radii shrink
  // by the same amount, which keeps the outer edge on the box's own curve.
  float h = b.width / 2;
  Radius inner{std::max(0.0f, b.radius.top_left - h), std::max(0.0f, b.radius.top_right - h),
               std::max(0.0f, b.radius.bottom_right - h), std::max(0.0f, b.radius.bottom_left - h)};
  rounded_rect(cr, {r.x + h, r.y + h, r.w - b.width, r.h - b.width}, inner);
  set_color(cr, b.color);
  cairo_set_line_width(cr, b.width);
  cairo_stroke(cr);
}

void draw_box(cairo_t* cr, Rect r, const Background& bg, const Border& b) {
  fill_background(cr, r, bg, b);
  stroke_border(cr, r, b);
}

void draw_boxes(cairo_t* cr, const std::vector<Rect>& boxes, const Background& bg, const Border& b) {
  if (has_background(bg) && !fill_boxes_in_pixels(cr, boxes, bg, b.radius))
    for (const Rect& r : boxes) fill_with_cairo(cr, r, bg, b);
  // Every border is stroked after all fills, so no fill covers a neighbouring border.
  for (const Rect& r : boxes) stroke_border(cr, r, b);
}

void show_layout(cairo_t* cr, PangoLayout* l, float x, float y, Color color) {
  // Text beside the part being painted (a caret after it) is left as it is.
  // Its backgrounds fill the logical boxes, its glyphs may reach past them.
  PangoRectangle ink, logical;
  pango_layout_get_pixel_extents(l, &ink, &logical);
  const Rect drawn = unite({float(ink.x), float(ink.y), float(ink.width), float(ink.height)},
                           {float(logical.x), float(logical.y), float(logical.width), float(logical.height)});
  // A one-pixel margin around the union of the ink and logical extents allows for antialiasing.
  if (clip_misses(cr, {x + drawn.x - 1, y + drawn.y - 1, drawn.w + 2, drawn.h + 2})) return;
  set_color(cr, color);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, l);
}

std::vector<Rect> range_rects(PangoLayout* layout, int start, int end) {
  std::vector<Rect> out;
  if (start >= end) return out;
  PangoLayoutIter* it = pango_layout_get_iter(layout);
  do {
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it);
    int ls = line->start_index, le = line->start_index + line->length;
    int s = std::max(start, ls), e = std::min(end, le);
    // The line is still marked when the range continues past the line's end. For an empty line s
    // equals e, and the s <= e test lets it through.
    bool trailing_newline = end > le && start <= le && line->length >= 0;
    if (s < e || (trailing_newline && s <= e)) {
      PangoRectangle lr;
      pango_layout_iter_get_line_extents(it, nullptr, &lr);
      int* ranges = nullptr;
      int n = 0;
      // The end is clamped to at least s so Pango never gets a reversed range.
      pango_layout_line_get_x_ranges(line, s, std::max(s, e), &ranges, &n);
      for (int i = 0; i < n; ++i) {
        // Pango units are divided by PANGO_SCALE; the results are relative to the layout's origin,
        // and zero-width ranges are dropped.
        float x0 = float(ranges[2 * i]) / PANGO_SCALE, x1 = float(ranges[2 * i + 1]) / PANGO_SCALE;
        if (x1 > x0) out.push_back({x0, float(lr.y) / PANGO_SCALE, x1 - x0, float(lr.height) / PANGO_SCALE});
      }
      g_free(ranges);
    }
  } while (pango_layout_iter_next_line(it));
  pango_layout_iter_free(it);
  return out;
}

Rect caret_rect(PangoLayout* l, std::size_t index) {
  PangoRectangle strong;
  // Only the strong cursor is used, and the caret is always one pixel wide.
  pango_layout_get_cursor_pos(l, int(index), &strong, nullptr);
  return {float(strong.x) / PANGO_SCALE, float(strong.y) / PANGO_SCALE, 1, float(strong.height) / PANGO_SCALE};
}

}  // namespace pilsar::ui
