// The channel settings screen. For now its header and close button; the tabs
// (General, Invites, Banned, Reports, Rules) are drawn here later.
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;

Element view_channel_settings(const App& app) {
  if (!app.channel_settings) return space(Fill, Fixed(0));
  const app::ChannelEntry* entry = app.entry(app.channel_settings->channel);
  if (!entry || !entry->connection) return space(Fill, Fixed(0));
  const Palette& p = app.palette;
  return modal(p, column({panel_header(p, tr("Channel settings", "Ajustes del canal"), app::msg::CloseChannelSettings{}),
                          text(truncate_chars(entry->connection->server_name, 18)).size(14).color(p.text_muted),
                          pending_page_note(app)})
                      .spacing(12)
                      .width(Fixed(560)));
}

}  // namespace pilsar::view
