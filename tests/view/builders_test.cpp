// The shared builders: text helpers, the product mark, frames and buttons.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "view/builders.hpp"

namespace pilsar::test {
namespace {

using namespace pilsar::view;

// Each case gives a character limit. Longer text keeps that many characters plus an ellipsis, and
// the two multi-part cases expect the cut to fall after the whole cluster, never inside it, so the
// result can hold far more bytes than n.
TEST(Builders, TruncateCountsCharactersAndNeverSplitsAGrapheme) {
  struct Case {
    const char* in;
    std::size_t n;
    const char* out;
  } cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef…"},
      {"ñáéíóúü", 6, "ñáéíóú…"},                    // two bytes each, one character each
      {"", 3, ""},
      {"cafe\xcc\x81s", 4, "cafe\xcc\x81…"},        // e + combining acute stays whole
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd!!", 1, "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd…"},  // emoji + skin tone
  };
  for (const Case& c : cases) EXPECT_EQ(truncate_chars(c.in, c.n), c.out) << c.in;
}

// Leading spaces and punctuation are skipped until a letter or digit. A letter whose upper case is
// two characters gives both, and a name with no letter or digit, including the empty one, gives a
// question mark.
TEST(Builders, AvatarInitialIsTheFirstLetterOrDigitUpperCased) {
  struct Case {
    const char* name;
    const char* initial;
  } cases[] = {
      {"  ñandú", "Ñ"}, {"ßtraße", "SS"}, {"___", "?"}, {"", "?"}, {"4chan", "4"},
      {"ana", "A"},     {"·Éclair", "É"}, {"\xff\xfe" "zed", "Z"},  // malformed bytes are skipped
      {"©®²x", "²"},                                               // U+00B2 is numeric, © and ® are not
  };
  for (const Case& c : cases) EXPECT_EQ(avatar_initial(c.name), c.initial) << c.name;
}

TEST(Builders, MemberNameFallsBackToTheIdsFirstDigits) {
  app::MemberTable members;
  protocol::Member m;
  m.user_id = kBo;
  m.display_name = "Bo Diddley";
  members.upsert(m);
  // A member in the table gives its display name; an id missing from the table, or a null table,
  // gives eight characters taken from the start of the id.
  EXPECT_EQ(member_name(&members, kBo), "Bo Diddley");
  EXPECT_EQ(member_name(&members, kAna), "6f1c0a52");
  EXPECT_EQ(member_name(nullptr, kBo), "0a1b2c3d");
}

TEST(Builders, LogoBarsFollowTheSize) {
  ui::Element l = logo(ui::dark_palette(), 10);
  const ui::Node& outer = l.node();
  EXPECT_EQ(outer.spacing, 5);  // gap to the word
  const ui::Node& bars = outer.children[0].node();
  EXPECT_EQ(bars.spacing, 2);
  ASSERT_EQ(bars.children.size(), 3u);
  // At size 10 these are 0.45, 1 and 0.7 times the size, so the middle bar is as tall as the size
  // itself.
  const float heights[] = {4.5f, 10.0f, 7.0f};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(bars.children[i].node().width, ui::Fixed(3));  // the minimum width
    EXPECT_FLOAT_EQ(bars.children[i].node().height.value, heights[i]);
  }
}

TEST(Builders, DialogFrameIsCappedAndKeepsItsMargin) {
  // At a 600-high window the card is 48 shorter than the window, which is the margin case; at 1000
  // it stops at 640, which checks the cap.
  for (auto [window_h, card_h] : {std::pair{600, 552.0f}, std::pair{1000, 640.0f}}) {
    ui::Harness h(1280, window_h);
    h.view([] {
      return dialog_frame(ui::dark_palette(), "Title", app::msg::CloseSettings{}, ui::text("body"), ui::text("foot"));
    });
    h.frame();
    auto header = h.find_text("Title");
    auto footer = h.find_text("foot");
    ASSERT_TRUE(header && footer);
    // The card spans from above the header's padding to below the footer's.
    const float top = header->y - 20 - 1;
    const float bottom = footer->bottom() + 16 + 1;
    EXPECT_NEAR(bottom - top, card_h, 2.0f) << window_h;
  }
}

TEST(Builders, ModalBackdropDimsLessOverTheLightPalette) {
  for (bool light : {false, true}) {
    const ui::Palette& p = ui::palette_for(light);
    ui::Harness h(400, 300);
    h.theme(p);
    h.view([&] { return modal(p, ui::text("x")); });
    h.frame();
    const ui::Color corner = h.pixel(2, 2);
    // The expected red channel is what a black layer of alpha a leaves of the background: the dark
    // palette keeps 40 percent (a = 0.6), the light one keeps 60 percent (a = 0.4).
    const float a = light ? 0.4f : 0.6f;
    EXPECT_NEAR(corner.r, p.background.r * (1 - a), 0.01f) << light;
  }
}

TEST(Builders, CopyableCodeCopiesItsText) {
  ui::Harness h(600, 200);
  h.view([] { return copyable_code(ui::dark_palette(), "pilsar://host:7700/abc"); });
  h.frame();
  auto buttons = h.find_kind(ui::Kind::Button);
  ASSERT_EQ(buttons.size(), 1u);
  // Clicking the centre of the only button must send exactly one message, a copy of the whole
  // address.
  h.click(buttons[0].x + buttons[0].w / 2, buttons[0].y + buttons[0].h / 2);
  auto sent = h.messages_of<app::Message>();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].is<app::msg::CopyToClipboard>());
  EXPECT_EQ(sent[0].as<app::msg::CopyToClipboard>()->text, "pilsar://host:7700/abc");
}

}  // namespace
}  // namespace pilsar::test
