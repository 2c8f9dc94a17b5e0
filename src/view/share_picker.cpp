// The share-screen picker. For now its header, the empty-source line and
// Cancel; the source tiles, mode and quality choices are drawn here later.
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;

Element share_picker(const App& app) {
  const Palette& p = app.palette;
  const app::Message close = app::msg::ShowSharePicker{false};
  Element body =
      column({panel_header(p, tr("Share screen", "Compartir pantalla"), close),
              text(tr("No screen found", "No se encontró ninguna pantalla")).size(13).color(p.text_muted),
              row({horizontal_space(), button(text(tr("Cancel", "Cancelar")).size(14))
                                           .padding(Padding(9, 14))
                                           .on_press(emit(close))
                                           .button_style(quiet_button(p)),
                   button(text(tr("Share", "Compartir")).size(14).font(Font::semibold()))
                       .padding(Padding(9, 18))
                       .button_style(solid_button_style(p.inverse, p.inverse_hover, p.on_inverse))})
                  .spacing(8)
                  .width(Fill)})
          .spacing(12)
          .width(Fixed(440));
  return modal(p, std::move(body));
}

}  // namespace pilsar::view
