#pragma once
// Widgets that recur across screens: tooltips, the modal card and the dialog
// frame with their backdrop, headers, dividers, the product mark, avatars,
// member names, truncation, glyphs and the common buttons. Each is a pure
// function of its arguments; colours are palette roles.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/message.hpp"
#include "ui/element.hpp"
#include "ui/theme.hpp"

namespace pilsar::gallery {
struct Gallery;
}
namespace pilsar::app {
class MemberTable;
}

namespace pilsar::view {

using ui::Element;
using ui::Palette;

// An application message as a widget's message.
inline ui::Msg emit(app::Message m) { return ui::Msg(std::move(m)); }

// Tooltips and overlays.
// exact: the text is what someone wrote or named (a file name), drawn as typed.
Element with_tooltip(const Palette& p, Element element, std::string text, bool exact = false);
inline Element with_tooltip_owned(const Palette& p, Element element, std::string text, bool exact = false) {
  return with_tooltip(p, std::move(element), std::move(text), exact);
}
// A centred card over a full-window backdrop.
Element modal(const Palette& p, Element content);
// A titled, scrolling dialog of at most 560 x 640 with a footer, over a backdrop.
Element dialog_frame(const Palette& p, std::string title, app::Message close, Element body, Element footer);
Element panel_header(const Palette& p, std::string title, app::Message close);
Element divider(const Palette& p);
Element vertical_divider(const Palette& p);
// The full-window black fill behind dialogs.
ui::ContainerLook backdrop(const Palette& p);

// Marks and people.
Element logo(const Palette& p, float size);
// The user's picture, or the initial of the name in a circle.
Element avatar(const gallery::Gallery* gallery, const Palette& p, std::string_view name,
               std::optional<std::string_view> key, float size);
// A decoded picture of the image store as the toolkit's image data (shared, not copied).
ui::ImageData image_data(const media::ImageHandle& handle);
// The upper-case initial that `avatar` draws ("?" when the name has none).
std::string avatar_initial(std::string_view name);
std::string member_name(const app::MemberTable* members, const app::Uuid& user);
// At most n characters, then "…"; never cuts inside a grapheme cluster.
std::string truncate_chars(std::string_view text, std::size_t n);

// Glyphs and dots.
Element icon_glyph(char32_t code_point, float size);
Element color_dot(ui::Color c, float size);
Element icon_badge(char32_t code_point, ui::Color glyph, ui::Color background);

// Buttons and rows.
Element icon_button(const Palette& p, char32_t code_point, app::Message m, std::string tooltip, bool destructive);
Element small_button(const Palette& p, std::string label, app::Message m, bool destructive);
Element row_action_button(const Palette& p, std::string label, app::Message m, bool destructive);
Element option_button(const Palette& p, std::string label, bool selected, app::Message m);
// A full-width choice of a list: a title over a faint line (none when empty)
// and a check at the right end while it is the chosen one.
Element option_row(const Palette& p, std::string title, std::string detail, bool selected, float height,
                   app::Message m);
Element remove_channel_button(const Palette& p, std::uint64_t channel);
Element copyable_code(const Palette& p, std::string text);
Element about_row(ui::Color label_color, std::string label, std::string value);
Element colored_text(ui::Color c, std::string text);
// The small faint heading above a group of settings or choices.
Element section_label(const Palette& p, std::string label);

// The quiet button look most views use.
ui::ButtonStyle quiet_button(const Palette& p);

}  // namespace pilsar::view
