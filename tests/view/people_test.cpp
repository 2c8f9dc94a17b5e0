// The member list, the room list, the profile card and the member menu: what
// they show under which rights, and the messages their controls send.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "fixture.hpp"
#include "view/channel_parts.hpp"

namespace pilsar::test {
namespace {

namespace msg = app::msg;
using protocol::Permissions;
using protocol::Role;
using protocol::RoomKind;

// Only the last byte is set, to n; tests tell users apart by n. People uses user(1) for the
// signed-in user.
app::Uuid user(std::uint8_t n) {
  app::Uuid u;
  u.bytes[15] = n;
  return u;
}

// The username follows the number, so person 2 is "user2"; this is what the menu header "@user2"
// and the copied "user1" rely on.
protocol::Member person(std::uint8_t n, std::string name, bool online, Role role = Role::Member) {
  protocol::Member m;
  m.user_id = user(n);
  m.username = "user" + std::to_string(n);
  m.display_name = std::move(name);
  m.online = online;
  m.role = role;
  return m;
}

// A signed-in app with one connected channel whose members the test sets.
struct People : ViewFixture {
  // Points at the entry that add_channel returned for channel 7; every helper reads the connection
  // through it.
  app::ChannelEntry* entry = nullptr;

  // Clears the member list and inserts only the user, person 1 "Me" as Owner, so each test adds
  // exactly the members it needs.
  People() {
    sign_in();
    entry = &add_channel(7);
    app().view_channel = 7;
    conn().members.clear();
    conn().you = person(1, "Me", true, Role::Owner);
    conn().members.upsert(conn().you);
  }
  app::ChannelConnection& conn() { return *entry->connection; }
  void add(const protocol::Member& m) { conn().members.upsert(m); }
  // Wraps a builder in a 248 px fixed-width container with 10 px padding, so the panel lays out at
  // a fixed width.
  void part(std::function<ui::Element()> f) {
    harness.view([f = std::move(f)] { return ui::container(f()).width(ui::Fixed(248)).padding(10); });
  }
  // The panel, whose list ends with the members.
  void member_list() {
    part([this] { return view::view_channel_panel(app(), *entry, conn()); });
  }
  void room_list() {
    part([this] { return view::view_room_list(app(), *entry, conn()); });
  }
  // The shown texts among the wanted ones, in tree order.
  std::vector<std::string> shown_of(const std::vector<std::string>& wanted) {
    std::vector<std::string> out;
    for (auto& t : harness.texts())
      if (std::ranges::find(wanted, t) != wanted.end()) out.push_back(t);
    return out;
  }
  // Exact match against any text in the built tree, whether drawn or not.
  bool has(std::string_view t) {
    auto all = harness.texts();
    return std::ranges::find(all, t) != all.end();
  }
};

TEST(MemberList, OnlineFirstInNameOrderOfflineFoldedUntilShown) {
  People f;
  f.add(person(9, "Cy", true));
  f.add(person(3, "Ada", true, Role::Admin));
  f.add(person(2, "Eve", false));
  f.add(person(4, "Dan", false));
  f.add(person(5, "Bea", true));
  f.member_list();
  const std::vector<std::string> names{"Ada", "Bea", "Cy", "Dan", "Eve", "Me"};
  // Online members come in name order, and "Me" sorts among them, so 4 are online. The 2 offline
  // members stay folded and are only counted in their header.
  EXPECT_EQ(f.shown_of(names), (std::vector<std::string>{"Ada", "Bea", "Cy", "Me"}));
  EXPECT_TRUE(f.has("ONLINE · 4"));
  ASSERT_TRUE(f.has("OFFLINE · 2"));
  // The header's chevron points right while folded and down when open.
  EXPECT_TRUE(f.has(ui::icon_utf8(ui::ICON_CHEVRON_RIGHT)));
  f.harness.frame();
  auto header = f.harness.find_text("OFFLINE · 2");
  auto at = center_of(*header);
  f.harness.click(at.x, at.y);
  auto sent = f.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].is<msg::ToggleOfflineMembers>());

  // The flag is set directly; the ToggleOfflineMembers message above is only checked, never run.
  f.entry->flags.show_offline = true;
  f.member_list();
  // Unfolded, the offline members follow every online one, again in name order.
  EXPECT_EQ(f.shown_of(names), (std::vector<std::string>{"Ada", "Bea", "Cy", "Me", "Dan", "Eve"}));
  EXPECT_TRUE(f.has(ui::icon_utf8(ui::ICON_CHEVRON_DOWN)));
}

TEST(MemberList, NamesCompareWithoutCase) {
  People f;
  f.conn().members.clear();
  f.add(person(7, "bob2", true));
  f.add(person(8, "alice", true));
  f.add(person(9, "Bob", true));
  std::vector<std::string> names;
  for (const protocol::Member* m : view::members_by_presence(f.conn(), true)) names.push_back(m->display_name);
  // A case-insensitive compare puts "alice" before "Bob", and "Bob" before "bob2" because it is a
  // prefix of it; a plain byte compare would put "Bob" first.
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "Bob", "bob2"}));
}

TEST(MemberList, EqualNamesKeepUserIdOrderAndAllOfflineShowsZeroOnline) {
  People f;
  f.conn().members.clear();
  // Inserted as 8, 2, 5 with equal names; the result must come back ordered by user id: 2, 5, 8.
  f.add(person(8, "Sam", false));
  f.add(person(2, "Sam", false));
  f.add(person(5, "Sam", false));
  const auto offline = view::members_by_presence(f.conn(), false);
  ASSERT_EQ(offline.size(), 3u);
  EXPECT_EQ(offline[0]->user_id, user(2));
  EXPECT_EQ(offline[1]->user_id, user(5));
  EXPECT_EQ(offline[2]->user_id, user(8));
  EXPECT_TRUE(view::members_by_presence(f.conn(), true).empty());
  f.member_list();
  // With nobody online, the online header still shows, with 0, and the folded offline members keep
  // "Sam" out of the tree.
  EXPECT_TRUE(f.has("ONLINE · 0"));
  EXPECT_TRUE(f.has("OFFLINE · 3"));
  EXPECT_FALSE(f.has("Sam"));

  // All online: no offline header at all.
  f.conn().members.clear();
  f.add(person(2, "Sam", true));
  f.member_list();
  EXPECT_TRUE(f.has("ONLINE · 1"));
  EXPECT_EQ(std::ranges::count_if(f.harness.texts(), [](auto& t) { return t.starts_with("OFFLINE"); }), 0);
}

TEST(MemberList, RowsOpenTheCardOnClickAndTheMenuOnSecondaryClickAndMarkRoles) {
  People f;
  f.add(person(3, "Ada", false, Role::Owner));
  f.entry->flags.show_offline = true;
  f.member_list();
  f.harness.frame();
  auto ada = f.harness.find_text("Ada");
  ASSERT_TRUE(ada);
  auto at = center_of(*ada);
  f.harness.click(at.x, at.y);
  // Button 3 is the secondary click; together with the primary click it must yield exactly two
  // messages, both aimed at user(3).
  f.harness.click(at.x, at.y, 3);
  auto sent = f.take();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(sent[0].is<msg::OpenProfileCard>());
  EXPECT_EQ(sent[0].as<msg::OpenProfileCard>()->user, user(3));
  ASSERT_TRUE(sent[1].is<msg::OpenMemberMenu>());
  EXPECT_EQ(sent[1].as<msg::OpenMemberMenu>()->user, user(3));
  // Two owners (the user and Ada), no admin glyph.
  EXPECT_EQ(std::ranges::count(f.harness.texts(), ui::icon_utf8(ui::ICON_OWNER)), 2);
  EXPECT_EQ(std::ranges::count(f.harness.texts(), ui::icon_utf8(ui::ICON_ADMIN)), 0);
}

TEST(MemberList, ALargeChannelBuildsOnlyTheRowsOnScreenAndScrollsToTheLast) {
  People f;
  f.conn().members.clear();
  std::vector<protocol::Member> many;
  char name[32];
  for (std::uint16_t i = 0; i < 3000; ++i) {
    protocol::Member m;
    // The index is split over the last two id bytes, so all 3000 ids differ. The zero-padded
    // "Member %04u" makes name order equal index order.
    m.user_id.bytes[14] = static_cast<std::uint8_t>(i >> 8);
    m.user_id.bytes[15] = static_cast<std::uint8_t>(i);
    std::snprintf(name, sizeof name, "Member %04u", unsigned(i));
    m.display_name = name;
    // Even indices are online, which gives 1500 online. "Member 2999" is odd, so it is the last
    // offline member and ends the list.
    m.online = i % 2 == 0;
    m.role = i == 2 ? Role::Owner : i == 4 ? Role::Admin : Role::Member;
    many.push_back(m);
  }
  f.conn().members.assign(many);
  f.conn().you = many[0];
  f.entry->flags.show_offline = true;
  auto member_rows = [&] {
    return std::ranges::count_if(f.harness.texts(), [](const std::string& t) { return t.starts_with("Member "); });
  };
  for (const bool light : {false, true}) {
    f.set_palette(light);
    f.harness.frame();
    EXPECT_TRUE(f.has("ONLINE · 1500"));
    EXPECT_TRUE(f.has("Member 0000"));
    EXPECT_FALSE(f.has("Member 2999"));
    // Only rows near the viewport are built, so far fewer than 3000 texts exist; the top shows
    // "Member 0000" and not "Member 2999".
    EXPECT_LT(member_rows(), 40) << "rows out of view are not built";
    f.harness.save_png(screenshot_path(std::string("member-list-large-top-") + (light ? "light" : "dark") + ".png"));
  }
  // The wheel over the panel takes it to the end, where the last offline member is in view.
  for (int i = 0; i < 200; ++i) {
    f.harness.wheel(120, 500, -10.0f);
    f.harness.frame();
  }
  const auto last = f.harness.find_text("Member 2999");
  ASSERT_TRUE(last);
  EXPECT_LE(last->y + last->h, 720.0f);
  EXPECT_GT(last->y, 600.0f);
  EXPECT_FALSE(f.has("Member 0000"));
  EXPECT_LT(member_rows(), 40);
  // Switching language and rebuilding must not reset the scroll position.
  UI_LANGUAGE = 1;
  f.refresh();
  f.harness.frame();
  f.harness.save_png(screenshot_path("member-list-large-end-es.png"));
  EXPECT_TRUE(f.has("Member 2999")) << "a rebuild keeps the place in the list";
}

// ----- room list -----

struct RoomList : People {
  RoomList() {
    // Two text rooms and one voice room; general (10) is selected.
    conn().rooms = {{10, RoomKind::Text, "general", 0},
                    {20, RoomKind::Voice, "talk", 0},
                    {11, RoomKind::Text, "random", 1}};
    entry->selected_room = 10;
  }
};

TEST(RoomListView, WithoutManageRoomsNoPlusNoEditorButAnOpenNewRoomForm) {
  RoomList f;
  // Without MANAGE_ROOMS, the editor stored on the entry is ignored, but the open new-room form
  // still shows.
  f.entry->room_editor = app::RoomEditor{"renamed", 10, false};
  f.entry->new_room = app::NewRoomForm{RoomKind::Voice, "den"};
  f.room_list();
  EXPECT_TRUE(f.has("general"));
  EXPECT_FALSE(f.has("renamed")) << "no editor without the right";
  EXPECT_TRUE(f.has("den")) << "the open form is shown whatever the rights";
  EXPECT_EQ(f.harness.find_kind(ui::Kind::Hover).size(), 0u);

  f.conn().permissions = Permissions::MANAGE_ROOMS;
  f.room_list();
  EXPECT_TRUE(f.has("renamed"));
  EXPECT_FALSE(f.has("general")) << "the editor takes the row's place";
  // With the right, the row being edited loses its Hover Edit button, so only random and talk keep
  // one.
  EXPECT_EQ(f.harness.find_kind(ui::Kind::Hover).size(), 2u) << "random and talk get the Edit button";
}

TEST(RoomListView, UnreadMentionsAndTheEditorsControls) {
  RoomList f;
  f.conn().permissions = Permissions::MANAGE_ROOMS;
  // A count of 150 is shown as "99+". The selected room's entry draws no badge, so "2" never
  // appears.
  f.entry->unread[11] = {12, 150};
  f.entry->unread[10] = {3, 2};  // the selected room shows no badge
  f.room_list();
  EXPECT_TRUE(f.has("99+"));
  EXPECT_FALSE(f.has("2"));

  // The first text room: Move up does nothing, Move down and Save send.
  f.entry->room_editor = app::RoomEditor{"lobby", 10, false};
  f.room_list();
  f.harness.frame();
  auto glyph = [&](char32_t g) {
    auto r = f.harness.find_text(ui::icon_utf8(g));
    EXPECT_TRUE(r);
    return center_of(*r);
  };
  // general is the first text room, so Move up sends nothing. Move down sends MoveRoom with
  // direction 1, and the check sends SaveRoom: two messages from three clicks.
  for (char32_t g : {ui::ICON_CHEVRON_UP, ui::ICON_CHEVRON_DOWN, ui::ICON_CHECK}) {
    auto at = glyph(g);
    f.harness.click(at.x, at.y);
  }
  auto sent = f.take();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(sent[0].is<msg::MoveRoom>());
  EXPECT_EQ(sent[0].as<msg::MoveRoom>()->direction, 1);
  EXPECT_TRUE(sent[1].is<msg::SaveRoom>());

  // The confirmation names the stored name, isolated, not the one being typed.
  f.entry->room_editor->delete_prompt = true;
  f.room_list();
  EXPECT_TRUE(f.has("Delete #\u2068general\u2069 and all its messages?"));
}

TEST(RoomListView, TheEditButtonIsDrawnOnlyUnderThePointerAndOpensTheEditor) {
  RoomList f;
  f.conn().permissions = Permissions::MANAGE_ROOMS;
  f.room_list();
  // Moving the pointer far away means no row is hovered; the glyph's box still exists in the tree
  // but must be a single flat colour.
  f.harness.move(1000, 700);
  f.harness.frame();
  auto general = f.harness.find_text("general");
  auto glyph = f.harness.find_text(ui::icon_utf8(ui::ICON_EDIT));  // the first row's
  ASSERT_TRUE(general && glyph);
  // The first Edit glyph found must sit on general's row, within 12 px of its vertical centre.
  EXPECT_NEAR(glyph->y + glyph->h / 2, general->y + general->h / 2, 12.0f);
  auto distinct_colours = [&] {
    std::set<std::tuple<int, int, int>> seen;
    for (int y = int(glyph->y); y < int(glyph->bottom()); ++y)
      for (int x = int(glyph->x); x < int(glyph->right()); ++x) {
        const ui::Color c = f.harness.pixel(x, y);
        seen.insert({int(c.r * 255), int(c.g * 255), int(c.b * 255)});
      }
    return seen.size();
  };
  EXPECT_EQ(distinct_colours(), 1u) << "nothing drawn there away from the row";
  f.harness.move(general->x + 4, general->y + general->h / 2);
  f.harness.frame();
  f.harness.save_png(screenshot_path("room-list-edit-hover.png"));
  EXPECT_GT(distinct_colours(), 1u) << "the glyph shows over the hovered row";
  auto at = center_of(*glyph);
  f.harness.click(at.x, at.y);
  auto sent = f.take();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].is<msg::EditRoom>());
  EXPECT_EQ(sent[0].as<msg::EditRoom>()->room, 10);
}

TEST(RoomListView, VoicePeopleInNameOrderWithMarksAndVolumes) {
  RoomList f;
  f.add(person(2, "Bea", true));
  f.add(person(3, "Ada", true));
  // Voice states are keyed by SSRC. SSRC 1 is the user's own state, in talk (room 20), next to
  // Bea, Ada and user 9, who has no member record.
  f.conn().your_ssrc = 1;
  f.conn().voice[1] = {user(1), 20, 1, false, false};
  f.conn().voice[5] = {user(2), 20, 5, true, true};
  f.conn().voice[6] = {user(3), 20, 6, true, false};
  f.conn().voice[7] = {user(9), 20, 7, false, false};  // no member record
  // Gains are keyed by the user id's text. 1.5 must read "150%", and only one "%" text may appear
  // in total.
  f.app().settings.voice.user_volumes[user(2).to_string()] = 1.5f;
  f.app().settings.voice.user_volumes[user(3).to_string()] = 1.005f;
  f.room_list();
  EXPECT_EQ(f.shown_of({"Ada", "Bea", "Me"}), (std::vector<std::string>{"Ada", "Bea", "Me"}));
  EXPECT_TRUE(f.has("?")) << "a state without a member";
  EXPECT_TRUE(f.has("150%"));
  EXPECT_EQ(std::ranges::count_if(f.harness.texts(), [](auto& t) { return t.ends_with("%"); }), 1);
  EXPECT_EQ(std::ranges::count(f.harness.texts(), ui::icon_utf8(ui::ICON_HEADPHONES_OFF)), 1);
  EXPECT_EQ(std::ranges::count(f.harness.texts(), ui::icon_utf8(ui::ICON_MIC_OFF)), 1);
  // The user is in this room: its row joins nothing.
  f.harness.frame();
  auto talk = f.harness.find_text("talk");
  auto at = center_of(*talk);
  // The user is already in talk, so clicking its row sends nothing.
  f.harness.click(at.x, at.y);
  EXPECT_TRUE(f.take().empty());
}

// ----- profile card -----

struct Card : People {
  Card() {
    add(person(2, "Bo", true));
    app().profile_card = app::ProfileCard{7, user(2), app::ProfileCard::Open{}};
    refresh();
  }
  // Sets the user's role both on conn().you and on the user's record in the member list, so both
  // copies agree. It then sets the rights, the server features and Bo's role, and rebuilds.
  void set(Role you, Permissions perms, std::vector<std::string> features, Role them = Role::Member) {
    conn().you.role = you;
    change_member(conn(), conn().you.user_id, [&](protocol::Member& m) { m.role = you; });
    conn().permissions = perms;
    conn().features = std::move(features);
    change_member(conn(), user(2), [&](protocol::Member& m) { m.role = them; });
    refresh();
  }
};

TEST(ProfileCardView, ModerationFollowsRoleRightsAndServerFeatures) {
  const Permissions all = Permissions::KICK | Permissions::BAN | Permissions::MANAGE_ROLES;
  const std::string older = "This channel's server (v0.2.0) doesn't support managing members from the app yet.";
  struct Case {
    const char* name;
    Role you, them;
    Permissions perms;
    std::vector<std::string> features;
    std::vector<std::string> shown;
  };
  // The two features gate separate parts. Without "member-admin" nothing but the older-server text
  // shows, with the server version quoted. Without "membership", an owner with no rights gets no
  // block, because only the ownership transfer needs no right.
  const std::vector<std::string> labels{"ROLE", "Kick", "Ban", "Make owner", older};
  const Case cases[] = {
      {"owner with every right", Role::Owner, Role::Member, all, {"member-admin", "membership"},
       {"ROLE", "Kick", "Ban", "Make owner"}},
      {"admin: no chips, no ownership", Role::Admin, Role::Member, all, {"member-admin", "membership"},
       {"Kick", "Ban"}},
      {"equal role: nothing", Role::Admin, Role::Admin, all, {"member-admin", "membership"}, {}},
      {"owner without rights: only the transfer, which needs none", Role::Owner, Role::Member, Permissions{},
       {"member-admin", "membership"}, {"Make owner"}},
      {"owner without rights on a server without transfers: no block", Role::Owner, Role::Member, Permissions{},
       {"member-admin"}, {}},
      {"owner with kick only, no membership feature", Role::Owner, Role::Member, Permissions::KICK,
       {"member-admin"}, {"Kick"}},
      {"older server: the text alone", Role::Owner, Role::Member, all, {}, {older}},
  };
  for (const auto& c : cases) {
    Card f;
    f.conn().server_version = "0.2.0";
    f.set(c.you, c.perms, c.features, c.them);
    EXPECT_EQ(f.shown_of(labels), c.shown) << c.name;
  }
}

TEST(ProfileCardView, OwnCardShowsOnlyWhoAndVolumeLabelsFollowTheStoredGain) {
  Card f;
  f.app().friends.emplace();
  f.app().profile_card.user = user(1);
  // On the user's own card only who it is shows: no friend button, no volume.
  EXPECT_TRUE(f.shows("@user1"));
  EXPECT_FALSE(f.shows("Add friend"));
  EXPECT_FALSE(f.shows("100%"));

  f.app().profile_card.user = user(2);
  EXPECT_TRUE(f.shows("Add friend"));
  EXPECT_TRUE(f.shows("100%"));
  // The stored gain is shown times 100: 3.5 reads "350%" and 0.05 reads "5%".
  f.app().settings.voice.user_volumes[user(2).to_string()] = 3.5f;
  EXPECT_TRUE(f.shows("350%"));
  f.app().settings.voice.user_volumes[user(2).to_string()] = 0.05f;
  EXPECT_TRUE(f.shows("5%"));
  // Friends wins over blocked; the lists are read in order.
  account::Person bo;
  bo.id = user(2);
  f.app().friends->friends.push_back(bo);
  f.app().friends->blocked.push_back(bo);
  EXPECT_TRUE(f.shows("Friends"));
  EXPECT_FALSE(f.shows("Blocked"));
}

TEST(ProfileCardView, ConfirmationIsolatesTheNameAndItsButtonsSendTheAwaitingAction) {
  Card f;
  // The name begins with U+202E (right-to-left override). Every quote of it must be wrapped in
  // isolates, so it cannot reorder the text around it.
  change_member(f.conn(), user(2), [](protocol::Member& m) { m.display_name = "\u202Eevil"; });
  f.set(Role::Owner, Permissions::KICK | Permissions::BAN | Permissions::MANAGE_ROLES, {"member-admin", "membership"});
  // Action kind 5 asks for the ownership transfer; kind 3 below asks for the kick.
  f.app().profile_card.state = app::ProfileCard::Confirm{{user(2), 5}};
  EXPECT_TRUE(f.shows("Make \u2068\u202Eevil\u2069 the owner? You'll become an admin, and only \u2068\u202Eevil\u2069 "
                      "will be able to invite people or give the channel back."));
  EXPECT_FALSE(f.shows("Kick")) << "never buttons and confirmation together";
  EXPECT_TRUE(f.shows("Member")) << "the chips stay";
  f.app().profile_card.state = app::ProfileCard::Confirm{{user(2), 3}};
  ASSERT_TRUE(f.shows("Kick \u2068\u202Eevil\u2069? They can come back with an invite."));
  f.harness.frame();
  // The clicks are Kick (the confirm button), the Admin chip (kind 1), the Member chip and Cancel.
  // Cancel sends ConfirmMemberAction with kind 255.
  for (const char* label : {"Kick", "Admin", "Member", "Cancel"}) {
    auto r = f.harness.find_text(label);
    ASSERT_TRUE(r) << label;
    auto at = center_of(*r);
    f.harness.click(at.x, at.y);
  }
  auto sent = f.take();
  // The Member chip is the current role: it sends nothing.
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_TRUE(sent[0].is<msg::RunMemberAction>());
  EXPECT_EQ(sent[0].as<msg::RunMemberAction>()->action, (app::MemberAction{user(2), 3}));
  ASSERT_TRUE(sent[1].is<msg::RunMemberAction>());
  EXPECT_EQ(sent[1].as<msg::RunMemberAction>()->action, (app::MemberAction{user(2), 1}));
  ASSERT_TRUE(sent[2].is<msg::ConfirmMemberAction>());
  EXPECT_EQ(sent[2].as<msg::ConfirmMemberAction>()->action.kind, 255);
}

// ----- member menu -----

TEST(MemberMenuView, PlacementKeepsTheCardInsideTheWindow) {
  EXPECT_EQ(view::member_menu_height(true, 0), 120.0f);
  EXPECT_EQ(view::member_menu_height(false, 0), 154.0f);
  // Each extra row adds (232.2 - 154) / 2 = 39.1 px.
  EXPECT_NEAR(view::member_menu_height(false, 2), 232.2f, 0.01f);
  using P = std::pair<float, float>;
  // A 230 px wide menu opened at (1270, 700) is pulled to 1280 - 230 - 8 = 1042 and 720 - 154 - 8
  // = 558. A 200 px window or a point near the origin clamps it to the 8 px margin.
  EXPECT_EQ(view::place_member_menu(1270, 700, 1280, 720, 154), (P{1042, 558}));
  EXPECT_EQ(view::place_member_menu(100, 50, 200, 720, 154), (P{8, 50}));
  EXPECT_EQ(view::place_member_menu(3, 2, 1280, 720, 154), (P{8, 8}));
  // A window size of 0 x 0 leaves the point as given.
  EXPECT_EQ(view::place_member_menu(1270, 700, 0, 0, 154), (P{1270, 700})) << "no size reported yet";
}

struct Menu : People {
  // window_facts() is shared state. The fixture saves it, sets 1280 x 720 for placement, and
  // restores the saved copy in its destructor.
  app::WindowFacts saved = app::window_facts();
  Menu() {
    add(person(2, "Bo", true));
    app::window_facts().width = 1280;
    app::window_facts().height = 720;
  }
  ~Menu() { app::window_facts() = saved; }
  // Opens the menu for user(who) on channel 7 at (x, y), then rebuilds and draws a frame, so rects
  // can be searched.
  void open(std::uint8_t who, float x, float y) {
    app().member_menu = app::MemberMenu{user(who), 7, x, y};
    refresh();
    harness.frame();
  }
};

TEST(MemberMenuView, OpenedNearTheCornerTheWholeCardStaysInTheWindow) {
  Menu f;
  f.set_palette(false);
  f.conn().features = {"member-admin", "membership"};
  f.conn().permissions = Permissions::KICK | Permissions::BAN | Permissions::MANAGE_ROLES;
  f.open(2, 1270, 710);
  f.harness.save_png(screenshot_path("member-menu-corner.png"));
  const std::vector<std::string> rows{"View profile", "Copy username", "Make admin", "Make owner", "Kick", "Ban"};
  EXPECT_EQ(f.shown_of(rows), rows);
  for (const auto& label : rows) {
    auto r = f.harness.find_text(label);
    ASSERT_TRUE(r) << label;
    // Every row must start at or right of 1042, where a 230 px card with an 8 px margin begins,
    // and end above 720.
    EXPECT_GE(r->x, 1280 - 230 - 8) << label;
    EXPECT_LE(r->bottom(), 720) << label;
  }
  // A press on the header does nothing; one outside closes; Kick asks through the card.
  auto header = center_of(*f.harness.find_text("@user2"));
  // The header press must send Noop and the Kick press MemberMenuAction kind 3. The secondary
  // press at (100, 100), outside the card, must send CloseMemberMenu.
  f.harness.click(header.x, header.y);
  auto kick = center_of(*f.harness.find_text("Kick"));
  f.harness.click(kick.x, kick.y);
  f.harness.click(100, 100, 3);
  auto sent = f.take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].is<msg::Noop>());
  ASSERT_TRUE(sent[1].is<msg::MemberMenuAction>());
  EXPECT_EQ(sent[1].as<msg::MemberMenuAction>()->action, (app::MemberAction{user(2), 3}));
  EXPECT_TRUE(sent[2].is<msg::CloseMemberMenu>());
}

TEST(MemberMenuView, ModerationRowsFollowRoleRightsAndFeatures) {
  struct Case {
    const char* name;
    Role you, them;
    Permissions perms;
    std::vector<std::string> features;
    std::vector<std::string> rows;
  };
  const Permissions all = Permissions::KICK | Permissions::BAN | Permissions::MANAGE_ROLES;
  const std::vector<std::string> labels{"Make admin", "Remove admin", "Make owner", "Kick", "Ban"};
  const Case cases[] = {
      {"admin over a member", Role::Admin, Role::Member, all, {"member-admin", "membership"}, {"Kick", "Ban"}},
      {"owner over an admin", Role::Owner, Role::Admin, all, {"member-admin", "membership"},
       {"Remove admin", "Make owner", "Kick", "Ban"}},
      {"no member-admin feature", Role::Owner, Role::Member, all, {"membership"}, {}},
      {"equal role", Role::Admin, Role::Admin, all, {"member-admin"}, {}},
  };
  for (const auto& c : cases) {
    Menu f;
    f.conn().you.role = c.you;
    change_member(f.conn(), user(2), [&](protocol::Member& m) { m.role = c.them; });
    f.conn().permissions = c.perms;
    f.conn().features = c.features;
    f.open(2, 100, 100);
    EXPECT_EQ(f.shown_of(labels), c.rows) << c.name;
  }
  // The user's own menu: no volume, no moderation.
  Menu f;
  f.open(1, 100, 100);
  EXPECT_TRUE(f.has("Copy username"));
  EXPECT_FALSE(f.has("100%"));
  auto copy = center_of(*f.harness.find_text("Copy username"));
  f.harness.click(copy.x, copy.y);
  auto sent = f.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].as<msg::CopyToClipboard>()->text, "user1");
}

// ----- member actions end to end: controls, core, command queue -----

// Presses every button of the member menu and then of the profile card, runs
// each member action they send through the core (confirming on the card where
// it asks), and returns the kinds of request that reached the channel's queue.
std::set<std::string> requests_reaching_the_server(Role you, Permissions perms) {
  // Bo is the target. The user's role is written on both copies, and a queue is attached, so
  // requests that the core sends can be read back from rx.
  People f;
  f.add(person(2, "Bo", true));
  f.conn().you.role = you;
  change_member(f.conn(), f.conn().you.user_id, [&](protocol::Member& m) { m.role = you; });
  f.conn().permissions = perms;
  f.conn().features = {"member-admin", "membership"};
  auto [tx, rx] = notify::unbounded_queue<protocol::ClientMessage>();
  f.entry->commands = std::move(tx);

  // Clicks the centre of every Button found in one drawn frame and returns all the messages that
  // followed.
  auto press_all = [&] {
    f.refresh();
    f.harness.frame();
    for (const ui::Rect& r : f.harness.find_kind(ui::Kind::Button)) {
      auto at = center_of(r);
      f.harness.click(at.x, at.y);
    }
    return f.take();
  };
  // The card's confirm button for the action awaiting there, pressed.
  auto confirm = [&] {
    const auto* awaiting = std::get_if<app::ProfileCard::Confirm>(&f.app().profile_card.state);
    if (!awaiting) return;
    // Kind 3 is confirmed with "Kick", 4 with "Ban", and any other kind with "Transfer". Only the
    // RunMemberAction messages from that press are run.
    const std::uint8_t kind = awaiting->action.kind;
    f.refresh();
    auto r = f.harness.find_text(kind == 3 ? "Kick" : kind == 4 ? "Ban" : "Transfer");
    ASSERT_TRUE(r) << int(kind);
    auto at = center_of(*r);
    f.harness.click(at.x, at.y);
    for (auto& m : f.take())
      if (m.is<msg::RunMemberAction>()) f.driver.send(m);
  };

  f.app().member_menu = app::MemberMenu{user(2), 7, 200, 200};
  for (auto& m : press_all()) {
    if (!m.is<msg::MemberMenuAction>()) continue;
    // The menu is reopened before each action, so every press is handled as if the menu were still
    // open. The card is closed afterwards, so the next action starts with no confirmation pending.
    f.app().member_menu = app::MemberMenu{user(2), 7, 200, 200};
    f.driver.send(m);
    confirm();
    f.app().profile_card.state = app::ProfileCard::Closed{};
  }
  f.app().member_menu.reset();
  f.app().profile_card = app::ProfileCard{7, user(2), app::ProfileCard::Open{}};
  for (auto& m : press_all()) {
    if (!m.is<msg::ConfirmMemberAction>() && !m.is<msg::RunMemberAction>()) continue;
    // The card is reset to Open before each message, so each action runs on a freshly opened card.
    f.app().profile_card = app::ProfileCard{7, user(2), app::ProfileCard::Open{}};
    f.driver.send(m);
    confirm();
  }

  std::set<std::string> out;
  // Drains everything queued. A request of any other kind is recorded as "other", so it shows up
  // in the set and fails the comparison.
  while (auto m = rx.try_recv()) {
    if (std::holds_alternative<protocol::client_message::SetRole>(m->value)) out.insert("role");
    else if (std::holds_alternative<protocol::client_message::Kick>(m->value)) out.insert("kick");
    else if (std::holds_alternative<protocol::client_message::Ban>(m->value)) out.insert("ban");
    else if (std::holds_alternative<protocol::client_message::TransferOwnership>(m->value)) out.insert("owner");
    else out.insert("other");
  }
  return out;
}

TEST(MemberActions, OnlyTheRequestsTheUsersRightsAllowReachTheServer) {
  const Permissions all = Permissions::KICK | Permissions::BAN | Permissions::MANAGE_ROLES;
  struct Case {
    const char* name;
    Role you;
    Permissions perms;
    std::set<std::string> requests;
  };
  const Case cases[] = {
      {"owner with every right", Role::Owner, all, {"role", "kick", "ban", "owner"}},
      {"admin who may kick", Role::Admin, Permissions::KICK, {"kick"}},
      {"admin who may ban and manage roles (roles need the owner)", Role::Admin,
       Permissions::BAN | Permissions::MANAGE_ROLES, {"ban"}},
      {"owner without rights may still hand the channel over", Role::Owner, Permissions{}, {"owner"}},
      {"a member, whatever the rights", Role::Member, all, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(requests_reaching_the_server(c.you, c.perms), c.requests) << c.name;
}

}  // namespace
}  // namespace pilsar::test
