// Runs of text in their own fonts and colours, with boxes behind runs (mention
// highlights, inline code) and links.
#include <pango/pango-layout.h>

#include "ui/paint.hpp"
#include "ui/widget.hpp"

namespace pilsar::ui {
namespace {

class RichText final : public Widget {
 public:
  Size layout(Shell& shell, Node& n, float max_w, float max_h, const Ctx& c) const override {
    float wrap = std::isfinite(max_w) ? avail(n.fluid_width, max_w) : -1;
    TextEntry& e = shell.text().rich(n, font_of(n, c), size_of(n, c), wrap);
    return {resolve(n.fluid_width, max_w, std::ceil(e.w)), resolve(n.fluid_height, max_h, std::ceil(e.h))};
  }

  void draw(Shell& shell, cairo_t* cr, Node& n, const Ctx& c, Rect) const override {
    const Rect& b = n.bounds;
    TextEntry& e = shell.text().rich(n, font_of(n, c), size_of(n, c), b.w);
    auto ranges = rich_span_ranges(n);
    for (std::size_t i = 0; i < n.spans.size(); ++i) {
      const Span& s = n.spans[i];
      if (!s.box) continue;
      const SpanBox& box = *s.box;
      for (Rect r : range_rects(e.layout, ranges[i].first, ranges[i].second)) {
        Rect area{b.x + r.x - box.pad_x, b.y + r.y - box.pad_y, r.w + 2 * box.pad_x, r.h + 2 * box.pad_y};
        Border border{box.border_color, box.border_width, Radius(box.radius)};
        draw_box(cr, area, box.background, border);
      }
    }
    show_layout(cr, e.layout, b.x, b.y, n.color.value_or(c.text));
  }

  bool accepts(const Node& n) const override {
    return std::any_of(n.spans.begin(), n.spans.end(), [](const Span& s) { return s.link.has_value(); });
  }

  std::optional<Cursor> cursor(Shell& shell, Node& n, float x, float y) const override {
    if (link_at(shell, n, x, y)) return Cursor::Pointer;
    return std::nullopt;
  }

  bool on_event(Shell& shell, Node& n, const InputEvent& ev) const override {
    if (ev.type != InputEvent::Type::PointerPressed || ev.button != 1) return false;
    const Msg* m = link_at(shell, n, ev.x, ev.y);
    if (!m) return false;
    shell.publish(*m);
    return true;
  }

 private:
  static const Msg* link_at(Shell& shell, Node& n, float x, float y) {
    Ctx c = shell.ctx_for(n);
    TextEntry& e = shell.text().rich(n, font_of(n, c), size_of(n, c), std::isfinite(n.bounds.w) ? n.bounds.w : -1);
    int index = 0, trailing = 0;
    if (!pango_layout_xy_to_index(e.layout, int((x - n.bounds.x) * PANGO_SCALE), int((y - n.bounds.y) * PANGO_SCALE),
                                  &index, &trailing))
      return nullptr;
    auto ranges = rich_span_ranges(n);
    for (std::size_t i = 0; i < n.spans.size(); ++i)
      if (index >= ranges[i].first && index < ranges[i].second) return n.spans[i].link ? &*n.spans[i].link : nullptr;
    return nullptr;
  }
};

}  // namespace

const Widget& rich_text_widget() {
  static const RichText w;
  return w;
}

}  // namespace pilsar::ui
