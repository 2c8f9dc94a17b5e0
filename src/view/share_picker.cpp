// The share-screen picker: what to share (a screen or a window), how (smooth
// motion or sharp text) and at which quality. Where this platform cannot
// capture at all, it says so above the footer.
#include <algorithm>
#include <limits>

#include "i18n/i18n.hpp"
#include "screen/platform.hpp"
#include "view/builders.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;

namespace {

// Builds the share-screen modal from app.share_picker: whole screens as tiles, windows in a
// scrolling list below them, then mode and quality tiles and the footer. Each source keeps its
// index into picker.sources, which ShareSourceSelected carries and picker.source is compared with,
// so screens and windows share one index space even though they are drawn in separate sections.
// The highlighted quality is the requested one capped by the chosen source's height. Quality
// buttons taller than that source get no press handler, except 480p.
ButtonStyle tile_style(const Palette& p, bool selected) {
  return option_tile_style(p.surface, p.surface_raised, p.border, p.text, p.text_muted, p.accent, selected);
}

// Produces a width×height label, for example 1920×1080.
std::string size_text(const app::ShareSource& s) { return fmt::format("{}×{}", s.width, s.height); }

// position is the window's index in picker.sources, not its place in the window list, so selecting
// it matches picker.source.
Element window_row(const Palette& p, const app::ShareSource& s, std::size_t position, bool selected) {
  std::vector<Element> items{text(s.name).exact().size(13).wrap(false).width(Fill),
                             text(size_text(s)).size(12).color(p.text_faint)};
  if (selected) items.push_back(icon_glyph(ICON_CHECK, 14).color(p.accent));
  return button(row(std::move(items)).spacing(10).align_y(Align::Center))
      .width(Fill)
      .padding(Padding(8, 12))
      .on_press(emit(app::msg::ShareSourceSelected{position}))
      .button_style(tile_style(p, selected));
}

}  // namespace

// Tiles are fixed at 54 high with the check mark pushed right by horizontal_space. The given
// message is emitted on press.
Element share_source_tile(const Palette& p, bool selected, std::string title, std::string detail,
                          app::Message m) {
  std::vector<Element> items{column({text(std::move(title)).size(14).font(Font::semibold()),
                                     text(std::move(detail)).size(12).color(p.text_faint)})
                                 .spacing(2),
                             horizontal_space()};
  if (selected) items.push_back(icon_glyph(ICON_CHECK, 16).color(p.accent));
  return button(row(std::move(items)).height(Fill).align_y(Align::Center))
      .width(Fill)
      .height(Fixed(54))
      .padding(Padding(0, 14))
      .on_press(emit(std::move(m)))
      .button_style(tile_style(p, selected));
}

// Takes the smaller of the requested quality and the source height, then rounds down to 1080, 720
// or 480. For example, quality 1080 with a 900-tall source gives 720; anything under 720,
// including a height of 0, gives 480.
std::uint32_t shown_share_quality(std::uint32_t quality, std::uint32_t source_height) {
  const std::uint32_t q = std::min(quality, source_height);
  return q >= 1080 ? 1080 : q >= 720 ? 720 : 480;
}

Element share_picker(const App& app) {
  if (!app.share_picker) return space();
  const app::SharePicker& picker = *app.share_picker;
  const Palette& p = app.palette;
  const app::Message close = app::msg::ShowSharePicker{false};
  // With no selection, this becomes the largest uint64 value, narrowed to fit size_t. That value
  // cannot equal any index in the loops below.
  const std::size_t chosen = std::min<std::uint64_t>(picker.source.value_or(std::numeric_limits<std::uint64_t>::max()),
                                                     std::numeric_limits<std::size_t>::max());
  // A missing or out-of-range choice counts as height 0, which highlights 480p and leaves only
  // 480p pressable.
  const std::uint32_t source_height = chosen < picker.sources.size() ? picker.sources[chosen].height : 0;
  const std::uint32_t shown = shown_share_quality(picker.quality, source_height);

  std::vector<Element> items;
  items.push_back(panel_header(p, tr("Share screen", "Compartir pantalla"), close));
  items.push_back(section_label(p, tr("SCREEN", "PANTALLA")));
  if (picker.sources.empty())
    items.push_back(text(tr("No screen found", "No se encontró ninguna pantalla")).size(13).color(p.danger));
  bool any_window = false;
  for (std::size_t i = 0; i < picker.sources.size(); ++i) {
    const auto& s = picker.sources[i];
    // This pass draws screens only and records whether any window exists, so the window heading
    // and list appear only when there is a window.
    if (s.window) {
      any_window = true;
      continue;
    }
    std::string detail = size_text(s);
    if (s.primary) detail += tr(" · main", " · principal");
    items.push_back(share_source_tile(p, i == chosen, s.name, std::move(detail),
                                      app::msg::ShareSourceSelected{i}));
  }
  if (any_window) {
    items.push_back(section_label(p, tr("WINDOW", "VENTANA")));
    std::vector<Element> rows;
    for (std::size_t i = 0; i < picker.sources.size(); ++i)
      if (picker.sources[i].window) rows.push_back(window_row(p, picker.sources[i], i, i == chosen));
    // The list is held to 170 high and scrolls, so many windows do not push the mode and quality
    // sections off the modal.
    items.push_back(scrollable(column(std::move(rows)).spacing(4).width(Fill))
                        .height(Fixed(170))
                        .width(Fill)
                        .scrollbar_width(10)
                        .scroll_style(scrollable_style(p.border)));
  }

  items.push_back(section_label(p, tr("MODE", "MODO")));
  // Any mode other than Game highlights the Text tile.
  const bool game = picker.mode == protocol::ShareMode::Game;
  items.push_back(row({container(share_source_tile(p, game, tr("Game", "Juego"),
                                                   tr("Smooth motion, 60 fps", "Movimiento fluido, 60 fps"),
                                                   app::msg::ShareModeChanged{protocol::ShareMode::Game}))
                           .width(Fill),
                       container(share_source_tile(p, !game, tr("Text", "Texto"),
                                                   tr("Sharp text, 15 fps", "Texto nítido, 15 fps"),
                                                   app::msg::ShareModeChanged{protocol::ShareMode::Text}))
                           .width(Fill)})
                      .spacing(10)
                      .width(Fill));

  items.push_back(section_label(p, tr("QUALITY", "CALIDAD")));
  std::vector<Element> qualities;
  for (std::uint32_t height : {1080u, 720u, 480u}) {
    Element b = button(container(text(fmt::format("{}p", height)).size(14).font(Font::semibold())).center())
                    .width(Fill)
                    .height(Fixed(40))
                    .padding(Padding(5, 10))
                    .button_style(tile_style(p, height == shown));
    // Heights above the chosen source stay visible but do nothing when pressed. 480 keeps its
    // handler even with no source chosen.
    if (height <= source_height || height == 480) b.on_press(emit(app::msg::ShareQualityChanged{height}));
    qualities.push_back(std::move(b));
  }
  items.push_back(row(std::move(qualities)).spacing(10).width(Fill));

  items.push_back(text(tr("Everyone in your voice room can watch and hear it. A screen carries all its sound except "
                          "pilsar's; a window, only its program's.",
                          "Todos en tu sala de voz pueden mirar y escuchar. Una pantalla lleva todo su sonido menos "
                          "el de pilsar; una ventana, solo el de su programa."))
                      .size(12)
                      .color(p.text_faint));
  // The capture warning sits above the footer and does not disable the Share button.
  if (!screen::capture_supported())
    items.push_back(text(screen::capture_start_error()).size(13).color(p.danger));

  Element share = button(text(tr("Share", "Compartir")).size(14).font(Font::semibold()))
                      .padding(Padding(9, 18))
                      .button_style(solid_button_style(p.inverse, p.inverse_hover, p.on_inverse));
  // With no sources, Share has no handler, so pressing it does nothing.
  if (!picker.sources.empty()) share.on_press(emit(app::msg::StartSharing{}));
  items.push_back(row({horizontal_space(), button(text(tr("Cancel", "Cancelar")).size(14))
                                               .padding(Padding(9, 14))
                                               .on_press(emit(close))
                                               .button_style(quiet_button(p)),
                       std::move(share)})
                      .spacing(8)
                      .width(Fill));
  // The picker is shown as a modal of fixed width 460.
  return modal(p, column(std::move(items)).spacing(10).width(Fixed(460)));
}

}  // namespace pilsar::view
