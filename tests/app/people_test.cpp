// Members and presence from the server, member actions from the menu and the
// card, per-person volumes, and the room requests, through the core driver.
#include <fstream>
#include <sstream>

#include "i18n/i18n.hpp"
#include "room_fixture.hpp"

namespace pilsar::test {
namespace {

namespace cm = protocol::client_message;
using protocol::Role;
using protocol::RoomKind;

TEST(Members, JoiningGoingOfflineRenamingAndLeavingFollowTheServer) {
  RoomFixture f;
  auto cara = member(3, "cara", "Cara");
  f.server(SM::MemberUpserted{cara});
  ASSERT_TRUE(f.conn().members.contains(uid(3)));
  EXPECT_TRUE(f.conn().members.at(uid(3)).online);
  cara.online = false;
  cara.display_name = "Cara B";
  f.server(SM::MemberUpserted{cara});
  EXPECT_FALSE(f.conn().members.at(uid(3)).online) << "offline members stay listed";
  EXPECT_EQ(f.conn().members.at(uid(3)).display_name, "Cara B");
  EXPECT_EQ(f.conn().members.size(), 3u);

  // The user's own record follows too: a new role shows at once.
  auto me = f.conn().you;
  me.role = Role::Admin;
  f.server(SM::MemberUpserted{me});
  EXPECT_EQ(f.conn().you.role, Role::Admin);

  // A member who leaves takes their open card and menu along.
  f.d.send(msg::OpenProfileCard{uid(3)});
  f.app().member_menu = app::MemberMenu{uid(3), kChannel, 10, 10};
  f.server(SM::MemberUpserted{member(4, "dan", "Dan")});
  EXPECT_TRUE(f.app().profile_card.open()) << "another member's news leaves the card";
  f.server(SM::MemberRemoved{uid(3)});
  EXPECT_FALSE(f.conn().members.contains(uid(3)));
  EXPECT_FALSE(f.app().profile_card.open());
  EXPECT_FALSE(f.app().member_menu);
  EXPECT_TRUE(f.sent().empty()) << "member news asks the server for nothing";
}

// The names of the members online or offline, in the order the views list them.
std::vector<std::string> listed_by_name(const app::ChannelConnection& c, bool online) {
  std::vector<std::string> out;
  for (const protocol::Member* m : c.members.by_name(online)) out.push_back(m->display_name);
  return out;
}

TEST(Members, TheNameOrderFollowsJoinsRenamesPresenceAndLeaves) {
  RoomFixture f;
  using Names = std::vector<std::string>;
  EXPECT_EQ(listed_by_name(f.conn(), true), (Names{"Ana", "Bob"}));
  f.server(SM::MemberUpserted{member(3, "cara", "Cara")});
  f.server(SM::MemberUpserted{member(4, "aaron", "aaron")});
  EXPECT_EQ(listed_by_name(f.conn(), true), (Names{"aaron", "Ana", "Bob", "Cara"}));
  f.server(SM::MemberUpserted{member(3, "cara", "Émile", false)});
  EXPECT_EQ(listed_by_name(f.conn(), true), (Names{"aaron", "Ana", "Bob"}));
  EXPECT_EQ(listed_by_name(f.conn(), false), (Names{"Émile"}));
  f.server(SM::MemberUpserted{member(2, "bob", "zoe")});
  f.server(SM::MemberUpserted{member(5, "eve", "Eve", false)});
  EXPECT_EQ(listed_by_name(f.conn(), true), (Names{"aaron", "Ana", "zoe"}));
  EXPECT_EQ(listed_by_name(f.conn(), false), (Names{"Eve", "Émile"}));
  f.server(SM::MemberRemoved{uid(4)});
  f.server(SM::MemberUpserted{member(3, "cara", "Émile", true)});
  EXPECT_EQ(listed_by_name(f.conn(), true), (Names{"Ana", "zoe", "Émile"}));
  EXPECT_EQ(listed_by_name(f.conn(), false), (Names{"Eve"}));
}

TEST(MemberActions, EveryKindSendsItsOneRequestAndOnlyConfirmedOnesLeaveTheCard) {
  RoomFixture f;
  struct Case {
    std::uint8_t kind;
    CM request;
    bool card_stays;
  };
  const Case cases[] = {
      {0, cm::SetRole{kBob, Role::Member}, true},   {1, cm::SetRole{kBob, Role::Admin}, true},
      {2, cm::SetRole{kBob, Role::Owner}, true},    {3, cm::Kick{kBob}, false},
      {4, cm::Ban{kBob}, false},                    {5, cm::TransferOwnership{kBob}, false},
  };
  for (const auto& c : cases) {
    f.d.send(msg::OpenProfileCard{kBob});
    if (c.kind >= 3) {
      f.d.send(msg::ConfirmMemberAction{{kBob, c.kind}});
      EXPECT_TRUE(f.sent().empty()) << "asking is not doing, kind " << int(c.kind);
    }
    f.d.send(msg::RunMemberAction{{kBob, c.kind}});
    EXPECT_EQ(f.sent(), std::vector<CM>{c.request}) << int(c.kind);
    EXPECT_EQ(f.app().profile_card.open(), c.card_stays) << int(c.kind);
    if (c.card_stays) {
      EXPECT_TRUE(std::holds_alternative<app::ProfileCard::Open>(f.app().profile_card.state));
    }
  }
  // Cancel leaves the card open with nothing awaiting and sends nothing.
  f.d.send(msg::OpenProfileCard{kBob});
  f.d.send(msg::ConfirmMemberAction{{kBob, 4}});
  f.d.send(msg::ConfirmMemberAction{{kBob, 255}});
  EXPECT_TRUE(f.app().profile_card.open());
  EXPECT_TRUE(f.sent().empty());
  // A run with the card closed does nothing.
  f.d.send(msg::CloseProfileCard{});
  f.d.send(msg::RunMemberAction{{kBob, 3}});
  EXPECT_TRUE(f.sent().empty());
}

TEST(MemberActions, MenuRoleChangesGoAtOnceAndTheRestOpenTheCardForTheMenusChannel) {
  RoomFixture f;
  f.d.send(msg::OpenMemberMenu{kBob});
  ASSERT_TRUE(f.app().member_menu);
  f.d.send(msg::MemberMenuAction{{kBob, 1}});
  EXPECT_EQ(f.sent(), (std::vector<CM>{cm::SetRole{kBob, Role::Admin}}));
  EXPECT_FALSE(f.app().member_menu);
  EXPECT_FALSE(f.app().profile_card.open());

  f.d.send(msg::OpenMemberMenu{kBob});
  f.d.send(msg::MemberMenuAction{{kBob, 5}});
  EXPECT_TRUE(f.sent().empty());
  const auto* confirm = std::get_if<app::ProfileCard::Confirm>(&f.app().profile_card.state);
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->action, (app::MemberAction{kBob, 5}));
  EXPECT_EQ(f.app().profile_card.channel, kChannel);
  EXPECT_EQ(f.app().profile_card.user, kBob);
}

// While its channel is offline the card still shows the last known members;
// an action there cannot leave, so the card stays and says why.
TEST(MemberActions, OfflineChannelKeepsTheCardAndSaysItIsNotConnected) {
  using net::NetEvent;
  const NetEvent offline[] = {NetEvent{NetEvent::Retrying{std::chrono::seconds(2)}},
                              NetEvent{NetEvent::Failed{net::JoinFailure::Unreachable{"x"}}}};
  for (const NetEvent& event : offline)
    for (std::uint8_t kind : {1, 3, 4, 5}) {
      RoomFixture f;
      f.entry().flags.saved = true;
      f.d.send(msg::ChannelEvent{kChannel, event, 0});
      ASSERT_FALSE(f.entry().connected());
      f.d.send(msg::OpenProfileCard{kBob});
      if (kind >= 3) f.d.send(msg::ConfirmMemberAction{{kBob, kind}});
      const auto before = f.app().profile_card.state;
      f.d.send(msg::RunMemberAction{{kBob, kind}});
      EXPECT_TRUE(f.app().profile_card.open()) << int(kind);
      EXPECT_EQ(f.app().profile_card.state.index(), before.index()) << "a waiting action still waits";
      EXPECT_EQ(f.app().notice.text, "This channel is not connected right now") << int(kind);
      EXPECT_TRUE(f.sent().empty());
    }
  // The member menu's role change says the same, in the user's language.
  RoomFixture f;
  f.d.send(msg::ChannelEvent{kChannel, offline[0], 0});
  f.d.send(msg::OpenMemberMenu{kBob});
  UI_LANGUAGE = 1;
  f.d.send(msg::MemberMenuAction{{kBob, 1}});
  UI_LANGUAGE = 0;
  EXPECT_EQ(f.app().notice.text, "Este canal no está conectado ahora");
}

// Overlays of a removed channel draw nothing, yet an open one used to keep
// the composer of the channel shown next from taking Tab and paste.
TEST(Channels, RemovingAChannelClosesWhatPointsAtIt) {
  RoomFixture f;
  constexpr std::uint64_t kGone = 8;
  app::ChannelEntry gone;
  gone.server.id = kGone;
  f.app().channels.push_back(std::move(gone));
  f.app().view_channel = kGone;
  f.app().member_menu = app::MemberMenu{kBob, kGone, 1, 1};
  f.app().profile_card = app::ProfileCard{kGone, kBob, app::ProfileCard::Open{}};
  f.app().channel_settings.emplace().channel = kGone;
  f.app().report_dialog.emplace().channel = kGone;
  f.app().media_report.emplace().channel = kChannel;  // another channel's stays
  f.app().reconnect_on_focus = {kGone, kChannel};
  f.app().voice_lost_channel = kGone;

  f.d.send(msg::RemoveChannel{kGone});
  EXPECT_EQ(f.app().view_channel, kChannel);
  EXPECT_FALSE(f.app().member_menu);
  EXPECT_FALSE(f.app().profile_card.open());
  EXPECT_FALSE(f.app().channel_settings);
  EXPECT_FALSE(f.app().report_dialog);
  EXPECT_TRUE(f.app().media_report);
  EXPECT_EQ(f.app().reconnect_on_focus, std::set<std::uint64_t>{kChannel});
  EXPECT_FALSE(f.app().voice_lost_channel);

  f.d.send(msg::ComposerChanged{"hi @bo"});
  ui::KeyEvent tab;
  tab.key = ui::Key::Tab;
  f.d.send(msg::KeyPressed{tab});
  EXPECT_EQ(f.entry().composer, "hi @bob ") << "Tab completes the name again";
}

TEST(Volumes, AGainIsStoredByUserIdAndWrittenToTheSettingsFile) {
  RoomFixture f;
  f.d.send(msg::UserVolumeChanged{kBob, 1.5f});
  const auto& volumes = f.app().settings.voice.user_volumes;
  ASSERT_TRUE(volumes.contains(kBob.to_string()));
  EXPECT_FLOAT_EQ(volumes.at(kBob.to_string()), 1.5f);
  std::ifstream in(f.d.config_dir() / "settings.toml");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find(kBob.to_string()), std::string::npos);
  // Back to (about) 1.0 forgets the entry: the default needs none.
  f.d.send(msg::UserVolumeChanged{kBob, 0.995f});
  EXPECT_FALSE(volumes.contains(kBob.to_string()));
  // Out of the slider's range, as a hand-edited file may hold: kept as it is.
  f.d.send(msg::UserVolumeChanged{kBob, 3.5f});
  EXPECT_FLOAT_EQ(volumes.at(kBob.to_string()), 3.5f);
}

TEST(Rooms, TheNewRoomFormSendsForTheKindItWasOpenedFor) {
  RoomFixture f;
  f.d.send(msg::OpenNewRoom{RoomKind::Text});
  f.d.send(msg::NewRoomNameChanged{"news"});
  f.d.send(msg::OpenNewRoom{RoomKind::Voice});  // reopening for the other kind starts empty
  EXPECT_EQ(f.entry().new_room->name, "");
  f.d.send(msg::NewRoomNameChanged{"den"});
  f.d.send(msg::CreateRoom{});
  f.d.send(msg::CreateRoom{});  // the form is gone: nothing more
  EXPECT_EQ(f.sent(), (std::vector<CM>{cm::CreateRoom{RoomKind::Voice, "den"}}));
  f.d.send(msg::OpenNewRoom{RoomKind::Text});
  f.d.send(msg::CloseNewRoom{});
  EXPECT_FALSE(f.entry().new_room);
}

TEST(Rooms, TheEditorMovesVoiceRoomsAmongThemselvesAndDeletesOnlyAfterThePrompt) {
  RoomFixture f;
  f.conn().rooms.push_back({21, RoomKind::Voice, "quiet", 1});
  f.d.send(msg::EditRoom{21});
  ASSERT_TRUE(f.entry().room_editor);
  EXPECT_EQ(f.entry().room_editor->name, "quiet");
  f.d.send(msg::MoveRoom{-1});
  EXPECT_EQ(f.sent(), (std::vector<CM>{cm::MoveRoom{21, 0}, cm::MoveRoom{kVoice, 1}}));
  EXPECT_TRUE(f.entry().room_editor) << "moving keeps the editor open";
  f.d.send(msg::DeleteRoomPrompt{true});
  EXPECT_TRUE(f.entry().room_editor->delete_prompt);
  f.d.send(msg::DeleteRoomPrompt{false});
  EXPECT_TRUE(f.entry().room_editor);
  EXPECT_TRUE(f.sent().empty());
  f.d.send(msg::EditRoom{999});  // a room that is gone opens nothing new
  EXPECT_EQ(f.entry().room_editor->room_id, 21);
  f.d.send(msg::DeleteRoom{});
  EXPECT_EQ(f.sent(), (std::vector<CM>{cm::DeleteRoom{21}}));
  EXPECT_FALSE(f.entry().room_editor);
}

}  // namespace
}  // namespace pilsar::test
