// The voice bar, the Voice and audio page and the share-screen picker: what
// they show for a state and which messages their controls send.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.hpp"
#include "view/channel_parts.hpp"
#include "view/layers.hpp"

namespace pilsar::test {
namespace {

using audio::VoiceSettingChange;

// Each ssrc is a separate key in the connection's voice map, so Ana, Bo and the stranger get one
// entry each; the fourth entry below uses 44 for the stranger's second entry.
constexpr std::uint64_t kChannel = 7;
constexpr std::uint32_t kOwnSsrc = 11, kBoSsrc = 22, kStrangerSsrc = 33;
const app::Uuid kStranger = *app::Uuid::parse("0a1b2c3d-0000-4000-8000-0000000000ff");

// The first node of the tree for which `pred` holds.
const ui::Node* find_node(const ui::Element& root, const std::function<bool(const ui::Node&)>& pred) {
  const ui::Node& n = root.node();
  if (pred(n)) return &n;
  for (const auto& c : n.children)
    if (const ui::Node* hit = find_node(c, pred)) return hit;
  return nullptr;
}
// Matches only Text nodes whose whole text is equal, so a text that merely contains `text` is not
// found.
const ui::Node* text_node(const ui::Element& root, std::string_view text) {
  return find_node(root, [text](const ui::Node& n) { return n.kind == ui::Kind::Text && n.text == text; });
}
// `skip` is captured by reference and, thanks to the short-circuit &&, is only decremented on
// nodes of the right kind. With skip 1, the first Slider compares 1 == 0 and leaves skip at 0, so
// the second Slider is returned.
const ui::Node* kind_node(const ui::Element& root, ui::Kind kind, std::size_t skip = 0) {
  return find_node(root, [kind, &skip](const ui::Node& n) { return n.kind == kind && skip-- == 0; });
}

void expect_color(ui::Color got, ui::Color want, const std::string& what) {
  // Only red, green and blue are compared, each within 0.03, so alpha is ignored and antialiased
  // or blended edges still match.
  EXPECT_NEAR(got.r, want.r, 0.03f) << what;
  EXPECT_NEAR(got.g, want.g, 0.03f) << what;
  EXPECT_NEAR(got.b, want.b, 0.03f) << what;
}

// Renders one element alone, as the window would inside the signed-in screen.
struct Piece {
  // A reference: the fixture must outlive the Piece.
  ViewFixture& f;
  std::function<ui::Element(const app::App&)> build;
  ui::Harness h{1280, 720};
  // The theme is set before the first refresh, so even the first view is drawn in the app's
  // palette.
  Piece(ViewFixture& fixture, std::function<ui::Element(const app::App&)> b) : f(fixture), build(std::move(b)) {
    h.theme(f.app().palette);
    refresh();
  }
  void refresh() {
    // Rebuilds the view from the app's current state, so every change to the state needs a refresh
    // before it shows. The fill container gives the element the whole 1280 x 720 area, as the
    // window would.
    h.view([this] { return ui::container(build(f.app())).width(ui::Fill).height(ui::Fill); });
  }
  std::vector<app::Message> click_text(std::string_view text) {
    // Refreshing first makes the click land on the current layout, and clearing makes the result
    // hold only what this one click sent.
    refresh();
    h.messages().clear();
    auto r = h.find_text(text);
    EXPECT_TRUE(r) << text;
    // On a missing text the failure is recorded and nothing is clicked.
    if (!r) return {};
    h.click(r->x + r->w / 2, r->y + r->h / 2);
    return h.messages_of<app::Message>();
  }
};

// The bar at the bottom of the window, as the channel screen puts it.
ui::Element bar_at_bottom(const app::App& a) {
  // The vertical space takes all the height the bar leaves, which pushes the bar to the bottom of
  // the filled column.
  return ui::column({ui::vertical_space(), view::view_voice_bar(a)}).width(ui::Fill).height(ui::Fill);
}

// Ana in voice on channel 7, room 2 "Lobby", with Bo and an unknown person.
struct InVoice : ViewFixture {
  InVoice() {
    sign_in();
    auto& e = add_channel(kChannel);
    auto& c = *e.connection;
    c.your_ssrc = kOwnSsrc;
    // Room 2 "Lobby" is the one the own voice state names, and room 3 "Quiet" exists so that entry
    // 44 can sit outside it.
    c.rooms = {{2, protocol::RoomKind::Voice, "Lobby", 0}, {3, protocol::RoomKind::Voice, "Quiet", 1}};
    c.voice[kOwnSsrc] = {kAna, 2, kOwnSsrc, false, false};
    c.voice[kBoSsrc] = {kBo, 2, kBoSsrc, false, false};
    c.voice[kStrangerSsrc] = {kStranger, 2, kStrangerSsrc, false, false};
    // Proves the bar filters people by room and not by channel.
    c.voice[44] = {kStranger, 3, 44, false, false};  // another room: not in the bar
    // Both the session on kChannel and the own entry in `voice` are needed for the bar; the first
    // test takes each one away in turn.
    app().voice = app::VoiceSession{nullptr, kChannel};
    app().view_channel = kChannel;
  }
  app::ChannelConnection& conn() { return *app().entry(kChannel)->connection; }
};

TEST(VoiceBar, ShownOnlyWhileTheOwnVoiceStateNamesARoom) {
  InVoice f;
  Piece bar(f, bar_at_bottom);
  // Refreshes before counting texts, so that each check sees the state just changed.
  auto empty = [&bar] {
    bar.refresh();
    return bar.h.texts().empty();
  };
  EXPECT_TRUE(bar.h.find_text("In voice · Lobby"));
  EXPECT_TRUE(bar.h.find_text("Lounge"));

  // Leaving the own entry in place but without a room is enough to hide the whole bar.
  f.conn().voice[kOwnSsrc].room_id.reset();
  EXPECT_TRUE(empty());

  // An unknown room id keeps the bar, with the separator followed by an empty name.
  f.conn().voice[kOwnSsrc].room_id = 99;  // a room the channel does not list: empty name
  bar.refresh();
  EXPECT_TRUE(bar.h.find_text("In voice · "));

  // Each of the three removals below hides the bar on its own: no session, no own entry, no
  // connection. The session is restored before the next removal, so only one condition fails at a
  // time.
  f.app().voice.reset();
  EXPECT_TRUE(empty());
  f.app().voice = app::VoiceSession{nullptr, kChannel};
  f.conn().voice.erase(kOwnSsrc);
  EXPECT_TRUE(empty());
  f.app().entry(kChannel)->connection.reset();
  EXPECT_TRUE(empty());
}

TEST(VoiceBar, PeopleOfTheRoomByNameWithTheirSpeakingMarks) {
  InVoice f;
  // Speaking marks for others come from `ssrcs`, but Ana's own mark comes only from
  // `speaking.self`.
  f.app().speaking.ssrcs = {kBoSsrc, kOwnSsrc};  // the own ssrc in the set does not count
  f.app().speaking.self = false;
  const auto& p = f.app().palette;
  // Built apart from the Piece so that the nodes' colours can be read directly, without drawing.
  ui::Element bar = view::view_voice_bar(f.app());

  Piece piece(f, bar_at_bottom);
  auto texts = piece.h.texts();
  // Index of a text in draw order, or texts.size() when it is missing.
  auto at = [&](std::string_view t) { return std::find(texts.begin(), texts.end(), t) - texts.begin(); };
  // The unknown person shows "?" as name and initial; the one in the other room not at all.
  EXPECT_LT(at("Ana"), at("Bo"));
  // Two "?" texts: the stranger in room 2 shows "?" as both name and initial, while entry 44 in
  // room 3 adds none.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "?"), 2);

  ASSERT_TRUE(text_node(bar, "Bo") && text_node(bar, "Ana"));
  // A speaking person's name is drawn in p.text and a quiet one in p.text_muted.
  expect_color(*text_node(bar, "Bo")->color, p.text, "Bo speaks");
  expect_color(*text_node(bar, "Ana")->color, p.text_muted, "own flag off");

  f.app().speaking.self = true;
  f.app().speaking.ssrcs.clear();
  bar = view::view_voice_bar(f.app());
  expect_color(*text_node(bar, "Ana")->color, p.text, "own flag on");
  expect_color(*text_node(bar, "Bo")->color, p.text_muted, "Bo quiet");

  // The speaking dot beside Ana's row and the bar's own dot are drawn in the accent colour.
  piece.refresh();
  // frame() draws the pixels that pixel() and save_png read; building the view alone does not.
  piece.h.frame();
  piece.h.save_png(screenshot_path("voice-bar-speaking.png"));
  auto name = piece.h.find_text("Ana");
  ASSERT_TRUE(name);
  // Row: dot 6, spacing 6, avatar 20, spacing 6, then the name.
  expect_color(piece.h.pixel(int(name->x - 6 - 20 - 6 - 3), int(name->y + name->h / 2)), p.accent, "Ana's dot");
}

TEST(VoiceBar, PushToTalkHintAndMuteGlyph) {
  InVoice f;
  auto& v = f.app().settings.voice;
  auto& flags = f.app().voice_flags;
  const auto& p = f.app().palette;
  struct Case {
    store::VoiceMode mode;
    bool held, muted, hotkey;
    const char* hint;
    bool transmitting;
  };
  // Cases in order. Voice activity neither hints nor transmits. Push to talk transmits when held,
  // unless muted. A released key gives the hint naming the key. Without a hotkey it says the mode
  // is unavailable. Being held still transmits even without a hotkey.
  const Case cases[] = {
      {store::VoiceMode::VoiceActivity, true, false, true, "", false},
      {store::VoiceMode::PushToTalk, true, false, true, "Transmitting", true},
      {store::VoiceMode::PushToTalk, true, true, true, "Hold F9 to talk", false},
      {store::VoiceMode::PushToTalk, false, false, true, "Hold F9 to talk", false},
      {store::VoiceMode::PushToTalk, false, false, false, "Push to talk isn't available here", false},
      {store::VoiceMode::PushToTalk, true, false, false, "Transmitting", true},
  };
  for (const auto& c : cases) {
    v.mode = c.mode;
    flags.ptt_held = c.held;
    flags.muted = c.muted;
    // The hotkey is optional; nullopt is the case where no global shortcut could be registered.
    f.app().ptt_hotkey = c.hotkey ? std::optional<std::string>("F9") : std::nullopt;
    EXPECT_EQ(view::push_to_talk_hint(f.app()), c.hint);
    EXPECT_EQ(view::voice_transmitting(f.app()), c.transmitting) << c.hint;
    ui::Element bar = view::view_voice_bar(f.app());
    // Searched by exact text, even for the empty hint, so the bar must still hold an empty Text
    // node in voice-activity mode.
    const ui::Node* hint = text_node(bar, c.hint);
    ASSERT_TRUE(hint) << c.hint;
    expect_color(*hint->color, c.transmitting ? p.accent : p.text_faint, c.hint);
    const ui::Node* mic = text_node(bar, ui::icon_utf8(c.muted ? ui::ICON_MIC_OFF : ui::ICON_MIC));
    ASSERT_TRUE(mic) << c.hint;
    // The mic glyph carries a colour of its own only while transmitting; otherwise it has none and
    // keeps the default ink.
    EXPECT_EQ(mic->color.has_value(), c.transmitting) << c.hint;
  }
  // Language 1 gives the Spanish hint, with the key name inserted unchanged.
  UI_LANGUAGE = 1;
  flags.ptt_held = false;
  f.app().ptt_hotkey = "F9";
  EXPECT_EQ(view::push_to_talk_hint(f.app()), "Mantén F9 para hablar");
}

TEST(VoiceBar, ControlsSendTheirMessages) {
  InVoice f;
  Piece bar(f, bar_at_bottom);
  auto r = bar.click_text("Leave");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].is<app::msg::LeaveVoice>());

  // Each bar glyph, paired with a test of the one message its click must send.
  const std::pair<char32_t, std::function<bool(const app::Message&)>> glyphs[] = {
      {ui::ICON_MIC, [](const app::Message& m) { return m.is<app::msg::ToggleMute>(); }},
      {ui::ICON_HEADPHONES, [](const app::Message& m) { return m.is<app::msg::ToggleDeafen>(); }},
      {ui::ICON_SETTINGS,
       [](const app::Message& m) {
         auto* o = m.as<app::msg::OpenSettings>();
         // The section travels as a uint8, so the enum is cast before comparing.
         return o && o->section == std::uint8_t(app::SettingsSection::VoiceAndAudio);
       }},
      {ui::ICON_SCREEN,
       [](const app::Message& m) {
         auto* o = m.as<app::msg::ShowSharePicker>();
         // The screen button opens the picker; a message with `shown` false would close it.
         return o && o->shown;
       }},
  };
  for (const auto& [glyph, ok] : glyphs) {
    auto sent = bar.click_text(ui::icon_utf8(glyph));
    // On failure the glyph's code point is printed in hex, to tell the cases apart.
    ASSERT_EQ(sent.size(), 1u) << std::hex << std::uint32_t(glyph);
    EXPECT_TRUE(ok(sent[0])) << std::hex << std::uint32_t(glyph);
  }

  // Muted and deafened switch the two glyphs to their crossed-out forms, which the following
  // checks find.
  f.app().voice_flags.muted = true;
  f.app().voice_flags.deafened = true;
  bar.refresh();
  EXPECT_TRUE(bar.h.find_text(ui::icon_utf8(ui::ICON_MIC_OFF)));
  EXPECT_TRUE(bar.h.find_text(ui::icon_utf8(ui::ICON_HEADPHONES_OFF)));
}

TEST(VoiceBar, OwnShareShowsItsWatchers) {
  InVoice f;
  auto share = std::make_shared<app::ScreenShareSession>();
  share->channel = kChannel;
  share->width = 1920;
  share->height = 1080;
  share->fps = 60;
  f.app().screen_session = share;
  Piece bar(f, bar_at_bottom);
  // Zero watchers reads "No one watching"; any other count is printed before "watching", with no
  // singular form. Clicking the text stops the share at every count.
  for (auto [n, text] : {std::pair{0u, "No one watching"}, std::pair{1u, "1 watching"}, std::pair{5u, "5 watching"}}) {
    share->watchers = n;
    auto sent = bar.click_text(text);
    ASSERT_EQ(sent.size(), 1u) << text;
    EXPECT_TRUE(sent[0].is<app::msg::StopSharing>());
  }
  // Only a share on the channel being viewed shows the watcher count.
  share->channel = kChannel + 1;  // a share on another channel: the plain screen button
  bar.refresh();
  EXPECT_FALSE(bar.h.find_text("5 watching"));
}

// ---- Voice and audio page ------------------------------------------------------------

struct VoicePage : ViewFixture {
  VoicePage() {
    sign_in();
    auto& s = app().settings_screen;
    s.open = true;
    s.section = app::SettingsSection::VoiceAndAudio;
    // Each device list starts with "System default"; the other entries carry alsa ids, which the
    // device tests select by.
    app::MicTest test;
    test.inputs = {{"", "System default"}, {"alsa:mic1", "USB microphone"}};
    test.outputs = {{"", "System default"}, {"alsa:spk1", "Speakers"}, {"alsa:spk2", "Headset"}};
    s.mic_test = std::move(test);
  }
};

TEST(VoiceAudioPage, MeterPartsAndColours) {
  // Rows of dB, filled part, empty part. The meter spans -80 to -10, with a minimum of 1 on each
  // side. For -45, (−45 + 80) / 70 = 0.5 gives 500/500. Levels at or below -80 give 1/1000, and
  // levels at or above -10 give 1000/1. At -79.99 the filled share is about 0.14, too small to
  // reach 1, so it is held at 1.
  const std::tuple<float, std::uint16_t, std::uint16_t> parts[] = {
      {-100, 1, 1000}, {-80, 1, 1000}, {-45, 500, 500}, {-10, 1000, 1}, {0, 1000, 1}, {-79.99f, 1, 1000}};
  for (auto [db, filled, empty] : parts) {
    auto got = view::meter_parts(db);
    EXPECT_EQ(got.first, filled) << db;
    EXPECT_EQ(got.second, empty) << db;
  }

  VoicePage f;
  const auto& p = f.app().palette;
  f.app().settings.voice.threshold_db = -40;
  Piece page(f, view::voice_page);
  // Sets the level, then redraws and samples 2 pixels into the meter, 3 rows into its 6-pixel
  // height.
  auto sample = [&](float level) {
    f.app().settings_screen.meter_db = level;
    page.refresh();
    page.h.frame();
    auto label = page.h.find_text("SENSITIVITY");
    EXPECT_TRUE(label);
    // The meter lies 10 below the label and 6 high; its filled part starts at the left.
    return page.h.pixel(int(label->x + 2), int(label->bottom() + 10 + 3));
  };
  // A level equal to the threshold stays muted and only one 1 dB above turns accent, so the
  // comparison is strictly greater.
  expect_color(sample(-40), p.text_muted, "level at the threshold");
  expect_color(sample(-39), p.accent, "level above the threshold");
  page.h.save_png(screenshot_path("voice-page-meter.png"));
  // In push-to-talk mode the meter sits under MICROPHONE instead. At -70, below the -40 threshold,
  // its fill still shows in the accent colour.
  f.app().settings.voice.mode = store::VoiceMode::PushToTalk;
  page.refresh();
  page.h.frame();
  auto label = page.h.find_text("MICROPHONE");
  ASSERT_TRUE(label);
  f.app().settings_screen.meter_db = -70;
  page.refresh();
  page.h.frame();
  expect_color(page.h.pixel(int(label->x + 2), int(label->bottom() + 13)), p.accent, "push-to-talk meter");
}

TEST(VoiceAudioPage, ThresholdSliderStaysInItsRange) {
  VoicePage f;
  f.app().settings.voice.threshold_db = -95;
  ui::Element page = view::voice_page(f.app());
  const ui::Node* threshold = kind_node(page, ui::Kind::Slider);
  ASSERT_TRUE(threshold);
  // A stored -95 is shown clamped to the slider's minimum of -80.
  EXPECT_EQ(threshold->value, -80);
  EXPECT_EQ(threshold->min, -80);
  EXPECT_EQ(threshold->max, -10);
  EXPECT_EQ(threshold->step, 1);
  // on_change returns a std::any holding an app::Message; the pointer form of any_cast yields null
  // on a type mismatch.
  auto m = threshold->on_change(-30);
  auto* change = std::any_cast<app::Message>(&m)->as<app::msg::VoiceSettingChanged>();
  ASSERT_TRUE(change);
  EXPECT_EQ(std::get<VoiceSettingChange::ThresholdDb>(change->change.value).value, -30.0f);

  f.app().settings.voice.output_volume = 1.0f;
  page = view::voice_page(f.app());
  // The output volume is the second slider in document order, running 0 to 2 in steps of 0.05.
  const ui::Node* volume = kind_node(page, ui::Kind::Slider, 1);
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->max, 2);
  EXPECT_DOUBLE_EQ(volume->step, 0.05);
  EXPECT_TRUE(text_node(page, "100%"));
  f.app().settings.voice.output_volume = 3.0f;
  page = view::voice_page(f.app());
  // A stored 3.0 is shown clamped to 2.
  EXPECT_EQ(kind_node(page, ui::Kind::Slider, 1)->value, 2);
}

TEST(VoiceAudioPage, PushToTalkKeyListAndShortcutNote) {
  VoicePage f;
  auto& v = f.app().settings.voice;
  const char* note = "This system doesn't allow global shortcuts (e.g. Wayland). Use voice activity.";
  v.mode = store::VoiceMode::VoiceActivity;
  // The shortcut note never shows in voice-activity mode.
  EXPECT_FALSE(text_node(view::voice_page(f.app()), note));

  v.mode = store::VoiceMode::PushToTalk;
  v.ptt_key = "F10";
  ui::Element page = view::voice_page(f.app());
  // The fixture sets no ptt_hotkey here, so in push-to-talk mode the note appears. Once a hotkey
  // is set below, it goes away.
  EXPECT_TRUE(text_node(page, note));
  const ui::Node* keys = kind_node(page, ui::Kind::PickList);
  ASSERT_TRUE(keys);
  // 17 keys from F1 to Insert; index 12 sends "Backquote".
  ASSERT_EQ(keys->options.size(), 17u);
  EXPECT_EQ(keys->options.front(), "F1");
  EXPECT_EQ(keys->options.back(), "Insert");
  ASSERT_TRUE(keys->selected);
  EXPECT_EQ(keys->options[*keys->selected], "F10");
  auto m = keys->on_select(12);
  auto* change = std::any_cast<app::Message>(&m)->as<app::msg::VoiceSettingChanged>();
  ASSERT_TRUE(change);
  EXPECT_EQ(std::get<VoiceSettingChange::PttKey>(change->change.value).value, "Backquote");

  // A stored key outside the list is still what the field shows, as its
  // value rather than as a faint placeholder.
  v.ptt_key = "KeyQ";
  f.app().ptt_hotkey = "KeyQ";
  page = view::voice_page(f.app());
  keys = kind_node(page, ui::Kind::PickList);
  // A key outside the list has no selected index, and also no placeholder, so the field falls back
  // on showing the stored value.
  EXPECT_FALSE(keys->selected);
  EXPECT_TRUE(keys->placeholder.empty());
  EXPECT_FALSE(text_node(page, note));
  Piece shown(f, view::voice_page);
  shown.h.frame();
  // Its brightest ink is the text colour, not the faint one of a placeholder.
  const auto fields = shown.h.find_kind(ui::Kind::PickList);
  ASSERT_FALSE(fields.empty());
  float brightest = 0;
  // Scans the inside of the first pick list, 4 pixels in from top and bottom and 8 to 60 from the
  // left, keeping the largest r+g+b. That sum must be above the midpoint between the text and
  // faint sums.
  for (int y = int(fields[0].y) + 4; y < int(fields[0].bottom()) - 4; ++y)
    for (int x = int(fields[0].x) + 8; x < int(fields[0].x) + 60; ++x) {
      const ui::Color px = shown.h.pixel(x, y);
      brightest = std::max(brightest, px.r + px.g + px.b);
    }
  const ui::Palette& p = f.app().palette;
  EXPECT_GT(brightest, (p.text.r + p.text.g + p.text.b + p.text_faint.r + p.text_faint.g + p.text_faint.b) / 2);
  shown.h.save_png(screenshot_path("voice-page-ptt.png"));
}

// The noise suppression switch is the page's small one (16 high, 8 before its label).
TEST(VoiceAudioPage, NoiseSuppressionSwitchIsTheSmallOne) {
  VoicePage f;
  Piece page(f, view::voice_page);
  page.h.frame();
  const auto shown = page.h.find_kind(ui::Kind::Toggler);
  // The page has exactly one toggler; its size is compared with a toggler built alone with the
  // same height, gap, label and text size.
  ASSERT_EQ(shown.size(), 1u);
  ui::Harness alone(1280, 720);
  alone.view([] { return ui::toggler(true, 16, 8).label("Noise suppression").size(14).id("t"); });
  alone.frame();
  const auto want = alone.find_id("t");
  ASSERT_TRUE(want);
  EXPECT_NEAR(shown[0].w, want->w, 0.5f);
  EXPECT_NEAR(shown[0].h, want->h, 0.5f);
}

TEST(VoiceAudioPage, DevicesByIdWithTheSystemDefaultFirst) {
  VoicePage f;
  auto& v = f.app().settings.voice;
  const auto& outputs = f.app().settings_screen.mic_test->outputs;
  // No stored device and an id no longer listed both select index 0. An empty list selects nothing
  // at all.
  EXPECT_EQ(view::selected_device(outputs, std::nullopt), 0u);
  EXPECT_EQ(view::selected_device(outputs, "alsa:spk2"), 2u);
  EXPECT_EQ(view::selected_device(outputs, "alsa:gone"), 0u);  // unplugged: shown as the default
  EXPECT_EQ(view::selected_device({}, "alsa:spk2"), std::nullopt);

  v.input_device = "alsa:gone";
  v.output_device = "alsa:spk2";
  ui::Element page = view::voice_page(f.app());
  const ui::Node* input = kind_node(page, ui::Kind::PickList);
  const ui::Node* output = kind_node(page, ui::Kind::PickList, 1);
  ASSERT_TRUE(input && output);
  EXPECT_EQ(input->options, (std::vector<std::string>{"System default", "USB microphone"}));
  // The unplugged input shows as System default rather than leaving the list without a choice.
  EXPECT_EQ(input->selected, 0u);
  EXPECT_EQ(output->selected, 2u);

  auto pick = [](const ui::Node* list, std::size_t i) {
    // on_select also returns a std::any holding an app::Message.
    auto m = list->on_select(i);
    return std::any_cast<app::Message>(m).as<app::msg::VoiceSettingChanged>()->change;
  };
  auto chosen_default = pick(input, 0);
  EXPECT_EQ(std::get<VoiceSettingChange::InputDevice>(chosen_default.value).value, "");
  EXPECT_EQ(std::get<VoiceSettingChange::OutputDevice>(pick(output, 1).value).value, "alsa:spk1");

  // The core clears the setting for the default and stores any other id.
  f.driver.send(app::msg::VoiceSettingChanged{chosen_default});
  EXPECT_FALSE(v.input_device);
  f.driver.send(app::msg::VoiceSettingChanged{pick(output, 1)});
  EXPECT_EQ(v.output_device, "alsa:spk1");
}

TEST(VoiceAudioPage, DeviceOptionsFromWhatTheHostReports) {
  const std::vector<audio::DeviceInfo> reported = {
      {"hw:CARD=USB,DEV=0", "USB Audio\nDirect hardware device"},
      {"pulse", "PulseAudio Sound Server\r\nmore"},
      {"bare", std::nullopt},
      {"blank", ""},
      {"oneline", "Only line"},
  };
  // One option per reported device, in the same order. Each id gets the "alsa:" prefix, and each
  // label is the description's first line, cut before \r or \n. A missing or empty description
  // falls back to the device name.
  auto options = app::audio_device_options(reported);
  ASSERT_EQ(options.size(), reported.size());
  const char* labels[] = {"USB Audio", "PulseAudio Sound Server", "bare", "blank", "Only line"};
  for (std::size_t i = 0; i < options.size(); ++i) {
    EXPECT_EQ(options[i].name, "alsa:" + reported[i].name);
    EXPECT_EQ(options[i].label, labels[i]);
  }
}

TEST(VoiceAudioPage, WithoutTheMicrophoneTestOnlyTheDirectPart) {
  VoicePage f;
  // An error from the microphone test is shown on the page itself.
  f.app().settings_screen.mic_test->error = "Couldn't open audio: no device";
  EXPECT_TRUE(text_node(view::voice_page(f.app()), "Couldn't open audio: no device"));
  f.app().settings_screen.mic_test.reset();
  ui::Element page = view::voice_page(f.app());
  // Without a microphone test no mode, meter or toggler is shown: only the direct-connection part
  // remains.
  EXPECT_FALSE(text_node(page, "MODE"));
  EXPECT_FALSE(text_node(page, "Noise suppression") || kind_node(page, ui::Kind::Toggler));
  EXPECT_TRUE(text_node(page, "DIRECT CONNECTION FOR SCREENS"));
}

TEST(VoiceAudioPage, DirectPolicyPerChannel) {
  VoicePage f;
  Piece page(f, view::voice_page);
  // With no channels, the direct section shows only this sentence.
  EXPECT_TRUE(page.h.find_text("You aren't in any channel yet."));
  auto& live = f.add_channel(5);
  // A live channel is listed under its connection's server name; an entry with no connection is
  // listed under its saved name.
  live.connection->server_name = "Live server name";
  app::ChannelEntry offline;
  offline.server.id = 6;
  offline.server.name = "Saved name";
  offline.server.direct = store::DirectPolicy::Friends;
  f.app().channels.push_back(offline);
  page.refresh();
  EXPECT_FALSE(page.h.find_text("You aren't in any channel yet."));
  EXPECT_TRUE(page.h.find_text("Live server name"));
  EXPECT_TRUE(page.h.find_text("Saved name"));

  auto first = page.h.find_text("Saved name");
  ASSERT_TRUE(first);
  auto texts = page.h.texts();
  // Each of the two rows shows an "Everyone" text, including the offline row whose stored policy
  // is Friends.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Everyone"), 2);
  // Click the last button of the offline channel's row: same height as its name.
  const auto buttons = page.h.find_kind(ui::Kind::Button);
  const ui::Rect* last = nullptr;
  // Keeps overwriting `last`, so the chosen button is the last one in find_kind's order whose
  // vertical span covers the middle of the offline name.
  for (const auto& b : buttons)
    if (b.y <= first->y + first->h / 2 && b.bottom() >= first->y + first->h / 2) last = &b;
  ASSERT_TRUE(last);
  page.h.messages().clear();
  page.h.click(last->x + last->w / 2, last->y + last->h / 2);
  auto sent = page.h.messages_of<app::Message>();
  ASSERT_EQ(sent.size(), 1u);
  auto* policy = sent[0].as<app::msg::DirectPolicyChanged>();
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->channel, 6u);
  // That last button asks for Everyone on channel 6, the offline entry's id.
  EXPECT_EQ(policy->policy, store::DirectPolicy::Everyone);
  page.h.frame();
  page.h.save_png(screenshot_path("voice-page-direct.png"));
}

TEST(VoiceAudioPage, SpanishTexts) {
  VoicePage f;
  UI_LANGUAGE = 1;
  ui::Element page = view::voice_page(f.app());
  for (const char* t : {"MODO", "Detección de voz", "Pulsar para hablar", "SENSIBILIDAD", "ENTRADA", "SALIDA",
                        "CONEXIÓN DIRECTA PARA PANTALLAS", "Todavía no estás en ningún canal."})
    EXPECT_TRUE(text_node(page, t)) << t;
}

// ---- Share-screen picker ------------------------------------------------------------

TEST(SharePicker, ShownQualityFollowsTheChosenSource) {
  // Rows of wanted quality, source height and shown quality. The shown value is the highest of
  // 1080, 720 and 480 that does not exceed the wanted one and fits the source; 480 is the floor.
  // 900 wanted on a 1080 source gives 720. A 700-line or 0-height source gives 480. 720 on 720
  // fits, since equal counts.
  const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> cases[] = {
      {1080, 1440, 1080}, {1080, 700, 480}, {900, 1080, 720}, {1080, 0, 480}, {480, 2160, 480}, {720, 720, 720}};
  for (auto [quality, height, shown] : cases) EXPECT_EQ(view::shown_share_quality(quality, height), shown);
}

TEST(SharePicker, EmptyListSaysWhySharingCannotStart) {
  ViewFixture f;
  f.sign_in();
  // Opening goes through the driver, so share_picker is set by the core's own update.
  f.driver.send(app::msg::ShowSharePicker{true});
  ASSERT_TRUE(f.app().share_picker);
  f.refresh();
  f.harness.frame();
  f.harness.save_png(screenshot_path("share-picker-empty.png"));
  EXPECT_TRUE(f.shows("No screen found"));
  EXPECT_TRUE(f.shows("Screen sharing only works on Windows for now"));
  EXPECT_FALSE(f.shows("WINDOW"));
  // Only 480p reacts; Share is inert.
  for (const char* label : {"1080p", "720p", "Share"}) {
    auto r = f.harness.find_text(label);
    ASSERT_TRUE(r) << label;
    // take() empties the queue first, so the check after the click sees only what this click sent.
    f.take();
    f.harness.click(r->x + r->w / 2, r->y + r->h / 2);
    EXPECT_TRUE(f.take().empty()) << label;
  }
  auto r = f.harness.find_text("480p");
  ASSERT_TRUE(r);
  f.harness.click(r->x + r->w / 2, r->y + r->h / 2);
  auto sent = f.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].as<app::msg::ShareQualityChanged>()->height, 480u);
  r = f.harness.find_text("Cancel");
  ASSERT_TRUE(r);
  f.harness.click(r->x + r->w / 2, r->y + r->h / 2);
  sent = f.take();
  ASSERT_EQ(sent.size(), 1u);
  // Cancel closes the picker with `shown` false.
  EXPECT_FALSE(sent[0].as<app::msg::ShowSharePicker>()->shown);
}

TEST(SharePicker, PositionsCountScreensAndWindowsTogether) {
  ViewFixture f;
  f.sign_in();
  app::SharePicker picker;
  picker.sources = {{0, "Editor", true, 1200, 800, false},
                    {1, "Built-in display", false, 2560, 1440, true},
                    {2, "Browser", true, 1000, 700, false}};
  // The picker starts on source 2, the 700-line window.
  picker.source = 2;
  f.app().share_picker = picker;
  f.refresh();
  f.harness.frame();
  f.harness.save_png(screenshot_path("share-picker-sources.png"));
  EXPECT_FALSE(f.shows("No screen found"));
  EXPECT_TRUE(f.shows("WINDOW"));
  EXPECT_TRUE(f.shows("2560×1440 · main"));
  auto r = f.harness.find_text("Editor");
  ASSERT_TRUE(r);
  f.take();
  f.harness.click(r->x + r->w / 2, r->y + r->h / 2);
  auto sent = f.take();
  ASSERT_EQ(sent.size(), 1u);
  // The sent source is the entry's own number, shared by windows and screens alike.
  EXPECT_EQ(sent[0].as<app::msg::ShareSourceSelected>()->source, 0u);
  // The chosen window is 700 lines high: only 480p reacts.
  r = f.harness.find_text("720p");
  // 720p sends nothing, matching the 700-line row of the quality table.
  f.harness.click(r->x + r->w / 2, r->y + r->h / 2);
  EXPECT_TRUE(f.take().empty());
  r = f.harness.find_text("Share");
  f.harness.click(r->x + r->w / 2, r->y + r->h / 2);
  sent = f.take();
  ASSERT_EQ(sent.size(), 1u);
  // With sources listed, Share sends StartSharing, unlike the empty picker.
  EXPECT_TRUE(sent[0].is<app::msg::StartSharing>());
}

}  // namespace
}  // namespace pilsar::test
