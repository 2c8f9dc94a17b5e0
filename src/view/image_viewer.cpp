// The image viewer. For now its darker backdrop with a close glyph; a click
// anywhere closes it. The picture, its loading and failed states are drawn
// here later.
#include "gallery/gallery.hpp"
#include "view/builders.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;

Element image_viewer(const App& app) {
  const Palette& p = app.palette;
  const bool light = p.background.r + p.background.g + p.background.b > 1.5f;
  const app::Message close = app::msg::Gallery{gallery::GalleryMessage{gallery::GalleryMessage::CloseViewer{}}};
  Element shade = container(space())
                      .width(Fill)
                      .height(Fill)
                      .style(backdrop_style(BLACK.with_alpha(light ? 0.75f : 0.85f)));
  Element area = mouse_area(std::move(shade)).on_press(emit(close)).width(Fill).height(Fill);
  Element corner = container(button(icon_glyph(ICON_CLOSE, 16).color(WHITE))
                                 .padding(6)
                                 .on_press(emit(close))
                                 .button_style(bare_button_style()))
                       .width(Fill)
                       .padding(24)
                       .align_x(Align::End);
  return stack({std::move(area), std::move(corner)}).width(Fill).height(Fill);
}

}  // namespace pilsar::view
