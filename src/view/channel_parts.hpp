#pragma once
// The pieces the channel screen is made of, each in a file of its own:
// the panel with its room and member lists, the text room, the rules page,
// the voice bar, and the small badges several of them share.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state.hpp"
#include "markdown/markdown.hpp"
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
// The TEXT and VOICE sections (room_list.cpp).
Element view_room_list(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c);
// The members as the last rows of the panel's list, which builds only the rows
// on screen (member_list.cpp). Keeps pointers into the state it was made from.
class MemberRows {
 public:
  MemberRows(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c);
  std::size_t count() const;
  // At least 0x100; a member's row is keyed by its user id.
  std::uint64_t key(std::size_t i) const;
  Element build(std::size_t i) const;

 private:
  const protocol::Member* member(std::size_t i) const;
  const App* app_;
  const app::ChannelEntry* entry_;
  const std::vector<const protocol::Member*>* online_;
  const std::vector<const protocol::Member*>* offline_;
};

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
// Push-to-talk mode with the key held and the microphone not muted.
bool voice_transmitting(const App& app);
// "Hold F9 to talk" and its kin; empty in voice-activity mode.
std::string push_to_talk_hint(const App& app);

// The one-line preview of a message: its trimmed text cut to `limit`
// characters, then "[n images]" (message_preview.cpp).
std::string message_preview_text(const protocol::Message& message, std::size_t limit);
// An instant in the local time zone by a pattern made of "%b" (English month
// abbreviation), "%-d", "%d", "%m", "%Y", "%H" and "%M" (local_time.cpp).
std::string local_time_text(std::int64_t unix_seconds, std::string_view pattern);
// The bodies of the Banned, Reports and Rules tabs of the channel settings
// (channel_settings_tabs.cpp).
Element view_banned_tab(const App& app, const app::ChannelConnection& c);
Element view_reports_tab(const App& app, const app::ChannelConnection& c);
Element view_rules_tab(const App& app, const app::ChannelConnection& c);
// One rich text of rules markdown pieces; links open in the browser (rules_page.cpp).
Element rich_text_spans(const ui::Palette& p, const std::vector<markdown::MarkdownInline>& pieces, bool heading,
                        ui::Color color, float size);

}  // namespace pilsar::view

namespace pilsar::view {

// The members online or offline, in name order (member_list.cpp).
const std::vector<const protocol::Member*>& members_by_presence(const app::ChannelConnection& c, bool online);
Element view_member_row(const gallery::Gallery* gallery, const ui::Palette& p, const protocol::Member& m);

// Per-person voice volume (profile_card.cpp): the stored gain (1.0 when none),
// its label, and the slider's change handler.
float stored_user_gain(const App& app, const app::Uuid& user);
std::string gain_label(float gain);
std::function<ui::Msg(double)> user_volume_message(app::Uuid user);

// The member menu's height estimate and its top left corner kept inside a
// window of that size (member_menu.cpp); a size of zero leaves the point as is.
float member_menu_height(bool own, std::size_t moderation_rows);
std::pair<float, float> place_member_menu(float x, float y, float width, float height, float estimate);
// One message's body: its text with markup and mention highlight, the edited
// mark, its images and the signature badge; a pending one's text is dimmed
// (message_body.cpp). The check is none where no badge belongs.
Element view_message_body(const App& app, std::uint64_t channel, std::string_view body, bool edited,
                          const std::vector<protocol::Attachment>& attachments, bool pending,
                          std::optional<app::ProofState> check, std::string_view own_username);
// A clicked message link, and the inline edit box's typing, as messages.
ui::Msg open_link_message(const std::string& url);
ui::Msg edit_text_message(const std::string& text);
// One line standing for a message: its trimmed text cut to the limit in
// characters, then the count of its images (text_room.cpp).

// The areas around the message list (composer.cpp): the older-server notice
// (an empty element when it does not apply), the reconnecting line, the
// composer with its mention suggestions and the typing line.
std::optional<Element> view_server_notice(const App& app, const app::ChannelEntry& entry,
                                          const app::ChannelConnection& c);
Element view_composer_area(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c);
// The typing line's text for the open room ("" when nobody else types).
std::string typing_text(const App& app, const app::ChannelEntry& entry, const app::ChannelConnection& c);

// The size a message shows an attachment at: within 360 x 270, never enlarged,
// at least 1 x 1 (attachments.cpp).
std::pair<float, float> fitted_attachment_size(std::uint32_t width, std::uint32_t height);

}  // namespace pilsar::view
