// The channel screen: tabs with their dots, weights and mention badges, the
// banners of each connection state, the open channel with its panel, the
// add-channel dialog's password field, and the badges and name order the
// channel views share.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fixture.hpp"
#include "view/channel_parts.hpp"

namespace pilsar::test {
namespace {

using app::ChannelStatus;
using protocol::Permissions;

struct At {
  float x, y;
};
// The midpoint of a rectangle, where the tests click so that padding never decides a hit.
At center_of(const ui::Rect& r) { return {r.x + r.w / 2, r.y + r.h / 2}; }

// The first node of the tree (depth first) that the test accepts.
const ui::Node* find_node(const ui::Node& n, const std::function<bool(const ui::Node&)>& want) {
  // Pre-order walk: the node itself is tested before its children, so an outer match wins over any
  // inner one.
  if (want(n)) return &n;
  for (const ui::Element& c : n.children)
    if (const ui::Node* hit = find_node(c.node(), want)) return hit;
  return nullptr;
}

// The view with every virtual list's rows built, as a layout that showed them
// all would, so that find_node reaches the panel's controls.
ui::Element all_rows_built(ui::Element e) {
  ui::Node& n = e.node();
  // Only a list with an item builder and no rows yet is filled, one row per index below count, so
  // a list that already has rows is left unchanged.
  if (n.kind == ui::Kind::VirtualList && n.item && n.children.empty())
    for (std::size_t i = 0; i < n.count; ++i) n.children.push_back(n.item(i));
  for (const ui::Element& c : n.children) all_rows_built(c);
  return e;
}

const ui::Node* text_node(const ui::Element& root, std::string_view t) {
  // Matches the whole text exactly; a text that only contains t is not found.
  return find_node(root.node(), [&](const ui::Node& n) { return n.kind == ui::Kind::Text && n.text == t; });
}

bool same(ui::Color a, ui::Color b, float tolerance = 0.03f) {
  // Compares red, green and blue only, each within the tolerance; alpha is ignored, which suits
  // colours read back from rendered pixels.
  return std::abs(a.r - b.r) < tolerance && std::abs(a.g - b.g) < tolerance && std::abs(a.b - b.b) < tolerance;
}

// A joined channel with one text room, shown in a tab.
app::ChannelEntry& joined(ViewFixture& f, std::uint64_t id, std::string name) {
  // The saved flag and the live connection are what give the entry a tab. The single room, id 1
  // named "general", is what the panel tests look for.
  app::ChannelEntry& e = f.add_channel(id);
  e.server.name = std::move(name);
  e.flags.saved = true;
  protocol::Room room;
  room.id = 1;
  room.name = "general";
  e.connection->rooms.push_back(room);
  return e;
}

// Clicks the centre of a text and returns what the click sent.
std::vector<app::Message> click_text(ViewFixture& f, std::string_view t) {
  // Refreshes first so the harness lays out the current state. A missing text is recorded as a
  // failure and yields an empty vector, so the caller's size check fails instead of crashing.
  f.refresh();
  auto r = f.harness.find_text(t);
  EXPECT_TRUE(r) << t;
  if (!r) return {};
  f.harness.click(center_of(*r).x, center_of(*r).y);
  return f.take();
}

TEST(ChannelScreen, WithoutJoinedChannelsShowsTheEmptyStateAndNoTab) {
  ViewFixture f;
  f.sign_in();
  app::ChannelEntry& pending = f.add_channel(5);
  // Unsaved and without a connection, this entry stands for one still in the add-channel dialog,
  // so it must get no tab even though it has a name.
  pending.server.name = "Pending";  // still waiting in the add-channel dialog: no tab
  pending.connection.reset();
  f.refresh();
  f.harness.frame();
  f.harness.save_png(screenshot_path("channel-screen-empty.png"));
  EXPECT_FALSE(f.shows("Pending"));
  EXPECT_TRUE(f.shows("You don't have any channels yet"));
  EXPECT_TRUE(f.shows("Ask someone for an invite link, or host your own server with Docker."));
  EXPECT_TRUE(f.shows("Ana"));  // the user button
  // Both the big empty-state button and the small tab-strip button lead to the same dialog.
  for (const char* label : {"Add channel", "Channel"}) {
    auto sent = click_text(f, label);
    ASSERT_EQ(sent.size(), 1u) << label;
    EXPECT_TRUE(sent[0].is<app::msg::OpenAddChannel>()) << label;
  }
  auto sent = click_text(f, "Ana");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].is<app::msg::OpenSettings>());
  // The user button opens settings at section 0.
  EXPECT_EQ(sent[0].as<app::msg::OpenSettings>()->section, 0);

  // Switches every label to Spanish; the checks after this expect the Spanish strings.
  UI_LANGUAGE = 1;
  for (const char* t : {"Aún no tienes canales", "Agregar canal", "Canal",
                        "Pide a alguien un link de invitación, o levanta tu propio servidor con Docker."})
    EXPECT_TRUE(f.shows(t)) << t;
}

TEST(ChannelScreen, TabDotsFollowTheStatus) {
  ViewFixture f;
  f.sign_in();
  const ui::Palette& p = f.app().palette;
  struct Case {
    const char* name;
    ChannelStatus status;
    ui::Color dot;
  } cases[] = {
      {"Up", {ChannelStatus::Connected{}}, p.success},
      {"Down", {ChannelStatus::Failed{"Server not found"}}, p.danger},
      {"Dialing", {ChannelStatus::Connecting{}}, p.text_faint},
      {"Waiting", {ChannelStatus::Retrying{3, 0}}, p.text_faint},
  };
  // Ids follow the order of the cases, so the click in the second loop must select the channel
  // with the same running id.
  std::uint64_t id = 1;
  for (const Case& c : cases) joined(f, id++, c.name).status = c.status;
  f.refresh();
  f.harness.frame();
  f.harness.save_png(screenshot_path("channel-tabs-dots.png"));
  id = 1;
  for (const Case& c : cases) {
    auto name = f.harness.find_text(c.name);
    ASSERT_TRUE(name) << c.name;
    // The 7-pixel dot sits 8 pixels left of the name.
    const ui::Color got = f.harness.pixel(int(name->x - 8 - 3.5f), int(name->y + name->h / 2));
    EXPECT_TRUE(same(got, c.dot)) << c.name;
    auto sent = click_text(f, c.name);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    ASSERT_TRUE(sent[0].is<app::msg::SelectChannel>());
    EXPECT_EQ(sent[0].as<app::msg::SelectChannel>()->channel, id++);
  }
}

TEST(ChannelScreen, TabWeightsAndMentionBadges) {
  ViewFixture f;
  f.sign_in();
  // Each pair is for room 1, and its second number is the mention count shown on the badge. The
  // selected tab shows no badge at all, while the first number alone is enough to turn the name
  // semibold.
  joined(f, 1, "Shown").unread[1] = {4, 3};   // selected: no counts at all
  joined(f, 2, "Quiet");                      // nothing unread
  joined(f, 3, "Chatty").unread[1] = {5, 0};  // unread, no mention
  joined(f, 4, "Called").unread[1] = {9, 7};
  joined(f, 5, "Flooded").unread[1] = {400, 250};
  f.app().view_channel = 1;
  f.refresh();
  f.harness.frame();
  f.harness.save_png(screenshot_path("channel-tabs-badges.png"));
  // Builds the element tree directly so the font of each tab's text can be read; pixels cannot
  // show the weight.
  ui::Element root = f.app().view();
  struct Case {
    const char* name;
    bool semibold;
  } cases[] = {{"Shown", true}, {"Quiet", false}, {"Chatty", true}, {"Called", true}, {"Flooded", true}};
  for (const Case& c : cases) {
    const ui::Node* n = text_node(root, c.name);
    ASSERT_TRUE(n) << c.name;
    EXPECT_EQ(n->font.value_or(ui::Font{}).weight == ui::Weight::SemiBold, c.semibold) << c.name;
  }
  auto texts = f.harness.texts();
  // Gives the text drawn right after the name, or an empty string when the name is missing or
  // last. A badge shows up as that next text.
  const auto after = [&](std::string_view name) {
    auto it = std::ranges::find(texts, name);
    return it == texts.end() || it + 1 == texts.end() ? std::string() : *(it + 1);
  };
  EXPECT_EQ(after("Shown"), "Quiet") << "the selected tab shows no badge";
  EXPECT_EQ(after("Quiet"), "Chatty");
  EXPECT_EQ(after("Chatty"), "Called");
  EXPECT_EQ(after("Called"), "7");
  // 250 mentions pass the 99 limit and read as "99+".
  EXPECT_EQ(after("Flooded"), "99+");
}

TEST(ChannelScreen, ManyTabsScrollSidewaysAndLeaveTheButtonsInPlace) {
  ViewFixture f;
  f.sign_in();
  // Thirty long names overflow the 1280-wide strip so it has to scroll.
  for (std::uint64_t i = 1; i <= 30; ++i) joined(f, i, "Channel number " + std::to_string(i));
  f.refresh();
  f.harness.frame();
  f.harness.save_png(screenshot_path("channel-tabs-many.png"));
  auto user = f.harness.find_text("Ana");
  ASSERT_TRUE(user);
  EXPECT_LT(user->right(), 1280) << "the user button stays inside the window";
  auto first = f.harness.find_text("Channel number 1");
  ASSERT_TRUE(first);
  const float before = first->x;
  // Shift turns the wheel sideways; the strip should move left while the user button keeps its x.
  f.harness.wheel(first->x + 10, first->y + 5, -3, ui::Modifiers{.shift = true});
  f.harness.frame();
  auto moved = f.harness.find_text("Channel number 1");
  ASSERT_TRUE(moved);
  EXPECT_LT(moved->x, before) << "the strip scrolled";
  auto still = f.harness.find_text("Ana");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->x, user->x);
}

TEST(ChannelScreen, TheVoiceGlyphMarksTheVoiceChannel) {
  ViewFixture f;
  f.sign_in();
  joined(f, 1, "Talk");
  joined(f, 2, "Text");
  // A voice session on channel 1 marks only that tab with the glyph; the session is reset at the
  // end so it does not leak into other checks.
  f.app().voice = app::VoiceSession{nullptr, 1};
  const std::string glyph = ui::icon_utf8(ui::ICON_VOICE);
  f.refresh();
  auto texts = f.harness.texts();
  auto talk = std::ranges::find(texts, "Talk");
  ASSERT_NE(talk, texts.end());
  ASSERT_NE(talk + 1, texts.end());
  EXPECT_EQ(*(talk + 1), glyph);
  auto text_tab = std::ranges::find(texts, "Text");
  ASSERT_NE(text_tab, texts.end());
  ASSERT_NE(text_tab + 1, texts.end());
  EXPECT_NE(*(text_tab + 1), glyph);
  f.app().voice.reset();
}

TEST(ChannelScreen, UpdateNoticeByStatus) {
  ViewFixture f;
  f.sign_in();
  update::AvailableUpdate with_package;
  with_package.version = "0.4.0";
  with_package.package.emplace();
  // Same version without a package: the notice points to the download page instead of downloading.
  update::AvailableUpdate without = with_package;
  without.package.reset();
  update::DownloadedUpdate downloaded;
  downloaded.version = "0.4.1";
  struct Case {
    app::UpdateStatus status;
    const char* text;
    std::function<bool(const app::Message&)> sent;
  } cases[] = {
      {{app::UpdateStatus::Available{with_package}}, "Update to 0.4.0",
       [](const app::Message& m) { return m.is<app::msg::DownloadUpdate>(); }},
      {{app::UpdateStatus::Available{without}}, "Version 0.4.0 is out",
       [](const app::Message& m) { return m.is<app::msg::OpenDownloadPage>(); }},
      {{app::UpdateStatus::Downloaded{downloaded}}, "Restart to update to 0.4.1",
       [](const app::Message& m) { return m.is<app::msg::InstallUpdate>(); }},
  };
  for (const Case& c : cases) {
    f.app().update_state.status = c.status;
    auto sent = click_text(f, c.text);
    ASSERT_EQ(sent.size(), 1u) << c.text;
    EXPECT_TRUE(c.sent(sent[0])) << c.text;
  }
  // While downloading, no text may mention the version at all, which every text is checked
  // against.
  f.app().update_state.status = {app::UpdateStatus::Downloading{"0.4.1"}};
  f.refresh();
  for (const std::string& t : f.harness.texts()) EXPECT_EQ(t.find("0.4"), std::string::npos) << t;
}

struct BannerCase {
  const char* label;
  ChannelStatus status;
  bool identity_changed;
  // These texts must appear in this order, though other texts may sit between them.
  std::vector<const char*> texts;  // shown, in order
  // Null when the banner has no button to press.
  const char* button;              // clicked
  std::function<bool(const app::Message&)> sent;
};

TEST(ChannelScreen, BannersWhileTheChannelHasNoData) {
  auto is_reconnect = [](const app::Message& m) {
    return m.is<app::msg::Reconnect>() && m.as<app::msg::Reconnect>()->channel == 7;
  };
  auto is_remove = [](const app::Message& m) {
    return m.is<app::msg::RemoveChannel>() && m.as<app::msg::RemoveChannel>()->channel == 7;
  };
  // The name is wrapped by app::isolate as the screen wraps it, so the expected string matches
  // byte for byte.
  const std::string connecting = "Connecting to " + app::isolate("Lounge") + "…";
  // The first number of Retrying is the seconds shown ("Retrying in 4 s…"). The loading case has a
  // connected status but no data, so it shows only a loading line and has nothing to click.
  const BannerCase cases[] = {
      {"connecting", {ChannelStatus::Connecting{}}, false, {connecting.c_str()}, "Remove channel", is_remove},
      {"loading", {ChannelStatus::Connected{}}, false, {"Loading…"}, nullptr, {}},
      {"retrying",
       {ChannelStatus::Retrying{4, 999'000'000}},
       false,
       {"Offline", "Retrying in 4 s…", "Retry now", "Remove channel"},
       "Retry now",
       is_reconnect},
      {"identity",
       {ChannelStatus::Failed{"The server's identity changed"}},
       true,
       {"A different server answers here", "The server's identity changed",
        "If you set up a new server at this address, it's a new channel: remove this one and add the new one with "
        "its invite link.",
        "Replace with the new server", "Retry"},
       "Replace with the new server",
       [](const app::Message& m) {
         return m.is<app::msg::EditChannelAddress>() && m.as<app::msg::EditChannelAddress>()->channel == 7;
       }},
      {"failed",
       {ChannelStatus::Failed{"You are banned"}},
       false,
       {"Couldn't join", "You are banned", "Retry", "Remove channel"},
       "Retry",
       is_reconnect},
  };
  for (const BannerCase& c : cases) {
    SCOPED_TRACE(c.label);
    ViewFixture f;
    f.sign_in();
    app::ChannelEntry& e = f.add_channel(7);
    e.flags.saved = true;
    // Removing both the connection and the commands leaves the channel with no data, the state
    // these banners are for.
    e.connection.reset();
    e.commands.reset();
    e.status = c.status;
    e.flags.identity_changed = c.identity_changed;
    f.app().view_channel = 7;
    f.refresh();
    f.harness.frame();
    f.harness.save_png(screenshot_path(std::string("channel-banner-") + c.label + ".png"));
    auto texts = f.harness.texts();
    // Each search starts after the previous hit, which is what makes the listed texts checked in
    // order.
    auto from = texts.begin();
    for (const char* t : c.texts) {
      auto it = std::find(from, texts.end(), std::string(t));
      ASSERT_NE(it, texts.end()) << t;
      from = it + 1;
    }
    // Headings of the other banners must be absent unless the case lists them, so each status
    // shows exactly one banner.
    for (const char* other : {"Couldn't join", "A different server answers here", "Offline", "Loading…"})
      if (std::ranges::find(c.texts, std::string_view(other)) == c.texts.end()) {
        EXPECT_EQ(std::ranges::find(texts, other), texts.end()) << other;
      }
    EXPECT_FALSE(f.shows("general")) << "no panel without data";
    if (c.button) {
      auto sent = click_text(f, c.button);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_TRUE(c.sent(sent[0]));
    }
  }
}

TEST(ChannelScreen, BannersInSpanish) {
  ViewFixture f;
  f.sign_in();
  app::ChannelEntry& e = f.add_channel(7);
  e.flags.saved = true;
  e.connection.reset();
  // Twelve seconds should read "Reintentando en 12 s…".
  e.status = {ChannelStatus::Retrying{12, 0}};
  f.app().view_channel = 7;
  UI_LANGUAGE = 1;
  for (const char* t : {"Sin conexión", "Reintentando en 12 s…", "Reintentar ahora", "Quitar canal"})
    EXPECT_TRUE(f.shows(t)) << t;
  e.status = {ChannelStatus::Failed{"x"}};
  // With the flag set, a failure shows the identity banner and its replace button instead of the
  // plain failure.
  e.flags.identity_changed = true;
  for (const char* t : {"Aquí responde otro servidor", "Reemplazar por el servidor nuevo", "Reintentar"})
    EXPECT_TRUE(f.shows(t)) << t;
}

TEST(ChannelScreen, OpenChannelShowsPanelAndRoomOrTheRules) {
  ViewFixture f;
  f.sign_in();
  app::ChannelEntry& e = joined(f, 3, "Lounge");
  f.app().view_channel = 3;
  e.connection->join_policy = protocol::JoinPolicy::InviteOnly;
  EXPECT_TRUE(f.shows("invite only"));
  // Setting the rules flag while the rules text is empty must not open a rules page.
  e.flags.rules_shown = true;  // with no rules text the room stays
  EXPECT_FALSE(f.shows("Rules"));
  e.connection->rules = "Be kind.";
  f.refresh();
  f.harness.frame();
  f.harness.save_png(screenshot_path("channel-rules-page.png"));
  auto texts = f.harness.texts();
  // Once there is text, "Rules" is drawn twice: the entry in the panel and the page's own header.
  EXPECT_GE(std::ranges::count(texts, "Rules"), 2) << "the entry and the page header";
  EXPECT_TRUE(f.shows("Be kind."));
  // Clearing the flag goes back to the room; clicking the entry asks to show the rules again.
  e.flags.rules_shown = false;
  EXPECT_FALSE(f.shows("Be kind."));
  auto sent = click_text(f, "Rules");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].is<app::msg::ShowRules>());
}

// Each channel's panel scrolls on its own: reading far down one channel's
// members leaves the next channel's panel at its top.
TEST(ChannelScreen, AnotherChannelsPanelOpensAtItsTop) {
  ViewFixture f;
  f.sign_in();
  for (std::uint64_t id : {3, 4}) {
    app::ChannelEntry& e = joined(f, id, "Lounge " + std::to_string(id));
    // Eighty members, bytes 10 to 89 in the last id byte, make the member list far taller than the
    // 720-high window.
    for (std::uint8_t n = 10; n < 90; ++n) {
      protocol::Member m;
      m.user_id.bytes[15] = n;
      m.username = m.display_name = "member" + std::to_string(n);
      m.online = true;
      e.connection->members.upsert(m);
    }
  }
  auto in_view = [&](std::string_view t) {
    f.harness.frame();
    const auto r = f.harness.find_text(t);
    // A text counts as in view only when it sits wholly between y 40 and 720.
    return r && r->y > 40 && r->y + r->h < 720;
  };
  f.app().view_channel = 3;
  f.refresh();
  ASSERT_TRUE(in_view("general"));
  // A large downward wheel over the panel scrolls channel 3's list until the room leaves the view.
  f.harness.wheel(120, 400, -60);
  ASSERT_FALSE(in_view("general")) << "read far down the members";
  f.app().view_channel = 4;
  f.refresh();
  EXPECT_TRUE(in_view("general")) << "the other channel's panel starts at its top";
}

TEST(ChannelScreen, ADroppedSessionKeepsItsDataUnderAnOfflineStrip) {
  ViewFixture f;
  f.sign_in();
  app::ChannelEntry& e = joined(f, 3, "Lounge");
  f.app().view_channel = 3;
  EXPECT_FALSE(f.shows("Offline"));
  // Dropping only the commands keeps the connection's data, so the panel stays and an offline
  // strip is added above it.
  e.commands.reset();
  e.status = {ChannelStatus::Retrying{2, 0}};
  f.refresh();
  f.harness.frame();
  f.harness.save_png(screenshot_path("channel-offline-strip.png"));
  EXPECT_TRUE(f.shows("Offline"));
  EXPECT_TRUE(f.shows("Retrying in 2 s…"));
  EXPECT_TRUE(f.shows("Lounge"));  // the panel stays
  auto sent = click_text(f, "Retry now");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].is<app::msg::Reconnect>());
  // Kept to check that later statuses swap the strip's content without moving the panel.
  const float room_top = f.harness.find_text("Lounge")->y;

  // The next attempt: still offline, and the room below does not move.
  e.status = {ChannelStatus::Connecting{}};
  EXPECT_TRUE(f.shows("Offline"));
  EXPECT_TRUE(f.shows("Connecting to " + app::isolate("Lounge") + "…"));
  EXPECT_EQ(f.harness.find_text("Lounge")->y, room_top);

  // A final failure keeps the data too, with the failure and its buttons.
  e.status = {ChannelStatus::Failed{"You were removed from this channel"}};
  EXPECT_TRUE(f.shows("Couldn't join"));
  EXPECT_TRUE(f.shows("You were removed from this channel"));
  EXPECT_EQ(f.harness.find_text("Lounge")->y, room_top);
  sent = click_text(f, "Remove channel");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].is<app::msg::RemoveChannel>());
  // The identity flag adds the replace button to the failure strip; it sends an address edit
  // rather than a reconnect.
  e.flags.identity_changed = true;
  sent = click_text(f, "Replace with the new server");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].is<app::msg::EditChannelAddress>());

  // Once connected again, neither the offline strip nor the failure shows.
  e.status = {ChannelStatus::Connected{}};
  EXPECT_FALSE(f.shows("Offline"));
  EXPECT_FALSE(f.shows("Couldn't join"));
}

TEST(ChannelScreen, TheVoiceBarHasItsPlaceOnlyWithAVoiceRoom) {
  ViewFixture f;
  f.sign_in();
  app::ChannelEntry& e = joined(f, 3, "Lounge");
  f.app().view_channel = 3;
  // The own voice state is found by the session's ssrc, 42, in the voice map.
  e.connection->your_ssrc = 42;
  protocol::VoiceState own;
  own.user_id = kAna;
  own.ssrc = 42;
  e.connection->voice[42] = own;  // in no room
  f.app().voice = app::VoiceSession{nullptr, 3};
  auto parts = [&] {
    // Counts the direct children of the column inside the screen's container; the voice bar is one
    // of them when shown.
    ui::Element screen = f.app().view().node().children.at(0);
    return screen.node().children.at(0).node().children.size();  // container > column
  };
  // Without a room in the own voice state there is no bar, even though the session is on this
  // channel.
  EXPECT_EQ(parts(), 3u);
  e.connection->voice[42].room_id = 9;
  EXPECT_EQ(parts(), 4u);
  f.app().voice.reset();
  // With the room still set but no voice session, the bar goes away again.
  EXPECT_EQ(parts(), 3u);
}

// The panel.

struct PanelFixture : ViewFixture {
  app::ChannelEntry* entry = nullptr;
  // Each instance has a signed-in user with channel 3, "Lounge", open on screen.
  PanelFixture() {
    sign_in();
    entry = &joined(*this, 3, "Lounge");
    app().view_channel = 3;
  }
  app::ChannelConnection& c() { return *entry->connection; }
  // Rebuilds the view with every list row built and looks for a button whose press holds an
  // app::Message that opens the channel settings.
  bool settings_button() {
    refresh();
    const ui::Element root = all_rows_built(app().view());
    return find_node(root.node(), [&](const ui::Node& n) {
             return n.kind == ui::Kind::Button && n.on_press &&
                    std::any_cast<app::Message>(&*n.on_press)->is<app::msg::OpenChannelSettings>();
           }) != nullptr;
  }
};

TEST(ChannelPanel, SettingsButtonFollowsRightsAndFeatures) {
  struct Case {
    Permissions rights;
    std::vector<std::string> features;
    bool shown;
  } cases[] = {
      {Permissions::empty(), {"bans", "reports"}, false},
      {Permissions::BAN, {"bans"}, true},
      {Permissions::BAN, {"reports"}, false},
      {Permissions::MANAGE_MESSAGES, {"reports"}, true},
      {Permissions::MANAGE_MESSAGES, {"bans", "reportsx"}, false},
      {Permissions::CREATE_INVITES, {}, true},
      {Permissions::MANAGE_INVITES, {}, true},
      {Permissions::MANAGE_SERVER, {}, true},
      {Permissions::KICK | Permissions::MANAGE_ROOMS, {"bans", "reports"}, false},
  };
  for (const Case& k : cases) {
    PanelFixture f;
    f.c().permissions = k.rights;
    f.c().features = k.features;
    EXPECT_EQ(f.settings_button(), k.shown) << k.rights.fmt_debug() << " " << k.features.size();
  }
}

TEST(ChannelPanel, OpenReportsBadge) {
  struct Case {
    std::uint32_t reports;
    const char* badge;  // nullptr: none
  } cases[] = {{0, nullptr}, {7, "7"}, {100, "99+"}};
  for (const Case& k : cases) {
    PanelFixture f;
    f.c().permissions = Permissions::MANAGE_MESSAGES;
    f.c().features = {"reports"};
    f.c().open_reports = k.reports;
    f.refresh();
    const ui::Element root = all_rows_built(f.app().view());
    const ui::Node* button = find_node(root.node(), [&](const ui::Node& n) {
      return n.kind == ui::Kind::Button && n.on_press &&
             std::any_cast<app::Message>(&*n.on_press)->is<app::msg::OpenChannelSettings>();
    });
    ASSERT_TRUE(button);
    // The badge is taken to be the first text inside the settings button that starts with a digit.
    const ui::Node* any_digits = find_node(*button, [](const ui::Node& n) {
      return n.kind == ui::Kind::Text && !n.text.empty() && std::isdigit(static_cast<unsigned char>(n.text[0]));
    });
    if (k.badge) {
      ASSERT_TRUE(any_digits) << k.reports;
      EXPECT_EQ(any_digits->text, k.badge);
    } else {
      EXPECT_FALSE(any_digits) << k.reports;
    }
  }
  PanelFixture f;  // without the reports feature there is no badge
  // CREATE_INVITES keeps the button shown, so the missing badge comes from the missing feature and
  // not from a missing button.
  f.c().permissions = Permissions::MANAGE_MESSAGES | Permissions::CREATE_INVITES;
  f.c().open_reports = 5;
  EXPECT_TRUE(f.settings_button());
  EXPECT_FALSE(f.shows("5"));
}

TEST(ChannelPanel, LeaveConfirmationCases) {
  struct Case {
    const char* label;
    bool membership;
    protocol::Role role;
    const char* explanation;
    const char* second;
    std::function<bool(const app::Message&)> sent;
  };
  const std::string question = "Leave " + app::isolate("Lounge") +
                               "? You'll stop being a member; to come back you may need a new invite.";
  // Without the membership feature even an owner is offered only removal from the list. With it,
  // an owner gets an explanation and no confirming button, and a member gets the question with a
  // "Leave" button.
  const Case cases[] = {
      {"older server", false, protocol::Role::Owner,
       "This channel's server is older and can't take you off its members. You can remove it from your list; "
       "you'll still count as a member there.",
       "Remove from list",
       [](const app::Message& m) {
         return m.is<app::msg::RemoveChannel>() && m.as<app::msg::RemoveChannel>()->channel == 3;
       }},
      {"owner", true, protocol::Role::Owner,
       "You own this channel. To leave, first make another member the owner from their card.", nullptr, {}},
      {"member", true, protocol::Role::Member, question.c_str(), "Leave",
       [](const app::Message& m) { return m.is<app::msg::LeaveChannel>(); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    PanelFixture f;
    if (k.membership) f.c().features = {"membership"};
    f.c().you.role = k.role;
    // Before the prompt is opened the explanation is hidden.
    EXPECT_FALSE(f.shows(k.explanation));
    // The leave glyph opens the confirmation and turns red.
    const std::string glyph = ui::icon_utf8(ui::ICON_SIGN_OUT);
    auto sent = click_text(f, glyph);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].is<app::msg::LeaveChannelPrompt>());
    EXPECT_TRUE(sent[0].as<app::msg::LeaveChannelPrompt>()->shown);
    // Feeding the prompt message to the driver opens it; the click alone only produced the
    // message.
    f.driver.send(sent[0]);
    EXPECT_TRUE(f.shows(k.explanation));
    const ui::Element root = all_rows_built(f.app().view());
    const ui::Node* g = text_node(root, glyph);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->color, f.app().palette.danger);
    f.harness.frame();
    f.harness.save_png(screenshot_path(std::string("channel-leave-") + (k.second ? k.second : "owner") + ".png"));
    // "Remove from list" must appear only in the older-server case.
    EXPECT_EQ(f.shows("Remove from list"), k.second && std::string_view(k.second) == "Remove from list");
    if (k.second) {
      sent = click_text(f, k.second);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_TRUE(k.sent(sent[0]));
    } else {
      // The owner gets no leave button at all.
      EXPECT_EQ(std::ranges::count(f.harness.texts(), "Leave"), 0);
    }
    // The glyph toggles, and Cancel also closes: both send the prompt message with shown false.
    sent = click_text(f, glyph);  // pressing it again closes
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].as<app::msg::LeaveChannelPrompt>()->shown);
    sent = click_text(f, "Cancel");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].as<app::msg::LeaveChannelPrompt>()->shown);
  }
}

TEST(ChannelPanel, InvitationAndItsLink) {
  PanelFixture f;
  const std::string link = "pilsar://127.0.0.1:7700/abcdefghijklmnopqrstuvwxyz#invite";
  f.entry->invite_link = link;
  EXPECT_FALSE(f.shows("Invite people"));
  // A link set on the entry stays hidden until the user holds CREATE_INVITES.
  EXPECT_FALSE(f.shows("Link ready · click to copy")) << "a link without the right is not shown";
  f.c().permissions = Permissions::CREATE_INVITES;
  auto sent = click_text(f, "Invite people");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].is<app::msg::CreateInvite>());
  // The link is shown cut to its first 28 characters plus an ellipsis, but clicking it copies the
  // full link.
  const std::string cut = link.substr(0, 28) + "…";
  EXPECT_TRUE(f.shows(cut));
  f.harness.frame();
  f.harness.save_png(screenshot_path("channel-panel-invite.png"));
  sent = click_text(f, cut);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].is<app::msg::CopyToClipboard>());
  EXPECT_EQ(sent[0].as<app::msg::CopyToClipboard>()->text, link);
}

TEST(ChannelPanel, SpanishLabels) {
  PanelFixture f;
  f.c().permissions = Permissions::CREATE_INVITES;
  f.c().join_policy = protocol::JoinPolicy::InviteAndPassword;
  f.c().rules = "x";
  f.c().features = {"membership"};
  // Every optional part is switched on at once, so each Spanish label can be checked in one view.
  f.entry->flags.leave_prompt = true;
  f.entry->invite_link = "pilsar://x";
  UI_LANGUAGE = 1;
  const std::string question = "¿Salir de " + app::isolate("Lounge") +
                               "? Dejarás de ser miembro; para volver quizás necesites una nueva invitación.";
  for (const std::string& t : {std::string("invitación + contraseña"), std::string("Invitar gente"),
                              std::string("Link listo · clic para copiar"), std::string("Reglas"),
                              std::string("Cancelar"), std::string("Salir"), question})
    EXPECT_TRUE(f.shows(t)) << t;
}

TEST(ChannelPanel, JoinPolicyLabels) {
  PanelFixture f;
  const std::pair<protocol::JoinPolicy, const char*> cases[] = {
      {protocol::JoinPolicy::Open, "open"},
      {protocol::JoinPolicy::Password, "password protected"},
      {protocol::JoinPolicy::InviteOnly, "invite only"},
      {protocol::JoinPolicy::InviteAndPassword, "invite + password"}};
  for (auto [policy, label] : cases) {
    f.c().join_policy = policy;
    EXPECT_TRUE(f.shows(label)) << label;
  }
}

TEST(ChannelPanel, SectionHeaderPlusOpensTheNewRoomForm) {
  ui::Harness h(300, 100);
  // A section with a room kind gets a plus that opens the new-room form for that kind. The members
  // section, with no kind, gets none.
  h.view([] { return view::view_section_header(ui::dark_palette(), "VOICE", protocol::RoomKind::Voice, 3); });
  h.frame();
  auto title = h.find_text("VOICE");
  ASSERT_TRUE(title);
  auto plus = h.find_text(ui::icon_utf8(ui::ICON_PLUS));
  ASSERT_TRUE(plus);
  h.click(center_of(*plus).x, center_of(*plus).y);
  auto sent = h.messages_of<app::Message>();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].is<app::msg::OpenNewRoom>());
  EXPECT_EQ(sent[0].as<app::msg::OpenNewRoom>()->kind, protocol::RoomKind::Voice);
  h.view([] { return view::view_section_header(ui::dark_palette(), "MEMBERS", std::nullopt, 3); });
  EXPECT_FALSE(h.find_text(ui::icon_utf8(ui::ICON_PLUS)));
}

// Badges and the name order.

// Every form that asks for text takes the keyboard focus as it opens: the core
// names an input, and the view it leads to has that input to take the keys.
TEST(Focus, FormsThatAskForTextTakeTheKeys) {
  struct Case {
    const char* form;
    std::function<void(ViewFixture&)> open;
    const char* id;
  };
  // Each case opens one form and names the input id the core should focus. The channel-password
  // case needs a pending join of channel 9 refused for want of a password, which is what makes the
  // dialog show the password field.
  const Case cases[] = {
      {"new room", [](ViewFixture& f) { f.driver.send(app::msg::OpenNewRoom{protocol::RoomKind::Text}); }, "new-room"},
      {"room editor", [](ViewFixture& f) { f.driver.send(app::msg::EditRoom{1}); }, "room-name"},
      {"message edit", [](ViewFixture& f) { f.driver.send(app::msg::StartEdit{5}); }, "message-edit"},
      {"report", [](ViewFixture& f) { f.driver.send(app::msg::ReportMessage{5}); }, "report-note"},
      {"photo report",
       [](ViewFixture& f) { f.driver.send(app::msg::ReportMedia{std::pair{kBo, std::uint8_t(0)}}); },
       "media-report-note"},
      {"rules editor",
       [](ViewFixture& f) {
         f.app().channel_settings.emplace();
         f.app().channel_settings->channel = 7;
         f.driver.send(app::msg::ChannelSettingsTabSelected{app::ChannelSettingsTab::Rules});
       },
       "rules-editor"},
      {"add channel", [](ViewFixture& f) { f.driver.send(app::msg::OpenAddChannel{}); }, "add-input"},
      {"channel password",
       [](ViewFixture& f) {
         // The dialog's join is refused for want of a password.
         f.driver.send(app::msg::OpenAddChannel{});
         f.app().add_channel->pending = 9;
         f.add_channel(9);
         f.driver.send(app::msg::ChannelEvent{
             9, net::NetEvent{net::NetEvent::Failed{net::JoinFailure::Rejected{protocol::RejectReason::PasswordRequired}}},
             0});
       },
       "add-password"},
  };
  for (const Case& k : cases) {
    ViewFixture f;
    f.sign_in();
    app::ChannelEntry& e = joined(f, 7, "Lounge");
    // These rights and features let every form in the cases open, and message 5 in room 1, written
    // by the user, gives the edit and report forms their target.
    e.connection->permissions = Permissions::MANAGE_SERVER | Permissions::MANAGE_ROOMS | Permissions::MANAGE_MESSAGES;
    e.connection->features = {"reports", "rules"};
    e.connection->you = e.connection->members.at(kAna);
    protocol::Message m;
    m.id = 5;
    m.room_id = 1;
    m.author_id = kAna;
    m.body = "hello";
    e.connection->messages[1].put(m);
    e.selected_room = 1;
    f.app().view_channel = 7;
    // Drops the effects of the setup so that only those of the open step are read.
    f.driver.take_effects();
    k.open(f);
    std::optional<std::string> focus;
    for (const auto& a : f.driver.take_effects())
      if (a.type == ui::Task::Type::Focus) focus = a.text;
    EXPECT_EQ(focus, std::optional<std::string>(k.id)) << k.form;
    f.refresh();
    f.harness.frame();
    // Running the focus task against the drawn view proves an input with that id is there to take
    // the keys.
    f.harness.run(ui::Task::focus(k.id));
    EXPECT_EQ(f.harness.focused_id(), std::optional<std::string>(k.id)) << k.form << ": no such input in the view";
  }
}

TEST(Badges, CountReadsUpTo99) {
  // Counts up to 99 show as they are; anything above reads "99+".
  const std::pair<std::uint32_t, const char*> cases[] = {{0, "0"}, {7, "7"}, {99, "99"}, {100, "99+"}, {250, "99+"}};
  for (auto [count, want] : cases) {
    ui::Element b = view::view_count_badge(ui::dark_palette(), count);
    const ui::Node* t = find_node(b.node(), [](const ui::Node& n) { return n.kind == ui::Kind::Text; });
    ASSERT_TRUE(t);
    EXPECT_EQ(t->text, want);
  }
}

TEST(Badges, LiveBadgeWatchesOnlyOthersWhenAllowed) {
  ViewFixture f;
  // A share of channel 3 watched already is tinted and inert; a watch of the
  // same share id on another channel does not count.
  struct Case {
    std::uint32_t share;
    bool may_watch;
    std::optional<std::pair<std::uint64_t, std::uint32_t>> watch;
    bool pressable, tinted;
  } cases[] = {{42, true, {}, false, true},
               {43, false, {}, false, false},
               {43, true, {}, true, false},
               {43, true, std::pair{3, 43}, false, true},
               {43, true, std::pair{4, 43}, true, false}};
  for (const Case& k : cases) {
    f.app().direct_sessions.clear();
    if (k.watch)
      f.app().direct_sessions.push_back(std::make_shared<app::ScreenWatchSession>(k.watch->first, k.watch->second));
    ui::Harness h(200, 100);
    h.view([&] { return view::view_live_badge(f.app(), 3, 42, k.share, k.may_watch); });
    h.frame();
    auto live = h.find_text("LIVE");
    ASSERT_TRUE(live);
    h.click(center_of(*live).x, center_of(*live).y);
    auto sent = h.messages_of<app::Message>();
    EXPECT_EQ(sent.size(), k.pressable ? 1u : 0u) << k.share << k.may_watch;
    if (k.pressable) {
      EXPECT_EQ(sent.at(0).as<app::msg::WatchShare>()->share, 43u);
    }
    const ui::Element b = view::view_live_badge(f.app(), 3, 42, k.share, k.may_watch);
    // Only a pressable badge is wrapped in a tooltip.
    EXPECT_EQ(b.node().kind == ui::Kind::Tooltip, k.pressable);
    // The own share and a watched one are drawn danger-tinted.
    const ui::Node* button = find_node(b.node(), [](const ui::Node& n) { return n.kind == ui::Kind::Button; });
    ASSERT_TRUE(button);
    const ui::ButtonLook look = button->button_style(ui::Status::Idle);
    EXPECT_EQ(look.text_color == f.app().palette.danger, k.tinted) << k.share;
  }
  f.app().direct_sessions.clear();
  UI_LANGUAGE = 1;
  const ui::Element b = view::view_live_badge(f.app(), 3, 42, 43, true);
  EXPECT_TRUE(text_node(b, "EN VIVO"));
}

TEST(Badges, MemberNameOrder) {
  app::ChannelConnection c;
  const auto uid = [](std::uint8_t n) {
    app::Uuid u{};
    u.bytes[15] = n;
    return u;
  };
  // "bob2" gets uid 1 and "Bob" uid 3; the later checks use those ids directly.
  const char* names[] = {"Émile", "bob2", "alice", "Bob", "Zed", "ÅSA"};
  std::vector<app::Uuid> ids;
  for (std::uint8_t i = 0; i < std::size(names); ++i) {
    protocol::Member m;
    m.user_id = uid(i);
    m.display_name = names[i];
    c.members.upsert(m);
    ids.push_back(m.user_id);
  }
  // An id with no member entry is compared as the name "?".
  const app::Uuid unknown = uid(99);  // sorts as "?"
  ids.push_back(unknown);
  // A stable sort with the comparator as less-than; the expected order below only holds if it is a
  // strict weak order.
  std::ranges::stable_sort(ids, [&](const app::Uuid& a, const app::Uuid& b) { return view::member_name_less(c, a, b); });
  std::vector<std::string> order;
  for (const auto& id : ids) order.push_back(id == unknown ? "?" : c.members.at(id).display_name);
  // "?" (0x3F) comes before letters; case does not count; å (0xC3 0xA5) before
  // é (0xC3 0xA9), both after every ASCII letter.
  EXPECT_EQ(order, (std::vector<std::string>{"?", "alice", "Bob", "bob2", "Zed", "ÅSA", "Émile"}));
  // An id compared with itself is not less, as a strict order requires.
  EXPECT_FALSE(view::member_name_less(c, uid(3), uid(3)));
  // "Bob" is a prefix of "bob2" once case is ignored, so it sorts first, and the reverse
  // comparison is false.
  EXPECT_TRUE(view::member_name_less(c, uid(3), uid(1))) << "Bob before bob2";
  EXPECT_FALSE(view::member_name_less(c, uid(1), uid(3)));
}

// The add-channel dialog.

TEST(AddChannelDialog, PasswordFieldAfterARefusal) {
  ViewFixture f;
  f.sign_in();
  f.driver.send(app::msg::OpenAddChannel{});
  f.app().add_channel->password = "secret";
  // The password text alone does not show the field; only the show_password flag does.
  EXPECT_FALSE(f.shows("Channel password")) << "no field without the flag, even with text";
  f.app().add_channel->show_password = true;
  f.app().add_channel->error = "Wrong password";
  f.refresh();
  f.harness.frame();
  f.harness.save_png(screenshot_path("add-channel-password.png"));
  auto address = f.harness.find_id("add-input");
  // The input's value is found by its text even though the field hides it on screen.
  auto password = f.harness.find_text("secret");  // hidden on screen, the value is what the input holds
  auto error = f.harness.find_text("Wrong password");
  auto join = f.harness.find_text("Join");
  ASSERT_TRUE(address && password && error && join);
  // Top to bottom: address, password, error, then the Join button.
  EXPECT_LT(address->y, password->y);
  EXPECT_LT(password->y, error->y);
  EXPECT_LT(error->y, join->y);
  f.harness.click(center_of(*password).x, center_of(*password).y);
  f.harness.type("!");
  auto sent = f.take();
  ASSERT_FALSE(sent.empty());
  ASSERT_TRUE(sent.back().is<app::msg::AddChannelPasswordChanged>());
  // Typing sends the whole new value, the old text with the key appended, not just the key typed.
  EXPECT_EQ(sent.back().as<app::msg::AddChannelPasswordChanged>()->text, "secret!");
  // Enter in the password field submits the dialog with one AddChannel message.
  f.harness.key(ui::Key::Enter);
  sent = f.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].is<app::msg::AddChannel>());
  UI_LANGUAGE = 1;
  // The password is cleared before the Spanish check, so the field is found by its label alone.
  f.app().add_channel->password.clear();
  EXPECT_TRUE(f.shows("Contraseña del canal"));
}

TEST(AddChannelDialog, ConnectingDisablesJoinButEnterStillSubmits) {
  ViewFixture f;
  f.sign_in();
  f.driver.send(app::msg::OpenAddChannel{});
  f.app().add_channel->pending = 77;
  f.app().add_channel->address = "127.0.0.1:7700";
  // While a join is pending the Join label is replaced by "Connecting…", and clicking that sends
  // nothing.
  EXPECT_FALSE(f.shows("Join"));
  auto sent = click_text(f, "Connecting…");
  EXPECT_TRUE(sent.empty());
  auto address = f.harness.find_id("add-input");
  ASSERT_TRUE(address);
  f.harness.click(address->x + 20, address->y + 10);
  // Discards whatever the focusing click sent, so only Enter's message is counted.
  f.take();
  f.harness.key(ui::Key::Enter);
  sent = f.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].is<app::msg::AddChannel>());
}

}  // namespace
}  // namespace pilsar::test
