// A message's images with their loading and failed boxes, and the tiles of
// images waiting to go with the next message.
#include <fmt/format.h>

#include <cmath>

#include "gallery/gallery.hpp"
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/channel_parts.hpp"

namespace pilsar::view {

using namespace ui;
using M = gallery::GalleryMessage;

// Scales an attachment down, never up, so it fits a 360 by 270 box with its aspect ratio kept. For
// 1920x1080, s = min(0.1875, 0.25, 1) = 0.1875, which gives 360x203 (202.5 rounds away from zero).
// A 100x50 image keeps s = 1. Each side is at least 1, and a zero dimension gives a 1x1 box.
std::pair<float, float> fitted_attachment_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return {1, 1};
  const double s = std::min({360.0 / width, 270.0 / height, 1.0});
  return {std::max(1.0f, static_cast<float>(std::round(width * s))),
          std::max(1.0f, static_cast<float>(std::round(height * s)))};
}

namespace {

// A placeholder the same size as the fitted picture. It is empty while the image loads and shows
// an alert glyph once loading has failed.
Element attachment_box(const Palette& p, float w, float h, bool failed) {
  Element inside = failed ? icon_glyph(ICON_ALERT, 22).color(p.text_faint) : space();
  return container(std::move(inside))
      .width(Fixed(w))
      .height(Fixed(h))
      .align_x(Align::Center)
      .align_y(Align::Center)
      .style(rounded_fill_style(p.surface_raised, p.text_faint, 8));
}

}  // namespace

// The trailing unnamed bool is ignored. Each attachment becomes a bare button that sends OpenImage
// with the channel and the whole attachment, and all of them go into one wrapping row.
Element view_attachments(const App& app, std::uint64_t channel, const std::vector<protocol::Attachment>& attachments,
                         bool) {  // the message body dims a pending message as a whole
  const Palette& p = app.palette;
  const gallery::Gallery* g = app.gallery.get();
  std::vector<Element> items;
  for (const auto& a : attachments) {
    const auto [w, h] = fitted_attachment_size(a.width, a.height);
    const gallery::AnimationKey animation{gallery::AnimationKey::Thumbnail{channel, a.id}};
    std::optional<media::ImageHandle> picture;
    bool failed = false;
    if (g) {
      // A running animation frame wins over the stored thumbnail. Only when there is no frame is
      // the images map consulted, keyed by channel and attachment id.
      picture = g->current_animation_frame(animation);
      if (!picture)
        if (auto it = g->images.find({channel, a.id}); it != g->images.end()) {
          if (const auto* t = std::get_if<media::Thumbnail>(&it->second)) picture = t->image;
          // The failed flag is set only by a Failed entry. A missing entry, or one in any other
          // state, draws the empty loading box instead.
          failed = std::holds_alternative<gallery::Failed>(it->second);
        }
    }
    // A handle that is present but empty also falls back to the box, so a picture is drawn only
    // when there is real image data.
    Element content = (picture && *picture) ? image(image_data(*picture)).width(Fixed(w)).height(Fixed(h)).fit(Fit::Fill)
                                            : attachment_box(p, w, h, failed);
    Element one = button(std::move(content))
                      .padding(0)
                      .on_press(emit(app::msg::Gallery{M{M::OpenImage{channel, a}}}))
                      .button_style(bare_button_style());
    // Only GIF and WebP attachments get hover handlers. They start this thumbnail's animation on
    // enter and stop it on exit, using the same key the frame lookup above uses.
    if (a.kind == protocol::ImageKind::Gif || a.kind == protocol::ImageKind::Webp)
      one = mouse_area(std::move(one))
                .on_enter(emit(app::msg::Gallery{M{M::StartAnimation{animation}}}))
                .on_exit(emit(app::msg::Gallery{M{M::StopAnimation{animation}}}));
    items.push_back(std::move(one));
  }
  // Lines break at the width the message column has, whatever the window's.
  return wrap_row(std::move(items)).spacing(8);
}

// Draws one 64 pixel tile per queued upload, each with a remove button at its corner. Under the
// row goes a single status line: the first upload error found, or, when none failed and
// send_when_uploaded is set, a note that the message waits for the uploads.
Element view_pending_images(const App& app, const app::ChannelEntry& entry) {
  using PA = app::PendingAttachment;
  const Palette& p = app.palette;
  std::vector<Element> tiles;
  const std::string* first_error = nullptr;
  for (const auto& a : entry.attachments) {
    // Waiting and Uploading both count as busy and get the loader badge. UploadFailed gets the
    // alert badge, and any other state gets neither.
    const bool busy = std::holds_alternative<PA::Waiting>(a.state) || std::holds_alternative<PA::Uploading>(a.state);
    const auto* failed = std::get_if<PA::UploadFailed>(&a.state);
    // Only the first failure's text is kept for the status line. Later failures still show their
    // own badge and their own tooltip.
    if (failed && !first_error) first_error = &failed->error;

    std::vector<Element> layers;
    if (a.preview) layers.push_back(image(image_data(a.preview)).width(Fixed(64)).height(Fixed(64)).fit(Fit::Cover).radius(10));
    else layers.push_back(space(Fixed(64), Fixed(64)));
    Element frame = container(space())
                        .width(Fixed(64))
                        .height(Fixed(64))
                        .style(bar_style(a.preview != nullptr, p.surface_raised, p.border));
    // Without a picture the frame is filled: below the badge, or it would hide
    // the loader and the alert of a file that never became a picture.
    if (!a.preview) layers.push_back(std::move(frame));
    if (busy) layers.push_back(icon_badge(ICON_LOADER, WHITE, BLACK.with_alpha(0.45f)));
    if (failed) layers.push_back(icon_badge(ICON_ALERT, WHITE, p.danger.with_alpha(0.75f)));
    // With a picture, the outline frame goes last so it draws over the image and any badge.
    if (a.preview) layers.push_back(std::move(frame));
    // The 7 pixel padding offsets the tile. The 20 pixel remove button is aligned to the end of a
    // 71 pixel (64 + 7) wide corner, so it overlaps the tile's corner.
    Element tile = container(stack(std::move(layers))).padding(Padding(7, 7, 0, 0));
    Element remove = button(container(icon_glyph(ICON_CLOSE, 11).color(p.text))
                                .width(Fixed(20))
                                .height(Fixed(20))
                                .align_x(Align::Center)
                                .align_y(Align::Center))
                         .padding(0)
                         .on_press(emit(app::msg::RemoveAttachment{a.id}))
                         .button_style(round_outline_button_style(p.surface, p.surface_raised, p.border));
    Element corner = container(std::move(remove)).width(Fixed(71)).align_x(Align::End).align_y(Align::Start);
    // The tooltip shows the error for a failed upload, the name with an uploading note while busy,
    // and the plain name otherwise.
    std::string caption = failed ? failed->error
                          : busy ? trf("{} · uploading…", "{} · subiendo…", a.name)
                                 : a.name;
    tiles.push_back(with_tooltip_owned(p, stack({std::move(tile), std::move(corner)}), std::move(caption), !failed));
  }
  std::vector<Element> parts;
  parts.push_back(row(std::move(tiles)).spacing(8));
  if (first_error)
    parts.push_back(text(*first_error).size(12).color(p.danger));
  else if (entry.flags.send_when_uploaded)
    parts.push_back(text(tr("Sending when the images finish uploading…", "Se envía cuando terminen de subir las imágenes…"))
                        .size(12)
                        .color(p.text_faint));
  Element panel = container(column(std::move(parts)).spacing(6))
                      .width(Fill)
                      .padding(Padding(10, 12, 10, 12))
                      .style(notice_bar_style(p.surface_alt, p.border));
  return container(std::move(panel)).width(Fill).padding(Padding(12, 20, 0, 59));
}

}  // namespace pilsar::view
