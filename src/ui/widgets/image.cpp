// A picture from memory, fitted into its bounds with rounded corners.

#include <algorithm>

#include "ui/byte_lru.hpp"
#include "ui/paint.hpp"
#include "ui/widget.hpp"

namespace pilsar::ui {
namespace {

// Decoded pictures kept for cairo, per engine: 256 MiB of pixels at most.
inline constexpr std::size_t SURFACE_BYTES = std::size_t{256} << 20;

// Pictures converted for cairo, per engine, by the pixel buffer they came from.
struct Surfaces final : EngineCache {
  struct Entry {
    cairo_surface_t* surface = nullptr;
    std::shared_ptr<const std::vector<std::uint8_t>> keep;  // the address stays this picture's
  };
  // When an entry leaves the cache, its cairo surface is destroyed.
  ByteLru<const void*, Entry> entries{SURFACE_BYTES, [](Entry& e) { cairo_surface_destroy(e.surface); }};

  cairo_surface_t* get(const ImageData& d) {
    // Returns null for missing pixels, a non-positive size, or a buffer shorter than
    // width*height*4 bytes. Otherwise it returns a surface cached by the buffer's address.
    if (!d.rgba || d.width <= 0 || d.height <= 0 ||
        d.rgba->size() < std::size_t(d.width) * std::size_t(d.height) * 4)
      return nullptr;
    if (Entry* hit = entries.get(d.rgba.get())) return hit->surface;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, d.width, d.height);
    // Cairo needs a flush before its pixel data is written directly, and the mark_dirty below
    // after the writes.
    cairo_surface_flush(s);
    unsigned char* dst = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    const std::uint8_t* src = d.rgba->data();
    for (int y = 0; y < d.height; ++y) {
      // Rows are addressed by cairo's stride, which can be wider than width*4.
      auto* row = reinterpret_cast<std::uint32_t*>(dst + std::ptrdiff_t(y) * stride);
      for (int x = 0; x < d.width; ++x) {
        const std::uint8_t* p = src + (std::size_t(y) * std::size_t(d.width) + std::size_t(x)) * 4;
        std::uint32_t a = p[3];
        // Converts straight RGBA to cairo's premultiplied ARGB32 by scaling each colour channel by
        // alpha/255 with integer division. For example, red 200 at alpha 128 becomes 200*128/255 =
        // 100.
        std::uint32_t r = p[0] * a / 255, g = p[1] * a / 255, bl = p[2] * a / 255;
        row[x] = (a << 24) | (r << 16) | (g << 8) | bl;
      }
    }
    cairo_surface_mark_dirty(s);
    // The kept source pixels count too.
    const std::size_t bytes = std::size_t(stride) * std::size_t(d.height) + d.rgba->size();
    return entries.put(d.rgba.get(), Entry{s, d.rgba}, bytes).surface;
  }
};

class Image final : public Widget {
 public:
  // A Shrink width takes the picture's width, capped by max_w. A Shrink height follows that width
  // at the picture's aspect ratio, so a 400x200 picture with max_w 300 comes to 300x150. A picture
  // of zero width gets height 0.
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

  void look(Shell&, Node& n, const Ctx&, Look& look) const override {
    // The look is keyed on the buffer's address rather than its pixels, so a new buffer repaints
    // the image even when its contents match.
    look.add(static_cast<const void*>(n.image.rgba.get())).add(n.image.width).add(n.image.height);
    look.add(n.fit).add(n.radius);
  }

  void draw(Shell& shell, cairo_t* cr, Node& n, const Ctx&, Rect) const override {
    cairo_surface_t* s = shell.cache<Surfaces>(*this).get(n.image);
    if (!s) return;
    const Rect& b = n.bounds;
    float iw = float(n.image.width), ih = float(n.image.height);
    // By default the two axes scale independently and the picture stretches. Contain uses the
    // smaller factor, Cover the larger, and ScaleDown the smaller but never above 1. Example: a
    // 100x100 picture in 200x100 bounds gets 1 under Contain, drawn centred at x+50; under Cover
    // it gets 2, drawn 200x200 starting at y-50.
    float sx = b.w / iw, sy = b.h / ih;
    if (n.fit == Fit::Contain) sx = sy = std::min(sx, sy);
    if (n.fit == Fit::Cover) sx = sy = std::max(sx, sy);
    if (n.fit == Fit::ScaleDown) sx = sy = std::min({sx, sy, 1.0f});
    float dw = iw * sx, dh = ih * sy;
    float x = b.x + (b.w - dw) / 2, y = b.y + (b.h - dh) / 2;
    cairo_save(cr);
    // The rounded clip follows the part of the picture that is actually shown. Under Contain the
    // corners round the picture, not the empty bounds; under Cover the overflow is cut at the
    // bounds.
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
