#pragma once
// What scrollables and virtual lists share: the offset kept between rebuilds, the
// bar with its rail, the wheel, dragging the bar and scrolling by task.
#include "ui/widget.hpp"

namespace pilsar::ui {

struct ScrollState : WidgetState {
  float offset = 0;  // from the top, or from the end when anchored there
  float content_h = 0, viewport_h = 0;  // along the scrolling axis
  bool dragging_bar = false;
  float drag_y = 0, drag_offset = 0;
};

class ScrollBase : public Widget {
 public:
  std::unique_ptr<WidgetState> make_state() const override { return std::make_unique<ScrollState>(); }
  void look(Shell& shell, Node& n, const Ctx& c, Look& look) const override;
  void draw(Shell& shell, cairo_t* cr, Node& n, const Ctx& c, Rect clip) const override;
  bool accepts(const Node&) const override { return true; }
  bool clips(const Node&) const override { return true; }
  bool on_event(Shell& shell, Node& n, const InputEvent& ev) const override;
  void scroll_to(Shell& shell, Node& n, float relative, bool to_end) const override;

  // The offset from the top (or the left end) the content is drawn at.
  static float top_offset(const ScrollState& st, bool anchored) {
    float room = std::max(0.0f, st.content_h - st.viewport_h);
    float off = anchored ? room - st.offset : st.offset;
    return std::clamp(off, 0.0f, room);
  }

 protected:
  virtual bool horizontal(const Node&) const { return false; }
  virtual float bar_width(const Node& n) const = 0;

 private:
  float axis_start(const Node& n) const { return horizontal(n) ? n.bounds.x : n.bounds.y; }
  float axis_length(const Node& n) const { return horizontal(n) ? n.bounds.w : n.bounds.h; }
  static ScrollLook style(Shell& shell, const Node& n, const Ctx& c);
  Rect rail_rect(const Node& n) const;
  Rect scroller_rect(const Node& n, const ScrollState& st) const;
  bool press(Shell& shell, Node& n, float x, float y) const;
  void drag(Shell& shell, Node& n, float x, float y) const;
  bool wheel(Shell& shell, Node& n, const InputEvent& ev) const;
  void emit_scroll(Shell& shell, Node& n) const;
};

}  // namespace pilsar::ui
