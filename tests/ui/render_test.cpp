// Draws the demo view in both palettes and samples known colours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "demo.hpp"
#include "ui/headless.hpp"

namespace pilsar::ui {
namespace {

std::string out_dir() {
  const char* b = std::getenv("PILSAR_BINARY_DIR");
  return b ? b : ".";
}

bool near(Color a, Color b) {
  auto d = [](float x, float y) { return std::abs(x - y) * 255 <= 2.5f; };
  return d(a.r, b.r) && d(a.g, b.g) && d(a.b, b.b);
}

class Demo : public ::testing::TestWithParam<bool> {};

TEST_P(Demo, DrawsThePaletteAndSavesAScreenshot) {
  bool light = GetParam();
  const Palette& p = palette_for(light);
  demo::State s;
  s.light = light;
  Harness h;
  h.theme(p);
  h.view([&] { return demo::view(s); });
  h.update([&](const Msg& m) {
    demo::apply(s, std::any_cast<const demo::Msg&>(m));
    return Task::none();
  });
  h.frame();
  ASSERT_TRUE(h.save_png(out_dir() + (light ? "/ui-demo-light.png" : "/ui-demo-dark.png")));

  // window background, the history panel's deep fill, a solid button's fill
  EXPECT_TRUE(near(h.pixel(2, 2), p.background));
  EXPECT_TRUE(near(h.pixel(1270, 700), p.background_deep));
  auto save = h.find_text("Save");
  ASSERT_TRUE(save);
  EXPECT_TRUE(near(h.pixel(int(save->x) - 4, int(save->y) + 2), p.inverse));

  // hovering the disabled button shows its tooltip above it, inside the window
  auto dis = h.find_id("disabled");
  ASSERT_TRUE(dis);
  h.move(dis->x + 5, dis->y + 5);
  h.frame();
  EXPECT_TRUE(near(h.pixel(int(dis->x + dis->w / 2), int(dis->y) - 10), p.surface));
  h.save_png(out_dir() + (light ? "/ui-demo-light-tooltip.png" : "/ui-demo-dark-tooltip.png"));

  // the lower half of the gallery: rich text, pictures, the gradient box
  h.run(Task::scroll_to_end("left"));
  h.frame();
  h.save_png(out_dir() + (light ? "/ui-demo-light-end.png" : "/ui-demo-dark-end.png"));
  EXPECT_TRUE(h.find_id("rich"));
}

INSTANTIATE_TEST_SUITE_P(Palettes, Demo, ::testing::Values(false, true));

}  // namespace
}  // namespace pilsar::ui

#include "glyphs.hpp"
#include "ui/fonts.hpp"

namespace pilsar::ui {
namespace {

TEST(Text, EmojiArabicAndCjkHaveGlyphs) {
  register_fonts();
  EXPECT_EQ(testing::unknown_glyphs("Inter 14px", "Ada 👋 مرحبا 你好 日本語 🎉"), 0);
}

}  // namespace
}  // namespace pilsar::ui

#include <cairo.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <random>
#include <utility>

#include "ui/paint.hpp"

namespace pilsar::ui {
namespace {

// Boxes filled straight into the pixels look as cairo's own: the same pixels
// but for a level or two of rounding, and a few at the corners; at equal
// scales and at scales that differ between the axes.
TEST(BoxFill, LooksAsCairoPaintsIt) {
  const std::pair<double, double> scales[] = {{1.0, 1.0}, {1.5, 1.5}, {1.0, 2.0}, {2.0, 1.0}};
  for (auto [sx, sy] : scales) {
    SCOPED_TRACE(std::to_string(sx) + " x " + std::to_string(sy));
    cairo_surface_t* ours = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 640, 480);
    cairo_surface_t* theirs = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 640, 480);
    cairo_t* a = cairo_create(ours);
    cairo_t* b = cairo_create(theirs);
    for (cairo_t* c : {a, b}) {
      cairo_set_source_rgb(c, 0.1, 0.12, 0.15);
      cairo_paint(c);
      cairo_scale(c, sx, sy);
    }
    // A box far larger than any int first: it fills the whole image, as cairo
    // fills the part of it that can show.
    const Rect huge{-3e9f, -3e9f, 6e9f, 6e9f};
    ASSERT_TRUE(fill_box_in_pixels(a, huge, Color::hex(0x2a3a4a), Radius(8)));
    fill_with_cairo(b, Rect{-10, -10, 700, 500}, Color::hex(0x2a3a4a), Border{});
    std::mt19937 random(7);
    auto any = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(random); };
    for (int i = 0; i < 200; ++i) {
      Rect r{any(0, 300), any(0, 220), any(0.3f, 120), any(0.3f, 80)};
      Radius radius = i % 4 == 0 ? Radius(any(0, 8), any(0, 8), any(0, 8), any(0, 8)) : Radius(i % 3 ? any(0, 20) : 0);
      Background bg = Color{any(0, 1), any(0, 1), any(0, 1), i % 3 ? 1.0f : any(0.2f, 1)};
      if (i % 2)
        bg = Gradient{i % 4 == 1 ? 1.5707964f : any(0, 6.3f),
                      {{0.0f, Color::hex(0x6990db)}, {0.3f, Color::hex(0xe04a33)}, {1.0f, Color::hex(0x232d42)}}};
      ASSERT_TRUE(fill_box_in_pixels(a, r, bg, radius)) << "box " << i;
      // cairo's way, as fill_background takes it when the pixels cannot be reached
      fill_with_cairo(b, r, bg, Border{{}, 0, radius});
    }
    cairo_surface_flush(ours);
    cairo_surface_flush(theirs);
    const auto* x = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(ours));
    const auto* y = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(theirs));
    int worst = 0, off = 0;
    for (int i = 0; i < 640 * 480; ++i)
      for (int shift = 0; shift < 32; shift += 8) {
        int d = std::abs(int((x[i] >> shift) & 0xFF) - int((y[i] >> shift) & 0xFF));
        worst = std::max(worst, d);
        if (d > 8 && shift == 0) ++off;
      }
    EXPECT_LE(worst, 32);
    EXPECT_LE(off, 640 * 480 / 1000) << "pixels more than 8 levels apart";
    for (cairo_t* c : {a, b}) cairo_destroy(c);
    cairo_surface_destroy(ours);
    cairo_surface_destroy(theirs);
  }
}

// A box with no place on any axis (NaN or infinite) fills nothing, and a
// gradient over one reads no colour from outside its stops.
TEST(BoxFill, FillsNothingForABoxWithNoPlace) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const Rect boxes[] = {{nan, 10, 50, 40}, {10, 10, nan, 40}, {10, 10, inf, 40},
                        {-inf, 10, inf, 40}, {10, 10, 50, inf}, {10, nan, 50, 40}};
  const Background fills[] = {Color::hex(0x336699),
                              Gradient{0.7f, {{0.0f, Color::hex(0x6990db)}, {1.0f, Color::hex(0x232d42)}}}};
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 100, 100);
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, 1, 2);
  for (const Rect& box : boxes)
    for (const Background& bg : fills) {
      ASSERT_TRUE(fill_box_in_pixels(cr, box, bg, Radius(4)));
      ASSERT_TRUE(fill_boxes_in_pixels(cr, {box}, bg, Radius(4)));
    }
  cairo_surface_flush(s);
  const auto* px = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(s));
  EXPECT_TRUE(std::all_of(px, px + 100 * 100, [](std::uint32_t p) { return p == 0; }));
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

// What the pixels cannot show exactly is left to cairo: a turned drawing, a
// clip across pixels, a translucent gradient.
TEST(BoxFill, LeavesToCairoWhatItCannotDoExactly) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 100, 100);
  cairo_t* cr = cairo_create(s);
  const Rect box{10, 10, 50, 40};
  EXPECT_TRUE(fill_box_in_pixels(cr, box, Color::hex(0x336699), Radius(4)));
  Gradient translucent{0, {{0.0f, Color{1, 0, 0, 0.5f}}, {1.0f, Color{0, 0, 1, 1}}}};
  EXPECT_FALSE(fill_box_in_pixels(cr, box, translucent, Radius(4)));
  cairo_save(cr);
  cairo_rectangle(cr, 20.5, 20, 30, 30);
  cairo_clip(cr);
  EXPECT_FALSE(fill_box_in_pixels(cr, box, Color::hex(0x336699), Radius(4)));
  cairo_restore(cr);
  cairo_rotate(cr, 0.3);
  EXPECT_FALSE(fill_box_in_pixels(cr, box, Color::hex(0x336699), Radius(4)));
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

}  // namespace
}  // namespace pilsar::ui
