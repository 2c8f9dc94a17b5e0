#pragma once
// Cairo drawing helpers shared by the widgets. Internal to the toolkit.
#include <cairo.h>
#include <pango/pango-layout.h>

#include <vector>

#include "ui/element.hpp"

namespace pilsar::ui {

Rect intersect(Rect a, Rect b);
bool overlaps(Rect a, Rect b);

void set_color(cairo_t* cr, Color c);
// r's corners, each at most half its shorter side, as rounded_rect draws them.
Radius clamp_radius(Rect r, Radius rad);
void rounded_rect(cairo_t* cr, Rect r, Radius rad);
// Where a gradient at angle starts and ends across r: its line through the
// centre, long enough that the end colours reach the corners.
struct GradientLine {
  float x0, y0, x1, y1;
};
GradientLine gradient_line(Rect r, float angle);
bool has_background(const Background& bg);
void fill_background(cairo_t* cr, Rect r, const Background& bg, const Border& border);
// The fill through cairo's paths, where the pixel fill declines.
void fill_with_cairo(cairo_t* cr, Rect r, const Background& bg, const Border& border);
// The same fill written straight into the target's pixels (box_fill.cpp);
// false, with nothing drawn, where only cairo can do it.
bool fill_box_in_pixels(cairo_t* cr, Rect r, const Background& bg, const Radius& radius);
// Many boxes of one look at once, the checks and the clip read once: all, or
// none and false.
bool fill_boxes_in_pixels(cairo_t* cr, const std::vector<Rect>& boxes, const Background& bg, const Radius& radius);
void stroke_border(cairo_t* cr, Rect r, const Border& b);
void draw_box(cairo_t* cr, Rect r, const Background& bg, const Border& b);
void draw_boxes(cairo_t* cr, const std::vector<Rect>& boxes, const Background& bg, const Border& b);
void show_layout(cairo_t* cr, PangoLayout* l, float x, float y, Color color);

// Rectangles covering bytes [start, end) of a laid-out text, relative to its origin.
std::vector<Rect> range_rects(PangoLayout* layout, int start, int end);
// The caret before byte index of a laid-out text, relative to its origin.
Rect caret_rect(PangoLayout* l, std::size_t index);

}  // namespace pilsar::ui
