// The window's layer stack: the base screen, at most one page overlay, then the
// viewer, the member menu and the report dialogs, and the notice above them all.
#include <vector>

#include "gallery/gallery.hpp"
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/layers.hpp"

namespace pilsar::app {

ui::Element App::view() const {
  using namespace pilsar::view;
  std::vector<ui::Element> layers;
  layers.push_back(signed_in() ? view_channel_screen(*this) : sign_in_screen(*this));
  if (!signed_in()) {
    if (notice.text) layers.push_back(notice_toast(*this));
    return ui::stack(std::move(layers)).width(ui::Fill).height(ui::Fill);
  }

  // The first overlay whose state is present, whatever it can draw.
  if (share_picker) layers.push_back(view::share_picker(*this));
  else if (add_channel) layers.push_back(add_channel_dialog(*this));
  else if (settings_screen.open) layers.push_back(view_settings_screen(*this));
  else if (profile_card.open()) layers.push_back(view::profile_card(*this));
  else if (channel_settings) layers.push_back(view_channel_settings(*this));

  if (gallery && gallery->viewer) layers.push_back(image_viewer(*this));
  if (member_menu) layers.push_back(view::member_menu(*this));
  if (report_dialog) layers.push_back(report_message_dialog(*this));
  if (media_report) layers.push_back(report_media_dialog(*this));
  // Last: a notice about what a dialog just did (a setting that could not be
  // saved) would be hidden under that dialog's backdrop.
  if (notice.text) layers.push_back(notice_toast(*this));
  return ui::stack(std::move(layers)).width(ui::Fill).height(ui::Fill);
}

}  // namespace pilsar::app

namespace pilsar::view {

const app::ChannelEntry* connected_channel(const App& app, std::uint64_t channel) {
  const app::ChannelEntry* entry = app.entry(channel);
  if (!entry || !entry->commands || !entry->connection) return nullptr;
  return entry;
}

Element pending_page_note(const App& app) {
  return ui::text(tr("This page is on its way.", "Esta página está en camino.")).size(13).color(app.palette.text_faint);
}

}  // namespace pilsar::view
