// A message's images and the tiles of images waiting to be sent.
#include "view/builders.hpp"
#include "view/channel_parts.hpp"

namespace pilsar::view {

Element view_attachments(const App& app, std::uint64_t, const std::vector<protocol::Attachment>& attachments, bool) {
  std::vector<Element> rows;
  for (const auto& a : attachments) rows.push_back(ui::text(a.id).size(13).color(app.palette.text_muted));
  return ui::column(std::move(rows)).spacing(4);
}

Element view_pending_images(const App& app, const app::ChannelEntry& entry) {
  std::vector<Element> tiles;
  for (const auto& a : entry.attachments) tiles.push_back(ui::text(a.name).size(12).color(app.palette.text_muted));
  return ui::row(std::move(tiles)).spacing(8);
}

}  // namespace pilsar::view
