// The image viewer's caption and close glyph over its backdrop, in both themes.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.hpp"
#include "gallery/gallery.hpp"

namespace pilsar::test {
namespace {

float luminance(ui::Color c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }

// The brightest pixel of the area against the backdrop beside it: how far
// the area's text or glyph stands out.
float stand_out(ui::Harness& h, const ui::Rect& r, float backdrop) {
  float most = 0;
  for (int y = int(r.y); y < int(r.bottom()); ++y)
    for (int x = int(r.x); x < int(r.right()); ++x) most = std::max(most, luminance(h.pixel(x, y)) - backdrop);
  return most;
}

TEST(ImageViewerLook, CaptionAndCloseGlyphReadOnTheBackdropInBothThemes) {
  for (bool light : {false, true}) {
    ViewFixture f;
    f.sign_in();
    f.add_channel(3);
    f.app().view_channel = 3;
    const protocol::Attachment a{std::string(64, 'a'), protocol::ImageKind::Png, 1920, 1080, 250880};
    f.app().gallery->viewer = gallery::ViewerState{a, 3, gallery::Loading{}, false};
    f.set_palette(light);
    f.harness.frame();
    f.harness.save_png(screenshot_path(light ? "viewer-caption-light.png" : "viewer-caption-dark.png"));
    const auto caption = f.harness.find_text("1920 × 1080 · 245 KB");
    ASSERT_TRUE(caption) << light;
    // Bare backdrop: along the caption row, between the caption and the close button.
    const float backdrop = luminance(f.harness.pixel(700, int(caption->y + caption->h / 2)));
    EXPECT_GT(stand_out(f.harness, *caption, backdrop), 0.35f) << "caption, light " << light;
    // The close glyph at the row's right end, inside the 24-px padding.
    EXPECT_GT(stand_out(f.harness, ui::Rect{1200, caption->y - 8, 56, caption->h + 16}, backdrop), 0.35f)
        << "close glyph, light " << light;
    const auto loading = f.harness.find_text("Loading…");
    ASSERT_TRUE(loading);
    EXPECT_GT(stand_out(f.harness, *loading, backdrop), 0.35f) << "status, light " << light;
  }
}

}  // namespace
}  // namespace pilsar::test
