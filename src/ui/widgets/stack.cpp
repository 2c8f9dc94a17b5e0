// Layers over each other: the first sets the size, the others fill it.
#include "ui/widget.hpp"

namespace pilsar::ui {
namespace {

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
};

}  // namespace

const Widget& stack_widget() {
  static const Stack w;
  return w;
}

}  // namespace pilsar::ui
