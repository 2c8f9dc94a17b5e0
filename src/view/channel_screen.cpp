// The signed-in base screen. For now: the top bar with the add-channel and
// settings buttons over an empty state; the channel tabs, panels, text rooms,
// banners and the voice bar are drawn here later.
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;

Element view_channel_screen(const App& app) {
  const Palette& p = app.palette;
  Element add = button(row({icon_glyph(ICON_PLUS, 14), text(tr("Add channel", "Agregar canal")).size(13)})
                           .spacing(6)
                           .align_y(Align::Center))
                    .padding(Padding(6, 10))
                    .on_press(emit(app::msg::OpenAddChannel{}))
                    .button_style(quiet_button(p));
  Element settings = button(icon_glyph(ICON_SETTINGS, 16))
                         .padding(6)
                         .on_press(emit(app::msg::OpenSettings{app::kLastSettingsSection}))
                         .button_style(quiet_button(p));
  Element bar = container(row({logo(p, 15), horizontal_space(), std::move(add),
                               with_tooltip(p, std::move(settings), tr("Settings", "Ajustes"))})
                              .spacing(8)
                              .align_y(Align::Center)
                              .width(Fill))
                    .width(Fill)
                    .padding(Padding(8, 16))
                    .style(card_style(p.background_deep, p.text));
  Element empty =
      container(column({text(tr("No channel open", "Ningún canal abierto")).size(20).font(Font::semibold()),
                        text(tr("Add a channel with an invite link or a server address.",
                                "Agrega un canal con un link de invitación o la dirección de un servidor."))
                            .size(14)
                            .color(p.text_muted)})
                    .spacing(8)
                    .align_x(Align::Center))
          .center();
  return container(column({std::move(bar), divider(p), std::move(empty)}).width(Fill).height(Fill))
      .width(Fill)
      .height(Fill)
      .style(card_style(p.background, p.text));
}

}  // namespace pilsar::view
