// The TEXT and VOICE sections of the channel panel.
#include "view/channel_parts.hpp"
#include "view/builders.hpp"

namespace pilsar::view {

Element view_room_list(const App& app, const app::ChannelEntry&, const app::ChannelConnection& c) {
  std::vector<Element> rows;
  for (const auto& r : c.rooms) rows.push_back(ui::text(r.name).size(14).color(app.palette.text_muted));
  return ui::column(std::move(rows)).spacing(4);
}

}  // namespace pilsar::view
