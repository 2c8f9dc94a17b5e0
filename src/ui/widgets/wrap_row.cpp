// A row whose children move onto further lines when the width runs out; the
// spacing applies between items and between lines.
#include "ui/widget.hpp"

namespace pilsar::ui {
namespace {

// Places children left to right and starts a new line when the next child would pass the inner
// width; each child is then aligned vertically within the tallest child of its own line.
class WrapRow final : public Widget {
 public:
  bool culled() const override { return false; }

  Size layout(Shell& shell, Node& n, float max_w, float max_h, const Ctx& c) const override {
    const Padding& p = n.padding;
    const float inner_w = std::max(0.0f, avail(n.fluid_width, max_w) - p.horizontal());
    const float inner_h = std::max(0.0f, avail(n.fluid_height, max_h) - p.vertical());
    std::vector<Size> sizes(n.children.size());
    float x = 0, y = 0, line_h = 0, widest = 0;
    std::size_t line_start = 0;
    // Sets the vertical position of children [line_start, end) once the line's height is known; x
    // is set as each child is placed.
    auto close_line = [&](std::size_t end) {
      for (std::size_t j = line_start; j < end; ++j) {
        Node& ch = n.children[j].node();
        ch.bounds.y = p.top + y + align_offset(n.align_y, line_h - sizes[j].h);
      }
    };
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      sizes[i] = shell.lay_child(n, i, inner_w, inner_h, c);
      // The i > line_start test keeps at least one child on every line, so a child wider than
      // inner_w sits alone on its own line.
      if (i > line_start && x + sizes[i].w > inner_w) {
        close_line(i);
        y += line_h + n.spacing;
        x = 0;
        line_h = 0;
        line_start = i;
      }
      n.children[i].node().bounds.x = p.left + x;
      widest = std::max(widest, x + sizes[i].w);
      x += sizes[i].w + n.spacing;
      line_h = std::max(line_h, sizes[i].h);
    }
    close_line(n.children.size());
    const float used_h = n.children.empty() ? 0 : y + line_h;
    return {resolve(n.fluid_width, max_w, widest + p.horizontal()),
            resolve(n.fluid_height, max_h, used_h + p.vertical())};
  }
};

}  // namespace

// One shared instance serves every node, since layout keeps no state of its own and writes only
// into the node.
const Widget& wrap_row_widget() {
  static const WrapRow w;
  return w;
}

}  // namespace pilsar::ui
