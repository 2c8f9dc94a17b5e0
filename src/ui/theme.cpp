/*
 * Supplies the two built-in palettes and turns a palette into a Theme. It also offers builders
 * that map colours to container looks and to status-dependent button, input and scroll looks.
 * Style builders return closures that copy whatever colours they need, so a style outlives the
 * arguments it was built from. A single helper treats Hovered and Pressed alike as active.
 */
#include "ui/theme.hpp"

namespace pilsar::ui {
namespace {

constexpr Color H(std::uint32_t v, float a = 1.0f) { return Color::hex(v, a); }

// Sixteen colours given positionally, in the order Palette declares its fields.
const Palette DARK{
    H(0x121214), H(0x0c0c0e), H(0x1b1b1f), H(0x1a1a1e), H(0x232328), H(0x2a2a30),
    H(0xededf0), H(0x9898a2), H(0x5a5a64), H(0x7aa7ff), H(0xffffff, 0.07f), H(0xededf0),
    H(0xffffff), H(0x111113), H(0xf06a6a), H(0x5cb88a),
};
// Same sixteen positions as the dark palette.
const Palette LIGHT{
    H(0xfafafa), H(0xf2f2f3), H(0xffffff), H(0xefeff1), H(0xececee), H(0xe3e3e6),
    H(0x18181b), H(0x63636b), H(0xa1a1a8), H(0x3d6fe0), H(0x000000, 0.06f), H(0x18181b),
    H(0x2e2e33), H(0xfafafa), H(0xd64545), H(0x2f9e6a),
};

ContainerLook boxed(std::optional<Color> text, Background bg, Border border) {
  return ContainerLook{text, std::move(bg), border};
}

// Border defaults to transparent with zero width; the radius applies to every corner alike.
ButtonLook look(Background bg, Color text, float radius, Color border_color = TRANSPARENT,
                float border_width = 0) {
  return ButtonLook{std::move(bg), text, Border{border_color, border_width, Radius(radius)}};
}

// Focused and Disabled do not count as active.
bool active(Status s) { return s == Status::Hovered || s == Status::Pressed; }

}  // namespace

const Palette& dark_palette() { return DARK; }
const Palette& light_palette() { return LIGHT; }

float backdrop_alpha(const Palette& p) {
  // A channel sum above 1.5 marks a light background: white (sum 3) gets 0.4 and black gets 0.6.
  return p.background.r + p.background.g + p.background.b > 1.5f ? 0.4f : 0.6f;
}

// The lambdas copy the palette, so the theme does not depend on p staying alive.
std::shared_ptr<const Theme> theme_for(const Palette& p) {
  auto t = std::make_shared<Theme>();
  t->palette = p;
  t->text = p.text;
  t->button = secondary_button_style(p.surface_raised, p.text, p.text_muted, p.text_faint);
  t->input = input_style(p.surface, p.border, p.text, p.text_muted, p.text_faint, p.accent);
  t->scroll = scrollable_style(p.border);
  t->slider = [p](Status s) {
    SliderLook l;
    l.rail = p.border;
    // Disabled sliders fill with the faint text colour instead of the accent.
    l.rail_filled = s == Status::Disabled ? p.text_faint : p.accent;
    l.handle = active(s) ? p.inverse_hover : p.inverse;
    l.handle_border = p.border;
    return l;
  };
  t->toggler = [p](Status s) {
    TogglerLook l;
    // When hovered or pressed, the off track mixes toward the faint text colour with weight 0.3.
    l.track_off = active(s) ? mix(p.surface_raised, p.text_faint, 0.3f) : p.surface_raised;
    l.track_on = s == Status::Disabled ? p.text_faint : p.accent;
    l.knob = WHITE;
    l.label = p.text;
    return l;
  };
  t->menu = MenuLook{p.surface, p.border, p.text, p.surface_raised, p.text, 8};
  return t;
}

ContainerLook card_style(Color c0, Color c1) { return boxed(c1, c0, {}); }
ContainerLook popover_style(Color c0, Color c1, Color c2) { return boxed(c2, c0, {c1, 1, Radius(14)}); }
ContainerLook menu_box_style(Color c0, Color c1, Color c2) { return boxed(c2, c0, {c1, 1, Radius(10)}); }
ContainerLook plain_box_style(Color c0, Color c1, Color c2) { return boxed(c2, c0, {c1, 1, Radius(0)}); }
ContainerLook raised_card_style(Color c0, Color c1, Color c2, Color c3) {
  // The background mixes the first two colours with weight 0.6; the third colour is the border and
  // the fourth the text.
  return boxed(c3, mix(c1, c0, 0.6f), {c2, 1, Radius(10)});
}
ContainerLook notice_style(Color c0, Color c1, Color c2) {
  // Background and border both come from c0 mixed toward c2, by 0.1 and 0.3.
  return boxed(c1, mix(c0, c2, 0.1f), {mix(c0, c2, 0.3f), 1, Radius(10)});
}
ContainerLook notice_bar_style(Color c0, Color c1) { return boxed(std::nullopt, c0, {c1, 1, Radius(10)}); }
ContainerLook chip_style(Color c0, Color c1) { return boxed(std::nullopt, c0, {c1, 1, Radius(6)}); }
ContainerLook tinted_box_style(Color c0, Color c1) { return boxed(c1, c0, {TRANSPARENT, 0, Radius(4)}); }
ContainerLook round_box_style(Color c0, Color c1) {
  return boxed(c1, c0, {TRANSPARENT, 0, Radius(13, 0, 0, 13)});
}
ContainerLook rounded_fill_style(Color c0, Color c1, float r) { return boxed(c1, c0, {TRANSPARENT, 0, Radius(r)}); }
ContainerLook bar_style(bool value_present, Color c0, Color c1) {
  // With a value present the bar has no fill and keeps only its border.
  return boxed(std::nullopt, value_present ? Background{} : Background{c0}, {c1, 1, Radius(10)});
}
ContainerLook icon_badge_style(Color c0) { return boxed(std::nullopt, c0, {TRANSPARENT, 0, Radius(10)}); }
ContainerLook fill_style(Color c0, float r) { return boxed(std::nullopt, c0, {TRANSPARENT, 0, Radius(r)}); }
// Half of s as radius gives an element of height s fully round ends.
ContainerLook pill_fill_style(Color c0, float s) { return boxed(std::nullopt, c0, {TRANSPARENT, 0, Radius(s / 2)}); }
ContainerLook backdrop_style(Color c0) { return boxed(std::nullopt, c0, {}); }

ButtonStyle secondary_button_style(Color c0, Color c1, Color c2, Color c3) {
  return [=](Status s) {
    // Disabled shows only c3 text; active fills with c0 behind c1 text; idle is c2 text with no
    // fill.
    if (s == Status::Disabled) return look({}, c3, 8);
    return active(s) ? look(c0, c1, 8) : look({}, c2, 8);
  };
}

ButtonStyle list_button_style(Color c0, Color c1, Color c2, Color c3, bool selected) {
  return [=](Status s) {
    // Selection overrides every status, hover included.
    if (selected) return look(c3, c1, 8);
    return active(s) ? look(c0, c1, 8) : look({}, c2, 8);
  };
}

ButtonStyle toggle_button_style(Color c0, Color c1, Color c2, Color c3, bool on) {
  return [=](Status s) {
    // The on state paints c3 at 16% alpha behind text in c3.
    if (on) return look(c3.with_alpha(0.16f), c3, 8);
    return active(s) ? look(c0, c1, 8) : look({}, c2, 8);
  };
}

ButtonStyle danger_button_style(Color c0, Color c1, Color c2, Color c3) {
  return [=](Status s) {
    if (s == Status::Disabled) return look({}, c1, 8);
    // Idle is already mixed 12% toward c3; active fills with c3 itself behind c2 text.
    return active(s) ? look(c3, c2, 8) : look(mix(c0, c3, 0.12f), c3, 8);
  };
}

ButtonStyle blend_button_style(Color c0, Color c1, Color c2) {
  return [=](Status s) { return active(s) ? look(mix(c0, c2, 0.14f), c2, 8) : look({}, c1, 8); };
}

ButtonStyle solid_button_style(Color c0, Color c1, Color c2) {
  return [=](Status s) {
    // Disabled keeps the fill at 40% alpha instead of dropping it.
    if (s == Status::Disabled) return look(c0.with_alpha(0.4f), c2, 8);
    return active(s) ? look(c1, c2, 8) : look(c0, c2, 8);
  };
}

ButtonStyle option_tile_style(Color c0, Color c1, Color c2, Color c3, Color c4, Color c5, bool selected) {
  return [=](Status s) {
    // Selected tiles get a 2 px border in c5; the others get a 1 px border in c2, with c3 text
    // when active and c4 when idle.
    if (selected) return look(c0, c3, 10, c5, 2);
    return active(s) ? look(c1, c3, 10, c2, 1) : look(c0, c4, 10, c2, 1);
  };
}

ButtonStyle round_outline_button_style(Color c0, Color c1, Color c2) {
  // Only Hovered changes the fill; Pressed keeps c0.
  return [=](Status s) { return look(s == Status::Hovered ? c1 : c0, BLACK, 10, c2, 1); };
}

ButtonStyle bare_button_style() {
  return [](Status) { return look({}, BLACK, 0); };
}

ButtonStyle icon_button_style(const Palette& p, bool destructive) {
  return [p, destructive](Status s) {
    if (destructive) {
      return active(s) ? look(mix(p.surface, p.danger, 0.14f), p.danger, 4) : look({}, p.text_muted, 4);
    }
    if (s == Status::Disabled) return look({}, p.text_faint, 4);
    return active(s) ? look(p.surface_raised, p.text, 4) : look({}, p.text_muted, 4);
  };
}

ButtonStyle small_button_style(const Palette& p, bool destructive) {
  return [p, destructive](Status s) {
    // Disabled is checked before destructive, so both variants look the same when disabled.
    if (s == Status::Disabled) return look({}, p.text_faint, 8);
    if (destructive) {
      return active(s) ? look(p.danger, p.on_inverse, 8) : look(mix(p.surface, p.danger, 0.12f), p.danger, 8);
    }
    return active(s) ? look(p.surface_raised, p.text, 8) : look({}, p.text_muted, 8);
  };
}

ButtonStyle status_button_style(const Palette& p, bool solid) {
  // Non-solid falls back to the small button; solid uses the inverse colours.
  if (!solid) return small_button_style(p, false);
  return solid_button_style(p.inverse, p.inverse_hover, p.on_inverse);
}

InputStyle input_style(Color c0, Color c1, Color c2, Color c3, Color c4, Color c5) {
  return [=](Status s) {
    // Focus switches the border to c5, and the last slot always takes c5 at 30% alpha.
    return InputLook{c0, Border{s == Status::Focused ? c5 : c1, 1, Radius(8)}, c3, c4, c2, c5.with_alpha(0.3f)};
  };
}

InputStyle text_editor_style(Color c0, Color c1, Color c2, Color c3, Color c4) {
  return [=](Status s) {
    // Same shape as input_style, but c3 fills two slots and c4 acts as the focus colour.
    return InputLook{c0, Border{s == Status::Focused ? c4 : c1, 1, Radius(8)}, c3, c3, c2, c4.with_alpha(0.3f)};
  };
}

ScrollStyle scrollable_style(Color c0) {
  // Status is ignored: the scroller colour and radius 4 are fixed.
  return [c0](Status) {
    ScrollLook l;
    l.scroller = c0;
    l.scroller_radius = 4;
    return l;
  };
}

// Builds three UTF-8 bytes with 0xEE fixed as the lead, so only the low 12 bits of c count: c =
// 0x41 gives EE 81 81, which is U+E041.
std::string icon_utf8(char32_t c) {
  std::string s(3, '\0');
  s[0] = char(0xEE);
  s[1] = char(0x80 | ((c >> 6) & 0x3F));
  s[2] = char(0x80 | (c & 0x3F));
  return s;
}

}  // namespace pilsar::ui
