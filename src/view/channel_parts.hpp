#pragma once
// The pieces the channel screen is made of, each in a file of its own:
// the panel with its room and member lists, the text room, the rules page,
// the voice bar, and the small badges several of them share.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "ui/element.hpp"
#include "ui/theme.hpp"

namespace pilsar::view {

using app::App;
using ui::Element;

// Badges and the order of people by name (badges.cpp).
Element view_count_badge(const ui::Palette& p, std::uint32_t count);
Element view_live_badge(const App& app, std::uint64_t channel, std::uint32_t own_ssrc, std::uint32_t share,
                        bool may_watch);
bool member_name_less(const app::ChannelConnection& c, const app::Uuid& a, const app::Uuid& b);

// The channel panel beside the text room (channel_panel.cpp).
Element view_channel_panel(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c);
// A section title; with a room kind it carries a "+" that opens the new-room form.
Element view_section_header(const ui::Palette& p, std::string title, std::optional<protocol::RoomKind> kind,
                            std::uint64_t channel);
// The TEXT and VOICE sections (room_list.cpp) and the members (member_list.cpp).
Element view_room_list(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c);
Element view_member_list(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c);

// The open text room with its composer (text_room.cpp).
Element view_text_room(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c);
// The channel's rules as formatted text (rules_page.cpp).
Element view_rules_page(const ui::Palette& p, const std::string& rules);
// A message's images with their loading and failed boxes, and the tiles of
// images waiting to go with the next message (attachments.cpp).
Element view_attachments(const App& app, std::uint64_t channel, const std::vector<protocol::Attachment>& attachments,
                         bool pending);
Element view_pending_images(const App& app, const app::ChannelEntry& entry);
// The strip under the main area while the user is in a voice room (voice_bar.cpp).
Element view_voice_bar(const App& app);

// The size a message shows an attachment at: within 360 x 270, never enlarged,
// at least 1 x 1 (attachments.cpp).
std::pair<float, float> fitted_attachment_size(std::uint32_t width, std::uint32_t height);

}  // namespace pilsar::view
