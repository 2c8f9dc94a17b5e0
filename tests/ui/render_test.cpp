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
