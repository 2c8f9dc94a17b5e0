// The Sounds and notices, Appearance, Language and About pages: what they show
// for a state, which messages their controls send, the theme cards' own
// palettes, and a walk of every settings page in Spanish.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "fixture.hpp"
#include "view/layers.hpp"

namespace pilsar::test {
namespace {

using app::SettingsSection;
using app::UpdateStatus;
namespace msg = app::msg;

// A plain coordinate pair, used to aim clicks at the middle of a rectangle the harness found.
struct Point {
  float x, y;
};
// Adds half the size to the top-left corner: a rect at x 100 and width 40 gives x 120. Tests use
// it to aim clicks and to compare the vertical alignment of two texts.
Point center(const ui::Rect& r) { return {r.x + r.w / 2, r.y + r.h / 2}; }

// Every text a person can read in a tree: texts, rich texts, toggler labels,
// input values or placeholders and the value a pick list shows.
void collect(const ui::Node& n, std::vector<std::string>& out) {
  // Each node adds at most one entry for its own content, then its label if it has one, then
  // recurses into its children in order. The list therefore comes out in tree order, and a
  // labelled text node gives two entries.
  switch (n.kind) {
    case ui::Kind::Text: out.push_back(n.text); break;
    // Spans are joined into one string so that a sentence split across styles can be matched
    // whole.
    case ui::Kind::RichText: {
      std::string all;
      for (const auto& s : n.spans) all += s.text;
      out.push_back(all);
      break;
    }
    case ui::Kind::TextInput:
    // An input gives its value when it has one, and its placeholder only when the value is empty.
    case ui::Kind::TextEditor: out.push_back(n.text.empty() ? n.placeholder : n.text); break;
    case ui::Kind::PickList:
      // Every option is added, not only the one on display, so untranslated choices in a closed
      // list are still caught by the Spanish walk.
      for (const auto& o : n.options) out.push_back(o);
      break;
    default: break;
  }
  // Labels are taken from nodes of every kind; this is how toggler captions reach the list.
  if (!n.label.empty()) out.push_back(n.label);
  for (const auto& c : n.children) collect(c.node(), out);
}

// Builds the whole app view, so it includes whatever lies beneath the settings screen. Used to
// count check marks in the full window.
std::vector<std::string> all_texts(const app::App& app) {
  std::vector<std::string> out;
  collect(app.view().node(), out);
  return out;
}

// The texts of the settings screen alone, without the window beneath it.
std::vector<std::string> screen_texts(const app::App& app) {
  std::vector<std::string> out;
  // Builds only the settings screen, so strings from the window underneath cannot match in the
  // English and Spanish comparison.
  collect(view::view_settings_screen(app).node(), out);
  return out;
}

// The toggler nodes of the view, in tree order.
void togglers_of(ui::Node& n, std::vector<ui::Node*>& out) {
  // The pointers refer into the caller's tree and are only valid while that tree lives.
  if (n.kind == ui::Kind::Toggler) out.push_back(&n);
  for (auto& c : n.children) togglers_of(c.node(), out);
}

// Signs in and opens the requested section in the constructor, so each test starts on its page
// with a fresh app.
struct PageFixture : ViewFixture {
  explicit PageFixture(SettingsSection section, DriverOptions o = {}) : ViewFixture(std::move(o)) {
    sign_in();
    open(section);
  }
  void open(SettingsSection section) {
    // The section is sent as its underlying byte. The refresh that follows makes harness lookups
    // see the new page.
    driver.send(msg::OpenSettings{static_cast<std::uint8_t>(section)});
    refresh();
  }
  // The toggler nodes of a fresh build of the view, in tree order (the order
  // of toggler_rects()).
  std::vector<ui::Node*> togglers() {
    // The fresh build is kept in root_ so the returned pointers outlive this call. The next call
    // replaces root_, which invalidates pointers handed out before.
    root_ = app().view();
    std::vector<ui::Node*> out;
    togglers_of(root_.node(), out);
    return out;
  }
  // These rects come from the harness's laid-out frame, not from root_. Tests index both lists
  // alike, relying on the two orders matching.
  std::vector<ui::Rect> toggler_rects() { return harness.find_kind(ui::Kind::Toggler); }
  void click(const ui::Rect& r) { harness.click(center(r).x, center(r).y); }
  // Returns false when the text is not on screen, so callers can assert instead of clicking
  // nowhere.
  bool click_text(std::string_view t) {
    auto r = harness.find_text(t);
    if (!r) return false;
    click(*r);
    return true;
  }
  // Refreshes and draws a frame before saving, so the picture shows any state that was set
  // directly on the app.
  void shot(const std::string& name) {
    refresh();
    harness.frame();
    harness.save_png(screenshot_path(name));
  }

 private:
  ui::Element root_;
};

// ---------------------------------------------------------------------------
// Sounds and notices

TEST(SoundsPage, DefaultsGroupsPlayButtonsAndLevels) {
  PageFixture f(SettingsSection::SoundsAndNotices);
  f.shot("settings-sounds-dark.png");
  for (const char* t : {"VOLUME", "WHEN", "SYSTEM NOTIFICATIONS", "80%", "Joining and leaving voice",
                        "When someone in your room starts or stops sharing",
                        "With deafen on, only the mic, deafen and connection sounds play."})
    EXPECT_TRUE(f.harness.find_text(t)) << t;
  // Master switch, then one per group; only push to talk is off by default.
  auto togglers = f.togglers();
  // Nine switches: the master switch plus one for each of eight groups.
  ASSERT_EQ(togglers.size(), 9u);
  EXPECT_EQ(togglers[0]->label, "Play sounds");
  // Index g + 1 skips the master switch. Group 3 is the only one expected off, which is the push
  // to talk switch clicked below.
  for (std::size_t g = 0; g < 8; ++g) EXPECT_EQ(togglers[g + 1]->on, g != 3) << g;

  auto rects = f.toggler_rects();
  ASSERT_EQ(rects.size(), 9u);
  // Rect 4 is group 3 and rect 1 is group 0, which is why the two messages carry groups 3 and 0 in
  // that order.
  f.click(rects[4]);  // push to talk: turning it on
  f.click(rects[1]);  // voice: turning it off
  // take returns the messages sent since the previous take, in the order they were sent.
  auto sent = f.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].as<msg::SoundGroupToggled>()->on);
  EXPECT_EQ(sent[0].as<msg::SoundGroupToggled>()->group, 3);
  EXPECT_FALSE(sent[1].as<msg::SoundGroupToggled>()->on);
  EXPECT_EQ(sent[1].as<msg::SoundGroupToggled>()->group, 0);

  // The Play buttons, in group order, send each group's sample cue.
  const std::uint32_t cues[8] = {0, 2, 4, 8, 10, 11, 13, 16};
  std::vector<ui::Rect> plays;
  // Play buttons are found by position: a button whose right edge is 12 left of the first group
  // switch's left edge, within 1.5. For a switch at x 1000, that is a button ending near 988.
  for (const ui::Rect& b : f.harness.find_kind(ui::Kind::Button))
    if (std::abs(b.x + b.w - (rects[1].x - 12)) < 1.5f) plays.push_back(b);
  ASSERT_EQ(plays.size(), 8u);
  for (std::size_t g = 0; g < 8; ++g) {
    // Each click's messages are taken on their own, so every cue can be tied to its group.
    f.click(plays[g]);
    auto m = f.take();
    ASSERT_EQ(m.size(), 1u) << g;
    ASSERT_TRUE(m[0].is<msg::PlayCue>());
    EXPECT_EQ(m[0].as<msg::PlayCue>()->cue, cues[g]) << g;
  }

  // The level buttons sit below the fold of the card.
  f.harness.wheel(640, 400, -40);
  // Each label maps to the level its button should send; "Never" maps to Off. The scroll just
  // before brings these buttons into view.
  const std::pair<const char*, store::NotificationLevel> levels[] = {
      {"Mentions", store::NotificationLevel::Mentions},
      {"All messages", store::NotificationLevel::All},
      {"Never", store::NotificationLevel::Off}};
  for (auto [label, level] : levels) {
    ASSERT_TRUE(f.click_text(label)) << label;
    auto m = f.take();
    ASSERT_EQ(m.size(), 1u) << label;
    EXPECT_EQ(m[0].as<msg::NotificationLevelChanged>()->level, level) << label;
  }
}

// Each section scrolls on its own: one read down to its end leaves the next
// section opening at its top.
TEST(SettingsScreen, AnotherSectionOpensAtItsTop) {
  PageFixture f(SettingsSection::SoundsAndNotices);
  // Six saved channels lengthen the pages, so that one scroll can carry the reading far enough
  // down.
  for (std::uint64_t id = 1; id <= 6; ++id) f.add_channel(id).flags.saved = true;  // a long voice page
  // Draws a frame first so the lookup sees the current scroll. True only when the text lies wholly
  // between y 0 and 720.
  auto at_top = [&](std::string_view t) {
    f.harness.frame();
    const auto r = f.harness.find_text(t);
    return r && r->y > 0 && r->y + r->h < 720;
  };
  f.harness.frame();
  f.harness.wheel(640, 400, -40);
  // After one scroll of the sounds page, its caption has left the visible band.
  ASSERT_FALSE(at_top("Play sounds")) << "read down to the end";
  f.open(SettingsSection::VoiceAndAudio);
  // "MODE" being visible shows that the voice section opened at its own top, not at the offset
  // scrolled on the previous section.
  EXPECT_TRUE(at_top("MODE"));
}

TEST(SoundsPage, VolumeSliderChangesThenPlaysOnRelease) {
  PageFixture f(SettingsSection::SoundsAndNotices);
  // A stored 1.5 shows as 150%: the label prints the stored value as it is.
  f.app().settings.sounds.volume = 1.5f;  // stored above the slider's end
  f.refresh();
  EXPECT_TRUE(f.harness.find_text("150%"));
  auto sliders = f.harness.find_kind(ui::Kind::Slider);
  ASSERT_EQ(sliders.size(), 1u);
  const ui::Rect s = sliders[0];
  // Height of 16, within 0.5.
  EXPECT_NEAR(s.h, 16, 0.5f);
  // Press at 30% of the track, drag to 50%, then release.
  f.harness.press(s.x + s.w * 0.3f, s.y + s.h / 2);
  f.harness.move(s.x + s.w * 0.5f, s.y + s.h / 2);
  f.harness.release(s.x + s.w * 0.5f, s.y + s.h / 2);
  auto sent = f.take();
  ASSERT_GE(sent.size(), 2u);
  // Every message except the last is a volume change between 0 and 1 on a multiple of 0.05. For
  // example, 0.5 times 20 gives 10, a whole number. The stored 1.5 never leaks into what is sent.
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    auto* v = sent[i].as<msg::SoundVolumeChanged>();
    ASSERT_TRUE(v);
    EXPECT_GE(v->volume, 0.0f);
    EXPECT_LE(v->volume, 1.0f);
    // Steps of 0.05.
    EXPECT_NEAR(v->volume * 20, std::round(v->volume * 20), 1e-3);
  }
  // Releasing plays cue 0 once, as a sample at the new level.
  ASSERT_TRUE(sent.back().is<msg::PlayCue>());
  EXPECT_EQ(sent.back().as<msg::PlayCue>()->cue, 0u);
}

TEST(SoundsPage, OffShowsOnlyTheSwitchAndItsNote) {
  PageFixture f(SettingsSection::SoundsAndNotices);
  f.app().settings.sounds.enabled = false;
  f.refresh();
  // With sounds off, the switch's explanatory note still shows.
  EXPECT_TRUE(f.harness.find_text("Short notices for voice, messages and the connection. They play on the output "
                                  "chosen in Voice and audio."));
  // Headings, level buttons and the notifications group all disappear.
  for (const char* t : {"VOLUME", "WHEN", "Mentions", "SYSTEM NOTIFICATIONS"}) EXPECT_FALSE(f.harness.find_text(t)) << t;
  auto rects = f.toggler_rects();
  // Only the master switch is left, so the one click below can only send SoundsToggled.
  ASSERT_EQ(rects.size(), 1u);
  f.click(rects[0]);
  auto sent = f.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].as<msg::SoundsToggled>()->on);
  f.shot("settings-sounds-off.png");
}

TEST(Toggler, SizeAndLabelSpacing) {
  ui::Harness h(400, 200);
  h.view([] {
    // a and c are built with 16 and 8, b and d with defaults. a and b carry the same label at size
    // 14.
    return ui::column({ui::toggler(true, 16, 8).label("Play").size(14).id("a"),
                       ui::toggler(true).label("Play").size(14).id("b"), ui::toggler(false, 16, 8).id("c"),
                       ui::toggler(false).id("d")});
  });
  h.frame();
  auto a = h.find_id("a"), b = h.find_id("b"), c = h.find_id("c"), d = h.find_id("d");
  ASSERT_TRUE(a && b && c && d);
  // Built with 16 and 8, a switch measures 16 by 29; the default one measures 20 by 36.
  EXPECT_NEAR(c->h, 16, 0.01f);
  EXPECT_NEAR(c->w, 29, 0.01f);
  EXPECT_NEAR(d->h, 20, 0.01f);
  EXPECT_NEAR(d->w, 36, 0.01f);
  // The same label takes 8 before the small switch and 10 before the default one.
  EXPECT_NEAR((b->w - d->w) - (a->w - c->w), 2, 0.01f);
}

// A stored value that is none of the options still shows in the field, as a
// value rather than a placeholder; one that is an option counts as selected.
TEST(PickList, ShowsAStoredValueThatIsNoneOfTheOptions) {
  ui::Harness h(500, 300);
  h.theme(ui::dark_palette());
  // Each choice is sent as its option index.
  auto choose = [](std::size_t i) { return int(i); };
  h.view([&] {
    // a shows a value that is not an option, b shows the option F2, c has no value and a
    // placeholder, and d shows the placeholder's text as a value.
    return ui::column({ui::pick_list_showing({"F1", "F2"}, "ScrollLock on the old keyboard", choose).id("a"),
                       ui::pick_list_showing({"F1", "F2"}, "F2", choose).id("b"),
                       ui::pick_list({"F1"}, std::nullopt, choose).placeholder("Zzzz").id("c"),
                       ui::pick_list_showing({"F1"}, "Zzzz", choose).id("d")})
        .spacing(20);
  });
  h.frame();
  auto a = h.find_id("a"), b = h.find_id("b"), c = h.find_id("c"), d = h.find_id("d");
  ASSERT_TRUE(a && b && c && d);
  // The field widens to fit the stored text, more than 100 beyond a field showing F2.
  EXPECT_GT(a->w, b->w + 100) << "the field is as wide as the stored value";
  // c and d hold the same text, so their widths match whether it is drawn as a value or as a
  // placeholder.
  EXPECT_NEAR(c->w, d->w, 0.5f);
  // The same text drawn as a value is brighter than as a placeholder (dark theme).
  auto ink = [&](const ui::Rect& r) {
    double sum = 0;
    for (int y = int(r.y) + 2; y < int(r.bottom()) - 2; ++y)
      for (int x = int(r.x) + 4; x < int(r.x + r.w * 0.6f); ++x) {
        const ui::Color px = h.pixel(x, y);
        sum += px.r + px.g + px.b;
      }
    return sum;
  };
  // The value must be at least 2% brighter in total than the placeholder.
  EXPECT_GT(ink(*d), ink(*c) * 1.02);

  // No option is chosen in a: the keys start from the first; in b from F2.
  h.click(a->x + 5, a->y + 5);
  h.frame();
  h.key(ui::Key::Down);
  h.key(ui::Key::Enter);
  h.click(b->x + 5, b->y + 5);
  h.frame();
  h.key(ui::Key::Enter);
  EXPECT_EQ(h.messages_of<int>(), (std::vector<int>{0, 1}));
}

// ---------------------------------------------------------------------------
// Appearance and Language

TEST(AppearancePage, EachCardKeepsItsOwnPaletteInBothThemes) {
  // Runs once per theme, with a fresh fixture each time.
  for (bool light : {false, true}) {
    PageFixture f(SettingsSection::Appearance);
    f.set_palette(light);
    f.shot(light ? "settings-appearance-light.png" : "settings-appearance-dark.png");
    for (const char* name : {"Dark", "Light"}) {
      // Each card is compared with its own palette: the Light card with the light one whatever
      // theme is current.
      const ui::Palette& own = ui::palette_for(std::string_view(name) == "Light");
      auto label = f.harness.find_text(name);
      ASSERT_TRUE(label) << name;
      // The card is the button around the label; its picture sits inside its padding of 10.
      std::optional<ui::Rect> card;
      // The card is the button that contains the label's centre and is taller than 104. The height
      // test skips smaller buttons around the same point.
      for (const ui::Rect& r : f.harness.find_kind(ui::Kind::Button))
        if (r.contains(center(*label).x, center(*label).y) && r.h > 104) card = r;
      ASSERT_TRUE(card) << name;
      // The picture starts inside the card's padding of 10.
      const float left = card->x + 10, top = card->y + 10;
      // Colours match when each channel differs by less than 0.02.
      auto near = [](ui::Color a, ui::Color b) {
        return std::abs(a.r - b.r) < 0.02f && std::abs(a.g - b.g) < 0.02f && std::abs(a.b - b.b) < 0.02f;
      };
      // 60 right and 2 down from the picture's corner shows the card's own background.
      const ui::Color frame = f.harness.pixel(int(left + 60), int(top + 2));
      EXPECT_TRUE(near(frame, own.background)) << name << " light=" << light;
      // 20 right and 80 down shows the card's deep background.
      const ui::Color side = f.harness.pixel(int(left + 20), int(top + 80));
      EXPECT_TRUE(near(side, own.background_deep)) << name << " light=" << light;
      // The card around the picture follows the current theme.
      const ui::Color tile = f.harness.pixel(int(left - 5), int(top + 50));
      EXPECT_TRUE(near(tile, f.app().palette.surface)) << name << " light=" << light;
    }
    // The check mark stands in the selected card only, at the right end of its label row.
    const std::string check = ui::icon_utf8(ui::ICON_CHECK);
    std::size_t checks = 0;
    // Counts entries in the whole window that are exactly the check icon; exactly one is allowed.
    for (const auto& t : all_texts(f.app())) checks += t == check;
    EXPECT_EQ(checks, 1u);
    auto mark = f.harness.find_text(check);
    auto selected = f.harness.find_text(light ? "Light" : "Dark");
    ASSERT_TRUE(mark && selected);
    // The mark is within 3 px vertically of the selected label and more than 100 px to its right.
    EXPECT_NEAR(center(*mark).y, center(*selected).y, 3);
    EXPECT_GT(mark->x, selected->right() + 100);

    // Clicking the other card sends that card's theme.
    ASSERT_TRUE(f.click_text(light ? "Dark" : "Light"));
    auto sent = f.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].as<msg::ThemeChanged>()->theme, light ? store::Theme::Dark : store::Theme::Light);
  }
}

TEST(AppearancePage, MessageSwitchesFollowTheHiddenFlags) {
  PageFixture f(SettingsSection::Appearance);
  // The setting stores hiding, so a switch is on when its flag is not set.
  f.app().settings.hide_typing = true;
  f.refresh();
  auto togglers = f.togglers();
  ASSERT_EQ(togglers.size(), 2u);
  EXPECT_EQ(togglers[0]->label, "Show who is typing");
  // hide_typing is true, so the typing switch shows off while the link preview switch stays on.
  EXPECT_FALSE(togglers[0]->on);
  EXPECT_EQ(togglers[1]->label, "Show link previews");
  EXPECT_TRUE(togglers[1]->on);
  auto rects = f.toggler_rects();
  f.click(rects[0]);
  f.click(rects[1]);
  auto sent = f.take();
  ASSERT_EQ(sent.size(), 2u);
  // Each click sends the switch's new "show" value: typing turns on, previews turn off.
  EXPECT_TRUE(sent[0].as<msg::ShowTypingToggled>()->show);
  EXPECT_FALSE(sent[1].as<msg::ShowLinkPreviewsToggled>()->show);
}

TEST(LanguagePage, RowsShowTheOwnNameAndTheOtherLabelOnlyWhenItDiffers) {
  // Per case: the language in use, texts that must and must not appear, and the row that should
  // carry the check mark.
  struct Case {
    std::uint8_t ui;
    std::vector<std::string> shown, hidden;
    const char* selected;
  };
  // Each row shows its own name, and a second label in the language in use only when that label
  // differs. In English, "English" needs none but Español gets "Spanish". In Spanish, English gets
  // "Inglés" and Español needs none.
  const std::vector<Case> cases{
      {0, {"English", "Español", "Spanish"}, {"Inglés"}, "English"},
      {1, {"English", "Inglés", "Español"}, {"Spanish"}, "Español"},
  };
  for (const auto& c : cases) {
    PageFixture f(SettingsSection::Language);
    // The marked row follows the language in use, not the stored choice (none here).
    f.app().settings.language.reset();
    // UI_LANGUAGE is global and is reset to 0 at the end of each case, so later tests start in
    // English.
    UI_LANGUAGE = c.ui;
    f.refresh();
    for (const auto& t : c.shown) EXPECT_TRUE(f.harness.find_text(t)) << t;
    for (const auto& t : c.hidden) EXPECT_FALSE(f.harness.find_text(t)) << t;
    auto mark = f.harness.find_text(ui::icon_utf8(ui::ICON_CHECK));
    auto selected = f.harness.find_text(c.selected);
    ASSERT_TRUE(mark && selected);
    // The check mark sits on the selected row, within 20 px vertically.
    EXPECT_LT(std::abs(center(*mark).y - center(*selected).y), 20);
    f.shot(c.ui ? "settings-language-es.png" : "settings-language-en.png");
    // Each row sends its own index whichever language is current: Español sends 1, English sends
    // 0.
    ASSERT_TRUE(f.click_text("Español"));
    ASSERT_TRUE(f.click_text("English"));
    auto sent = f.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].as<msg::LanguageChanged>()->language, 1);
    EXPECT_EQ(sent[1].as<msg::LanguageChanged>()->language, 0);
    UI_LANGUAGE = 0;
  }
}

// ---------------------------------------------------------------------------
// About

app::ChannelEntry channel(std::uint64_t id, std::string name, app::ChannelStatus status, bool joined = true) {
  // Fills only the id, name, a fixed host and port, the status and the saved flag. The connection
  // is left empty, which a connected channel shows as "loading".
  app::ChannelEntry e;
  e.server.id = id;
  e.server.name = std::move(name);
  e.server.host = "chat.example.org";
  e.server.port = 7700;
  e.status = std::move(status);
  e.flags.saved = joined;
  return e;
}

// Thirteen feature names; a connection that lists them all reads "Has everything this app uses".
std::vector<std::string> all_features() {
  return {"bans",          "membership", "room-heads", "avatars", "attachments", "member-admin", "single-session",
          "signed-messages", "typing",   "profile-refresh", "reports", "rules",   "update-notice"};
}

TEST(AboutPage, WithoutChannelsTheDetailsSayNone) {
  PageFixture f(SettingsSection::About);
  EXPECT_TRUE(f.harness.find_text("You don't have any channels yet."));
  // A channel still being added is not joined.
  f.app().channels.push_back(channel(9, "Pending", {app::ChannelStatus::Connecting{}}, false));
  f.refresh();
  EXPECT_FALSE(f.harness.find_text("Pending"));
  const std::string details = view::about_details(f.app());
  // The details text is the version, protocol and system lines, a blank line, then the channel
  // list, here "- none".
  EXPECT_EQ(details, "pilsar v0.3.10\nProtocol: v2\nSystem: Linux x86_64\n\nChannels:\n- none\n");
  ASSERT_TRUE(f.click_text("Copy details"));
  auto sent = f.take();
  ASSERT_EQ(sent.size(), 1u);
  // The button copies exactly the text about_details builds.
  EXPECT_EQ(sent[0].as<msg::CopyToClipboard>()->text, details);
}

TEST(AboutPage, ChannelCardsStatesAndDetailsInBothLanguages) {
  PageFixture f(SettingsSection::About);
  auto& chans = f.app().channels;
  {
    auto e = channel(1, "Lounge", {app::ChannelStatus::Connected{}});
    // The card shows only the first 10 characters after "id": this fingerprint gives "AbCdEfGhIj".
    e.server.fingerprint = "AbCdEfGhIjKlMnOp";
    e.connection.emplace();
    e.connection->server_version = "1.4.0";
    e.connection->features = all_features();
    // Without bans and attachments, the card reads "Missing: images, bans": attachments shows as
    // images and comes first.
    std::erase(e.connection->features, "bans");
    std::erase(e.connection->features, "attachments");
    chans.push_back(std::move(e));
  }
  {
    auto e = channel(2, "Complete", {app::ChannelStatus::Connected{}});
    e.connection.emplace();
    e.connection->server_version = "2.0.0";
    e.connection->features = all_features();
    chans.push_back(std::move(e));
  }
  // Connected but without connection data, so it shows "loading".
  chans.push_back(channel(3, "Loading", {app::ChannelStatus::Connected{}}));
  // The first value shows as seconds: "retrying in 8 s".
  chans.push_back(channel(4, "Away", {app::ChannelStatus::Retrying{8, 500000000}}));
  // A failure shows its reason after "not connected:".
  chans.push_back(channel(5, "Broken", {app::ChannelStatus::Failed{"refused"}}));
  f.refresh();
  f.shot("settings-about-channels-dark.png");

  for (const char* t : {"Lounge", "chat.example.org:7700 · id AbCdEfGhIj", "connected", "server v1.4.0",
                        "Missing: images, bans", "Has everything this app uses", "loading",
                        "not connected, retrying in 8 s", "not connected: refused", "chat.example.org:7700"})
    EXPECT_TRUE(f.harness.find_text(t)) << t;
  // Each line is "- name (host:port): " followed by the same state text the card shows.
  EXPECT_EQ(view::about_details(f.app()),
            "pilsar v0.3.10\nProtocol: v2\nSystem: Linux x86_64\n\nChannels:\n"
            "- Lounge (chat.example.org:7700): connected, server v1.4.0. Missing: images, bans\n"
            "- Complete (chat.example.org:7700): connected, server v2.0.0. Has everything this app uses\n"
            "- Loading (chat.example.org:7700): loading\n"
            "- Away (chat.example.org:7700): not connected, retrying in 8 s\n"
            "- Broken (chat.example.org:7700): not connected: refused\n");
  // The dots: success, faint, danger.
  UI_LANGUAGE = 1;
  // Rebuilds with the global language set to Spanish. The state is unchanged, so only the wording
  // differs.
  f.refresh();
  for (const char* t : {"conectado", "servidor v1.4.0", "Le falta: imágenes, bloqueos", "Tiene todo lo que usa esta app",
                        "cargando", "sin conexión, reintenta en 8 s", "CANALES", "Copiar detalles"})
    EXPECT_TRUE(f.harness.find_text(t)) << t;
  const std::string es = view::about_details(f.app());
  // Only the header and the start of the first channel line are checked in Spanish.
  EXPECT_TRUE(es.starts_with("pilsar v0.3.10\nProtocolo: v2\nSistema: Linux x86_64\n\nCanales:\n- Lounge")) << es;
  EXPECT_NE(es.find("conectado, servidor v1.4.0. Le falta: imágenes, bloqueos\n"), std::string::npos) << es;
  f.shot("settings-about-channels-es.png");
  UI_LANGUAGE = 0;
}

// Per update status: the text shown, the only action button expected (none when null), a check on
// the message it sends, and whether "Check now" sends anything.
struct StatusCase {
  const char* name;
  UpdateStatus status;
  const char* text;
  const char* action;  // null: none
  std::function<bool(const app::Message&)> action_sends;
  bool check_enabled;
};

TEST(AboutPage, UpdateStatusButtonsAndTheAutomaticSwitch) {
  update::AvailableUpdate with{"0.4.0", update::Package{"https://x/p.AppImage", std::string(64, 'a'), 3}};
  // With no package, the action becomes "Open downloads" instead of "Download".
  update::AvailableUpdate without{"0.4.0", std::nullopt};
  const std::vector<StatusCase> cases{
      {"idle", {UpdateStatus::Idle{}}, "Not checked yet", nullptr, {}, true},
      {"checking", {UpdateStatus::Checking{}}, "Checking…", nullptr, {}, false},
      {"latest", {UpdateStatus::UpToDate{}}, "You have the latest version", nullptr, {}, true},
      {"available", {UpdateStatus::Available{with}}, "Version 0.4.0 is out", "Download",
       [](const app::Message& m) { return m.is<msg::DownloadUpdate>(); }, true},
      {"no package", {UpdateStatus::Available{without}}, "Version 0.4.0 is out", "Open downloads",
       [](const app::Message& m) { return m.is<msg::OpenDownloadPage>(); }, true},
      {"downloading", {UpdateStatus::Downloading{"0.4.0"}}, "Downloading 0.4.0…", nullptr, {}, false},
      {"downloaded", {UpdateStatus::Downloaded{{"0.4.0", "/tmp/p", {}}}}, "Version 0.4.0 is ready",
       "Restart and update", [](const app::Message& m) { return m.is<msg::InstallUpdate>(); }, true},
      {"failed", {UpdateStatus::Failed{"manifest: timed out"}}, "Couldn't check: manifest: timed out", nullptr, {},
       true},
  };
  for (const auto& c : cases) {
    PageFixture f(SettingsSection::About);
    f.app().update_state.status = c.status;
    f.refresh();
    EXPECT_TRUE(f.harness.find_text(c.text)) << c.name;
    // Of the three action buttons, every one except the expected action must be absent.
    for (const char* a : {"Download", "Open downloads", "Restart and update"})
      if (!c.action || std::string_view(a) != c.action) {
        EXPECT_FALSE(f.harness.find_text(a)) << c.name << " " << a;
      }
    if (c.action) {
      ASSERT_TRUE(f.click_text(c.action)) << c.name;
      auto sent = f.take();
      ASSERT_EQ(sent.size(), 1u) << c.name;
      EXPECT_TRUE(c.action_sends(sent[0])) << c.name;
    }
    // "Check now" is clicked in every case, but sends nothing while checking or downloading.
    ASSERT_TRUE(f.click_text("Check now")) << c.name;
    auto sent = f.take();
    if (c.check_enabled) {
      ASSERT_EQ(sent.size(), 1u) << c.name;
      EXPECT_TRUE(sent[0].as<msg::CheckForUpdates>()->manual) << c.name;
    } else {
      EXPECT_TRUE(sent.empty()) << c.name;
    }
    if (std::string_view(c.name) == "downloaded") f.shot("settings-about-update-ready.png");
  }

  // A copy that updates by hand has the note instead of the switch.
  {
    PageFixture f(SettingsSection::About);
    // A manual install replaces the switch with a note, leaving no toggler on the page.
    f.app().update_state.install.value = update::InstallKind::Manual{};
    f.refresh();
    EXPECT_TRUE(f.harness.find_text("This copy updates by hand: new versions are on the download page."));
    EXPECT_TRUE(f.harness.find_kind(ui::Kind::Toggler).empty());
  }
  for (bool manual : {false, true}) {
    PageFixture f(SettingsSection::About);
    f.app().update_state.install.value = update::InstallKind::AppImage{"/opt/pilsar.AppImage"};
    f.app().settings.manual_updates = manual;
    f.refresh();
    EXPECT_TRUE(f.harness.find_text("Download updates automatically"));
    auto togglers = f.togglers();
    ASSERT_EQ(togglers.size(), 1u);
    // The switch shows the inverse of manual_updates. When manual is false the switch is on, and
    // clicking it sends on = true.
    EXPECT_EQ(togglers[0]->on, !manual);
    f.click(f.toggler_rects()[0]);
    auto sent = f.take();
    ASSERT_EQ(sent.size(), 1u);
    // Switching it off stores manual updates on.
    EXPECT_EQ(sent[0].as<msg::ManualUpdatesToggled>()->on, !manual);
  }
}

// ---------------------------------------------------------------------------
// Every settings page in Spanish

TEST(SettingsInSpanish, NoEnglishTextIsLeftOnAnyPage) {
  // Starts on the first section; the loop below opens each section in turn.
  PageFixture f(SettingsSection::Account);
  // A state that shows as much as possible.
  auto e = channel(1, "Lounge", {app::ChannelStatus::Connected{}});
  // A connected channel with one feature, a retrying channel, an AppImage install and an update
  // without a package bring out as many texts as possible.
  e.connection.emplace();
  e.connection->server_version = "1.4.0";
  e.connection->features = {"typing"};
  f.app().channels.push_back(std::move(e));
  f.app().channels.push_back(channel(2, "Away", {app::ChannelStatus::Retrying{8, 0}}));
  f.app().update_state.install.value = update::InstallKind::AppImage{"/opt/pilsar.AppImage"};
  f.app().update_state.status.value = UpdateStatus::Available{{"0.4.0", std::nullopt}};
  // Clearing the notice keeps its text out of the comparison.
  f.app().notice.text.reset();

  // Names and data that read the same in both languages.
  const std::set<std::string> same{"pilsar", "pilsar v0.3.10", "English", "Español", "Lounge", "Away", "Ana", "@ana", "A",
                                    "0.3.10", "v2", "Linux x86_64", "80%", "chat.example.org:7700",
                                    "Inter · SIL Open Font License 1.1", "Lucide · ISC License",
                                    "Default Audio Device"};  // a device's own description
  // Texts without letters, such as numbers, symbols and icons, are skipped. The cast to unsigned
  // char keeps UTF-8 bytes valid for isalpha.
  auto has_letters = [](const std::string& t) {
    return std::ranges::any_of(t, [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
  };
  // Walks every section index from 0 up to the section count.
  for (std::uint8_t s = 0; s < app::kSettingsSectionCount; ++s) {
    f.open(static_cast<SettingsSection>(s));
    // Both builds use the same state and differ only in the global language.
    UI_LANGUAGE = 0;
    const auto english = screen_texts(f.app());
    UI_LANGUAGE = 1;
    const auto spanish_texts = screen_texts(f.app());
    const std::set<std::string> english_set(english.begin(), english.end());
    // Any Spanish text with letters that is not in the shared set and also appears in the English
    // build fails, naming the section.
    for (const auto& t : spanish_texts)
      if (has_letters(t) && !same.contains(t)) {
        EXPECT_FALSE(english_set.contains(t)) << "section " << int(s) << ": " << t;
      }
    // The language is still Spanish here, so the screenshot shows the translated page.
    f.refresh();
    f.harness.frame();
    f.harness.save_png(screenshot_path("settings-es-" + std::to_string(s) + ".png"));
    // Reset to English before the next section and for later tests.
    UI_LANGUAGE = 0;
  }
}

}  // namespace
}  // namespace pilsar::test
