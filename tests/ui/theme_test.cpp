// Palettes, blends and the named styles.
#include <gtest/gtest.h>

#include "ui/theme.hpp"

namespace pilsar::ui {
namespace {

// Reads the fill of a background that holds a plain Color; any other alternative, including none
// at all, reads as TRANSPARENT, so callers that must tell "no background" from a transparent fill
// use none() instead.
Color bg(const Background& b) { return std::holds_alternative<Color>(b) ? std::get<Color>(b) : TRANSPARENT; }
// True only for the empty monostate alternative, which a style uses for no background at all, as
// opposed to a Color whose alpha is zero.
bool none(const Background& b) { return std::holds_alternative<std::monostate>(b); }

// Each case pairs a palette with a pointer to one Color member and the 0xRRGGBB value it must
// hold; the channels are split out by shifting and divided by 255, so 0x121214 gives r = 0x12 /
// 255 = 18 / 255. EXPECT_EQ compares floats exactly, so the tables must be built by the same
// division, not an approximation.
TEST(Palette, TablesHoldTheExactChannelValues) {
  struct Case {
    const Palette& p;
    Color Palette::*role;
    std::uint32_t hex;
    float alpha;
  };
  const Palette& d = dark_palette();
  const Palette& l = light_palette();
  Case cases[] = {
      {d, &Palette::background, 0x121214, 1},   {d, &Palette::hover, 0xffffff, 0.07f},
      {d, &Palette::accent, 0x7aa7ff, 1},       {d, &Palette::success, 0x5cb88a, 1},
      {d, &Palette::on_inverse, 0x111113, 1},   {l, &Palette::background, 0xfafafa, 1},
      {l, &Palette::hover, 0x000000, 0.06f},    {l, &Palette::inverse_hover, 0x2e2e33, 1},
      {l, &Palette::danger, 0xd64545, 1},       {l, &Palette::surface_alt, 0xefeff1, 1},
  };
  for (const auto& c : cases) {
    // c.p.*c.role reads the role through the member pointer, so one loop covers every role of both
    // palettes.
    Color got = c.p.*c.role;
    EXPECT_EQ(got.r, float((c.hex >> 16) & 0xff) / 255.0f);
    EXPECT_EQ(got.g, float((c.hex >> 8) & 0xff) / 255.0f);
    EXPECT_EQ(got.b, float(c.hex & 0xff) / 255.0f);
    EXPECT_EQ(got.a, c.alpha);
  }
  EXPECT_EQ(d.background.r, 18.0f / 255.0f);
  // palette_for takes a flag: false selects the dark palette, true the light one.
  EXPECT_EQ(palette_for(false), d);
  EXPECT_EQ(palette_for(true), l);
}

TEST(Palette, BackdropIsDarkerOverTheDarkPalette) {
  EXPECT_FLOAT_EQ(backdrop_alpha(dark_palette()), 0.6f);
  EXPECT_FLOAT_EQ(backdrop_alpha(light_palette()), 0.4f);
}

// The raised card's fill is a per-channel blend of the dark background and surface, checked
// against 21.6 / 255 for red and green and 24.4 / 255 for blue within 1e-6; the result always has
// alpha 1.
TEST(Styles, BlendsAreOpaqueAndPerChannel) {
  const Palette& d = dark_palette();
  ContainerLook raised = raised_card_style(d.background, d.surface, d.border, d.text);
  Color fill = bg(raised.background);
  EXPECT_NEAR(fill.r, 21.6f / 255, 1e-6);
  EXPECT_NEAR(fill.g, 21.6f / 255, 1e-6);
  EXPECT_NEAR(fill.b, 24.4f / 255, 1e-6);
  EXPECT_EQ(fill.a, 1.0f);
  // a translucent input still gives an opaque blend
  EXPECT_EQ(mix(d.hover, d.danger, 0.3f).a, 1.0f);
  // Radius takes four corners here, and only the first and last are rounded to 13.
  EXPECT_EQ(round_box_style(d.background_deep, d.text).border.radius, Radius(13, 0, 0, 13));
  EXPECT_EQ(notice_style(d.background, d.text, d.accent).border.color, mix(d.background, d.accent, 0.3f));
  // With its flag set, bar_style has no background at all; without it, it fills with
  // surface_raised.
  EXPECT_TRUE(none(bar_style(true, d.surface_raised, d.border).background));
  EXPECT_EQ(bg(bar_style(false, d.surface_raised, d.border).background), d.surface_raised);
}

// Each *_button_style returns a function from Status to a look, so each state is checked by
// calling it.
TEST(Styles, ButtonsFollowStatusAndFlag) {
  const Palette& d = dark_palette();
  auto danger = danger_button_style(d.surface, d.text_faint, d.on_inverse, d.danger);
  EXPECT_EQ(bg(danger(Status::Idle).background), mix(d.surface, d.danger, 0.12f));
  EXPECT_EQ(danger(Status::Idle).text_color, d.danger);
  EXPECT_EQ(bg(danger(Status::Hovered).background), d.danger);
  EXPECT_EQ(danger(Status::Hovered).text_color, d.on_inverse);
  // A disabled danger button drops its background entirely rather than fading it.
  EXPECT_TRUE(none(danger(Status::Disabled).background));

  auto solid = solid_button_style(d.inverse, d.inverse_hover, d.on_inverse);
  // A disabled solid button fades only its fill to alpha 0.4; its text stays fully opaque.
  EXPECT_EQ(bg(solid(Status::Disabled).background), d.inverse.with_alpha(0.4f));
  EXPECT_EQ(solid(Status::Disabled).text_color.a, 1.0f);
  EXPECT_EQ(bg(solid(Status::Pressed).background), d.inverse_hover);

  auto tile = option_tile_style(d.surface, d.surface_raised, d.border, d.text, d.text_muted, d.accent, true);
  // With the selected flag, hovering changes nothing, and the tile keeps a 2-wide accent border.
  EXPECT_EQ(tile(Status::Idle), tile(Status::Hovered));
  EXPECT_EQ(tile(Status::Idle).border.width, 2.0f);
  EXPECT_EQ(tile(Status::Idle).border.color, d.accent);

  auto outline = round_outline_button_style(d.surface, d.surface_raised, d.border);
  EXPECT_EQ(bg(outline(Status::Hovered).background), d.surface_raised);
  EXPECT_EQ(bg(outline(Status::Pressed).background), d.surface);
  // The outline button's text is BLACK whatever the palette.
  EXPECT_EQ(outline(Status::Idle).text_color, BLACK);

  auto listed = list_button_style(d.surface_raised, d.text, d.text_muted, d.hover, true);
  EXPECT_EQ(bg(listed(Status::Disabled).background), d.hover);
  auto on = toggle_button_style(d.surface_raised, d.text, d.text_muted, d.danger, true);
  EXPECT_EQ(bg(on(Status::Idle).background), d.danger.with_alpha(0.16f));

  auto icon = icon_button_style(d, true);
  EXPECT_TRUE(none(icon(Status::Disabled).background));
  EXPECT_EQ(icon(Status::Disabled).text_color, d.text_muted);
  EXPECT_EQ(icon(Status::Hovered).border.radius, Radius(4));
  EXPECT_EQ(bg(small_button_style(d, true)(Status::Hovered).background), d.danger);
  EXPECT_EQ(status_button_style(d, true)(Status::Idle).text_color, d.on_inverse);
  EXPECT_EQ(status_button_style(d, false)(Status::Idle).border.radius, Radius(8));
}

// Only Focused turns the input's border to the accent; Hovered keeps the plain border, and the
// selection is the accent at alpha 0.3 in any state.
TEST(Styles, InputShowsFocusWhateverThePointer) {
  const Palette& d = dark_palette();
  auto in = input_style(d.surface, d.border, d.text, d.text_muted, d.text_faint, d.accent);
  EXPECT_EQ(in(Status::Focused).border.color, d.accent);
  EXPECT_EQ(in(Status::Hovered).border.color, d.border);
  EXPECT_EQ(in(Status::Idle).selection, d.accent.with_alpha(0.3f));
  auto ed = text_editor_style(d.surface, d.border, d.text, d.text_faint, d.accent);
  EXPECT_EQ(ed(Status::Focused).border.color, d.accent);
  EXPECT_EQ(ed(Status::Disabled).placeholder, d.text_faint);
  EXPECT_EQ(scrollable_style(d.border)(Status::Hovered).scroller, d.border);
}

// Each icon code point encodes to exactly three UTF-8 bytes, and ALL_ICONS holds 43 entries.
TEST(Icons, EncodeAsThreeBytes) {
  EXPECT_EQ(icon_utf8(ICON_CLOSE), "\xEE\x86\xB2");
  EXPECT_EQ(icon_utf8(ICON_SIGN_IN), "\xEE\x81\x8D");
  EXPECT_EQ(std::size(ALL_ICONS), 43u);
}

}  // namespace
}  // namespace pilsar::ui
