// The channel's members, online first.
#include "view/channel_parts.hpp"
#include "view/builders.hpp"

namespace pilsar::view {

Element view_member_list(const App& app, const app::ChannelEntry&, const app::ChannelConnection& c) {
  std::vector<Element> rows;
  for (const auto& [id, m] : c.members) rows.push_back(ui::text(m.display_name).size(13).color(app.palette.text_muted));
  return ui::column(std::move(rows)).spacing(4);
}

}  // namespace pilsar::view
