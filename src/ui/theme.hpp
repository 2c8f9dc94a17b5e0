/*
 * Declares a dark and a light palette, the toolkit defaults built from a palette, the named widget
 * style functions and the code points of the icon font. A caller picks a palette with palette_for
 * and turns it into a shared Theme with theme_for. The style functions take single palette
 * colours, or for the last button styles the whole palette, and return container, button, input or
 * scroll looks. The looks held in a Theme serve widgets whose node sets no style of its own.
 * icon_utf8 turns any of the icon code points into the bytes that text drawing takes.
 */
#pragma once
// Palettes, toolkit defaults derived from a palette, the named widget styles and
// the icon glyph code points. Styles are pure functions of their colours and the
// widget status.
#include <memory>
#include <string>

#include "ui/color.hpp"
#include "ui/element.hpp"

namespace pilsar::ui {

// Sixteen colour roles; the order of the fields is the identity of a role.
struct Palette {
  // The defaulted operator== compares all sixteen colours field by field. Positional
  // initialisation follows this field order, so adding or moving a role changes what every such
  // initialiser means.
  Color background, background_deep, surface, surface_alt, surface_raised, border;
  Color text, text_muted, text_faint, accent, hover, inverse, inverse_hover, on_inverse;
  Color danger, success;
  friend bool operator==(const Palette&, const Palette&) = default;
};

const Palette& dark_palette();
const Palette& light_palette();
// A true value selects light_palette(), false selects dark_palette(); either way the result is a
// reference, not a copy.
inline const Palette& palette_for(bool light) { return light ? light_palette() : dark_palette(); }

// Black backdrop alpha behind dialogs: lighter over a light background.
float backdrop_alpha(const Palette& p);

// Toolkit defaults for a subtree: default text colour, size and font, and the
// looks of widgets no named style covers.
struct Theme {
  Palette palette;
  Color text;
  // Read by size_of in widget.hpp whenever a node's own size is not positive.
  float text_size = 16;
  // font_of in widget.hpp falls back to this when a node sets no font of its own, and it then
  // forces exact on when the node asks for it.
  Font font;
  // A Button whose node has no button_style takes this one instead, both to paint its box and to
  // colour its child's text. When this is empty too, the button paints nothing of its own.
  ButtonStyle button;
  InputStyle input;
  ScrollStyle scroll;
  SliderStyle slider;
  TogglerStyle toggler;
  MenuLook menu;
};
// Returned as a pointer to const, so the Theme can be shared but not changed through it.
std::shared_ptr<const Theme> theme_for(const Palette& p);

// Container styles.
ContainerLook card_style(Color c0, Color c1);
ContainerLook popover_style(Color c0, Color c1, Color c2);
ContainerLook menu_box_style(Color c0, Color c1, Color c2);
ContainerLook plain_box_style(Color c0, Color c1, Color c2);
ContainerLook raised_card_style(Color c0, Color c1, Color c2, Color c3);
ContainerLook notice_style(Color c0, Color c1, Color c2);
ContainerLook notice_bar_style(Color c0, Color c1);
ContainerLook chip_style(Color c0, Color c1);
ContainerLook tinted_box_style(Color c0, Color c1);
ContainerLook round_box_style(Color c0, Color c1);
ContainerLook rounded_fill_style(Color c0, Color c1, float r);
ContainerLook bar_style(bool value_present, Color c0, Color c1);
ContainerLook icon_badge_style(Color c0);
ContainerLook fill_style(Color c0, float r);
ContainerLook pill_fill_style(Color c0, float s);
ContainerLook backdrop_style(Color c0);

// Button styles.
ButtonStyle secondary_button_style(Color c0, Color c1, Color c2, Color c3);
ButtonStyle list_button_style(Color c0, Color c1, Color c2, Color c3, bool selected);
ButtonStyle toggle_button_style(Color c0, Color c1, Color c2, Color c3, bool on);
ButtonStyle danger_button_style(Color c0, Color c1, Color c2, Color c3);
ButtonStyle blend_button_style(Color c0, Color c1, Color c2);
ButtonStyle solid_button_style(Color c0, Color c1, Color c2);
ButtonStyle option_tile_style(Color c0, Color c1, Color c2, Color c3, Color c4, Color c5, bool selected);
ButtonStyle round_outline_button_style(Color c0, Color c1, Color c2);
ButtonStyle bare_button_style();
// These three take the whole palette and pick their colours from it themselves. Only these, and
// only by a flag, are told whether the action is destructive or the look solid.
ButtonStyle icon_button_style(const Palette& p, bool destructive);
ButtonStyle small_button_style(const Palette& p, bool destructive);
ButtonStyle status_button_style(const Palette& p, bool solid);

// Text fields and scrollables.
InputStyle input_style(Color c0, Color c1, Color c2, Color c3, Color c4, Color c5);
InputStyle text_editor_style(Color c0, Color c1, Color c2, Color c3, Color c4);
ScrollStyle scrollable_style(Color c0);

// Icon glyphs of the icon font (family "lucide").
inline constexpr char32_t ICON_SIGN_IN = 0xE04D;
inline constexpr char32_t ICON_BAN = 0xE055;
inline constexpr char32_t ICON_CHECK = 0xE070;
inline constexpr char32_t ICON_CHEVRON_DOWN = 0xE071;
inline constexpr char32_t ICON_CHEVRON_RIGHT = 0xE073;
inline constexpr char32_t ICON_CHEVRON_UP = 0xE074;
inline constexpr char32_t ICON_COPY = 0xE0A2;
inline constexpr char32_t ICON_UPDATE = 0xE0B6;
inline constexpr char32_t ICON_ACCOUNT_LINK = 0xE0BD;
inline constexpr char32_t ICON_REPORT = 0xE0D6;
inline constexpr char32_t ICON_TEXT_ROOM = 0xE0F2;
inline constexpr char32_t ICON_HEADPHONES = 0xE0F4;
inline constexpr char32_t ICON_INFO = 0xE0FE;
inline constexpr char32_t ICON_LANGUAGE = 0xE103;
inline constexpr char32_t ICON_LINK = 0xE108;
inline constexpr char32_t ICON_LOADER = 0xE10E;
inline constexpr char32_t ICON_SIGN_OUT = 0xE112;
inline constexpr char32_t ICON_MIC = 0xE11C;
inline constexpr char32_t ICON_MIC_OFF = 0xE11D;
inline constexpr char32_t ICON_SCREEN = 0xE121;
inline constexpr char32_t ICON_THEME_DARK = 0xE122;
inline constexpr char32_t ICON_IMAGE = 0xE131;
inline constexpr char32_t ICON_LEAVE = 0xE13C;
inline constexpr char32_t ICON_PLUS = 0xE141;
inline constexpr char32_t ICON_CHECK_UPDATES = 0xE149;
inline constexpr char32_t ICON_SETTINGS = 0xE158;
inline constexpr char32_t ICON_ADMIN = 0xE15C;
inline constexpr char32_t ICON_THEME_LIGHT = 0xE17C;
inline constexpr char32_t ICON_DELETE = 0xE18E;
inline constexpr char32_t ICON_FRIEND = 0xE1A0;
inline constexpr char32_t ICON_ADD_FRIEND = 0xE1A2;
inline constexpr char32_t ICON_KICK = 0xE1A3;
inline constexpr char32_t ICON_FRIENDS = 0xE1A4;
inline constexpr char32_t ICON_VOICE = 0xE1AB;
inline constexpr char32_t ICON_CLOSE = 0xE1B2;
inline constexpr char32_t ICON_ALERT = 0xE1C0;
inline constexpr char32_t ICON_OWNER = 0xE1D6;
inline constexpr char32_t ICON_APPEARANCE = 0xE1DD;
inline constexpr char32_t ICON_EDIT = 0xE1F9;
inline constexpr char32_t ICON_UNBAN = 0xE2A1;
inline constexpr char32_t ICON_RULES = 0xE464;
inline constexpr char32_t ICON_PROFILE = 0xE466;
// Every code point here lies in U+E000..U+EFFF, the range icon_utf8 encodes, so each one takes
// exactly three UTF-8 bytes.
inline constexpr char32_t ICON_HEADPHONES_OFF = 0xE62E;

// Lists all 43 icon constants above in ascending code point order. A new icon needs an entry here
// as well as its constant.
inline constexpr char32_t ALL_ICONS[] = {
    ICON_SIGN_IN, ICON_BAN, ICON_CHECK, ICON_CHEVRON_DOWN, ICON_CHEVRON_RIGHT, ICON_CHEVRON_UP,
    ICON_COPY, ICON_UPDATE, ICON_ACCOUNT_LINK, ICON_REPORT, ICON_TEXT_ROOM, ICON_HEADPHONES,
    ICON_INFO, ICON_LANGUAGE, ICON_LINK, ICON_LOADER, ICON_SIGN_OUT, ICON_MIC, ICON_MIC_OFF,
    ICON_SCREEN, ICON_THEME_DARK, ICON_IMAGE, ICON_LEAVE, ICON_PLUS, ICON_CHECK_UPDATES,
    ICON_SETTINGS, ICON_ADMIN, ICON_THEME_LIGHT, ICON_DELETE, ICON_FRIEND, ICON_ADD_FRIEND,
    ICON_KICK, ICON_FRIENDS, ICON_VOICE, ICON_CLOSE, ICON_ALERT, ICON_OWNER, ICON_APPEARANCE,
    ICON_EDIT, ICON_UNBAN, ICON_RULES, ICON_PROFILE, ICON_HEADPHONES_OFF};

// The three UTF-8 bytes of a code point in U+E000..U+EFFF.
std::string icon_utf8(char32_t cp);

}  // namespace pilsar::ui
