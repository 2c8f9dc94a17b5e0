// A base with an overlay above it that shows only while the pointer is over
// the base (a row's Edit button). The overlay is laid out inside the base's
// bounds, so pointing at it still counts as being over the base.
#include "ui/widgets/wrapper.hpp"

namespace pilsar::ui {
namespace {

class Hover final : public Widget {
 public:
  bool follows_children() const override { return true; }
  std::size_t live_children(const Node& n) const override { return std::min<std::size_t>(2, n.children.size()); }

  Size layout(Shell& shell, Node& n, float max_w, float max_h, const Ctx& c) const override {
    Size s = lay_wrapped(shell, n, max_w, max_h, c);
    if (n.children.size() > 1) {
      shell.lay_child(n, 1, s.w, s.h, c);
      put(n.children[1].node(), 0, 0);
    }
    return s;
  }

  std::size_t drawn_children(Shell& shell, const Node& n) const override {
    return std::min<std::size_t>(shell.hovered(n) ? 2 : 1, n.children.size());
  }

  void look(Shell& shell, Node& n, const Ctx&, Look& look) const override { look.add(shell.hovered(n)); }

  void draw(Shell& shell, cairo_t* cr, Node& n, const Ctx& c, Rect clip) const override {
    for (std::size_t i = 0; i < drawn_children(shell, n); ++i) shell.draw(cr, n.children[i].node(), c, clip);
  }

  // Keeps the node on the hovered chain wherever the pointer is over it.
  bool accepts(const Node&) const override { return true; }
};

}  // namespace

const Widget& hover_widget() {
  static const Hover w;
  return w;
}

}  // namespace pilsar::ui
