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
}

INSTANTIATE_TEST_SUITE_P(Palettes, Demo, ::testing::Values(false, true));

}  // namespace
}  // namespace pilsar::ui

#include <pango/pangocairo.h>

#include "ui/fonts.hpp"

namespace pilsar::ui {
namespace {

TEST(Text, EmojiArabicAndCjkHaveGlyphs) {
  register_fonts();
  PangoFontMap* map = pango_cairo_font_map_new();
  PangoContext* ctx = pango_font_map_create_context(map);
  PangoLayout* layout = pango_layout_new(ctx);
  PangoFontDescription* d = pango_font_description_from_string("Inter 14px");
  pango_layout_set_font_description(layout, d);
  pango_layout_set_text(layout, "Ada 👋 مرحبا 你好 日本語 🎉", -1);
  EXPECT_EQ(pango_layout_get_unknown_glyphs_count(layout), 0);
  pango_font_description_free(d);
  g_object_unref(layout);
  g_object_unref(ctx);
  g_object_unref(map);
}

}  // namespace
}  // namespace pilsar::ui
