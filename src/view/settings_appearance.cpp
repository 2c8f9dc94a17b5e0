// Appearance and Language pages: two theme cards, each a small picture of the
// window in its own theme's colours, the typing and link-preview switches, and
// the interface language rows.
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;
using store::Theme;

namespace {

// A filled box of a fixed size (lengths may fill).
Element bar(Length w, Length h, Color c, float r) { return container(space()).width(w).height(h).style(fill_style(c, r)); }

// The window drawn in the card's own palette, whatever the current theme is.
Element theme_picture(const Palette& t) {
  // Left strip of the miniature: a 56-wide sidebar on the theme's deep background with three short
  // bars standing for list entries.
  Element side = container(column({bar(Fixed(36), Fixed(6), t.text_muted, 3), bar(Fixed(28), Fixed(6), t.text_faint, 3),
                                   bar(Fixed(32), Fixed(6), t.text_faint, 3)})
                               .spacing(8))
                     .width(Fixed(56))
                     .height(Fill)
                     .padding(8)
                     .style(fill_style(t.background_deep, 4));
  // Main area of the miniature: an accent dot with a title bar, two muted text lines, and a
  // 14-high surface bar. The vertical_space pushes that bar to the bottom.
  Element main = column({row({color_dot(t.accent, 8), bar(Fixed(60), Fixed(6), t.text, 3)}).spacing(6).align_y(Align::Center),
                         bar(Fixed(110), Fixed(6), t.text_muted, 3), bar(Fixed(80), Fixed(6), t.text_muted, 3),
                         vertical_space(), bar(Fill, Fixed(14), t.surface, 4)})
                     .spacing(8)
                     .width(Fill)
                     .height(Fill);
  // The fixed height of 104 keeps both theme cards the same height. clip() keeps the bars inside
  // the rounded frame.
  return container(row({std::move(side), std::move(main)}).spacing(10).width(Fill).height(Fill))
      .width(Fill)
      .height(Fixed(104))
      .padding(6)
      .clip()
      .style(fill_style(t.background, 6));
}

// One theme card. It counts as selected when the stored theme equals this card's theme, and then a
// check mark is pushed to the right edge of the caption. The miniature uses palette_for(this
// theme), not the current palette p, so the dark card looks dark even in the light theme. Pressing
// emits ThemeChanged even for the card already selected.
Element theme_option(Theme current, const Palette& p, Theme theme, char32_t glyph, std::string label) {
  const bool selected = current == theme;
  std::vector<Element> caption{icon_glyph(glyph, 15), text(std::move(label)).size(14).font(Font::semibold())};
  if (selected) {
    caption.push_back(horizontal_space());
    caption.push_back(icon_glyph(ICON_CHECK, 15).color(p.accent));
  }
  return button(column({theme_picture(palette_for(theme == Theme::Light)),
                        row(std::move(caption)).spacing(8).align_y(Align::Center).width(Fill)})
                    .spacing(10)
                    .width(Fill))
      .width(Fill)
      .padding(10)
      .on_press(emit(app::msg::ThemeChanged{theme}))
      .button_style(option_tile_style(p.surface, p.surface_raised, p.border, p.text, p.text_muted, p.accent, selected));
}

// These adapt each switch's new on/off value into the message the toggler's on_toggle callback
// must return.
Msg show_typing_message(bool show) { return emit(app::msg::ShowTypingToggled{show}); }
Msg show_link_previews_message(bool show) { return emit(app::msg::ShowLinkPreviewsToggled{show}); }

// A full-width switch with its label. The callback gets the new state on every flip.
Element labelled_switch(bool on, std::string label, std::function<Msg(bool)> f) {
  return toggler(on, 16, 8).label(std::move(label)).size(14).width(Fill).on_toggle(std::move(f));
}

Element faint_note(const Palette& p, std::string note) { return text(std::move(note)).size(12).color(p.text_faint); }

// label is the language's name in the current interface language, and own is its native name. When
// they match, label is cleared so the name isn't shown twice. In the Spanish interface the English
// row shows "English" with "Inglés". In the English interface it shows only "English". Pressing
// emits LanguageChanged with this row's numeric id.
Element language_option(std::uint8_t current, const Palette& p, std::uint8_t language, std::string label,
                        std::string own) {
  // The language's own name, and the name in the current language when they differ.
  if (label == own) label.clear();
  return option_row(p, std::move(own), std::move(label), current == language, 58,
                    app::msg::LanguageChanged{language});
}

}  // namespace

// The small caps-style heading shared by the settings pages: 12, SemiBold, faint.
Element settings_label(const Palette& p, std::string label) {
  return text(std::move(label)).size(12).font(Font::semibold()).color(p.text_faint);
}

// Both switches show the inverse of the stored hide flag, so "on" means hide_typing or
// hide_link_previews is false. Each switch is followed by a faint note on what it changes.
Element appearance_page(const App& app) {
  const Palette& p = app.palette;
  const Theme current = app.settings.theme;
  return column(
             {settings_label(p, tr("THEME", "TEMA")),
              row({theme_option(current, p, Theme::Dark, ICON_THEME_DARK, tr("Dark", "Oscuro")),
                   theme_option(current, p, Theme::Light, ICON_THEME_LIGHT, tr("Light", "Claro"))})
                  .spacing(12)
                  .width(Fill),
              space(Shrink, Fixed(12)), settings_label(p, tr("MESSAGES", "MENSAJES")),
              labelled_switch(!app.settings.hide_typing, tr("Show who is typing", "Mostrar quién está escribiendo"),
                              show_typing_message),
              faint_note(p,
                               tr("Turned off, nobody sees when you're typing and you don't see when others are. "
                                  "The channel's server passes it along without storing it.",
                                  "Si lo apagas, nadie ve cuando escribes y tú no ves cuando escriben los demás. "
                                  "El servidor del canal solo lo reenvía, sin guardarlo.")),
              labelled_switch(!app.settings.hide_link_previews,
                              tr("Show link previews", "Mostrar vistas previas de enlaces"), show_link_previews_message),
              faint_note(p,
                               tr("To show a link's title and picture, this app visits the page, so that site sees "
                                  "your IP address. The channel's server never does.",
                                  "Para mostrar el título y la imagen de un enlace, la app visita la página, así que "
                                  "ese sitio ve tu dirección IP. El servidor del canal nunca lo hace."))})
      .spacing(12)
      .width(Fill);
}

Element language_page(const App& app) {
  const Palette& p = app.palette;
  // The language id comes from spanish(): 1 for Spanish, 0 for English. These are the same ids the
  // rows below send, so exactly one row shows as selected.
  const std::uint8_t current = spanish() ? 1 : 0;
  return column({settings_label(p, tr("INTERFACE LANGUAGE", "IDIOMA DE LA INTERFAZ")),
                 language_option(current, p, 0, tr("English", "Inglés"), "English"),
                 language_option(current, p, 1, tr("Spanish", "Español"), "Español")})
      .spacing(10)
      .width(Fill);
}

}  // namespace pilsar::view
