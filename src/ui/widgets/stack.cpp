// Layers over each other: the first sets the size, the others fill it. A layer
// that takes the pointer over the whole stack (a dialog's backdrop, a menu that
// closes on a press outside) is the top layer for the keyboard too: what lies
// beneath gets no focus, so typing never lands in a field the user cannot see.
#include "ui/widget.hpp"

namespace pilsar::ui {
namespace {

bool covers(const Rect& a, const Rect& b) {
  return a.x <= b.x && a.y <= b.y && a.right() >= b.right() && a.bottom() >= b.bottom();
}

// Whether the pointer stops in n, or in what it holds, everywhere over area.
bool shields(const Node& n, const Rect& area) {
  if (!covers(n.bounds, area)) return false;
  const Widget& w = widget_for(n.kind);
  if (w.accepts(n)) return true;
  std::size_t count = w.live_children(n);
  for (std::size_t i = 0; i < count; ++i)
    if (shields(n.children[i].node(), area)) return true;
  return false;
}

class Stack final : public Widget {
 public:
  bool follows_children() const override { return true; }
  bool culled() const override { return false; }

  Size layout(Shell& shell, Node& n, float max_w, float max_h, const Ctx& c) const override {
    if (n.children.empty()) return {resolve(n.fluid_width, max_w, 0), resolve(n.fluid_height, max_h, 0)};
    Size base = shell.lay_child(n, 0, avail(n.fluid_width, max_w), avail(n.fluid_height, max_h), c);
    float w = resolve(n.fluid_width, max_w, base.w), h = resolve(n.fluid_height, max_h, base.h);
    put(n.children[0].node(), 0, 0);
    for (std::size_t i = 1; i < n.children.size(); ++i) {
      shell.lay_child(n, i, w, h, c);
      put(n.children[i].node(), 0, 0);
    }
    return {w, h};
  }

  std::size_t covered_children(const Node& n) const override {
    for (std::size_t i = n.children.size(); i-- > 1;)
      if (shields(n.children[i].node(), n.bounds)) return i;
    return 0;
  }
};

}  // namespace

const Widget& stack_widget() {
  static const Stack w;
  return w;
}

}  // namespace pilsar::ui
