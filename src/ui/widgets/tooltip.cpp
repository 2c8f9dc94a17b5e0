// A child with a bubble shown above it (below when there is no room) while hovered.
#include "ui/widgets/wrapper.hpp"

namespace pilsar::ui {
namespace {

class Tooltip final : public Widget {
 public:
  bool follows_children() const override { return true; }
  std::size_t live_children(const Node& n) const override { return std::min<std::size_t>(1, n.children.size()); }

  Size layout(Shell& shell, Node& n, float max_w, float max_h, const Ctx& c) const override {
    return lay_wrapped(shell, n, max_w, max_h, c);
  }

  // The bubble, laid out afresh while the pointer is over the child.
  std::optional<Rect> overlay(Shell& shell, Node& n) const override {
    if (!shell.hovered(n) || n.children.size() < 2) return std::nullopt;
    Rect win = shell.window();
    Ctx c{&shell.theme(), shell.theme().text};
    Node& bubble = n.children[1].node();
    shell.fluid(bubble);
    Size s = shell.lay(bubble, win.w, win.h, c, n.key + "/tip");
    const Rect& t = n.bounds;
    float x = std::clamp(t.x + (t.w - s.w) / 2, 0.0f, std::max(0.0f, win.w - s.w));
    float y = t.y - n.gap - s.h;
    if (y < 0) y = t.bottom() + n.gap;
    y = std::clamp(y, 0.0f, std::max(0.0f, win.h - s.h));
    shell.place(bubble, x, y);
    return bubble.bounds;
  }

  void draw_overlay(Shell& shell, cairo_t* cr, Node& n) const override {
    shell.draw(cr, n.children[1].node(), Ctx{&shell.theme(), shell.theme().text}, shell.window());
  }

  bool accepts(const Node&) const override { return true; }
};

}  // namespace

const Widget& tooltip_widget() {
  static const Tooltip w;
  return w;
}

}  // namespace pilsar::ui
