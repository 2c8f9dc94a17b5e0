// The profile card of one channel member. For now the avatar and names with
// the close button; friendship, voice volume, reports and the moderation
// controls with their confirmation are drawn here later.
#include "view/builders.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;

Element profile_card(const App& app) {
  const app::ChannelEntry* entry = app.entry(app.profile_card.channel);
  if (!entry || !entry->connection) return space();
  const auto& members = entry->connection->members;
  auto it = members.find(app.profile_card.user);
  if (it == members.end()) return space();
  const protocol::Member& m = it->second;
  const Palette& p = app.palette;
  Element header = row({horizontal_space(), button(icon_glyph(ICON_CLOSE, 16))
                                                .padding(6)
                                                .on_press(emit(app::msg::CloseProfileCard{}))
                                                .button_style(quiet_button(p))})
                       .width(Fill);
  Element who = column({avatar(app.gallery.get(), p, m.display_name,
                               m.avatar ? std::optional<std::string_view>(*m.avatar) : std::nullopt, 72),
                        text(m.display_name).size(20).font(Font::semibold()),
                        text("@" + m.username).size(13).color(p.text_muted)})
                    .spacing(6)
                    .align_x(Align::Center)
                    .width(Fill);
  return modal(p, column({std::move(header), std::move(who)}).spacing(4).width(Fixed(340)));
}

}  // namespace pilsar::view
