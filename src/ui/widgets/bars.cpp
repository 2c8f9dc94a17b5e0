// A row of boxes of given heights that share its width, placed across its
// height by align_y: a level meter, a wave. One node holds them all, so a view
// that moves them on every tick builds, lays out, describes and fills one
// element, and repaints only the band the boxes take.
#include "ui/paint.hpp"
#include "ui/widget.hpp"

namespace pilsar::ui {
namespace {

struct BarHeights {
  std::vector<float> heights;
};

// Where each box lies, as a row of equal filling boxes would put them.
std::vector<Rect> boxes(const Node& n) {
  std::vector<Rect> out;
  const auto* bars = props<BarHeights>(n);
  if (!bars || bars->heights.empty()) return out;
  const std::size_t count = bars->heights.size();
  const Padding& p = n.padding;
  const float inner_w = n.bounds.w - p.horizontal(), inner_h = n.bounds.h - p.vertical();
  const float gaps = n.spacing * float(count - 1);
  const float w = std::floor(std::max(0.0f, inner_w - gaps) / float(count));
  float x = p.left + align_offset(n.align_x, inner_w - gaps - w * float(count));
  out.reserve(count);
  for (float height : bars->heights) {
    const float h = std::clamp(height, 0.0f, std::max(0.0f, inner_h));
    out.push_back({n.bounds.x + x, n.bounds.y + p.top + align_offset(n.align_y, inner_h - h), w, h});
    x += w + n.spacing;
  }
  return out;
}

class Bars final : public Widget {
 public:
  Size layout(Shell&, Node& n, float max_w, float max_h, const Ctx&) const override {
    return {resolve(n.fluid_width, max_w, 0), resolve(n.fluid_height, max_h, 0)};
  }

  void look(Shell&, Node& n, const Ctx&, Look& look) const override {
    look.add(bool(n.container_style));
    if (n.container_style) look.add(n.container_style(Status::Idle));
    // The band the boxes take: above and below it only the backdrop shows.
    Rect band{n.bounds.x, n.bounds.y, 0, 0};
    for (const Rect& b : boxes(n)) {
      look.add(b);
      band = unite(band, b);
    }
    look.area = band;
  }

  void draw(Shell&, cairo_t* cr, Node& n, const Ctx&, Rect clip) const override {
    if (!n.container_style) return;
    const ContainerLook l = n.container_style(Status::Idle);
    std::vector<Rect> shown = boxes(n);
    std::erase_if(shown, [&](const Rect& b) { return !overlaps(b, clip); });
    draw_boxes(cr, shown, l.background, l.border);
  }
};

}  // namespace

const Widget& bars_widget() {
  static const Bars w;
  return w;
}

Element bars(std::vector<float> heights) {
  Element e(Kind::Bars);
  e.node().props = BarHeights{std::move(heights)};
  return e;
}

}  // namespace pilsar::ui
