// Appearance and Language pages. For now the theme and the language are two
// plain choices each; the theme preview cards and the message togglers come
// later.
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;

namespace {

Element section_label(const Palette& p, std::string label) {
  return text(std::move(label)).size(11).font(Font::semibold()).color(p.text_faint);
}

}  // namespace

Element appearance_page(const App& app) {
  const Palette& p = app.palette;
  const bool light = app.settings.theme == store::Theme::Light;
  return column({section_label(p, tr("THEME", "TEMA")),
                 row({option_button(p, tr("Dark", "Oscuro"), !light, app::msg::ThemeChanged{store::Theme::Dark}),
                      option_button(p, tr("Light", "Claro"), light, app::msg::ThemeChanged{store::Theme::Light})})
                     .spacing(10)
                     .width(Fill)})
      .spacing(10)
      .width(Fill);
}

Element language_page(const App& app) {
  const Palette& p = app.palette;
  auto choice = [&](std::uint8_t language, std::string label, const char* own) {
    const bool current = (language == 1) == spanish();
    Element mark = current ? icon_glyph(ICON_CHECK, 16).color(p.accent) : space();
    return button(row({column({text(std::move(label)).size(14), text(own).size(12).color(p.text_faint)}).spacing(2),
                       horizontal_space(), std::move(mark)})
                      .align_y(Align::Center)
                      .width(Fill))
        .width(Fill)
        .padding(Padding(8, 12))
        .on_press(emit(app::msg::LanguageChanged{language}))
        .button_style(list_button_style(p.surface_raised, p.text, p.text_muted, p.hover, current));
  };
  return column({section_label(p, tr("INTERFACE LANGUAGE", "IDIOMA DE LA INTERFAZ")),
                 choice(0, tr("English", "Inglés"), "English"), choice(1, tr("Spanish", "Español"), "Español")})
      .spacing(6)
      .width(Fill);
}

}  // namespace pilsar::view
