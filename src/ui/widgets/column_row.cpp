// Columns and rows: children one after the other, the filling ones sharing what is left.
#include "ui/widget.hpp"

namespace pilsar::ui {
namespace {

class Flex final : public Widget {
 public:
  explicit Flex(bool vertical) : vertical_(vertical) {}

  bool follows_children() const override { return true; }
  // Rows and columns are not skipped when their own bounds miss the clip.
  bool culled() const override { return false; }

  // Works in two passes along the main axis. First, each non-filling child is offered what the
  // spacing and the earlier children left. Then the filling children share the remainder in
  // proportion to their portion values. Example: with 300 inner, no spacing, one fixed child of
  // 100 and fillers of portion 1 and 3, the fillers get floor(200*1/4)=50 and floor(200*3/4)=150.
  Size layout(Shell& shell, Node& n, float max_w, float max_h, const Ctx& c) const override {
    const bool vertical = vertical_;
    const Padding& p = n.padding;
    Length main_len = vertical ? n.fluid_height : n.fluid_width;
    Length cross_len = vertical ? n.fluid_width : n.fluid_height;
    float main_max = vertical ? max_h : max_w;
    float cross_max = vertical ? max_w : max_h;
    float main_pad = vertical ? p.vertical() : p.horizontal();
    float cross_pad = vertical ? p.horizontal() : p.vertical();
    float inner_main = avail(main_len, main_max) - main_pad;
    float inner_cross = avail(cross_len, cross_max) - cross_pad;
    std::size_t count = n.children.size();
    // Gaps are counted first, count-1 of them, so the first child is already offered room net of
    // spacing.
    float used = count > 1 ? n.spacing * float(count - 1) : 0;
    float cross = 0, portions = 0;
    std::vector<Size> sizes(count);
    auto child_main = [&](Node& ch) { return vertical ? ch.fluid_height : ch.fluid_width; };
    auto lay = [&](std::size_t i, float main) {
      return vertical ? shell.lay_child(n, i, inner_cross, main, c) : shell.lay_child(n, i, main, inner_cross, c);
    };
    for (std::size_t i = 0; i < count; ++i) {
      Node& ch = n.children[i].node();
      // With an unbounded main limit there is nothing to share, so a filling child is laid out in
      // the first pass like any other.
      if (is_fill(child_main(ch)) && std::isfinite(inner_main)) {
        portions += child_main(ch).value;
        continue;
      }
      sizes[i] = lay(i, std::max(0.0f, inner_main - used));
      used += vertical ? sizes[i].h : sizes[i].w;
      cross = std::max(cross, vertical ? sizes[i].w : sizes[i].h);
    }
    float remaining = std::max(0.0f, inner_main - used);
    if (portions > 0) {
      for (std::size_t i = 0; i < count; ++i) {
        Node& ch = n.children[i].node();
        if (!(is_fill(child_main(ch)) && std::isfinite(inner_main))) continue;
        // Flooring keeps the shares from adding up past remaining; any leftover fraction of a
        // pixel stays unused.
        sizes[i] = lay(i, std::floor(remaining * child_main(ch).value / portions));
        used += vertical ? sizes[i].h : sizes[i].w;
        cross = std::max(cross, vertical ? sizes[i].w : sizes[i].h);
      }
    }
    float w = resolve(n.fluid_width, max_w, (vertical ? cross : used) + p.horizontal());
    float h = resolve(n.fluid_height, max_h, (vertical ? used : cross) + p.vertical());
    float inner_w = w - p.horizontal(), inner_h = h - p.vertical();
    // The whole run is aligned once along the main axis by its total used length. On the cross
    // axis, each child is aligned on its own against the inner size.
    float pos = vertical ? p.top + align_offset(n.align_y, inner_h - used)
                         : p.left + align_offset(n.align_x, inner_w - used);
    for (std::size_t i = 0; i < count; ++i) {
      Node& ch = n.children[i].node();
      if (vertical) {
        put(ch, p.left + align_offset(n.align_x, inner_w - sizes[i].w), pos);
        pos += sizes[i].h + n.spacing;
      } else {
        put(ch, pos, p.top + align_offset(n.align_y, inner_h - sizes[i].h));
        pos += sizes[i].w + n.spacing;
      }
    }
    return {w, h};
  }

 private:
  bool vertical_;
};

}  // namespace

const Widget& column_widget() {
  static const Flex w(true);
  return w;
}

const Widget& row_widget() {
  static const Flex w(false);
  return w;
}

}  // namespace pilsar::ui
