/*
 * Keeps one scroll offset per node in ScrollState and turns wheel turns, rail presses and bar
 * drags into new offsets. A subclass's layout fills content_h and viewport_h along its one axis,
 * and every method here reads them. offset counts from the top, or from the end when anchor_end is
 * set, and top_offset turns either form into a distance from the top. Each change is followed by a
 * relayout, then emit_scroll publishes a Viewport built from the updated state. A press on the bar
 * records where the drag began, later moves scale from that point, and a release ends the drag.
 */
#include "ui/widgets/scroll.hpp"

#include "ui/paint.hpp"

namespace pilsar::ui {
namespace {
// Pixels moved for each unit of wheel dy or dx.
constexpr float WHEEL_STEP = 60;
}

// The rail: along the right edge, or the bottom edge of a horizontal one.
Rect ScrollBase::rail_rect(const Node& n) const {
  const Rect& b = n.bounds;
  float bw = bar_width(n);
  return horizontal(n) ? Rect{b.x, b.bottom() - bw, b.w, bw} : Rect{b.right() - bw, b.y, bw, b.h};
}

Rect ScrollBase::scroller_rect(const Node& n, const ScrollState& st) const {
  // No bar when the content fits, allowing half a pixel, when there is no content, or when the bar
  // has no width. The empty Rect tells callers this through its zero w and h.
  if (st.content_h <= st.viewport_h + 0.5f || st.content_h <= 0 || bar_width(n) <= 0) return {};
  float length = axis_length(n);
  // The bar's length shows the visible share, but never less than 24; a length of 200 with
  // viewport 200 and content 800 gives 50.
  float len = std::max(24.0f, length * st.viewport_h / st.content_h);
  float room = st.content_h - st.viewport_h;
  // Uses n.scroll_offset, the top offset stored by layout. With room 600, offset 300, length 200
  // and len 50, the bar starts 75 past axis_start.
  float at = axis_start(n) + (length - len) * (n.scroll_offset / room);
  Rect r = rail_rect(n);
  return horizontal(n) ? Rect{at, r.y, len, r.h} : Rect{r.x, at, r.w, len};
}

ScrollLook ScrollBase::style(Shell& shell, const Node& n, const Ctx& c) {
  ScrollStyle style = n.scroll_style ? n.scroll_style : c.theme->scroll;
  return style ? style(shell.hovered(n) ? Status::Hovered : Status::Idle) : ScrollLook{};
}

void ScrollBase::look(Shell& shell, Node& n, const Ctx& c, Look& out) const {
  ScrollLook look = style(shell, n, c);
  // The rail, bar and text colour also go into the look, so any change to them changes it.
  out.add(look).add(rail_rect(n)).add(scroller_rect(n, shell.state<ScrollState>(n)));
  out.content_text = look.container.text_color;
}

void ScrollBase::draw(Shell& shell, cairo_t* cr, Node& n, const Ctx& parent, Rect clip) const {
  Ctx c = parent;
  const Rect& b = n.bounds;
  Rect inner = intersect(clip, b);
  cairo_save(cr);
  cairo_rectangle(cr, b.x, b.y, b.w, b.h);
  cairo_clip(cr);
  ScrollLook look = style(shell, n, c);
  draw_box(cr, b, look.container.background, look.container.border);
  // The container's text colour, when set, overrides the inherited one for the children.
  if (look.container.text_color) c.text = *look.container.text_color;
  shell.draw_children(cr, n, c, inner);
  // The bar is drawn after the children so it lies above them, and the rail is drawn only while a
  // bar exists.
  Rect s = scroller_rect(n, shell.state<ScrollState>(n));
  if (s.h > 0 && s.w > 0) {
    draw_box(cr, rail_rect(n), look.rail, look.rail_border);
    Border sb = look.scroller_border;
    sb.radius = Radius(look.scroller_radius);
    draw_box(cr, s, look.scroller, sb);
  }
  cairo_restore(cr);
}

bool ScrollBase::on_event(Shell& shell, Node& n, const InputEvent& ev) const {
  using T = InputEvent::Type;
  switch (ev.type) {
    case T::PointerPressed: return ev.button == 1 && press(shell, n, ev.x, ev.y);
    // Moves are always taken; drag does nothing unless a bar drag is under way.
    case T::PointerMoved: drag(shell, n, ev.x, ev.y); return true;
    case T::PointerReleased: shell.state<ScrollState>(n).dragging_bar = false; return true;
    case T::Wheel: return wheel(shell, n, ev);
    default: return false;
  }
}

// A press on the rail grabs the bar; off the bar it first jumps so the bar centres on the pointer.
bool ScrollBase::press(Shell& shell, Node& n, float x, float y) const {
  auto& st = shell.state<ScrollState>(n);
  Rect s = scroller_rect(n, st);
  if (s.h <= 0 || s.w <= 0 || !rail_rect(n).contains(x, y)) return false;
  bool across = horizontal(n);
  float pos = across ? x : y, len = across ? s.w : s.h;
  if (!s.contains(x, y)) {
    float room = st.content_h - st.viewport_h;
    // Centres the bar on the pointer: start 0, length 200, len 50 and pos 100 give (100-25)/150 =
    // 0.5, so top becomes half the room.
    float rel = std::clamp((pos - axis_start(n) - len / 2) / (axis_length(n) - len), 0.0f, 1.0f);
    float top = rel * room;
    st.offset = n.anchor_end ? room - top : top;
    // Lays out at once so the scroll is published from the new offset.
    shell.layout_now();
    emit_scroll(shell, n);
  }
  shell.grab(n, true);
  st.dragging_bar = true;
  st.drag_y = pos;
  // The drag starts from this pointer position and top offset, so the bar does not jump under the
  // pointer.
  st.drag_offset = top_offset(st, n.anchor_end);
  return true;
}

void ScrollBase::drag(Shell& shell, Node& n, float x, float y) const {
  auto& st = shell.state<ScrollState>(n);
  if (!st.dragging_bar) return;
  Rect s = scroller_rect(n, st);
  bool across = horizontal(n);
  float room = st.content_h - st.viewport_h;
  float track = axis_length(n) - (across ? s.w : s.h);
  if (track > 0 && room > 0) {
    // Pointer travel is scaled by room/track. With track 150 and room 600, moving 10 pixels
    // scrolls the content 40.
    float top = std::clamp(st.drag_offset + ((across ? x : y) - st.drag_y) * room / track, 0.0f, room);
    st.offset = n.anchor_end ? room - top : top;
    shell.layout_now();
    emit_scroll(shell, n);
  }
}

// Horizontal scrollables take a sideways wheel or swipe, or the wheel with
// Shift held (turning it down moves right); vertical ones keep the plain wheel.
bool ScrollBase::wheel(Shell& shell, Node& n, const InputEvent& ev) const {
  auto& st = shell.state<ScrollState>(n);
  // A sideways dx is taken first; otherwise Shift turns -dy into sideways travel, so turning the
  // wheel down moves right.
  float side = ev.dx != 0 ? ev.dx : ev.key.modifiers.shift ? -ev.dy : 0;
  float step = horizontal(n) ? side * WHEEL_STEP : -ev.dy * WHEEL_STEP;
  // Nothing to scroll, or no travel on this axis, leaves the event unhandled.
  if (st.content_h <= st.viewport_h || step == 0) return false;
  float room = std::max(0.0f, st.content_h - st.viewport_h);
  float before = st.offset;
  // An anchored offset counts from the end, so the step's sign flips.
  st.offset = std::clamp(st.offset + (n.anchor_end ? -step : step), 0.0f, room);
  if (st.offset != before) {
    shell.relayout();
    shell.layout_now();
    emit_scroll(shell, n);
  }
  return true;
}

void ScrollBase::emit_scroll(Shell& shell, Node& n) const {
  if (!n.on_scroll) return;
  auto& st = shell.state<ScrollState>(n);
  Viewport v;
  float offset = top_offset(st, n.anchor_end);
  float room = st.content_h - st.viewport_h;
  // Relative is 0 when nothing can scroll, avoiding a division by zero.
  float relative = room > 0 ? offset / room : 0;
  if (horizontal(n)) {
    // The one-axis lengths go into the width fields when the scrolling runs sideways.
    v.content_width = st.content_h;
    v.viewport_width = st.viewport_h;
    v.offset_x = offset;
    v.relative_x = relative;
  } else {
    v.content_height = st.content_h;
    v.viewport_height = st.viewport_h;
    v.offset_y = offset;
    v.relative_y = relative;
  }
  shell.publish(n.on_scroll(v));
}

void ScrollBase::scroll_to(Shell& shell, Node& n, float relative, bool to_end) const {
  auto& st = shell.state<ScrollState>(n);
  float room = std::max(0.0f, st.content_h - st.viewport_h);
  // to_end goes to the full room; otherwise relative is held to 0..1 first.
  float top = to_end ? room : std::clamp(relative, 0.0f, 1.0f) * room;
  st.offset = n.anchor_end ? room - top : top;
  shell.relayout();
}

}  // namespace pilsar::ui
