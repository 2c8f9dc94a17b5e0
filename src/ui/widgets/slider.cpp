// A value between a minimum and a maximum, set by pressing or dragging along a rail.
#include "ui/paint.hpp"
#include "ui/widget.hpp"

namespace pilsar::ui {
namespace {

// The handle's centre runs from bounds.x plus the handle radius to the right edge minus it, so the
// handle stays inside the bounds.
class Slider final : public Widget {
 public:
  Size layout(Shell&, Node& n, float max_w, float max_h, const Ctx&) const override {
    // Takes 120 by 20 unless fluid sizing resolves otherwise.
    return {resolve(n.fluid_width, max_w, 120), resolve(n.fluid_height, max_h, 20)};
  }

  void look(Shell& shell, Node& n, const Ctx& c, Look& out) const override {
    SliderLook look = style(shell, n, c);
    out.add(look.rail).add(look.rail_filled).add(look.handle).add(look.handle_border).add(look.rail_width);
    out.add(look.handle_radius).add(n.value).add(n.min).add(n.max);
    const float r = look.handle_radius + 1;  // and its border's half
    const float hx = handle_x(n, look), cy = n.bounds.y + n.bounds.h / 2;
    // The look also covers the handle's circle at the current value, centred vertically.
    out.widen({hx - r, cy - r, 2 * r, 2 * r});
  }

  void draw(Shell& shell, cairo_t* cr, Node& n, const Ctx& c, Rect) const override {
    const Rect& b = n.bounds;
    SliderLook look = style(shell, n, c);
    float r = look.handle_radius;
    float x0 = b.x + r, x1 = b.right() - r, cy = b.y + b.h / 2;
    float hx = handle_x(n, look);
    // The whole rail is drawn first, then the filled part from its left end up to the handle.
    rounded_rect(cr, {x0, cy - look.rail_width / 2, x1 - x0, look.rail_width}, Radius(look.rail_width / 2));
    set_color(cr, look.rail);
    cairo_fill(cr);
    rounded_rect(cr, {x0, cy - look.rail_width / 2, hx - x0, look.rail_width}, Radius(look.rail_width / 2));
    set_color(cr, look.rail_filled);
    cairo_fill(cr);
    cairo_arc(cr, hx, cy, r, 0, 2 * M_PI);
    set_color(cr, look.handle);
    cairo_fill_preserve(cr);
    set_color(cr, look.handle_border);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  }

  bool accepts(const Node&) const override { return true; }

  std::optional<Cursor> cursor(Shell&, Node& n, float, float) const override {
    if (n.on_change) return Cursor::Pointer;
    return std::nullopt;
  }

  bool on_event(Shell& shell, Node& n, const InputEvent& ev) const override {
    using T = InputEvent::Type;
    switch (ev.type) {
      case T::PointerPressed:
        if (ev.button != 1 || !n.on_change) return false;
        // A press grabs the node and sets the value at once, before any move.
        shell.grab(n, true);
        slide(shell, n, ev.x);
        return true;
      case T::PointerMoved: slide(shell, n, ev.x); return true;
      case T::PointerReleased:
        // Published on release whether or not the value changed.
        if (n.on_release) shell.publish(*n.on_release);
        return true;
      default: return false;
    }
  }

 private:
  static SliderLook style(Shell& shell, const Node& n, const Ctx& c) {
    SliderStyle style = n.slider_style ? n.slider_style : c.theme->slider;
    // Disabled without on_change; otherwise pressed while grabbed, hovered, then idle, in that
    // order.
    return style(!n.on_change       ? Status::Disabled
                 : shell.grabbed(n) ? Status::Pressed
                 : shell.hovered(n) ? Status::Hovered
                                    : Status::Idle);
  }

  static float handle_x(const Node& n, const SliderLook& look) {
    double span = n.max - n.min;
    // An empty or inverted range puts the handle at the left. min 0, max 10 and value 2.5 give t
    // 0.25.
    float t = span > 0 ? float(std::clamp((n.value - n.min) / span, 0.0, 1.0)) : 0;
    float x0 = n.bounds.x + look.handle_radius, x1 = n.bounds.right() - look.handle_radius;
    return x0 + (x1 - x0) * t;
  }

  static void slide(Shell& shell, Node& n, float x) {
    // The radius comes from the pressed look, the one in use during a drag.
    SliderLook look = (n.slider_style ? n.slider_style : shell.theme().slider)(Status::Pressed);
    float r = look.handle_radius;
    // max(1, ...) avoids dividing by zero on very narrow sliders. With x at 0, w 120 and r 8, a
    // press at 60 gives (60-8)/104 = 0.5.
    float t = std::clamp((x - n.bounds.x - r) / std::max(1.0f, n.bounds.w - 2 * r), 0.0f, 1.0f);
    double v = n.min + (n.max - n.min) * t;
    // Snaps to whole steps from min: step 0.25 and v 0.6 give round(2.4) = 2, so 0.5.
    if (n.step > 0) v = n.min + std::round((v - n.min) / n.step) * n.step;
    // Clamped again because rounding to a step can pass max when the range is not a whole number
    // of steps.
    v = std::clamp(v, n.min, n.max);
    // Moves that stay within one step give the same value and publish nothing.
    if (v != n.value) {
      n.value = v;  // the next view confirms it
      shell.publish(n.on_change(v));
      shell.redraw();
    }
  }
};

}  // namespace

const Widget& slider_widget() {
  // One static instance serves every slider node; each node's value, range and handlers are read
  // from the Node.
  static const Slider w;
  return w;
}

}  // namespace pilsar::ui
