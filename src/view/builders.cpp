/*
 * Shared builders for the view: styled buttons, tooltips, dividers, the modal and dialog frames
 * that overlays sit in, the logo, and avatars with their letter fallback. Most take the Palette
 * and return an Element or a style, picking colors from it so callers don't have to. Pictures come
 * from the gallery: image_data wraps a stored image handle for drawing, and avatar tries a running
 * animation frame, then a loaded still, then an initial from avatar_initial. The button helpers
 * attach a message through emit, so a press sends it to the app.
 */
#include "view/builders.hpp"

#include "app/members.hpp"
#include "gallery/gallery.hpp"

#include <glib.h>

#include <cmath>
#include <cstdint>

#include "i18n/i18n.hpp"
#include "markup/unicode.hpp"

namespace pilsar::view {

using namespace ui;

namespace {

// std::round rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3. It snaps logo and
// avatar sizes to whole pixels.
float round_half_away(float v) { return std::round(v); }

}  // namespace

ButtonStyle quiet_button(const Palette& p) {
  return secondary_button_style(p.surface_raised, p.text, p.text_muted, p.text_faint);
}

// The dim layer behind modals and dialogs is black, at an alpha that backdrop_alpha picks from the
// palette.
ContainerLook backdrop(const Palette& p) { return backdrop_style(BLACK.with_alpha(backdrop_alpha(p))); }

// The exact flag is passed to the bubble's text as given. The bubble is capped at 320 pixels wide
// and sits 6 pixels from the element.
Element with_tooltip(const Palette& p, Element element, std::string text, bool exact) {
  Element bubble = container(ui::text(std::move(text)).exact(exact).size(12))
                       .padding(Padding(6, 10))
                       .max_width(320)
                       .style(popover_style(p.surface, p.border, p.text));
  return tooltip(std::move(element), std::move(bubble)).gap(6);
}

Element modal(const Palette& p, Element content) {
  // The node is read before content is moved into the card on the next line, because after the
  // move it could no longer be inspected.
  const Node& n = content.node();
  Element card = container(std::move(content)).padding(28).style(popover_style(p.surface, p.border, p.text));
  // The card fills only the ways its content fills.
  if (n.width.kind == Length::Kind::Portion) card.width(Fill);
  if (n.height.kind == Length::Kind::Portion) card.height(Fill);
  return container(std::move(card)).center().style(backdrop(p));
}

Element panel_header(const Palette& p, std::string title, app::Message close) {
  return row({text(std::move(title)).size(20).font(Font::semibold()), horizontal_space(),
              button(icon_glyph(ICON_CLOSE, 16)).padding(6).on_press(emit(std::move(close))).button_style(
                  quiet_button(p))})
      .align_y(Align::Center)
      .width(Fill);
}

// Builds a card from a header with a close button, a scrolling body, a divider and a footer. The
// card fills the space up to 560x640, inset 24 pixels on the backdrop. As in modal, the body's
// width is checked before the body is moved.
Element dialog_frame(const Palette& p, std::string title, app::Message close, Element body, Element footer) {
  const bool body_fills = body.node().width.kind == Length::Kind::Portion;
  Element scroller = scrollable(container(std::move(body)).padding(Padding(4, 28, 16, 28)))
                         .height(Fill)
                         .scroll_style(scrollable_style(p.border));
  // Only a body that fills widens the scroller. Otherwise the scroller takes the body's own width.
  if (body_fills) scroller.width(Fill);
  Element card = container(column({container(panel_header(p, std::move(title), std::move(close)))
                                       .padding(Padding(20, 20, 8, 28))
                                       .width(Fill),
                                   std::move(scroller), divider(p),
                                   container(std::move(footer)).padding(Padding(12, 20, 16, 28)).width(Fill)}))
                     .width(Fill)
                     .height(Fill)
                     .max_width(560)
                     .max_height(640)
                     .padding(1)
                     .style(popover_style(p.surface, p.border, p.text));
  return container(std::move(card)).center().padding(24).style(backdrop(p));
}

Element divider(const Palette& p) {
  return container(space()).width(Fill).height(Fixed(1)).style(backdrop_style(p.border));
}

Element vertical_divider(const Palette& p) {
  return container(space()).width(Fixed(1)).height(Fill).style(backdrop_style(p.border));
}

// The logo is three accent bars, 0.45, 1 and 0.7 of size tall and bottom-aligned, followed by the
// wordmark. For size 20: the bars are round(4.4) = 4 wide and 9, 20 and 14 tall, spaced round(3.4)
// = 3 apart, with a 10 pixel gap before text of size 21.6. Bar width never drops below 3.
Element logo(const Palette& p, float size) {
  const float w = std::max(round_half_away(0.22f * size), 3.0f);
  auto bar = [&](float h) {
    return container(space()).width(Fixed(w)).height(Fixed(h * size)).style(pill_fill_style(p.accent, w));
  };
  Element bars = row({bar(0.45f), bar(1.0f), bar(0.7f)}).spacing(round_half_away(0.17f * size)).align_y(Align::End);
  return row({std::move(bars), text("pilsar").size(1.08f * size).font(Font::semibold())})
      .spacing(round_half_away(0.5f * size))
      .align_y(Align::Center);
}

// Returns the first letter or digit of name as an uppercase string, or "?" when there is none.
// ASCII is handled directly: clearing bit 0x20 uppercases 'a' to 'z', and every other ASCII
// character is skipped, so "@bob" gives "B".
std::string avatar_initial(std::string_view name) {
  for (std::size_t pos = 0; pos < name.size();) {
    const markup::Decoded d = markup::decode_utf8(name, pos);
    // A zero length ends the scan, which keeps pos always moving forward.
    if (d.len == 0) break;
    const char32_t c = d.cp;
    pos += d.len;
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z')) return std::string(1, char(c & ~0x20));
      if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return std::string(1, char(c));
      continue;
    }
    // No character from U+0080 to U+00A9 qualifies; from U+00AA on, letters
    // and (from U+00B2) numbers do. A malformed byte decodes as U+FFFD, which is neither.
    if (c < 0xAA || !markup::is_alphanumeric(c)) continue;
    // The character's original bytes are cut back out of name (pos has already moved past them)
    // and uppercased with GLib, so "é" gives "É". If g_utf8_strup returns null, the unchanged
    // character is used instead.
    const std::string one(name.substr(pos - d.len, d.len));
    gchar* upper = g_utf8_strup(one.data(), gssize(one.size()));
    std::string out = upper ? upper : one;
    g_free(upper);
    return out;
  }
  return "?";
}

// An empty handle gives a default ImageData. The aliasing shared_ptr owns the handle but points at
// its pixels, so the pixels stay alive as long as any copy of the data does.
ui::ImageData image_data(const media::ImageHandle& handle) {
  if (!handle) return {};
  // Shares the store's pixels; the address names this picture in the draw cache.
  return {static_cast<int>(handle->width), static_cast<int>(handle->height),
          std::shared_ptr<const std::vector<std::uint8_t>>(handle, &handle->pixels)};
}

Element avatar(const gallery::Gallery* gallery, const Palette& p, std::string_view name,
               std::optional<std::string_view> key, float size) {
  // Above 48 pixels the large variant is used, both for the stored picture and for the animation
  // key.
  const bool large = size > 48;
  std::optional<media::ImageHandle> picture;
  // Without both a gallery and a key, no picture is looked up and the initial is drawn.
  if (gallery && key) {
    const gallery::AnimationKey animation{gallery::AnimationKey::Avatar{large, std::string(*key)}};
    picture = gallery->current_animation_frame(animation);
    if (!picture)
      if (auto it = gallery->avatars.find(*key); it != gallery->avatars.end())
        if (const auto* loaded = std::get_if<media::AvatarImages>(&it->second))
          picture = large ? loaded->large : loaded->small;
  }
  Element shown = (picture && *picture)
                      ? image(image_data(*picture)).width(Fixed(size)).height(Fixed(size)).fit(Fit::Cover)
                      : container(text(avatar_initial(name))
                                      .size(round_half_away(0.42f * size))
                                      .font(Font::semibold())
                                      .color(p.text_muted))
                            .width(Fixed(size))
                            .height(Fixed(size))
                            .align_x(Align::Center)
                            .align_y(Align::Center)
                            .style(rounded_fill_style(p.surface_raised, p.text_faint, size / 2));
  // Hover handlers are added only when avatar_state returns a true value for the key. The key is
  // rebuilt with the same large flag, so start and stop match the frame lookup above.
  if (!gallery || !key || !gallery->avatar_state(*key)) return shown;
  // An animated picture moves only while the pointer is over it.
  using M = gallery::GalleryMessage;
  const gallery::AnimationKey animation{gallery::AnimationKey::Avatar{large, std::string(*key)}};
  return mouse_area(std::move(shown))
      .on_enter(emit(app::msg::Gallery{M{M::StartAnimation{animation}}}))
      .on_exit(emit(app::msg::Gallery{M{M::StopAnimation{animation}}}));
}

// Uses the member's display name from the table when the user is found, and otherwise the first 8
// characters of the uuid string.
std::string member_name(const app::MemberTable* members, const app::Uuid& user) {
  if (members)
    if (auto it = members->find(user); it != members->end()) return it->second.display_name;
  return user.to_string().substr(0, 8);
}

// n counts graphemes, not bytes, so a multi-byte character or an emoji sequence counts as one.
std::string truncate_chars(std::string_view text, std::size_t n) { return markup::truncate_graphemes(text, n); }

Element icon_glyph(char32_t code_point, float size) {
  return text(icon_utf8(code_point)).font(Font::icons()).size(size).line_height(1.0f);
}

Element color_dot(Color c, float size) {
  return container(space()).width(Fixed(size)).height(Fixed(size)).style(pill_fill_style(c, size));
}

Element icon_badge(char32_t code_point, Color glyph, Color background) {
  return container(icon_glyph(code_point, 18).color(glyph))
      .width(Fixed(64))
      .height(Fixed(64))
      .align_x(Align::Center)
      .align_y(Align::Center)
      .style(icon_badge_style(background));
}

// A 26x16 icon button with a tooltip. The destructive flag only changes the button's style.
Element icon_button(const Palette& p, char32_t code_point, app::Message m, std::string tooltip, bool destructive) {
  Element b = button(container(icon_glyph(code_point, 12)).center())
                  .width(Fixed(26))
                  .height(Fixed(16))
                  .padding(0)
                  .on_press(emit(std::move(m)))
                  .button_style(icon_button_style(p, destructive));
  return with_tooltip(p, std::move(b), std::move(tooltip));
}

Element small_button(const Palette& p, std::string label, app::Message m, bool destructive) {
  return button(text(std::move(label)).size(12))
      .padding(Padding(5, 10))
      .on_press(emit(std::move(m)))
      .button_style(small_button_style(p, destructive));
}

Element row_action_button(const Palette& p, std::string label, app::Message m, bool destructive) {
  return button(text(std::move(label)).size(13))
      .padding(Padding(6, 10))
      .on_press(emit(std::move(m)))
      .button_style(destructive ? blend_button_style(p.surface, p.text_muted, p.danger) : quiet_button(p));
}

Element option_button(const Palette& p, std::string label, bool selected, app::Message m) {
  return button(text(std::move(label)).size(12).width(Fill).text_align(Align::Center))
      .width(Fill)
      .padding(6)
      .on_press(emit(std::move(m)))
      .button_style(option_tile_style(p.surface, p.surface_raised, p.border, p.text, p.text_muted, p.accent, selected));
}

// The detail line is left out when detail is empty, and a check glyph appears at the right when
// the option is selected. The row keeps the given fixed height either way.
Element option_row(const Palette& p, std::string title, std::string detail, bool selected, float height,
                   app::Message m) {
  std::vector<Element> lines{text(std::move(title)).size(14).font(Font::semibold())};
  if (!detail.empty()) lines.push_back(text(std::move(detail)).size(12).color(p.text_faint));
  std::vector<Element> content{column(std::move(lines)).spacing(2), horizontal_space()};
  if (selected) content.push_back(icon_glyph(ICON_CHECK, 16).color(p.accent));
  return button(row(std::move(content)).align_y(Align::Center).width(Fill).height(Fill))
      .width(Fill)
      .height(Fixed(height))
      .padding(Padding(0, 14))
      .on_press(emit(std::move(m)))
      .button_style(option_tile_style(p.surface, p.surface_raised, p.border, p.text, p.text_muted, p.accent, selected));
}

Element remove_channel_button(const Palette& p, std::uint64_t channel) {
  return button(text(tr("Remove channel", "Quitar canal")).size(14))
      .padding(Padding(8, 14))
      .on_press(emit(app::msg::RemoveChannel{channel}))
      .button_style(quiet_button(p));
}

// text_value is copied into the shown code first and only then moved into the clipboard message.
// Swapping those two steps could show a moved-from, empty string.
Element copyable_code(const Palette& p, std::string text_value) {
  Element code = container(text(text_value).size(12).font(Font::code()))
                     .width(Fill)
                     .padding(Padding(6, 10))
                     .style(rounded_fill_style(p.surface_raised, p.text_faint, 6));
  Element copy = button(icon_glyph(ICON_COPY, 14))
                     .padding(6)
                     .on_press(emit(app::msg::CopyToClipboard{std::move(text_value)}))
                     .button_style(quiet_button(p));
  return row({std::move(code), with_tooltip(p, std::move(copy), tr("Copy", "Copiar"))})
      .spacing(6)
      .align_y(Align::Center)
      .width(Fill);
}

// The label is fixed at 130 pixels wide so the values in stacked rows line up.
Element about_row(Color label_color, std::string label, std::string value) {
  return row({text(std::move(label)).size(13).color(label_color).width(Fixed(130)), text(std::move(value)).size(13)})
      .spacing(12);
}

Element colored_text(Color c, std::string text_value) { return text(std::move(text_value)).size(13).color(c); }

Element section_label(const Palette& p, std::string label) {
  return text(std::move(label)).size(12).font(Font::semibold()).color(p.text_faint);
}

}  // namespace pilsar::view
