// Content larger than the bounds, moved along one axis by the wheel or the bar.
#include "ui/widgets/scroll.hpp"

namespace pilsar::ui {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();

class Scrollable final : public ScrollBase {
 public:
  bool follows_children() const override { return true; }

  Size layout(Shell& shell, Node& n, float max_w, float max_h, const Ctx& c) const override {
    if (n.children.empty()) return {};
    bool across = horizontal(n);
    Size cs = across ? shell.lay_child(n, 0, INF, avail(n.fluid_height, max_h), c)
                     : shell.lay_child(n, 0, avail(n.fluid_width, max_w), INF, c);
    float w = resolve(n.fluid_width, max_w, cs.w), h = resolve(n.fluid_height, max_h, cs.h);
    auto& st = shell.state<ScrollState>(n);
    // along the scrolling axis; "top" is the left end of a horizontal one
    st.content_h = across ? cs.w : cs.h;
    st.viewport_h = across ? w : h;
    st.offset = std::clamp(st.offset, 0.0f, std::max(0.0f, st.content_h - st.viewport_h));
    n.scroll_offset = top_offset(st, n.anchor_end);
    if (across)
      put(n.children[0].node(), -n.scroll_offset, 0);
    else
      put(n.children[0].node(), 0, -n.scroll_offset);
    return {w, h};
  }

 protected:
  bool horizontal(const Node& n) const override { return n.direction == Direction::Horizontal; }
  float bar_width(const Node& n) const override { return std::max(0.0f, n.scrollbar_width); }
};

}  // namespace

const Widget& scrollable_widget() {
  static const Scrollable w;
  return w;
}

}  // namespace pilsar::ui
