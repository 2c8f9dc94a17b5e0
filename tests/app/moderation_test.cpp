// Channel settings, member actions and the report dialogs' fields.
#include <gtest/gtest.h>

#include "app_driver/app_driver.hpp"
#include "i18n/i18n.hpp"

namespace pilsar::test {
namespace {

namespace msg = app::msg;
using protocol::ClientMessage;
using protocol::Permissions;
namespace cm = protocol::client_message;

// Test helper that puts one connected channel entry into the app and keeps the receiving end of
// that entry's command queue, so a test can read every command the app tried to send to the
// server.
struct Channel {
  notify::Receiver<ClientMessage> sent;

  // A connected entry with a command queue we can read.
  Channel(app::App& app, std::uint64_t id, Permissions permissions, std::vector<std::string> features) {
    // The sender goes into the entry and the receiver stays here, so after the entry is moved into
    // app.channels this object can still see what was queued; setting view_channel makes this the
    // channel that view-wide messages act on.
    auto [tx, rx] = notify::unbounded_queue<ClientMessage>();
    sent = std::move(rx);
    app::ChannelEntry e;
    e.server.id = id;
    e.status.value = app::ChannelStatus::Connected{};
    e.connection.emplace();
    e.connection->server_name = "Lounge";
    e.connection->permissions = permissions;
    e.connection->features = std::move(features);
    e.commands = std::move(tx);
    app.channels.push_back(std::move(e));
    app.view_channel = id;
  }
  // Drains everything queued so far without waiting; tests use it both to count what a step sent
  // and to throw away earlier requests before the step they check.
  std::vector<ClientMessage> take() {
    std::vector<ClientMessage> out;
    while (auto m = sent.try_recv()) out.push_back(std::move(*m));
    return out;
  }
};

template <class T>
bool is(const ClientMessage& m) {
  return std::holds_alternative<T>(m.value);
}

// Every channel in these tests gets the same three features, so only the permissions differ
// between cases.
const std::vector<std::string> kAll{"bans", "reports", "rules"};

// The first tab depends on the rights held: with all rights it opens on Reports only when reports
// are open, otherwise on General, and a lone right picks its own tab. Send-only rights open
// nothing. The number of list requests sent on opening is 3 with all rights and 1 with one.
TEST(ChannelSettings, FirstTabAndListRequestsFollowTheRights) {
  struct Case {
    Permissions perms;
    std::uint32_t open_reports;
    std::optional<app::ChannelSettingsTab> tab;
    std::size_t requests;
  };
  const Permissions all = Permissions::MANAGE_SERVER | Permissions::MANAGE_MESSAGES | Permissions::BAN |
                          Permissions::CREATE_INVITES;
  const Case cases[] = {
      {all, 2, app::ChannelSettingsTab::Reports, 3},
      {all, 0, app::ChannelSettingsTab::General, 3},
      {Permissions::MANAGE_INVITES, 0, app::ChannelSettingsTab::Invites, 1},
      {Permissions::BAN, 0, app::ChannelSettingsTab::Banned, 1},
      {Permissions::MANAGE_MESSAGES, 0, app::ChannelSettingsTab::Reports, 1},
      {Permissions::SEND_MESSAGES, 0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // A fresh driver per case, so no open settings or queued commands carry over from the previous
    // case.
    AppDriver d;
    Channel ch(d.app(), 5, c.perms, kAll);
    d.app().channels[0].connection->open_reports = c.open_reports;
    d.send(msg::OpenChannelSettings{});
    ASSERT_EQ(d.app().channel_settings.has_value(), c.tab.has_value()) << c.perms.fmt_debug();
    if (c.tab) {
      EXPECT_EQ(d.app().channel_settings->tab, *c.tab) << c.perms.fmt_debug();
      // 604800 seconds is 7 days, the invite lifetime the form starts with.
      EXPECT_EQ(d.app().channel_settings->invite_expiry, std::optional<std::uint64_t>(604800));
    }
    EXPECT_EQ(ch.take().size(), c.requests) << c.perms.fmt_debug();
  }
}

// Each save sends one command built from the form, and the name is trimmed, so "  Den \n" goes out
// as "Den". An empty password field sends no password, and empty rules are sent as "" with a
// "Rules removed" notice.
TEST(ChannelSettings, SavesSendWhatTheFormHoldsAndSayWhenNotConnected) {
  AppDriver d;
  Channel ch(d.app(), 5, Permissions::MANAGE_SERVER, kAll);
  d.send(msg::OpenChannelSettings{});
  d.send(msg::ChannelNameChanged{"  Den \n"});
  d.send(msg::SaveChannelName{});
  d.send(msg::JoinPolicyChanged{protocol::JoinPolicy::Password});
  d.send(msg::SaveAccess{});
  d.send(msg::RulesEditorAction{""});
  d.send(msg::SaveRules{});
  auto sent = ch.take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(std::get<cm::SetName>(sent[0].value).name, "Den");
  EXPECT_FALSE(std::get<cm::SetAccess>(sent[1].value).password) << "an empty field sends no password";
  EXPECT_EQ(std::get<cm::SetRules>(sent[2].value).text, "");
  EXPECT_EQ(d.app().notice.text, "Rules removed");

  // Dropping the sender stands for a lost connection while the receiver here stays alive, so the
  // final take() shows that no later save queued anything.
  d.app().channels[0].commands.reset();  // the connection dropped
  d.send(msg::SaveChannelName{});
  EXPECT_EQ(d.app().notice.text, "This channel is not connected right now");
  // Nothing typed is lost to a save that could not be sent, and each says so.
  d.send(msg::ChannelPasswordChanged{"door-key"});
  // Clearing the notice first shows that this save set the message itself, not the earlier name
  // save.
  d.app().notice.text.reset();
  d.send(msg::SaveAccess{});
  EXPECT_EQ(d.app().channel_settings->password, "door-key");
  EXPECT_EQ(d.app().notice.text, "This channel is not connected right now");
  // Here the status also says retrying, and rules typed in the editor must still survive the
  // failed save.
  d.app().channels[0].status.value = app::ChannelStatus::Retrying{2, 0};
  d.send(msg::RulesEditorAction{"Be kind"});
  d.app().notice.text.reset();
  d.send(msg::SaveRules{});
  EXPECT_EQ(d.app().channel_settings->rules, "Be kind");
  EXPECT_EQ(d.app().notice.text, "This channel is not connected right now");
  d.app().notice.text.reset();
  d.send(msg::CreateInvite{});
  EXPECT_EQ(d.app().notice.text, "This channel is not connected right now");
  EXPECT_TRUE(ch.take().empty());
}

// With the ban list not yet loaded, a ban sends one command. Once a list exists, the ban is
// followed by ListBans so the shown list is refreshed. Action 3 sends Kick, action 1 sends SetRole
// with Admin, and an id that matches no channel sends nothing.
TEST(MemberActions, BanAsksForTheBanListOnlyOnceItIsShown) {
  AppDriver d;
  Channel ch(d.app(), 5, Permissions::BAN, kAll);
  const account::Uuid who{};
  app::run_member_action(d.app(), 5, {who, 4});
  EXPECT_EQ(ch.take().size(), 1u);
  d.app().channels[0].connection->bans.emplace();
  app::run_member_action(d.app(), 5, {who, 4});
  auto sent = ch.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(is<cm::Ban>(sent[0]) && is<cm::ListBans>(sent[1]));
  app::run_member_action(d.app(), 5, {who, 3});
  app::run_member_action(d.app(), 5, {who, 1});
  sent = ch.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(is<cm::Kick>(sent[0]));
  EXPECT_EQ(std::get<cm::SetRole>(sent[1].value).role, protocol::Role::Admin);
  app::run_member_action(d.app(), 99, {who, 3});  // a channel removed meanwhile
  EXPECT_TRUE(ch.take().empty());
}

// Picking action 3 from the member menu closes the menu and moves the profile card to Confirm
// without sending. Only RunMemberAction sends the single command and closes the card.
TEST(MemberActions, MenuRoleChangesRunAtOnceOthersWaitOnTheCard) {
  AppDriver d;
  Channel ch(d.app(), 5, Permissions::KICK, kAll);
  const account::Uuid who{};
  d.send(msg::OpenMemberMenu{who});
  d.send(msg::MemberMenuAction{{who, 3}});
  EXPECT_FALSE(d.app().member_menu);
  EXPECT_TRUE(std::holds_alternative<app::ProfileCard::Confirm>(d.app().profile_card.state));
  EXPECT_TRUE(ch.take().empty());
  d.send(msg::RunMemberAction{{who, 3}});
  EXPECT_FALSE(d.app().profile_card.open());
  EXPECT_EQ(ch.take().size(), 1u);
}

// Report action 3 only resolves the report, while action 0 deletes the message first and then
// resolves it. A note longer than 1000 characters is refused and the previous note is kept.
TEST(Reports, ActionsNotesAndInvites) {
  AppDriver d;
  Channel ch(d.app(), 5, Permissions::MANAGE_SERVER | Permissions::MANAGE_MESSAGES, kAll);
  d.send(msg::OpenChannelSettings{});
  // Drops the list requests that opening the settings sent.
  ch.take();
  d.send(msg::ReportAction{42, 3, {}});
  auto sent = ch.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(is<cm::ResolveReport>(sent[0]));
  d.send(msg::ReportAction{42, 0, {}});
  sent = ch.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(is<cm::DeleteMessage>(sent[0]) && is<cm::ResolveReport>(sent[1]));

  d.app().report_dialog.emplace();
  d.send(msg::ReportNoteChanged{"fine"});
  d.send(msg::ReportNoteChanged{std::string(1001, 'x')});
  EXPECT_EQ(d.app().report_dialog->note, "fine");

  // The channel panel's invite while another channel's settings are open: 7 days, no limit.
  Channel other(d.app(), 6, Permissions::CREATE_INVITES, kAll);
  // The open settings belong to channel 5 and ask for 3 uses. The invite goes to channel 6, now
  // the viewed one, with no use limit and the 7-day lifetime.
  d.app().channel_settings->invite_uses = 3;
  d.send(msg::CreateInvite{});
  sent = other.take();
  ASSERT_EQ(sent.size(), 1u);
  const auto& invite = std::get<cm::CreateInvite>(sent[0].value);
  EXPECT_FALSE(invite.max_uses);
  EXPECT_EQ(invite.expires_in, std::optional<std::uint64_t>(604800));
}

}  // namespace
}  // namespace pilsar::test

namespace pilsar::test {
namespace {

namespace sm = protocol::server_message;

// Returns whether the message was handled as an administration message for the first channel; Pong
// yields false.
bool apply(app::App& app, protocol::ServerMessage m) { return app::apply_admin_message(app, app.channels[0], m); }

// Known refusal texts map to fixed wording, chosen by code and text. Rate limits that mention
// reports get their own message. "not found" is worded differently for a voice room. Unknown input
// errors pass the server's text through, and an empty Forbidden text gets the generic permission
// message.
TEST(ServerAdmin, RefusalsBecomeNoticesInTheUsersLanguage) {
  AppDriver d;
  Channel ch(d.app(), 5, Permissions{}, kAll);
  struct Case {
    protocol::ErrorCode code;
    std::string text;
    std::string want;
  };
  const std::string long_text(5000, 'x');
  const Case cases[] = {
      {protocol::ErrorCode::RateLimited, "too many reports today", "You've reached today's limit of reports"},
      {protocol::ErrorCode::RateLimited, "too many", "You're going too fast, wait a moment"},
      {protocol::ErrorCode::NotFound, "Room not found", "That no longer exists"},
      {protocol::ErrorCode::NotFound, "voice room not found", "That room no longer exists"},
      {protocol::ErrorCode::InvalidInput, "names must be 1-64 characters", "Names go from 1 to 64 characters"},
      {protocol::ErrorCode::InvalidInput, "something new", "something new"},
      {protocol::ErrorCode::Forbidden, "", "You don't have permission to do that"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(apply(d.app(), protocol::ServerMessage{sm::Error{c.code, c.text}}));
    EXPECT_EQ(d.app().notice.text, c.want) << c.text;
  }
  apply(d.app(), protocol::ServerMessage{sm::Error{protocol::ErrorCode::InvalidInput, long_text}});
  EXPECT_LT(d.app().notice.text->size(), 400u) << "a server's own text is capped";
  // The language is switched back straight after the call, so later tests keep the default. The
  // notice was already produced in Spanish when the message was applied.
  UI_LANGUAGE = 1;
  apply(d.app(), protocol::ServerMessage{sm::Error{protocol::ErrorCode::InvalidInput, "names must be 1-64 characters"}});
  UI_LANGUAGE = 0;
  EXPECT_EQ(d.app().notice.text, "Los nombres van de 1 a 64 caracteres");
}

// A created invite sets the channel's invite link but leaves the unknown invite list unset. A
// later list that still contains it keeps the link, and an empty list clears it.
TEST(ServerAdmin, InvitesReportsAndRules) {
  AppDriver d;
  Channel ch(d.app(), 5, Permissions{}, kAll);
  auto& entry = d.app().channels[0];
  entry.server.host = "chat.example";
  entry.server.port = 7700;
  protocol::Invite invite;
  invite.code = "abc";
  apply(d.app(), protocol::ServerMessage{sm::InviteCreated{invite}});
  EXPECT_FALSE(entry.connection->invites) << "an unknown list stays unknown";
  ASSERT_TRUE(entry.invite_link);
  apply(d.app(), protocol::ServerMessage{sm::Invites{{invite}}});
  EXPECT_TRUE(entry.invite_link) << "still listed";
  apply(d.app(), protocol::ServerMessage{sm::Invites{}});
  EXPECT_FALSE(entry.invite_link) << "revoked or expired";

  // Open-report counts trigger a reload only after the report list has been loaded and only when
  // the count changes: 2 before loading and 0 after an empty list send nothing, then 1 sends one
  // request and is stored.
  apply(d.app(), protocol::ServerMessage{sm::ReportsOpen{2}});
  EXPECT_TRUE(ch.take().empty()) << "the list was never loaded";
  apply(d.app(), protocol::ServerMessage{sm::Reports{}});
  apply(d.app(), protocol::ServerMessage{sm::ReportsOpen{0}});
  EXPECT_TRUE(ch.take().empty()) << "same count";
  apply(d.app(), protocol::ServerMessage{sm::ReportsOpen{1}});
  EXPECT_EQ(ch.take().size(), 1u);
  EXPECT_EQ(entry.connection->open_reports, 1u);

  // Receiving rules, even empty ones, clears the flag that they were already shown.
  entry.flags.rules_shown = true;
  apply(d.app(), protocol::ServerMessage{sm::Rules{""}});
  EXPECT_FALSE(entry.flags.rules_shown);
  EXPECT_FALSE(apply(d.app(), protocol::ServerMessage{sm::Pong{}})) << "not an administration message";
}

}  // namespace
}  // namespace pilsar::test

namespace pilsar::test {
namespace {

// An upsert for the user's own id replaces the member entry and also updates the connection's own
// record. Removal erases the member, and a non-member message such as Pong reports false.
TEST(ServerMembers, UpsertReplacesAndKeepsYouCurrentRemoveForgets) {
  AppDriver d;
  Channel ch(d.app(), 5, Permissions{}, kAll);
  // This reference stays valid only while no other channel is pushed into app.channels.
  auto& c = *d.app().channels[0].connection;
  protocol::Member me;
  me.user_id.bytes[0] = 1;
  me.display_name = "Me";
  c.you = me;
  me.display_name = "Me again";
  me.role = protocol::Role::Admin;
  EXPECT_TRUE(app::apply_voice_message(d.app(), d.app().channels[0],
                                        protocol::ServerMessage{protocol::server_message::MemberUpserted{me}}));
  EXPECT_EQ(c.you.display_name, "Me again");
  EXPECT_EQ(c.members.at(me.user_id).role, protocol::Role::Admin);
  app::apply_voice_message(d.app(), d.app().channels[0],
                            protocol::ServerMessage{protocol::server_message::MemberRemoved{me.user_id}});
  EXPECT_TRUE(c.members.empty());
  EXPECT_FALSE(app::apply_voice_message(d.app(), d.app().channels[0],
                                         protocol::ServerMessage{protocol::server_message::Pong{}}));
}

}  // namespace
}  // namespace pilsar::test
