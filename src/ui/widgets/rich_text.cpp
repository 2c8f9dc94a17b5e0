// Runs of text in their own fonts and colours, with boxes behind runs (mention
// highlights, inline code) and links.
#include <pango/pango-layout.h>

#include "ui/paint.hpp"
#include "ui/widget.hpp"

namespace pilsar::ui {
namespace {

// Lays out, draws and hit-tests a node's spans through one shared rich text entry.
class RichText final : public Widget {
 public:
  Size layout(Shell& shell, Node& n, float max_w, float max_h, const Ctx& c) const override {
    // A finite max_w gives the wrap width through avail; -1 is passed as the no-wrap width when
    // the width is unbounded.
    float wrap = std::isfinite(max_w) ? avail(n.fluid_width, max_w) : -1;
    TextEntry& e = shell.text().rich(n, font_of(n, c), size_of(n, c), wrap);
    // Both sizes are rounded up to whole pixels before fluid sizing resolves them.
    return {resolve(n.fluid_width, max_w, std::ceil(e.w)), resolve(n.fluid_height, max_h, std::ceil(e.h))};
  }

  void look(Shell& shell, Node& n, const Ctx& c, Look& look) const override {
    look.add(font_of(n, c)).add(size_of(n, c)).add(n.line_height).add(n.text_align).add(n.color);
    for (const Span& s : n.spans) {
      look.add(std::string_view(s.text)).add(s.font).add(s.size).add(s.color).add(s.underline).add(s.strikethrough);
      look.add(s.exact);
      look.add(s.box.has_value());
      if (s.box)
        look.add(s.box->background).add(s.box->border_color).add(s.box->border_width).add(s.box->radius)
            .add(s.box->pad_x).add(s.box->pad_y);
    }
    // The look grows to the text's painted extent and to every padded span box, since a box's
    // pad_x and pad_y can reach past the node's bounds.
    TextEntry& e = entry(shell, n, c);
    look.widen(e.painted_at(n.bounds.x, n.bounds.y));
    each_box(n, e, [&](const SpanBox&, Rect area) { look.widen(area); });
  }

  void draw(Shell& shell, cairo_t* cr, Node& n, const Ctx& c, Rect) const override {
    TextEntry& e = entry(shell, n, c);
    // Boxes are filled before the text so the text lies on top of them.
    each_box(n, e, [&](const SpanBox& box, Rect area) {
      draw_box(cr, area, box.background, Border{box.border_color, box.border_width, Radius(box.radius)});
    });
    show_layout(cr, e.layout, n.bounds.x, n.bounds.y, n.color.value_or(c.text));
  }

  // Only nodes with at least one linked span accept input.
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
  static TextEntry& entry(Shell& shell, Node& n, const Ctx& c) {
    // Wraps at the laid-out width, or passes -1 when that width is infinite.
    return shell.text().rich(n, font_of(n, c), size_of(n, c), std::isfinite(n.bounds.w) ? n.bounds.w : -1);
  }

  // The boxes behind runs (highlights, inline code), where they are drawn.
  template <class F>
  static void each_box(const Node& n, TextEntry& e, F&& f) {
    const Rect& b = n.bounds;
    auto ranges = rich_span_ranges(n);
    for (std::size_t i = 0; i < n.spans.size(); ++i) {
      const Span& s = n.spans[i];
      if (!s.box) continue;
      const SpanBox& box = *s.box;
      // range_rects gives the span's byte range as rects in layout coordinates. Each is moved to
      // the node's origin and padded on every side; r {10,2,30,16} with pad_x 3, pad_y 1 and
      // bounds at (100,50) becomes {107,51,36,18}.
      for (Rect r : range_rects(e.layout, ranges[i].first, ranges[i].second))
        f(box, Rect{b.x + r.x - box.pad_x, b.y + r.y - box.pad_y, r.w + 2 * box.pad_x, r.h + 2 * box.pad_y});
    }
  }

  static const Msg* link_at(Shell& shell, Node& n, float x, float y) {
    TextEntry& e = entry(shell, n, shell.ctx_for(n));
    int index = 0, trailing = 0;
    // The point is made relative to the node and scaled to Pango units; a false result means it
    // lies outside the text, so there is no link.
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
