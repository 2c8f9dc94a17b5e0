#pragma once
// The window's layers, one function each, in the order App::view piles them.
// Each reads the state only and returns one element that fills the window.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/message.hpp"
#include "app/state.hpp"
#include "ui/theme.hpp"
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

// Height of bar `bar` (0..63) of the sign-in screen's wave, `seconds` after start.
float sign_in_wave_height(int bar, float seconds);

// The connected channel with that id: its entry while commands can be sent, else null.
const app::ChannelEntry* connected_channel(const App& app, std::uint64_t channel);
// A short "comes later" line for pages that are not drawn yet.
Element pending_page_note(const App& app);

// The share-screen picker's pieces: one choice tile, and the quality shown
// for a wanted height and the chosen source's height (share_picker.cpp).
Element share_source_tile(const ui::Palette& p, bool selected, std::string title, std::string detail, app::Message m);
std::uint32_t shown_share_quality(std::uint32_t quality, std::uint32_t source_height);

// The Voice and audio page's controls as messages, its level meter split into
// filled and empty parts of 1000, and the device shown as chosen (settings_voice.cpp).
app::Message voice_threshold_message(double db);
app::Message voice_noise_message(bool on);
app::Message voice_key_message(std::string key);
app::Message voice_input_message(std::string id);
app::Message voice_output_message(std::string id);
app::Message voice_volume_message(double gain);
std::pair<std::uint16_t, std::uint16_t> meter_parts(float level_db);
std::optional<std::size_t> selected_device(const std::vector<app::AudioDevice>& devices,
                                           const std::optional<std::string>& setting);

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
