// A picture from memory, fitted into its bounds with rounded corners.
#include <unordered_map>

#include "ui/paint.hpp"
#include "ui/widget.hpp"

namespace pilsar::ui {
namespace {

// Pictures converted for cairo, per engine, by the pixel buffer they came from.
struct Surfaces final : EngineCache {
  struct Entry {
    cairo_surface_t* surface = nullptr;
    std::shared_ptr<const std::vector<std::uint8_t>> keep;
    std::uint64_t used = 0;
  };
  std::unordered_map<const void*, Entry> entries;

  ~Surfaces() override {
    for (auto& [k, e] : entries) cairo_surface_destroy(e.surface);
  }

  cairo_surface_t* get(const ImageData& d, std::uint64_t generation) {
    if (!d.rgba || d.width <= 0 || d.height <= 0 ||
        d.rgba->size() < std::size_t(d.width) * std::size_t(d.height) * 4)
      return nullptr;
    auto it = entries.find(d.rgba.get());
    if (it != entries.end()) {
      it->second.used = generation;
      return it->second.surface;
    }
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, d.width, d.height);
    cairo_surface_flush(s);
    unsigned char* dst = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    const std::uint8_t* src = d.rgba->data();
    for (int y = 0; y < d.height; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(dst + std::ptrdiff_t(y) * stride);
      for (int x = 0; x < d.width; ++x) {
        const std::uint8_t* p = src + (std::size_t(y) * std::size_t(d.width) + std::size_t(x)) * 4;
        std::uint32_t a = p[3];
        std::uint32_t r = p[0] * a / 255, g = p[1] * a / 255, bl = p[2] * a / 255;
        row[x] = (a << 24) | (r << 16) | (g << 8) | bl;
      }
    }
    cairo_surface_mark_dirty(s);
    if (entries.size() > 256) {
      for (auto i = entries.begin(); i != entries.end();) {
        if (i->second.used + 2 < generation) {
          cairo_surface_destroy(i->second.surface);
          i = entries.erase(i);
        } else {
          ++i;
        }
      }
    }
    entries[d.rgba.get()] = Entry{s, d.rgba, generation};
    return s;
  }
};

class Image final : public Widget {
 public:
  Size layout(Shell&, Node& n, float max_w, float max_h, const Ctx&) const override {
    float iw = float(n.image.width), ih = float(n.image.height);
    float w = n.fluid_width.kind == Length::Kind::Shrink ? std::min(iw, max_w) : resolve(n.fluid_width, max_w, iw);
    float h;
    if (n.fluid_height.kind == Length::Kind::Shrink)
      h = std::min(iw > 0 ? w * ih / iw : 0.0f, max_h);
    else
      h = resolve(n.fluid_height, max_h, ih);
    return {w, h};
  }

  void draw(Shell& shell, cairo_t* cr, Node& n, const Ctx&, Rect) const override {
    cairo_surface_t* s = shell.cache<Surfaces>(*this).get(n.image, shell.generation());
    if (!s) return;
    const Rect& b = n.bounds;
    float iw = float(n.image.width), ih = float(n.image.height);
    float sx = b.w / iw, sy = b.h / ih;
    if (n.fit == Fit::Contain) sx = sy = std::min(sx, sy);
    if (n.fit == Fit::Cover) sx = sy = std::max(sx, sy);
    float dw = iw * sx, dh = ih * sy;
    float x = b.x + (b.w - dw) / 2, y = b.y + (b.h - dh) / 2;
    cairo_save(cr);
    Rect shown = intersect(b, {x, y, dw, dh});
    rounded_rect(cr, shown, Radius(n.radius));
    cairo_clip(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, sx, sy);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
  }
};

}  // namespace

const Widget& image_widget() {
  static const Image w;
  return w;
}

}  // namespace pilsar::ui
