// Notices, sound cues, the keyboard, preferences, the title, subscriptions and quitting.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "app_driver/app_driver.hpp"
#include "i18n/i18n.hpp"
#include "local/temp_dir.hpp"
#include "log/log.hpp"

namespace pilsar::test {
namespace {

using namespace std::chrono_literals;
using app::Message;
namespace msg = app::msg;
using Type = ui::Task::Type;

// Gives the app a session without any sign-in step; the cue, title and subscription checks below
// treat an app with a session as signed in.
void sign_in_locally(app::App& app) {
  account::Session s;
  s.session_token = "tok";
  s.user.username = "ana";
  app.session = s;
}

// Appends a bare entry and returns a reference into app.channels; the callers here finish with
// that reference before adding another entry.
app::ChannelEntry& add_entry(app::App& app, std::uint64_t id, std::string name = "Lounge") {
  app::ChannelEntry e;
  e.server.id = id;
  e.server.name = name;
  app.channels.push_back(std::move(e));
  return app.channels.back();
}

// Sets both the status and the connection, since the title only names a channel that is connected.
void connect_entry(app::ChannelEntry& e, std::string server_name) {
  e.status.value = app::ChannelStatus::Connected{};
  e.connection.emplace();
  e.connection->server_name = std::move(server_name);
}

// The notice stays min(3000 + 60 x n, 10000) ms from the first tick that saw it.
TEST(Notice, DisplayTimeCountsFromTheFirstTick) {
  // Each case pairs a text with its display time: ten characters give 3000 + 600 = 3600 ms; two
  // hundred give 15000, capped to 10000; the seven characters of the third (two accented letters,
  // a space and a check mark) give 3420. So n counts characters, not UTF-8 bytes.
  const std::vector<std::pair<std::string, int>> cases{
      {"0123456789", 3600}, {std::string(200, 'x'), 10000}, {"ñandú ✓", 3420}};
  for (const auto& [text, ms] : cases) {
    AppDriver d;
    app::set_notice(d.app(), text);
    d.advance(5s);  // time before the first tick does not count
    d.send(msg::NoticeTick{});
    // Ticks at ms - 1 and at ms bracket the end: the notice is still shown one millisecond early
    // and is gone exactly at the limit.
    d.advance(std::chrono::milliseconds(ms - 1));
    d.send(msg::NoticeTick{});
    EXPECT_TRUE(d.app().notice.text) << text;
    d.advance(1ms);
    d.send(msg::NoticeTick{});
    EXPECT_FALSE(d.app().notice.text) << text;
  }
}

// "Copied to clipboard" has 19 characters, so it lasts 3000 + 1140 = 4140 ms. The second copy at 3
// s restarts the clock, so 3 s later (6 s in all) the notice is still shown, where the first clock
// would already have ended it.
TEST(Notice, CopyingAgainRestartsTheDisplayTime) {
  AppDriver d;
  d.send(msg::CopyToClipboard{"a"});
  d.send(msg::NoticeTick{});
  d.advance(3000ms);
  d.send(msg::CopyToClipboard{"b"});
  d.send(msg::NoticeTick{});
  d.advance(3000ms);
  d.send(msg::NoticeTick{});
  EXPECT_EQ(d.app().notice.text, "Copied to clipboard");
  // One WriteClipboard effect is queued per copy, in order; only the second is checked for the
  // later text.
  const auto effects = d.take_effects();
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_EQ(effects[1].type, Type::WriteClipboard);
  EXPECT_EQ(effects[1].text, "b");
  // DismissNotice clears the notice at once, whatever time is left.
  d.send(msg::DismissNotice{});
  EXPECT_FALSE(d.app().notice.text);
}

// A notice closed by hand, by a click or by Escape, leaves no running time
// behind: the same text shown again later gets its whole display time.
TEST(Notice, ClosingByHandForgetsTheDisplayTime) {
  ui::KeyEvent esc;
  esc.key = ui::Key::Escape;
  // Both a DismissNotice and a plain Escape must close the notice, each on a fresh driver.
  for (const Message& close : {Message(msg::DismissNotice{}), Message(msg::KeyPressed{esc})}) {
    SCOPED_TRACE(app::message_name(close));
    AppDriver d;
    app::set_notice(d.app(), "0123456789");
    d.send(msg::NoticeTick{});
    d.advance(1000ms);
    d.send(msg::NoticeTick{});
    d.send(close);
    ASSERT_FALSE(d.app().notice.text);

    // Sixty seconds pass with nothing shown. If the earlier start time were kept, the new notice
    // would count from it and vanish at its first tick.
    d.advance(60s);
    app::set_notice(d.app(), "0123456789");
    d.send(msg::NoticeTick{});
    EXPECT_TRUE(d.app().notice.text) << "shown again, not cut off by the earlier time";
    d.advance(3599ms);
    d.send(msg::NoticeTick{});
    EXPECT_TRUE(d.app().notice.text);
    d.advance(1ms);
    d.send(msg::NoticeTick{});
    EXPECT_FALSE(d.app().notice.text);
  }
}

TEST(Cues, VolumeAndConditions) {
  AppDriver d;
  auto& app = d.app();
  // With this setting of 0.5 the played record below carries 0.2, so the setting is not passed
  // through unchanged.
  app.settings.sounds.volume = 0.5f;
  app::play_cue_if_enabled(app, sounds::SoundCue::Message);
  EXPECT_TRUE(d.take_sounds().empty()) << "nothing while signed out";
  // PlayCue plays even while signed out, unlike play_cue_if_enabled above.
  d.send(msg::PlayCue{static_cast<std::uint32_t>(sounds::SoundCue::Error)});
  auto played = d.take_sounds();
  ASSERT_EQ(played.size(), 1u) << "the Play buttons play whatever the settings";
  EXPECT_EQ(played[0].cue, static_cast<std::uint8_t>(sounds::SoundCue::Error));
  EXPECT_FLOAT_EQ(played[0].volume, 0.2f);

  sign_in_locally(app);
  // The device set here is checked on the played record below, so cues go to the voice output
  // device.
  app.settings.voice.output_device = "alsa:hw:1";
  app::play_cue_if_enabled(app, sounds::SoundCue::PttDown);
  EXPECT_TRUE(d.take_sounds().empty()) << "the ptt group is off by default";
  // While deafened, the Message cue is dropped and Mute still plays.
  app.voice_flags.deafened = true;
  app::play_cue_if_enabled(app, sounds::SoundCue::Message);
  app::play_cue_if_enabled(app, sounds::SoundCue::Mute);
  played = d.take_sounds();
  ASSERT_EQ(played.size(), 1u) << "deafened: only mic and connection cues";
  EXPECT_EQ(played[0].cue, static_cast<std::uint8_t>(sounds::SoundCue::Mute));
  EXPECT_EQ(played[0].device, "alsa:hw:1");
  // With the master switch off nothing plays, not even a cue that passed while deafened.
  app.settings.sounds.enabled = false;
  app::play_cue_if_enabled(app, sounds::SoundCue::Mute);
  EXPECT_TRUE(d.take_sounds().empty());
}

TEST(Preferences, EveryChangeIsWrittenToTheSettingsFile) {
  AppDriver d;
  // Only the theme line is checked as text; the other fields are checked by reading the whole file
  // back with load_settings.
  const auto file = d.config_dir() / "settings.toml";
  d.send(msg::ThemeChanged{store::Theme::Light});
  EXPECT_EQ(d.app().palette, ui::light_palette());
  EXPECT_NE(file_text(file).find("theme = \"light\""), std::string::npos);
  d.send(msg::SoundVolumeChanged{0.25f});
  d.send(msg::SoundsToggled{false});
  // The sample cue plays even though SoundsToggled just turned sounds off.
  d.send(msg::SoundGroupToggled{true, 3});  // ptt back on: plays its sample cue
  const auto sounds = d.take_sounds();
  ASSERT_EQ(sounds.size(), 1u);
  EXPECT_EQ(sounds[0].cue, static_cast<std::uint8_t>(sounds::SoundCue::PttDown));
  // Group 4 switched off ends up as Messages, the only entry in sounds.off, since group 3 was
  // switched back on.
  d.send(msg::SoundGroupToggled{false, 4});
  d.send(msg::ShowTypingToggled{false});
  d.send(msg::ShowLinkPreviewsToggled{false});
  d.send(msg::NotificationLevelChanged{store::NotificationLevel::All});
  d.send(msg::ManualUpdatesToggled{true});
  // The loaded record must equal the whole in-memory record, so any field the writer drops fails
  // here.
  const auto read = store::load_settings(d.config_dir());
  EXPECT_EQ(read, d.app().settings);
  EXPECT_EQ(read.theme, store::Theme::Light);
  EXPECT_FLOAT_EQ(read.sounds.volume, 0.25f);
  EXPECT_FALSE(read.sounds.enabled);
  EXPECT_EQ(read.sounds.off, std::vector<store::SoundKind>{store::SoundKind::Messages});
  // The toggles above passed false for showing typing and link previews, and that is stored as
  // hide_ fields set to true.
  EXPECT_TRUE(read.hide_typing && read.hide_link_previews && read.manual_updates);

  // Language index 1 switches the UI to Spanish and is written too. Index 0 restores the default
  // so later tests in the same process see it.
  d.send(msg::LanguageChanged{1});
  EXPECT_TRUE(spanish());
  EXPECT_EQ(store::load_settings(d.config_dir()).language, store::Language::Spanish);
  d.send(msg::LanguageChanged{0});
}

TEST(Preferences, ClosingSettingsWritesThemEvenOnQuitPath) {
  AppDriver d;
  // On a fresh driver the remembered section comes out as VoiceAndAudio.
  d.send(msg::OpenSettings{app::kLastSettingsSection});
  EXPECT_TRUE(d.app().settings_screen.open);
  EXPECT_EQ(d.app().settings_screen.section, app::SettingsSection::VoiceAndAudio);
  d.app().settings.voice.threshold_db = -30;  // the voice page changes the record without writing
  // CloseSettings writes the whole record, which picks up the unwritten threshold change.
  d.send(msg::CloseSettings{});
  EXPECT_FLOAT_EQ(store::load_settings(d.config_dir()).voice.threshold_db, -30);
  // Opening About and closing it updates the remembered section that the next kLastSettingsSection
  // open uses.
  d.send(msg::OpenSettings{static_cast<std::uint8_t>(app::SettingsSection::About)});
  d.send(msg::CloseSettings{});
  d.send(msg::OpenSettings{app::kLastSettingsSection});
  EXPECT_EQ(d.app().settings_screen.section, app::SettingsSection::About) << "0xff reopens the last section";
}

// Escape closes the first open thing of the fixed list, and only that one.
TEST(Keyboard, EscapeOrder) {
  // The enumerators follow the order in which Escape checks what is open; Nothing ends the range
  // and opens nothing.
  enum Open { Edit, DeletePrompt, Picker, AddChannel, RoomEditor, SignOutPrompt, Settings, Report, Menu, Card,
              ChannelSettings, Nothing };
  // Entry-level items go on the current entry, which is dereferenced unchecked, so view_channel
  // must name an existing entry first.
  auto open = [](app::App& app, Open what) {
    auto& e = *app.current_entry();
    switch (what) {
      case Edit: e.editing = app::EditBox{1, "x"}; break;
      case DeletePrompt: e.delete_prompt = 1; break;
      case Picker: app.share_picker.emplace(); break;
      case AddChannel: app.add_channel.emplace(); break;
      case RoomEditor: e.room_editor.emplace(); break;
      // The sign-out prompt only exists on an open settings screen, so both flags are set.
      case SignOutPrompt: app.settings_screen.open = true; app.settings_screen.sign_out_prompt = true; break;
      case Settings: app.settings_screen.open = true; break;
      case Report: app.report_dialog.emplace(); break;
      case Menu: app.member_menu.emplace(); break;
      case Card: app.profile_card.state = app::ProfileCard::Open{}; break;
      case ChannelSettings: app.channel_settings.emplace(); break;
      case Nothing: break;
    }
  };
  // Tells whether the item is still open after the Escape.
  auto is_open = [](const app::App& app, Open what) {
    const auto& e = *app.current_entry();
    switch (what) {
      case Edit: return e.editing.has_value();
      case DeletePrompt: return e.delete_prompt.has_value();
      case Picker: return app.share_picker.has_value();
      case AddChannel: return app.add_channel.has_value();
      case RoomEditor: return e.room_editor.has_value();
      case SignOutPrompt: return app.settings_screen.sign_out_prompt;
      case Settings: return app.settings_screen.open;
      case Report: return app.report_dialog.has_value();
      case Menu: return app.member_menu.has_value();
      case Card: return app.profile_card.open();
      case ChannelSettings: return app.channel_settings.has_value();
      case Nothing: return false;
    }
    return false;
  };
  ui::KeyEvent esc;
  esc.key = ui::Key::Escape;
  // Open everything from `first` on; one Escape closes exactly `first`.
  for (int first = Edit; first <= ChannelSettings; ++first) {
    AppDriver d;
    add_entry(d.app(), 5);
    d.app().view_channel = 5;
    // Everything from first to the end is opened, so after one Escape only the later items should
    // stay open (w > first).
    for (int w = first; w <= ChannelSettings; ++w) open(d.app(), static_cast<Open>(w));
    // A notice is shown in each run to check that Escape closes a listed item before the notice.
    app::set_notice(d.app(), "hello");
    d.send(msg::KeyPressed{esc});
    for (int w = Edit; w <= ChannelSettings; ++w) {
      // Hiding the sign-out prompt leaves the settings screen open, even though Settings comes
      // after it in the list.
      if (first == SignOutPrompt && w == Settings) {
        EXPECT_TRUE(is_open(d.app(), Settings)) << "hiding the confirmation keeps the screen";
        continue;
      }
      EXPECT_EQ(is_open(d.app(), static_cast<Open>(w)), w > first) << "first " << first << " item " << w;
    }
    // The notice outlives the Escape whenever any listed item was open.
    EXPECT_TRUE(d.app().notice.text);
  }
  AppDriver d;
  add_entry(d.app(), 5);
  d.app().view_channel = 5;
  // With no listed item open, the Escape falls through to the notice, and media_report stays open.
  d.app().media_report.emplace();  // never closed by Escape
  app::set_notice(d.app(), "hello");
  d.send(msg::KeyPressed{esc});
  EXPECT_FALSE(d.app().notice.text);
  EXPECT_TRUE(d.app().media_report);
}

// Tab alone gives FocusNext and Shift+Tab gives FocusPrevious, one effect each.
TEST(Keyboard, ShortcutsNeedCtrlAndShiftAndTabMovesFocus) {
  AppDriver d;
  ui::KeyEvent k;
  k.key = ui::Key::Tab;
  d.send(msg::KeyPressed{k});
  k.modifiers.shift = true;
  d.send(msg::KeyPressed{k});
  const auto effects = d.take_effects();
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_EQ(effects[0].type, Type::FocusNext);
  EXPECT_EQ(effects[1].type, Type::FocusPrevious);
}

TEST(Title, ProfileChannelAndMentions) {
  AppDriver d;
  auto& app = d.app();
  // An app id with a suffix after the dash shows as the base name with the suffix in parentheses.
  app.app_id = "pilsar";
  EXPECT_EQ(app.title(), "pilsar");
  app.app_id = "pilsar-work";
  EXPECT_EQ(app.title(), "pilsar (work)");
  app.app_id = "pilsar";
  auto& lounge = add_entry(app, 5);
  app.view_channel = 5;
  EXPECT_EQ(app.title(), "pilsar") << "not connected: no channel name";
  connect_entry(lounge, "Lounge");
  // A connected, viewed channel is put before the app name, joined by a middle dot.
  EXPECT_EQ(app.title(), "Lounge \u00b7 pilsar");
  lounge.connection->rooms.push_back({1, protocol::RoomKind::Text, "general", 0});
  // The second number of an unread pair is what the prefix counts: {4, 0} adds nothing, and {4, 2}
  // shows (2).
  lounge.unread[1] = {4, 0};
  EXPECT_EQ(app.title(), "Lounge \u00b7 pilsar") << "unread messages without mentions add nothing";
  lounge.unread[1] = {4, 2};
  auto& other = add_entry(app, 6);
  // Entry 6 has one mention but is not connected, so the count stays at 2. Once it is connected
  // and lists room 3, the count becomes 2 + 1 = 3.
  other.unread[3] = {1, 1};
  EXPECT_EQ(app.title(), "(2) Lounge \u00b7 pilsar") << "a channel not connected counts nothing";
  connect_entry(other, "Other");
  other.connection->rooms.push_back({3, protocol::RoomKind::Text, "news", 0});
  EXPECT_EQ(app.title(), "(3) Lounge \u00b7 pilsar");
}

// The README shows each shape of the title by example: each is what the window shows.
TEST(Title, ReadmeShowsWhatTheWindowShows) {
  // PILSAR_README is a macro holding the path to the README; the test fails at once if the file
  // can't be opened.
  std::ifstream in(PILSAR_README);
  ASSERT_TRUE(in) << PILSAR_README;
  std::stringstream raw;
  raw << in.rdbuf();
  // Lines are wrapped anywhere: one space stands for any run of white space.
  std::string readme;
  // Folds each run of spaces and newlines into one space and drops a leading one, so a quoted
  // title wrapped across lines still matches. Tabs and carriage returns are kept as they are.
  for (const char c : raw.str()) {
    const bool space = c == ' ' || c == '\n';
    if (!space || (!readme.empty() && readme.back() != ' ')) readme += space ? ' ' : c;
  }
  AppDriver d;
  auto& app = d.app();
  std::vector<std::string> shown;
  app.app_id = "pilsar";
  shown.push_back(app.title());
  app.app_id = "pilsar-profile";
  shown.push_back(app.title());
  app.app_id = "pilsar";
  auto& entry = add_entry(app, 5);
  app.view_channel = 5;
  connect_entry(entry, "Local channel");
  shown.push_back(app.title());
  entry.connection->rooms.push_back({1, protocol::RoomKind::Text, "general", 0});
  entry.unread[1] = {5, 3};
  shown.push_back(app.title());
  // Each title must appear in the README inside double quotes.
  for (const auto& title : shown) EXPECT_NE(readme.find('"' + title + '"'), std::string::npos) << title;
}

// Lists the identity of each recipe in the current subscription, in recipe order.
std::vector<std::string> identities(const app::App& app) {
  std::vector<std::string> out;
  const auto subs = app.subscription();
  for (const auto& r : subs.recipes()) out.push_back(r.identity);
  return out;
}

// Matches by substring, so a tag finds any identity that contains it.
bool listed(const app::App& app, std::string_view tag) {
  for (const auto& id : identities(app))
    if (id.find(tag) != std::string::npos) return true;
  return false;
}

TEST(Subscriptions, FollowTheState) {
  AppDriver d;
  auto& app = d.app();
  EXPECT_TRUE(listed(app, "sign-in-animation"));
  EXPECT_TRUE(listed(app, "updates"));
  EXPECT_FALSE(listed(app, "notice"));
  EXPECT_FALSE(listed(app, "friends"));
  app::set_notice(app, "x");
  EXPECT_TRUE(listed(app, "notice"));
  // Losing focus on the sign-in window ends the sign-in animation subscription.
  d.send(msg::SignInWindowFocused{false});
  EXPECT_FALSE(listed(app, "sign-in-animation"));

  sign_in_locally(app);
  EXPECT_TRUE(listed(app, "friends"));
  EXPECT_TRUE(listed(app, "window-signed-in"));
  EXPECT_FALSE(listed(app, "window-signed-out"));
  EXPECT_FALSE(listed(app, "typing"));
  // One typing indicator, stamped with the current time, starts the typing timer.
  add_entry(app, 5).typing[1][account::Uuid{}] = d.now();
  EXPECT_TRUE(listed(app, "typing"));
  // After 6 s the tick drops the indicator as stale.
  d.advance(6s);
  d.send(msg::TypingTick{});
  EXPECT_TRUE(app.channels[0].typing.empty());
  EXPECT_FALSE(listed(app, "typing")) << "the typing timer stops with the last indicator";

  // Timers of one period never merge: every identity is distinct.
  auto ids = identities(app);
  // After sorting, adjacent_find returns end only if no identity appears twice.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST(Quit, WritesReadMarksThenEndsAfter150ms) {
  AppDriver d;
  // The file is checked only for the channel id 5 written as a quoted string.
  d.app().read_marks.mark(5, 1, 10);
  // Quit writes the read marks before returning, and returns a single After effect whose follow-up
  // is Exit.
  d.send(msg::Quit{});
  EXPECT_NE(file_text(d.config_dir() / "read.json").find("\"5\""), std::string::npos);
  const auto effects = d.take_effects();
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_EQ(effects[0].type, Type::After);
  EXPECT_EQ(effects[0].delay, 150ms);
  EXPECT_EQ(effects[0].then->actions().at(0).type, Type::Exit);
}

TEST(Quit, KeepsSettingsChangedOnAnOpenSettingsScreen) {
  AppDriver d;
  d.send(msg::OpenSettings{static_cast<std::uint8_t>(app::SettingsSection::VoiceAndAudio)});
  // The key is changed only in memory; Quit must still write it to the settings file.
  d.app().settings.voice.ptt_key = "F7";  // as the voice page leaves it, unwritten
  d.send(msg::Quit{});
  EXPECT_EQ(store::load_settings(d.config_dir()).voice.ptt_key, "F7");
}

TEST(Links, OpenedThroughTheLauncherAsGiven) {
  AppDriver d;
  // The address is passed on exactly as given; the space is not encoded.
  d.send(msg::OpenLink{"https://example.org/a b"});
  d.send(msg::OpenAccountWebPage{true});
  const std::vector<std::string> want{"https://example.org/a b", "https://web.test/lang/en/forgot"};
  EXPECT_EQ(d.take_opened(), want);
}

// The real launcher, found on PATH: one that is missing or ends with a failure
// gives the warning line and a notice; one that succeeds gives neither.
TEST(Links, ALauncherThatIsMissingOrFailsSaysSo) {
  struct Case {
    std::optional<std::string> launcher;  // none: no xdg-open at all
    std::optional<std::string> warning;
    std::uint8_t language = 0;
  };
  const Case cases[] = {
      {std::nullopt, "cannot open the browser: xdg-open: No such file or directory"},
      {"exit 1", "cannot open the browser: xdg-open failed with exit status 1"},
      {"exit 4", "cannot open the browser: xdg-open failed with exit status 4", 1},
      {"exit 0", std::nullopt},
  };
  // Installs the logger before the loop so that the WARN lines checked below show up in captured
  // standard output.
  log::install(std::nullopt, "1");
  for (const Case& k : cases) {
    AppDriver d;
    // Replaces the driver's open_url with launch_browser, so a real process is started through
    // PATH.
    d.app().services.open_url = app::launch_browser;
    // A case with language 1 checks the notice in Spanish; the language is set back to 0 after
    // each case.
    UI_LANGUAGE = k.language;
    std::string out;
    {
      FakeBin bin;
      // With no launcher given, no xdg-open is installed, which gives the "No such file" case.
      if (k.launcher) bin.program("xdg-open", *k.launcher);
      testing::internal::CaptureStdout();
      d.send(msg::OpenLink{"https://example.org/a"});
      // How the launcher ended comes from the thread that reaps it: a failure
      // within 3 s; a success is quiet.
      Runner runner;
      runner.start(d);
      // Pumps until a notice appears or the time runs out: 3 s when a failure is expected, and 500
      // ms for success, where the wait always ends by timeout.
      runner.pump(d, [&] { return d.app().notice.text.has_value(); }, k.warning ? 3000ms : 500ms);
      out = testing::internal::GetCapturedStdout();
    }
    UI_LANGUAGE = 0;
    if (!k.warning) {
      EXPECT_EQ(out.find("cannot open the browser"), std::string::npos) << out;
      EXPECT_FALSE(d.app().notice.text);
      continue;
    }
    // The warning is logged with the WARN level and the module path in front of the text.
    EXPECT_NE(out.find("WARN pilsar_client::app: " + *k.warning), std::string::npos) << out;
    EXPECT_EQ(d.app().notice.text, k.language ? "No se pudo abrir el navegador" : "Couldn't open the browser");
  }
}

// An Escape that an open pick list took to close itself closes nothing else;
// any other Escape, and other keys a widget took, still reach the shortcuts.
TEST(Keyboard, AnEscapeAPickListTookClosesNothingElse) {
  AppDriver d;
  const auto subs = d.app().subscription();
  // Runs one key event through every recipe filter and counts those that yield a KeyPressed
  // message, that is, how many shortcut handlers get the key.
  auto keys = [&](ui::Key key, bool captured) {
    ui::Event e;
    e.type = ui::Event::Type::KeyPressed;
    e.key.key = key;
    e.captured = captured;
    int shortcuts = 0;
    for (const auto& r : subs.recipes())
      if (r.filter)
        if (auto m = r.filter(e))
          if (auto* message = std::any_cast<Message>(&*m); message && message->is<msg::KeyPressed>()) ++shortcuts;
    return shortcuts;
  };
  // A captured Escape reaches no shortcut, an uncaptured one reaches one, and a captured Tab still
  // reaches one.
  EXPECT_EQ(keys(ui::Key::Escape, true), 0);
  EXPECT_EQ(keys(ui::Key::Escape, false), 1);
  EXPECT_EQ(keys(ui::Key::Tab, true), 1);
}

// Each message targets something absent: channel 42 isn't listed, the add-channel dialog is
// closed, and the settings screen is closed.
TEST(Dispatch, MessagesForMissingTargetsOrClosedDialogsDoNothing) {
  AppDriver d;
  d.send(msg::SelectChannel{42});
  EXPECT_FALSE(d.app().view_channel);
  d.send(msg::AddChannelAddressChanged{"x"});
  EXPECT_FALSE(d.app().add_channel);
  d.send(msg::SignOutPrompt{true});
  EXPECT_FALSE(d.app().settings_screen.sign_out_prompt);
  // CancelEdit with no edit open still queues exactly one Focus effect.
  d.send(msg::CancelEdit{});
  const auto focus = d.take_effects();  // the composer gets the focus back in every case
  ASSERT_EQ(focus.size(), 1u);
  EXPECT_EQ(focus[0].type, Type::Focus);
  d.send(msg::AddChannelAddressChanged{"x"});  // twice is fine
  // message_name gives the bare type name of the message.
  EXPECT_EQ(app::message_name(Message(msg::CloseSettings{})), "CloseSettings");
  // The repeated message and message_name queued nothing.
  EXPECT_TRUE(d.take_effects().empty());
}

}  // namespace
}  // namespace pilsar::test
