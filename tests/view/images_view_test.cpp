// The image viewer's caption and close glyph over its backdrop, in both
// themes; the badges of pending images that have no picture yet.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.hpp"
#include "gallery/gallery.hpp"
#include "view/channel_parts.hpp"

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

// A file still being read, or one that never became a picture, has no
// thumbnail: its tile shows the loader or the alert badge over the filled frame.
TEST(PendingImagesLook, BadgesShowWithoutAPicture) {
  using PA = app::PendingAttachment;
  ViewFixture f;
  f.sign_in();
  auto& e = f.add_channel(4);
  e.attachments.push_back(PA{.id = 1, .name = "a.png", .state = PA::Waiting{}});
  e.attachments.push_back(PA{.id = 2, .name = "notes.png", .state = PA::UploadFailed{"Only PNG, JPEG, GIF and WebP images"}});
  f.harness.view([&] { return view::view_pending_images(f.app(), e); });
  f.harness.frame();
  f.harness.save_png(screenshot_path("pending-badges.png"));
  const ui::Palette& p = f.app().palette;
  // Left of each tile's glyph, inside its 64 x 64 frame: first tile from x 72, the second 79 px on.
  const ui::Color loading = f.harness.pixel(82, 61), failed = f.harness.pixel(82 + 79, 61);
  EXPECT_LT(luminance(loading), luminance(p.surface_raised) - 0.03f) << "the loader's dark badge";
  EXPECT_GT(failed.r, failed.g + 0.2f) << "the alert's danger badge";
}

}  // namespace
}  // namespace pilsar::test
