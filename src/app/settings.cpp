// Preferences and the settings screen.
#include "app/core.hpp"
#include "i18n/i18n.hpp"

namespace pilsar::app {
namespace {

using sounds::SoundCue;

Task on(App& app, msg::ThemeChanged m) {
  app.settings.theme = m.theme;
  app.palette = palette_of(m.theme);
  save_settings(app);
  return Task::none();
}

// Stored inverted, as a hide flag. Turning previews on also asks for the previews of the channel
// in view, if one is open; turning them off fetches nothing.
Task on(App& app, msg::ShowLinkPreviewsToggled m) {
  app.settings.hide_link_previews = !m.show;
  save_settings(app);
  if (m.show && app.view_channel) return request_link_previews(app, *app.view_channel);
  return Task::none();
}

Task on(App& app, msg::ShowTypingToggled m) {
  app.settings.hide_typing = !m.show;
  // Hiding typing also empties every channel's typing lists and its last_typing, so the indicators
  // gathered so far are dropped rather than left to expire.
  if (!m.show) {
    for (auto& entry : app.channels) {
      entry.typing.clear();
      entry.last_typing.reset();
    }
  }
  save_settings(app);
  return Task::none();
}

Task on(App& app, msg::NotificationLevelChanged m) {
  app.settings.notifications = m.level;
  save_settings(app);
  return Task::none();
}

Task on(App& app, msg::LanguageChanged m) {
  // Only 1 selects Spanish; any other value, such as 2, gives English and stores 0 in UI_LANGUAGE,
  // so the global and the saved setting always agree.
  const auto language = m.language == 1 ? store::Language::Spanish : store::Language::English;
  UI_LANGUAGE.store(m.language == 1 ? 1 : 0);
  app.settings.language = language;
  save_settings(app);
  return Task::none();
}

Task on(App& app, msg::SoundsToggled m) {
  app.settings.sounds.enabled = m.on;
  save_settings(app);
  return Task::none();
}

Task on(App& app, msg::SoundVolumeChanged m) {
  app.settings.sounds.volume = m.volume;
  save_settings(app);
  return Task::none();
}

Task on(App& app, msg::SoundGroupToggled m) {
  // Groups 8 and above are ignored: the group indexes the eight-entry sample table and is cast to
  // a SoundKind.
  if (m.group >= 8) return Task::none();
  store::set_sound_off(app.settings.sounds, static_cast<store::SoundKind>(m.group), !m.on);
  save_settings(app);
  if (m.on) {
    // Enabling a group plays one sample cue from it through play_cue, whatever the other settings
    // say; for example, group 5 plays ShareStart.
    static constexpr SoundCue kSample[8] = {SoundCue::VoiceJoin, SoundCue::PersonJoin,  SoundCue::Mute,
                                            SoundCue::PttDown,   SoundCue::Message,     SoundCue::ShareStart,
                                            SoundCue::ConnectionLost, SoundCue::Error};
    play_cue(app, kSample[m.group]);
  }
  return Task::none();
}

Task on(App& app, msg::PlayCue m) {
  // Cue numbers at or past kCueCount are ignored, so the cast is never out of range.
  if (m.cue < sounds::kCueCount) play_cue(app, static_cast<SoundCue>(m.cue));
  return Task::none();
}

Task on(App& app, msg::ManualUpdatesToggled m) {
  app.settings.manual_updates = m.on;
  save_settings(app);
  return Task::none();
}

// Choosing the Friends section also refreshes the friends list.
Task select_section(App& app, SettingsSection section) {
  select_settings_section(app, section);
  if (section == SettingsSection::Friends) return refresh_friends(app);
  return Task::none();
}

Task on(App& app, msg::OpenSettings m) {
  auto& screen = app.settings_screen;
  // Opening stops any running microphone test and clears a leftover sign-out prompt. An
  // out-of-range section number reopens last_section.
  screen.mic_test.reset();
  const SettingsSection section =
      m.section < kSettingsSectionCount ? static_cast<SettingsSection>(m.section) : screen.last_section;
  screen.open = true;
  screen.sign_out_prompt = false;
  return select_section(app, section);
}

Task on(App& app, msg::SettingsSectionSelected m) {
  // Section changes and the sign-out prompt take effect only while the screen is open.
  if (!app.settings_screen.open) return Task::none();
  return select_section(app, m.section);
}

Task on(App& app, msg::SignOutPrompt m) {
  if (app.settings_screen.open) app.settings_screen.sign_out_prompt = m.shown;
  return Task::none();
}

Task on(App& app, msg::CloseSettings) {
  auto& screen = app.settings_screen;
  // A close while already closed writes nothing.
  const bool was_open = screen.open;
  screen.open = false;
  screen.sign_out_prompt = false;
  screen.mic_test.reset();
  // The voice page's changes reach the file here.
  if (was_open) save_settings(app);
  return Task::none();
}

}  // namespace

Task update_settings(App& app, SettingsMessage m) {
  return std::visit([&](auto&& one) { return on(app, std::move(one)); }, std::move(m));
}

}  // namespace pilsar::app
