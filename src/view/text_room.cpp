// The open text room: history, composer and typing line.
#include "view/channel_parts.hpp"
#include "view/builders.hpp"

namespace pilsar::view {

Element view_text_room(const App& app, const app::ChannelEntry&, const app::ChannelConnection&) {
  return ui::container(ui::text("").color(app.palette.text)).width(ui::Fill).height(ui::Fill);
}

}  // namespace pilsar::view
