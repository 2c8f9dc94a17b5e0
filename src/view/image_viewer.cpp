// The image viewer: one attachment over the whole window with its size and a
// close button. A click anywhere but the button closes it too.
#include <fmt/format.h>

#include "gallery/gallery.hpp"
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;

std::string attachment_size_text(std::uint64_t size) {
  constexpr std::uint64_t MIB = 1048576;
  if (size < MIB) return fmt::format("{} KB", (size + 1023) / 1024);
  return fmt::format("{:.1f} MB", static_cast<double>(size) / static_cast<double>(MIB));
}

Element image_viewer(const App& app) {
  const Palette& p = app.palette;
  // Darker than a dialog's backdrop: the picture is what matters here.
  const bool light = p.background.r + p.background.g + p.background.b > 1.5f;
  // Caption and close glyph sit on the near-black backdrop in either theme:
  // the light theme's muted and body text colours would vanish there.
  const Palette& on_backdrop = ui::dark_palette();
  const app::Message close = app::msg::Gallery{gallery::GalleryMessage{gallery::GalleryMessage::CloseViewer{}}};
  const gallery::Gallery* g = app.gallery.get();
  const gallery::ViewerState* viewer = g ? (g->viewer ? &*g->viewer : nullptr) : nullptr;

  std::optional<media::ImageHandle> shown;
  if (g) shown = g->current_animation_frame(gallery::AnimationKey{gallery::AnimationKey::Viewer{}});
  if (!shown && viewer)
    if (const auto* loaded = std::get_if<media::ImageHandle>(&viewer->image)) shown = *loaded;

  Element picture = (shown && *shown)
                        ? image(image_data(*shown)).width(Fill).height(Fill).fit(Fit::ScaleDown)
                        : container(text(viewer && std::holds_alternative<gallery::Failed>(viewer->image)
                                             ? tr("Couldn't load the image", "No se pudo cargar la imagen")
                                             : tr("Loading…", "Cargando…"))
                                        .size(14)
                                        .color(on_backdrop.text_muted))
                              .width(Fill)
                              .height(Fill)
                              .align_x(Align::Center)
                              .align_y(Align::Center);

  std::string caption;
  if (viewer)
    caption = fmt::format("{} × {} · {}", viewer->attachment.width, viewer->attachment.height,
                          attachment_size_text(viewer->attachment.size));
  Element caption_row = row({text(std::move(caption)).size(12).color(on_backdrop.text_muted), horizontal_space(),
                             button(icon_glyph(ICON_CLOSE, 16))
                                 .padding(6)
                                 .on_press(emit(close))
                                 .button_style(quiet_button(on_backdrop))})
                            .align_y(Align::Center)
                            .width(Fill);
  Element body = container(column({std::move(caption_row), std::move(picture)}).spacing(10).width(Fill).height(Fill))
                     .width(Fill)
                     .height(Fill)
                     .padding(24)
                     .style(backdrop_style(BLACK.with_alpha(light ? 0.75f : 0.85f)));
  return mouse_area(std::move(body)).on_press(emit(close)).width(Fill).height(Fill);
}

}  // namespace pilsar::view
