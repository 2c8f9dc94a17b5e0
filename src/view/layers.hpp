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
// "{} KB" below 1 MiB (rounded up), else "{:.1} MB".
std::string attachment_size_text(std::uint64_t size);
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
