#pragma once
// The window's layers, one function each, in the order App::view piles them.
// Each reads the state only and returns one element that fills the window.
#include "app/state.hpp"
#include "ui/element.hpp"

namespace pilsar::view {

using app::App;
using ui::Element;

Element sign_in_screen(const App& app);
Element view_channel_screen(const App& app);
Element notice_toast(const App& app);
Element share_picker(const App& app);
Element add_channel_dialog(const App& app);
Element view_settings_screen(const App& app);
Element profile_card(const App& app);
Element view_channel_settings(const App& app);
Element image_viewer(const App& app);
Element member_menu(const App& app);
Element report_message_dialog(const App& app);
Element report_media_dialog(const App& app);

// Settings pages, one per section.
Element account_page(const App& app);
Element friends_page(const App& app);
Element voice_page(const App& app);
Element sounds_page(const App& app);
Element appearance_page(const App& app);
Element language_page(const App& app);
Element view_about_page(const App& app);

// The connected channel with that id: its entry while commands can be sent, else null.
const app::ChannelEntry* connected_channel(const App& app, std::uint64_t channel);
// A short "comes later" line for pages that are not drawn yet.
Element pending_page_note(const App& app);

}  // namespace pilsar::view

namespace pilsar::view {
// A settings page's small upper-case heading.
Element settings_label(const ui::Palette& p, std::string label);
}  // namespace pilsar::view

namespace pilsar::view {
// A joined channel as the About page and its details text describe it.
struct ChannelStateRecord {
  std::string label;
  std::optional<std::string> server_version;        // connected and welcomed only
  std::optional<std::vector<std::string>> missing;  // likewise: the client's features the server lacks
};
ChannelStateRecord connection_state_label(const app::ChannelEntry& entry);
// "Missing: …" or "Has everything this app uses"; none without a list.
std::optional<std::string> missing_features_text(const std::optional<std::vector<std::string>>& missing);
// The plain-text summary "Copy details" copies, in the interface language.
std::string about_details(const App& app);
}  // namespace pilsar::view
