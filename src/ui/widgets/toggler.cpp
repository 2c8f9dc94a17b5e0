// An on/off switch with an optional label before it.
#include "ui/paint.hpp"
#include "ui/widget.hpp"

namespace pilsar::ui {
namespace {

// The switch's height and the gap between label and switch.
struct TogglerProps {
  // The default switch is 20 high, which makes a track of round(20 * 1.8) = 36 wide.
  float size = 20;
  float spacing = 10;
};

// Used for any node that carries no TogglerProps.
constexpr TogglerProps kDefault{};

// Returns either the node's own props or the static defaults, so the reference is valid as long as
// the node's props are.
const TogglerProps& geometry(const Node& n) {
  const TogglerProps* p = props<TogglerProps>(n);
  return p ? *p : kDefault;
}

// For example, size 20 gives 36 and the minimum size 4 gives round(7.2) = 7.
float track_width(float size) { return std::round(size * 1.8f); }

class Toggler final : public Widget {
 public:
  Size layout(Shell& shell, Node& n, float max_w, float max_h, const Ctx& c) const override {
    const TogglerProps& g = geometry(n);
    float lw = 0, lh = 0;
    if (!n.label.empty()) {
      TextEntry& e = shell.text().layout(n.label, font_of(n, c), size_of(n, c), n.line_height, -1, Align::Start);
      // A label adds its rounded-up width plus the gap; the height is the larger of the switch and
      // the label.
      lw = std::ceil(e.w) + g.spacing;
      lh = std::ceil(e.h);
    }
    return {resolve(n.fluid_width, max_w, track_width(g.size) + lw), resolve(n.fluid_height, max_h, std::max(g.size, lh))};
  }

  void look(Shell& shell, Node& n, const Ctx& c, Look& out) const override {
    const TogglerProps& g = geometry(n);
    TogglerLook look = style(shell, n, c);
    out.add(n.on).add(g.size).add(g.spacing).add(look.track_off).add(look.track_on).add(look.knob).add(look.label);
    out.add(std::string_view(n.label)).add(font_of(n, c)).add(size_of(n, c)).add(n.line_height).add(n.color);
    if (!n.label.empty()) {
      TextEntry& e = label(shell, n, c);
      // The label is centred vertically in the bounds, just as draw() places it.
      out.widen(e.painted_at(n.bounds.x, n.bounds.y + (n.bounds.h - e.h) / 2));
    }
    // The track is widened in as well, since it can lie at either end of the bounds.
    out.widen(track(n));
  }

  void draw(Shell& shell, cairo_t* cr, Node& n, const Ctx& c, Rect) const override {
    const Rect& b = n.bounds;
    TogglerLook look = style(shell, n, c);
    if (!n.label.empty()) {
      TextEntry& e = label(shell, n, c);
      show_layout(cr, e.layout, b.x, b.y + (b.h - e.h) / 2, n.color.value_or(c.text));
    }
    const Rect t = track(n);
    const float tx = t.x, ty = t.y, w = t.w, h = t.h;
    // A corner radius of half the height turns the track into a pill.
    rounded_rect(cr, t, Radius(h / 2));
    set_color(cr, n.on ? look.track_on : look.track_off);
    cairo_fill(cr);
    // For example, with h 20, the inset is round(3) = 3, the knob radius is 7, and the knob's
    // centre sits 10 from the track end it rests at.
    const float inset = std::round(h * 0.15f);
    const float r = h / 2 - inset;
    const float kx = n.on ? tx + w - h / 2 : tx + h / 2;
    cairo_arc(cr, kx, ty + h / 2, r, 0, 2 * M_PI);
    set_color(cr, look.knob);
    cairo_fill(cr);
  }

  bool accepts(const Node&) const override { return true; }

  std::optional<Cursor> cursor(Shell&, Node& n, float, float) const override {
    // The pointer cursor appears only when the switch can be toggled.
    if (n.on_toggle) return Cursor::Pointer;
    return std::nullopt;
  }

  // A press on a disabled switch is still its own: it goes no further.
  bool on_event(Shell& shell, Node& n, const InputEvent& ev) const override {
    if (ev.type != InputEvent::Type::PointerPressed || ev.button != 1) return false;
    // The message carries the negated state; n.on itself is not changed here.
    if (n.on_toggle) shell.publish(n.on_toggle(!n.on));
    return true;
  }

 private:
  static TogglerLook style(Shell& shell, const Node& n, const Ctx& c) {
    TogglerStyle style = n.toggler_style ? n.toggler_style : c.theme->toggler;
    // Without on_toggle the switch is disabled; there is no focused status.
    return style(!n.on_toggle ? Status::Disabled : shell.hovered(n) ? Status::Hovered : Status::Idle);
  }

  static TextEntry& label(Shell& shell, const Node& n, const Ctx& c) {
    return shell.text().layout(n.label, font_of(n, c), size_of(n, c), n.line_height, -1, Align::Start);
  }

  // The switch: at the right end after a label, else at the left.
  static Rect track(const Node& n) {
    const TogglerProps& g = geometry(n);
    const float w = track_width(g.size), h = g.size;
    const Rect& b = n.bounds;
    // With a label, the track goes at the right end; either way it is centred vertically.
    return {n.label.empty() ? b.x : b.right() - w, b.y + (b.h - h) / 2, w, h};
  }
};

}  // namespace

const Widget& toggler_widget() {
  static const Toggler w;
  return w;
}

Element toggler(bool on, float size, float spacing) {
  Element e = toggler(on);
  // The size is kept at 4 or more and the spacing at 0 or more.
  e.node().props = TogglerProps{std::max(size, 4.0f), std::max(spacing, 0.0f)};
  return e;
}

}  // namespace pilsar::ui
