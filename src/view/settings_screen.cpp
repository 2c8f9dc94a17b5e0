// The settings screen frame: backdrop, card, the sidebar of seven sections
// with the version line, the page header and the chosen page.
#include <array>

#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;
using app::SettingsSection;

namespace {

// One sidebar entry: the section it opens, its icon and its two-language label.
struct SectionInfo {
  SettingsSection section;
  char32_t glyph;
  Text label;
};

// The sidebar lists sections in this array's order. Each entry's label also becomes the page
// header when that section is open.
constexpr std::array<SectionInfo, app::kSettingsSectionCount> kSections{{
    {SettingsSection::Account, ICON_PROFILE, {"Account", "Cuenta"}},
    {SettingsSection::Friends, ICON_FRIENDS, {"Friends", "Amigos"}},
    {SettingsSection::VoiceAndAudio, ICON_MIC, {"Voice and audio", "Voz y audio"}},
    {SettingsSection::SoundsAndNotices, ICON_VOICE, {"Sounds and notices", "Sonidos y avisos"}},
    {SettingsSection::Appearance, ICON_APPEARANCE, {"Appearance", "Apariencia"}},
    {SettingsSection::Language, ICON_LANGUAGE, {"Language", "Idioma"}},
    {SettingsSection::About, ICON_INFO, {"About", "Acerca de"}},
}};

// Pressing a section emits SettingsSectionSelected. The selected flag only changes the button's
// style.
Element section_button(const Palette& p, const SectionInfo& info, bool selected) {
  return button(row({icon_glyph(info.glyph, 16), text(info.label.get()).size(14)}).spacing(10).align_y(Align::Center))
      .width(Fill)
      .padding(Padding(8, 10))
      .on_press(emit(app::msg::SettingsSectionSelected{info.section}))
      .button_style(list_button_style(p.surface_raised, p.text, p.text_muted, p.hover, selected));
}

// Picks the page builder for the open section. An out-of-range section value gets an empty space.
Element page(const App& app) {
  switch (app.settings_screen.section) {
    case SettingsSection::Account: return account_page(app);
    case SettingsSection::Friends: return friends_page(app);
    case SettingsSection::VoiceAndAudio: return voice_page(app);
    case SettingsSection::SoundsAndNotices: return sounds_page(app);
    case SettingsSection::Appearance: return appearance_page(app);
    case SettingsSection::Language: return language_page(app);
    case SettingsSection::About: return view_about_page(app);
  }
  return space();
}

}  // namespace

Element view_settings_screen(const App& app) {
  // A closed screen gives a zero-height space that takes no room in its parent.
  if (!app.settings_screen.open) return space(Fill, Fixed(0));
  const Palette& p = app.palette;
  const SettingsSection current = app.settings_screen.section;

  std::vector<Element> side;
  side.push_back(container(text(tr("Settings", "Ajustes")).size(17).font(Font::semibold())).padding(Padding(4, 10)));
  side.push_back(space(Shrink, Fixed(12)));
  // Starts at the first entry so the header still has a label if no entry matches the current
  // section.
  const SectionInfo* shown = &kSections[0];
  // One pass builds every section button and also finds the entry whose label the header shows.
  for (const SectionInfo& info : kSections) {
    side.push_back(section_button(p, info, info.section == current));
    if (info.section == current) shown = &info;
  }
  // The spacer pushes the version line to the bottom of the sidebar.
  side.push_back(vertical_space());
  side.push_back(container(text("pilsar v0.3.10").size(11).color(p.text_faint)).padding(Padding(0, 10)));
  Element sidebar = container(column(std::move(side)).spacing(2).width(Fill).height(Fill))
                        .width(Fixed(210))
                        .height(Fill)
                        .padding(Padding(20, 12))
                        .style(round_box_style(p.background_deep, p.text));

  // The header shows the current section's label, and its close control emits CloseSettings. The
  // scroll id uses the section's number; for example, VoiceAndAudio, at index 2, gives
  // "settings-page-2".
  Element content =
      column({container(panel_header(p, shown->label.get(), app::msg::CloseSettings{}))
                  .padding(Padding(20, 20, 8, 32))
                  .width(Fill),
              // One scroll position per section: another section opens at its top.
              scrollable(container(page(app)).padding(Padding(8, 32, 28, 32)).width(Fill))
                  .id("settings-page-" + std::to_string(static_cast<int>(current)))
                  .width(Fill)
                  .height(Fill)
                  .scroll_style(scrollable_style(p.border))})
          .width(Fill)
          .height(Fill);

  // The card fills the window up to 920 by 640. The 1-unit padding leaves the popover border
  // visible around the sidebar and content.
  Element card = container(row({std::move(sidebar), vertical_divider(p), std::move(content)}).width(Fill).height(Fill))
                     .width(Fill)
                     .height(Fill)
                     .max_width(920)
                     .max_height(640)
                     .padding(1)
                     .style(popover_style(p.surface, p.border, p.text));
  // The card is centred over the dimming backdrop, with at least 24 of margin on every side.
  return container(std::move(card)).center().padding(24).style(backdrop(p));
}

}  // namespace pilsar::view
