// The transient notice: a small card near the bottom; a click dismisses it.
#include "view/builders.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;

namespace {

ButtonStyle toast_style(Color surface, Color border, Color text_color) {
  return [=](Status) {
    ButtonLook look;
    look.background = surface;
    look.text_color = text_color;
    look.border = Border{border, 1, Radius(10)};
    return look;
  };
}

}  // namespace

Element notice_toast(const App& app) {
  const Palette& p = app.palette;
  Element content = row({text(app.notice.text.value_or("")).size(13), icon_glyph(ICON_CLOSE, 13).color(p.text_muted)})
                        .spacing(10)
                        .align_y(Align::Center);
  Element card = button(std::move(content))
                     .padding(Padding(10, 14))
                     .on_press(emit(app::msg::DismissNotice{}))
                     .button_style(toast_style(p.surface, p.border, p.text));
  // No background: the window stays clickable around the card.
  return container(std::move(card)).width(Fill).height(Fill).padding(70).align_x(Align::Center).align_y(Align::End);
}

}  // namespace pilsar::view
