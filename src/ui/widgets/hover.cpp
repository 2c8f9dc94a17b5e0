// A base with an overlay shown only while the pointer is over the base (the
// hover menu of a message). The overlay lies inside the base, so it can be
// reached only while it is drawn.
#include "ui/widget.hpp"

namespace pilsar::ui {
namespace {

class Hover final : public Widget {
 public:
  bool culled() const override { return true; }

  Size layout(Shell& shell, Node& n, float max_w, float max_h, const Ctx& c) const override {
    if (n.children.empty()) return {};
    Size base = shell.lay_child(n, 0, avail(n.fluid_width, max_w), avail(n.fluid_height, max_h), c);
    float w = resolve(n.fluid_width, max_w, base.w), h = resolve(n.fluid_height, max_h, base.h);
    put(n.children[0].node(), 0, 0);
    if (n.children.size() > 1) {
      shell.lay_child(n, 1, w, h, c);
      put(n.children[1].node(), 0, 0);
    }
    return {w, h};
  }

  void draw(Shell& shell, cairo_t* cr, Node& n, const Ctx& c, Rect clip) const override {
    if (n.children.empty()) return;
    shell.draw(cr, n.children[0].node(), c, clip);
    if (n.children.size() > 1 && shell.hovered(n)) shell.draw(cr, n.children[1].node(), c, clip);
  }

  // The pointer stops here, so the base counts as hovered over plain text too.
  bool accepts(const Node&) const override { return true; }
};

}  // namespace

const Widget& hover_widget() {
  static const Hover w;
  return w;
}

}  // namespace pilsar::ui
