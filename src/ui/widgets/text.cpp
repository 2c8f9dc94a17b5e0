// Plain text in one font, wrapped to the width unless told not to.
#include "ui/paint.hpp"
#include "ui/widget.hpp"

namespace pilsar::ui {
namespace {

class Text final : public Widget {
 public:
  Size layout(Shell& shell, Node& n, float max_w, float max_h, const Ctx& c) const override {
    // A wrap width is passed only when the node wraps and the width limit is finite; otherwise -1
    // is passed and the text is measured unwrapped.
    float wrap = n.wrap && std::isfinite(max_w) ? avail(n.fluid_width, max_w) : -1;
    // Measured with start alignment, while shown() lays out again at the final bounds width with
    // the node's own alignment, so the drawn layout can differ from this one.
    TextEntry& e = shell.text().layout(n.text, font_of(n, c), size_of(n, c), n.line_height, wrap, Align::Start);
    return {resolve(n.fluid_width, max_w, std::ceil(e.w)), resolve(n.fluid_height, max_h, std::ceil(e.h))};
  }

  void look(Shell& shell, Node& n, const Ctx& c, Look& look) const override {
    look.add(std::string_view(n.text)).add(font_of(n, c)).add(size_of(n, c)).add(n.line_height).add(n.wrap);
    look.add(n.text_align).add(n.align_y).add(n.color);
    auto [e, y] = shown(shell, n, c);
    // Widens the look to where the layout paints from the same origin draw() uses, so glyphs
    // reaching past the bounds are still covered.
    look.widen(e.painted_at(n.bounds.x, y));
  }

  void draw(Shell& shell, cairo_t* cr, Node& n, const Ctx& c, Rect) const override {
    auto [e, y] = shown(shell, n, c);
    show_layout(cr, e.layout, n.bounds.x, y, n.color.value_or(c.text));
  }

 private:
  // The layout as drawn and the top of its first line.
  static std::pair<TextEntry&, float> shown(Shell& shell, const Node& n, const Ctx& c) {
    const Rect& b = n.bounds;
    // Text that is aligned but not wrapped still gets the bounds width, so centre or end alignment
    // has a width to align within.
    float wrap = n.wrap || n.text_align != Align::Start ? b.w : -1;
    TextEntry& e = shell.text().layout(n.text, font_of(n, c), size_of(n, c), n.line_height, wrap, n.text_align);
    // The top comes from align_offset applied to the spare height; for example, bounds 40 tall
    // holding a layout 24 tall leave 16 to distribute.
    return {e, b.y + align_offset(n.align_y, b.h - e.h)};
  }
};

}  // namespace

const Widget& text_widget() {
  static const Text w;
  return w;
}

}  // namespace pilsar::ui
