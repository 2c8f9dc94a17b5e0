// Channel settings, member actions and the report dialogs' fields.
#include <gtest/gtest.h>

#include "app_driver/app_driver.hpp"

namespace pilsar::test {
namespace {

namespace msg = app::msg;
using protocol::ClientMessage;
using protocol::Permissions;
namespace cm = protocol::client_message;

struct Channel {
  notify::Receiver<ClientMessage> sent;

  // A connected entry with a command queue we can read.
  Channel(app::App& app, std::uint64_t id, Permissions permissions, std::vector<std::string> features) {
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

const std::vector<std::string> kAll{"bans", "reports", "rules"};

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
    AppDriver d;
    Channel ch(d.app(), 5, c.perms, kAll);
    d.app().channels[0].connection->open_reports = c.open_reports;
    d.send(msg::OpenChannelSettings{});
    ASSERT_EQ(d.app().channel_settings.has_value(), c.tab.has_value()) << c.perms.fmt_debug();
    if (c.tab) {
      EXPECT_EQ(d.app().channel_settings->tab, *c.tab) << c.perms.fmt_debug();
      EXPECT_EQ(d.app().channel_settings->invite_expiry, std::optional<std::uint64_t>(604800));
    }
    EXPECT_EQ(ch.take().size(), c.requests) << c.perms.fmt_debug();
  }
}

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

  d.app().channels[0].commands.reset();  // the connection dropped
  d.send(msg::SaveChannelName{});
  EXPECT_EQ(d.app().notice.text, "This channel is not connected right now");
}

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

TEST(Reports, ActionsNotesAndInvites) {
  AppDriver d;
  Channel ch(d.app(), 5, Permissions::MANAGE_SERVER | Permissions::MANAGE_MESSAGES, kAll);
  d.send(msg::OpenChannelSettings{});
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
