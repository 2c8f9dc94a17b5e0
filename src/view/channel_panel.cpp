// The channel panel: header, invitation, rules entry, rooms and members.
#include "view/channel_parts.hpp"
#include "view/builders.hpp"

namespace pilsar::view {

Element view_channel_panel(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c) {
  return ui::column({ui::text(c.server_name).size(15), view_room_list(app, entry, c), view_member_list(app, entry, c)})
      .spacing(8)
      .width(ui::Fixed(240));
}

Element view_section_header(const ui::Palette& p, std::string title, std::optional<protocol::RoomKind>,
                            std::uint64_t) {
  return ui::text(std::move(title)).size(11).color(p.text_faint);
}

}  // namespace pilsar::view
