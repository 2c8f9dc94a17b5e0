// Plain text in one font, wrapped to the width unless told not to.
#include "ui/paint.hpp"
#include "ui/widget.hpp"

namespace pilsar::ui {
namespace {

class Text final : public Widget {
 public:
  Size layout(Shell& shell, Node& n, float max_w, float max_h, const Ctx& c) const override {
    float wrap = n.wrap && std::isfinite(max_w) ? avail(n.fluid_width, max_w) : -1;
    TextEntry& e = shell.text().layout(n.text, font_of(n, c), size_of(n, c), n.line_height, wrap, Align::Start);
    return {resolve(n.fluid_width, max_w, std::ceil(e.w)), resolve(n.fluid_height, max_h, std::ceil(e.h))};
  }

  void draw(Shell& shell, cairo_t* cr, Node& n, const Ctx& c, Rect) const override {
    const Rect& b = n.bounds;
    float wrap = n.wrap || n.text_align != Align::Start ? b.w : -1;
    TextEntry& e = shell.text().layout(n.text, font_of(n, c), size_of(n, c), n.line_height, wrap, n.text_align);
    float y = b.y + align_offset(n.align_y, b.h - e.h);
    show_layout(cr, e.layout, b.x, y, n.color.value_or(c.text));
  }
};

}  // namespace

const Widget& text_widget() {
  static const Text w;
  return w;
}

}  // namespace pilsar::ui
