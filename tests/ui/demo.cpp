/*
 * Builds the widget showcase used by UI tests. view turns a State into one tree: a scrollable left
 * column of sections (buttons, icons, inputs, controls, text and pictures) and a history card on
 * the right. apply folds the Msg values that those widgets emit back into the State. Each Msg
 * names its field in `what` and carries new content in `text` or `value`. Widgets the tests reach
 * carry ids such as "name", "volume" and "history".
 */
#include "demo.hpp"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace pilsar::ui::demo {
namespace {

// An icon code point as UTF-8 in the icon font, with a line height of 1 so its box is `size` tall.
Element glyph(char32_t cp, float size) {
  return text(icon_utf8(cp)).font(Font::icons()).size(size).line_height(1.0f);
}

// A 32×32 RGBA checkerboard of 8-pixel squares with an opaque alpha. It is built once in a
// function-local static, so every call shares one buffer. At (10, 3), 1 + 0 is odd and takes the
// second colour; at (10, 9), 1 + 1 is even and takes the first.
std::shared_ptr<const std::vector<std::uint8_t>> checker() {
  static auto data = [] {
    auto v = std::make_shared<std::vector<std::uint8_t>>(32 * 32 * 4);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        bool on = ((x / 8) + (y / 8)) % 2 == 0;
        std::uint8_t* p = &(*v)[std::size_t(y * 32 + x) * 4];
        p[0] = on ? 0x7a : 0x23;
        p[1] = on ? 0xa7 : 0x23;
        p[2] = on ? 0xff : 0x28;
        p[3] = 255;
      }
    return v;
  }();
  return data;
}

// A small faint heading above the body, in a padded card that fills the width.
Element section(const Palette& p, std::string title, Element body) {
  return container(column({text(std::move(title)).size(12).font(Font::semibold()).color(p.text_faint), body})
                       .spacing(8))
      .padding(16)
      .width(Fill)
      .style(raised_card_style(p.background, p.surface, p.border, p.text));
}

}  // namespace

Element view(const State& s) {
  const Palette& p = palette_for(s.light);
  Msg none;

  // These buttons emit a Msg with only `what` set. apply has no case for any of them, so pressing
  // one leaves State as it is.
  Element buttons =
      row({button(text("Save").size(14)).on_press(Msg{"save"}).button_style(
               solid_button_style(p.inverse, p.inverse_hover, p.on_inverse)),
           button(text("Cancel").size(14)).on_press(Msg{"cancel"}).button_style(
               secondary_button_style(p.surface_raised, p.text, p.text_muted, p.text_faint)),
           button(text("Delete").size(14)).on_press(Msg{"delete"}).button_style(
               danger_button_style(p.surface, p.text_faint, p.on_inverse, p.danger)),
           tooltip(button(text("Disabled").size(14))
                       .button_style(solid_button_style(p.inverse, p.inverse_hover, p.on_inverse))
                       .id("disabled"),
                   container(text("Nothing to save").size(12))
                       .padding(Padding(6, 10))
                       .max_width(320)
                       .style(popover_style(p.surface, p.border, p.text))),
           tooltip(button(glyph(ICON_CLOSE, 16)).padding(6).on_press(Msg{"close"}).button_style(
                       icon_button_style(p, false)),
                   container(text("Close").size(12)).padding(Padding(6, 10)).style(
                       popover_style(p.surface, p.border, p.text))),
           button(glyph(ICON_DELETE, 16)).padding(6).on_press(Msg{"trash"}).button_style(icon_button_style(p, true))})
          .spacing(8)
          .align_y(Align::Center);

  // After the 22nd icon, std::exchange moves the row out and leaves icons empty. The rest form the
  // last row, so 50 icons give rows of 22, 22 and 6.
  std::vector<Element> icon_rows, icons;
  for (char32_t cp : ALL_ICONS) {
    icons.push_back(glyph(cp, 18).color(p.text_muted));
    if (icons.size() == 22) icon_rows.push_back(row(std::exchange(icons, {})).spacing(8));
  }
  icon_rows.push_back(row(std::move(icons)).spacing(8));

  // Each on_input returns the new text under the field's name, and apply copies it into State. The
  // read-only input has no handler, so State never sees it.
  Element inputs = column({
      text_input("Display name", s.name).id("name").size(14).on_input([](const std::string& t) {
        return Msg{"name", t};
      }).on_submit(Msg{"submit"}),
      text_input("Password", s.password).id("password").size(14).password().on_input([](const std::string& t) {
        return Msg{"password", t};
      }),
      text_input("Read only", "can select, cannot edit").id("readonly").size(14),
      text_editor(s.notes).id("notes").size(14).height(Fixed(90)).input_style(
          text_editor_style(p.surface, p.border, p.text, p.text_faint, p.accent)).on_input([](const std::string& t) {
        return Msg{"notes", t};
      }),
  }).spacing(8);

  // pick sends its index as a double, which apply turns back into an index. The label rounds by
  // adding 0.5 before truncating, so a volume of 0.756 gives 76%. The slider runs from 0 to 2, so
  // up to 200%.
  Element controls =
      column({row({text("Theme").size(14).width(Fixed(90)),
                   pick_list({"Dark", "Light", "System"}, s.choice,
                             [](std::size_t i) { return Msg{"pick", {}, double(i)}; })
                       .id("pick")
                       .size(14)})
                  .spacing(8)
                  .align_y(Align::Center),
              row({text("Volume").size(14).width(Fixed(90)),
                   slider(0, 2, s.volume, [](double v) { return Msg{"volume", {}, v}; })
                       .step(0.05)
                       .on_release(Msg{"volume-done"})
                       .id("volume"),
                   text(std::to_string(int(s.volume * 100 + 0.5)) + "%").size(13).width(Fixed(44))})
                  .spacing(8)
                  .align_y(Align::Center),
              toggler(s.sounds).label("Sounds").size(14).width(Fill).on_toggle([](bool on) {
                return Msg{"sounds", {}, on ? 1.0 : 0.0};
              }).id("sounds")})
          .spacing(10);

  // The link's URL travels in the Msg's text; apply has no case for "link".
  Element rich = rich_text({span("Rich text: "), span("bold").bold(), span(", "), span("italic").italic(),
                            span(", "), span("code()").code(p.surface_raised), span(", a "),
                            span("link").colored(p.accent).on_link(Msg{"link", "https://example.org"}),
                            span(" and "), span("@mention").highlighted(p.accent.with_alpha(0.2f)).colored(p.accent),
                            span(". Emoji 🎉, عربي, 日本語.")})
                     .size(14)
                     .id("rich");

  // Both images share the checker buffer. A radius of 24 is half the 48-pixel side.
  Element pictures =
      row({image({32, 32, checker()}).width(Fixed(48)).height(Fixed(48)).fit(Fit::Cover).radius(24),
           image({32, 32, checker()}).width(Fixed(96)).height(Fixed(48)).fit(Fit::Contain).radius(6),
           container(text("A").size(20).font(Font::semibold()).color(p.text_muted))
               .width(Fixed(48))
               .height(Fixed(48))
               .center()
               .style(rounded_fill_style(p.surface_raised, p.text_faint, 24)),
           mouse_area(container(text("hover me").size(13)).padding(Padding(6, 10)).style(chip_style(p.surface, p.border)))
               .on_enter(Msg{"enter"})
               .on_exit(Msg{"exit"})
               .on_right_press(Msg{"menu"})
               .cursor(Cursor::Pointer)
               .id("area"),
           container(space(Fixed(60), Fixed(24))).style(ContainerLook{
               std::nullopt, Gradient{0, {{0, p.accent}, {1, p.success}}}, Border{p.border, 1, Radius(12, 0, 12, 0)}})})
          .spacing(12)
          .align_y(Align::Center);

  // Each row's key is its index. Names cycle through user0 to user6, and every third message (i %
  // 3 == 0) gets the long body, so row 9 is user2 with a wrapping line. Scrolling emits offset_y
  // as the value of "scrolled".
  Element list =
      virtual_list(std::size_t(s.messages), [](std::size_t i) { return std::uint64_t(i); },
                   [p](std::size_t i) {
                     return container(rich_text({span("user" + std::to_string(i % 7)).bold(), span("  "),
                                                 span("message number " + std::to_string(i) +
                                                      (i % 3 == 0 ? " with a longer body that wraps onto a second "
                                                                    "line when the column is narrow enough"
                                                                  : ""))})
                                          .size(13))
                         .padding(Padding(4, 8))
                         .width(Fill);
                   })
          .id("history")
          .anchor_end()
          .scroll_style(scrollable_style(p.border))
          .on_scroll([](const Viewport& v) { return Msg{"scrolled", {}, double(v.offset_y)}; });

  // FillPortion 3 against 2 splits the width between the columns three fifths to two fifths.
  Element left = scrollable(column({section(p, "BUTTONS", buttons), section(p, "ICONS", column(std::move(icon_rows)).spacing(8)),
                                    section(p, "INPUTS", inputs), section(p, "CONTROLS", controls),
                                    section(p, "TEXT", column({rich, pictures}).spacing(12))})
                                .spacing(12)
                                .padding(Padding(16, 20, 16, 16)))
                     .width(FillPortion(3))
                     .id("left")
                     .scroll_style(scrollable_style(p.border));

  Element right = container(column({row({text("History").size(20).font(Font::semibold()), horizontal_space(),
                                         glyph(ICON_TEXT_ROOM, 16).color(p.text_muted)})
                                        .align_y(Align::Center),
                                    list})
                                .spacing(8))
                      .padding(16)
                      .width(FillPortion(2))
                      .height(Fill)
                      .style(card_style(p.background_deep, p.text));

  // One theme per palette, as an application keeps it: a new one would repaint the whole window.
  static const std::shared_ptr<const Theme> themes[] = {theme_for(dark_palette()), theme_for(light_palette())};
  // s.light picks a theme: false gives the first, built from the dark palette, and true the
  // second.
  return container(row({left, right})).width(Fill).height(Fill).style(card_style(p.background, p.text)).theme(
      themes[s.light]);
}

// Each field changes only for its own message name; other names change nothing. A value of 1.7 for
// "pick" truncates to index 1, and any non-zero value turns sounds on.
void apply(State& s, const Msg& m) {
  if (m.what == "name") s.name = m.text;
  if (m.what == "password") s.password = m.text;
  if (m.what == "notes") s.notes = m.text;
  if (m.what == "pick") s.choice = std::size_t(m.value);
  if (m.what == "volume") s.volume = m.value;
  if (m.what == "sounds") s.sounds = m.value != 0;
}

}  // namespace pilsar::ui::demo
