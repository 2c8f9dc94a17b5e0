// Runs of text in their own fonts and colours, with highlights, code boxes and links.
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
    std::size_t pos = 0;
    for (const Span& s : n.spans) {
      int start = int(pos), end = int(pos + s.text.size());
      pos += s.text.size();
      std::optional<Color> bg = s.code_box ? s.code_box : s.highlight;
      if (!bg) continue;
      for (Rect r : range_rects(e.layout, start, end)) {
        float pad = s.code_box ? 3 : 1;
        rounded_rect(cr, {b.x + r.x - pad, b.y + r.y + 1, r.w + 2 * pad, r.h - 2}, Radius(s.code_box ? 4 : 3));
        set_color(cr, *bg);
        cairo_fill(cr);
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
    std::size_t pos = 0;
    for (const Span& s : n.spans) {
      if (std::size_t(index) >= pos && std::size_t(index) < pos + s.text.size()) return s.link ? &*s.link : nullptr;
      pos += s.text.size();
    }
    return nullptr;
  }
};

}  // namespace

const Widget& rich_text_widget() {
  static const RichText w;
  return w;
}

}  // namespace pilsar::ui
