// The channel settings screen, the rules page and the two report dialogs:
// what they show for a state and which messages their controls send.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>

#include <pilsar/protocol/invite.hpp>

#include "fixture.hpp"
#include "view/channel_parts.hpp"
#include "view/layers.hpp"

namespace pilsar::test {
namespace {

namespace msg = app::msg;
using app::ChannelSettingsTab;
using protocol::Permissions;

// The default permissions for Settings. With all three features it is the only set in the tab
// table that shows all five tabs and gives the wider 530-pixel column.
const Permissions kEvery = Permissions::MANAGE_SERVER | Permissions::CREATE_INVITES | Permissions::MANAGE_INVITES |
                           Permissions::BAN | Permissions::KICK | Permissions::MANAGE_MESSAGES;

// The first node of the tree whose own text (or joined rich text) is `text`.
const ui::Node* find_node(const ui::Element& e, std::string_view text) {
  // Depth-first and pre-order, so an ancestor that matches wins over its descendants. Nodes of any
  // kind other than Text or RichText never match, but their children are still searched.
  const ui::Node& n = e.node();
  // For RichText the node's own text comes first and each span's text is appended in order, so a
  // line split across styled spans still matches as one string.
  std::string shown = n.text;
  if (n.kind == ui::Kind::RichText)
    for (const auto& s : n.spans) shown += s.text;
  if ((n.kind == ui::Kind::Text || n.kind == ui::Kind::RichText) && shown == text) return &n;
  // The returned pointer points into `e`'s tree. Callers therefore keep the Element alive while
  // they read it, as the tests do with a local `screen` or `layer`.
  for (const auto& c : n.children)
    if (const ui::Node* found = find_node(c, text)) return found;
  return nullptr;
}

// True when the text is shown and clicking it sends nothing.
bool clicks_nothing(ViewFixture& f, std::string_view text) {
  // The state may have been changed directly since the last draw, so the harness is rebuilt before
  // searching.
  f.refresh();
  auto r = f.harness.find_text(text);
  // A control that isn't drawn at all returns false here. It does not count as inert.
  if (!r) return false;
  f.harness.click(center_of(*r).x, center_of(*r).y);
  // take() drains whatever the click sent. An empty result means the control sent nothing.
  return f.take().empty();
}

// A signed-in user viewing channel 7, with the channel settings dialog open on it. The
// constructor's arguments pick the permissions, the server features and the first tab.
struct Settings : ViewFixture {
  // Points at the entry add_channel returns. c() reaches the connection through it, so it must be
  // set before c() or s() is used.
  app::ChannelEntry* entry = nullptr;

  explicit Settings(Permissions perms = kEvery, std::vector<std::string> features = {"bans", "reports", "rules"},
                    ChannelSettingsTab tab = ChannelSettingsTab::General) {
    sign_in();
    // The id 7 must match both view_channel and channel_settings->channel below, or the dialog has
    // no connection to read.
    entry = &add_channel(7);
    entry->server.host = "chat.example";
    entry->server.port = 7700;
    c().permissions = perms;
    c().features = std::move(features);
    // The user's own member record is copied from kAna's and then raised to Owner. The report
    // cases later lower this role to check which actions an admin loses.
    c().you = c().members.at(kAna);
    c().you.role = protocol::Role::Owner;
    app().view_channel = 7;
    // Emplacing the optional opens the dialog. Resetting it closes it, as the first test checks
    // with the header.
    app().channel_settings.emplace();
    app().channel_settings->channel = 7;
    app().channel_settings->name = "Lounge";
    app().channel_settings->tab = tab;
    refresh();
  }
  // Dereferences without checks: the entry must have a connection.
  app::ChannelConnection& c() { return *entry->connection; }
  // Valid only while the dialog is open; after channel_settings.reset() this dereferences an empty
  // optional.
  app::ChannelSettingsState& s() { return *app().channel_settings; }
  // Clicks the text and returns what it sent (empty for an inert control).
  std::vector<app::Message> click(std::string_view text) {
    refresh();
    auto r = harness.find_text(text);
    // A missing control fails the test here but still returns an empty list. An expectation of
    // zero sent messages therefore can't pass quietly when the control isn't drawn.
    EXPECT_TRUE(r) << text;
    if (!r) return {};
    harness.click(center_of(*r).x, center_of(*r).y);
    return take();
  }
  void shot(const std::string& name) {
    refresh();
    // refresh builds the view; frame draws it, so the saved PNG shows the current state.
    harness.frame();
    harness.save_png(screenshot_path(name));
  }
};

TEST(ChannelSettingsView, TabsFollowPermissionsAndFeatures) {
  // `tabs` lists the labels expected. `width` is the column's fixed width: 530 for the all-tabs
  // case and 480 for every other case.
  struct Case {
    Permissions perms;
    std::vector<std::string> features;
    std::vector<const char*> tabs;
    float width;
  };
  // Cases two and three differ only in features: dropping "reports" and "rules" removes those
  // tabs. Case four has only BAN and MANAGE_MESSAGES with "reports", and no checked tab shows.
  const Case cases[] = {
      {Permissions::CREATE_INVITES, {"bans", "reports", "rules"}, {}, 480},
      {kEvery, {"bans", "reports", "rules"}, {"General", "Invites", "Banned", "Reports", "Rules"}, 530},
      {kEvery, {"bans"}, {"General", "Invites", "Banned"}, 480},
      {Permissions::BAN | Permissions::MANAGE_MESSAGES, {"reports"}, {}, 480},  // Reports alone
      {Permissions::SEND_MESSAGES, {}, {}, 480},
  };
  for (const Case& k : cases) {
    // Each case builds a new fixture on the Invites tab, so earlier cases leave no state behind.
    Settings f(k.perms, k.features, ChannelSettingsTab::Invites);
    // The column under the backdrop and card.
    const ui::Element screen = view::view_channel_settings(f.app());
    // This index chain follows the layer nesting. If a wrapper is added around the column, the
    // test reads the wrong node.
    const ui::Node& column = screen.node().children[0].node().children[0].node();
    EXPECT_EQ(column.width, ui::Fixed(k.width)) << k.perms.fmt_debug();
    // Only these four labels are checked. The loop expects each to be shown exactly when the case
    // lists it.
    for (const char* label : {"General", "Banned", "Reports", "Rules"}) {
      const bool want = std::find(k.tabs.begin(), k.tabs.end(), std::string_view(label)) != k.tabs.end();
      EXPECT_EQ(f.shows(label), want) << label << " for " << k.perms.fmt_debug();
    }
    EXPECT_TRUE(f.shows("Channel settings")) << "header even without an allowed tab";
  }
  Settings f;
  // The default fixture has every permission and all three features, so the Rules tab is there to
  // click.
  auto sent = f.click("Rules");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].as<msg::ChannelSettingsTabSelected>()->tab, ChannelSettingsTab::Rules);
  // The click's message was taken but never sent to the driver, so the state still holds General
  // when the screenshot is saved.
  f.shot("channel-settings-general.png");
  f.app().channel_settings.reset();
  EXPECT_FALSE(f.shows("Channel settings"));
}

TEST(ChannelSettingsView, SaveButtonsFollowTheForm) {
  Settings f;
  // Fixes the saved policy so the access cases below start from a known value.
  f.c().join_policy = protocol::JoinPolicy::Open;
  struct Case {
    std::string name;
    bool enabled;
  };
  // A name of only spaces and the current name padded with spaces both leave Save inert. Only a
  // different name, "Den", sends one message.
  for (const Case& k : std::vector<Case>{{"   ", false}, {" Lounge ", false}, {"Den", true}}) {
    f.s().name = k.name;
    EXPECT_EQ(f.click("Save").size(), k.enabled ? 1u : 0u) << "'" << k.name << "'";
  }
  struct Access {
    protocol::JoinPolicy current, chosen;
    std::string password;
    bool enabled;
  };
  using P = protocol::JoinPolicy;
  // Open to Open changes nothing and stays disabled. Switching to Password needs a long enough
  // password: "abc" fails while the two-character, four-byte "ñé" passes, so the length is counted
  // in bytes.
  const Access cases[] = {
      {P::Open, P::Open, "", false},
      {P::Open, P::Password, "abc", false},
      {P::Open, P::Password, "ñé", true},  // four bytes
      {P::Password, P::Password, "abc", true},
      {P::Password, P::InviteAndPassword, "", true},
      {P::Open, P::InviteOnly, "", true},
  };
  // Each case sets the saved policy, the chosen policy and the typed password, then checks whether
  // Save access sends exactly one message or none.
  for (const Access& a : cases) {
    f.c().join_policy = a.current;
    f.s().join_policy = a.chosen;
    f.s().password = a.password;
    auto sent = f.click("Save access");
    EXPECT_EQ(sent.size(), a.enabled ? 1u : 0u) << int(a.current) << "->" << int(a.chosen) << " '" << a.password << "'";
  }
  // With a password already saved, the field's hint says an empty one keeps it. That matches the
  // Password to InviteAndPassword case being enabled with no password.
  f.c().join_policy = P::Password;
  f.s().join_policy = P::InviteAndPassword;
  EXPECT_TRUE(f.shows("New password (leave empty to keep it)"));
  // Coming from InviteOnly there is no password to keep, so the hint asks for the minimum length
  // instead.
  f.c().join_policy = P::InviteOnly;
  EXPECT_TRUE(f.shows("Password (4 characters or more)"));
  // The click only sends the policy choice; it does not save it.
  auto sent = f.click("open");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].as<msg::JoinPolicyChanged>()->policy, P::Open);
}

TEST(ChannelSettingsView, UpdateNoticeByInstallKind) {
  Settings f;
  // The running version is older than the notice's 0.4.0, so the notice shows in every case.
  f.c().server_version = "0.3.1";
  // Each case pairs an install kind with the text it should show; a kind that isn't matched falls
  // back to the download link.
  for (auto [install, shown] : {std::pair{"docker", "docker compose pull && docker compose up -d"},
                                std::pair{"service", "sudo pilsar-server update"},
                                std::pair{"Docker", "Download the new version"}}) {
    // The pair holds the new version and the install kind reported for the server.
    f.c().update_notice = std::pair{std::string("0.4.0"), std::string(install)};
    EXPECT_TRUE(f.shows("pilsar-server 0.4.0 is out"));
    EXPECT_TRUE(f.shows(shown)) << install;
  }
  // The last loop case left "Docker" in place, so the download link is what is on screen.
  auto sent = f.click("Download the new version");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].is<msg::OpenLink>());
}

// The tabs' lists scroll on their own: one read far down leaves the next tab
// opening at its top.
TEST(ChannelSettingsView, AnotherTabsListOpensAtItsTop) {
  // The "bans" feature is needed for the Banned tab to exist at all.
  Settings f(kEvery, {"bans"}, ChannelSettingsTab::Invites);
  f.c().invites.emplace();
  f.c().bans.emplace();
  // Fifty rows in each list. Starting at 10 gives every label two digits.
  for (int i = 10; i < 60; ++i) {
    protocol::Invite invite;
    invite.code = "invite-" + std::to_string(i);
    invite.created_by = kAna;
    f.c().invites->push_back(invite);
    protocol::Ban ban;
    // Only the last byte is set, so each ban gets its own user id.
    ban.user_id.bytes[15] = static_cast<std::uint8_t>(i);
    ban.username = ban.display_name = "banned" + std::to_string(i);
    f.c().bans->push_back(ban);
  }
  // A row counts as visible only if it lies wholly between y 0 and y 720.
  auto in_view = [&](std::string_view t) {
    f.refresh();
    f.harness.frame();
    const auto r = f.harness.find_text(t);
    return r && r->y > 0 && r->y + r->h < 720;
  };
  ASSERT_TRUE(in_view("invite-10"));
  const auto list = f.harness.find_text("invite-12");
  ASSERT_TRUE(list);
  // A negative wheel amount scrolls the list downward; after it the first row has left the view.
  f.harness.wheel(center_of(*list).x, center_of(*list).y, -60);
  ASSERT_FALSE(in_view("invite-10")) << "read far down the invites";
  // The tab is switched in the state directly, without a message, to check that the new tab's list
  // starts at its top.
  f.s().tab = ChannelSettingsTab::Banned;
  EXPECT_TRUE(in_view("banned10")) << "the banned list starts at its top";
}

TEST(ChannelSettingsView, InvitesListWithCopyAndRevoke) {
  // With no features the Invites tab is still there, since it is reached with permissions alone.
  Settings f(kEvery, {}, ChannelSettingsTab::Invites);
  // Invites that have not been loaded (an empty optional) show Loading. An emplaced empty list
  // shows the empty-list line instead.
  EXPECT_TRUE(f.shows("Loading…"));
  f.c().invites.emplace();
  EXPECT_TRUE(f.shows("No active invites"));
  protocol::Invite mine, theirs;
  // Twenty-six characters, so the display cut to 18 plus an ellipsis applies.
  mine.code = "abcdefghijklmnopqrstuvwxyz";
  mine.created_by = kAna;
  mine.uses_left = 1;
  // tm_year counts from 1900 and tm_mon from zero, so 2027 - 1900 and month 2 mean March 2027.
  std::tm march{};
  march.tm_year = 2027 - 1900;
  march.tm_mon = 2;
  march.tm_mday = 5;
  march.tm_hour = 12;
  mine.expires_at = std::mktime(&march);
  theirs.code = "jkbrj976x5";  // an x between digits: shown as the letter
  theirs.created_by = kBo;
  f.c().invites = std::vector{mine, theirs};
  EXPECT_TRUE(f.shows("abcdefghijklmnopqr…")) << "code cut to 18 characters";
  // mine has uses_left of 1 and an expiry; theirs sets neither, so it shows unlimited uses.
  EXPECT_TRUE(f.shows("1 uses left · expires Mar 5"));
  EXPECT_TRUE(f.shows("unlimited uses"));
  f.shot("channel-settings-invites.png");
  // A global setting; language 1 gives the Spanish strings and a day/month date. It is set back to
  // 0 so later checks read English.
  UI_LANGUAGE = 1;
  EXPECT_TRUE(f.shows("quedan 1 usos · vence el 05/03"));
  UI_LANGUAGE = 0;

  // Copy and revoke glyphs, one row at a time: both for the own invite;
  // only copy for another's without MANAGE_INVITES.
  const std::string copy = ui::icon_utf8(ui::ICON_COPY), revoke = ui::icon_utf8(ui::ICON_DELETE);
  // Counts text nodes equal to the glyph across the whole drawn screen.
  auto count = [&](const std::string& glyph) {
    f.refresh();
    auto all = f.harness.texts();
    return std::count(all.begin(), all.end(), glyph);
  };
  EXPECT_EQ(count(copy), 2);
  EXPECT_EQ(count(revoke), 2);
  // Without MANAGE_INVITES only the user's own invite (created_by kAna) keeps its revoke glyph;
  // copy stays on both rows.
  f.c().permissions = Permissions::CREATE_INVITES;
  EXPECT_EQ(count(revoke), 1);
  // The first copy glyph found belongs to the first row, mine, which is why the link must carry
  // mine.code.
  auto sent = f.click(copy);
  ASSERT_EQ(sent.size(), 1u);
  // The copied text must parse back as an invite link whose invite is the code.
  const auto link = protocol::parse_invite_link(sent[0].as<msg::CopyToClipboard>()->text);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->invite, std::optional<std::string>(mine.code));
  sent = f.click(revoke);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].as<msg::RevokeInvite>()->code, mine.code);
  sent = f.click("25");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].as<msg::InviteUsesChanged>()->uses, std::optional<std::uint32_t>(25));
  sent = f.click("30 days");
  ASSERT_EQ(sent.size(), 1u);
  // Thirty days is 30 × 86400 = 2592000 seconds.
  EXPECT_EQ(sent[0].as<msg::InviteExpiryChanged>()->seconds, std::optional<std::uint64_t>(2592000));
  EXPECT_EQ(f.click("New invite link").size(), 1u);
  // MANAGE_INVITES alone lacks CREATE_INVITES, so the form for new links disappears.
  f.c().permissions = Permissions::MANAGE_INVITES;
  EXPECT_FALSE(f.shows("New invite link")) << "the form needs CREATE_INVITES";
}

TEST(ChannelSettingsView, BannedList) {
  Settings f(kEvery, {"bans"}, ChannelSettingsTab::Banned);
  // Bans that have not been loaded show Loading; an emplaced empty list shows the empty-list line.
  EXPECT_TRUE(f.shows("Loading…"));
  f.c().bans.emplace();
  EXPECT_TRUE(f.shows("Nobody is banned"));
  protocol::Ban ban;
  // Only the id and date are set; no username or display name.
  ban.user_id = kBo;
  ban.created_at = 1700000000;
  f.c().bans->push_back(ban);
  EXPECT_TRUE(f.shows("0a1b2c3d")) << "no display name: the id's first group";
  // Unban carries the banned user's id.
  auto sent = f.click("Unban");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].as<msg::UnbanMember>()->user, kBo);
}

// Builds an open report on message `id` by `author` with two entries: Spam with no note, and Other
// with "too loud". The view shows the second as "Something else: too loud".
protocol::Report report_of(std::int64_t id, const app::Uuid& author, bool still_there) {
  protocol::Report r;
  r.message.id = id;
  r.message.author_id = author;
  r.message.body = "reported " + std::to_string(id);
  r.still_there = still_there;
  r.entries.push_back({protocol::ChannelReportReason::Spam, "", 0});
  r.entries.push_back({protocol::ChannelReportReason::Other, "too loud", 0});
  return r;
}

TEST(ChannelSettingsView, ReportActionsFollowRolesAndConfirm) {
  Settings f(kEvery, {"reports"}, ChannelSettingsTab::Reports);
  EXPECT_TRUE(f.shows("Loading…"));
  f.c().reports.emplace();
  EXPECT_TRUE(f.shows("No open reports"));
  // Not a channel member, so the report must name its author by the id.
  const app::Uuid gone = *app::Uuid::parse("99999999-0000-4000-8000-000000000009");
  struct Case {
    const char* why;
    app::Uuid author;
    protocol::Role my_role, their_role;
    bool still_there;
    bool remove, ban, del;
  };
  // Columns: reason, author, my role, their role, message still there, and whether Remove, Ban and
  // Delete message show. An admin gets no action against an owner. A former member can still be
  // banned but not removed, and a message already gone can't be deleted.
  const Case cases[] = {
      {"a member's message", kBo, protocol::Role::Owner, protocol::Role::Member, true, true, true, true},
      {"own message", kAna, protocol::Role::Owner, protocol::Role::Owner, true, false, false, true},
      {"an owner's, seen by an admin", kBo, protocol::Role::Admin, protocol::Role::Owner, true, false, false, true},
      {"a former member's, deleted", gone, protocol::Role::Admin, protocol::Role::Member, false, false, true, false},
  };
  for (const Case& k : cases) {
    f.c().you.role = k.my_role;
    // Bo's role is set again on every case, because the previous case may have changed it.
    change_member(f.c(), kBo, [&](protocol::Member& m) { m.role = k.their_role; });
    // Replacing the list on each case leaves exactly one report, id 42.
    f.c().reports = std::vector{report_of(42, k.author, k.still_there)};
    EXPECT_EQ(f.shows("Remove"), k.remove) << k.why;
    EXPECT_EQ(f.shows("Ban"), k.ban) << k.why;
    EXPECT_EQ(f.shows("Delete message"), k.del) << k.why;
    EXPECT_EQ(f.shows("deleted"), !k.still_there) << k.why;
    EXPECT_TRUE(f.shows("Dismiss")) << k.why;
    EXPECT_TRUE(f.shows("Something else: too loud")) << k.why;
  }
  // The last case's report, by `gone`, is still on screen.
  EXPECT_TRUE(f.shows("99999999")) << "a former member is named by the id";

  f.c().you.role = protocol::Role::Owner;
  change_member(f.c(), kBo, [](protocol::Member& m) { m.role = protocol::Role::Member; });
  // Two reports by Bo, so Remove and Ban each appear twice and a click takes the first one found.
  f.c().reports = std::vector{report_of(42, kBo, true), report_of(43, kBo, true)};
  // The message itself is checked: Dismiss goes out as action 3 with no confirmation step.
  auto sent = f.click("Dismiss");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].as<msg::ReportAction>()->action, 3) << "dismiss asks nothing";
  // Remove only sends a prompt. Sending it through the driver applies it, which is what puts the
  // question on screen.
  sent = f.click("Remove");
  ASSERT_EQ(sent.size(), 1u);
  f.driver.send(sent[0]);
  EXPECT_TRUE(f.shows("Remove them from the channel?"));
  f.shot("channel-settings-reports.png");
  // A second report's Ban replaces the first question.
  auto bans = f.harness.find_text("Ban");
  ASSERT_TRUE(bans);
  f.harness.click(center_of(*bans).x, center_of(*bans).y);
  sent = f.take();
  ASSERT_EQ(sent.size(), 1u);
  // Applying the Ban prompt replaces the open Remove question, since only one question shows at a
  // time.
  f.driver.send(sent[0]);
  EXPECT_FALSE(f.shows("Remove them from the channel?"));
  EXPECT_TRUE(f.shows("Ban them from the channel?"));
  // Yes sends the pending action: 2 for ban, with the author taken from the report.
  sent = f.click("Yes");
  ASSERT_EQ(sent.size(), 1u);
  const auto* action = sent[0].as<msg::ReportAction>();
  EXPECT_EQ(action->action, 2);
  EXPECT_EQ(action->author, kBo);
  sent = f.click("Cancel");
  ASSERT_EQ(sent.size(), 1u);
  // Cancel sends a prompt with an empty action, which clears the question.
  EXPECT_FALSE(sent[0].as<msg::ReportActionPrompt>()->action);
}

TEST(ChannelSettingsView, RulesCounterTurnsRedPastTheLimitAndSaveFollows) {
  Settings f(kEvery, {"rules"}, ChannelSettingsTab::Rules);
  // The saved rules that the editor cases are compared with.
  f.c().rules = "# Rules\n- be kind";
  struct Case {
    std::string text;
    std::string counter;
    bool red, savable;
  };
  // Exactly the limit. One more character turns the counter red and disables Save.
  const std::string eight_thousand(8000, 'a');
  // "# Rules\r\n- be kind" counts 17, the same as the saved text with \n, so \r\n is counted as
  // one. The "ñ" case reads 8001, so the counter counts characters, not bytes. The bell character
  // keeps the count at 6 but still turns it red and blocks saving.
  const Case cases[] = {
      {"# Rules\r\n- be kind", "17 / 8000", false, false},  // only the line ends differ
      {"", "0 / 8000", false, true},                         // clearing removes the rules
      {eight_thousand, "8000 / 8000", false, true},
      {eight_thousand + "ñ", "8001 / 8000", true, false},
      {"bell \a", "6 / 8000", true, false},
  };
  for (const Case& k : cases) {
    // Both fields are set to the same text so the counter and Save read the same value.
    f.s().rules = k.text;
    f.s().rules_editor = k.text;
    const ui::Element screen = view::view_channel_settings(f.app());
    const ui::Node* counter = find_node(screen, k.counter);
    ASSERT_TRUE(counter) << k.counter;
    // Red means the danger colour; otherwise the counter uses the faint text colour.
    EXPECT_EQ(counter->color, k.red ? f.app().palette.danger : f.app().palette.text_faint) << k.counter;
    EXPECT_EQ(f.click("Save rules").size(), k.savable ? 1u : 0u) << k.counter;
  }
  f.s().rules = f.s().rules_editor = "# Channel rules\n\n- Be kind";
  f.shot("channel-settings-rules-write.png");
  // Preview sends a message; sending it through the driver switches the tab to the rendered view.
  auto sent = f.click("Preview");
  ASSERT_EQ(sent.size(), 1u);
  f.driver.send(sent[0]);
  // In the rendered view the heading shows without its "#".
  EXPECT_TRUE(f.shows("Channel rules"));
  EXPECT_TRUE(f.shows("Be kind"));
  f.shot("channel-settings-rules-preview.png");
  // Once the rules are empty, the preview shows its placeholder.
  f.s().rules = "";
  EXPECT_TRUE(f.shows("Nothing to show yet"));
}

TEST(ChannelSettingsView, SpanishInTheLightTheme) {
  Settings f;
  // true selects the light palette.
  f.set_palette(true);
  // Empty lists make the Banned and Reports tabs show their empty-list lines instead of Loading.
  f.c().bans.emplace();
  f.c().reports.emplace();
  UI_LANGUAGE = 1;
  struct Case {
    ChannelSettingsTab tab;
    std::vector<const char*> shown;
  };
  const Case cases[] = {
      {ChannelSettingsTab::General,
       {"Ajustes del canal", "General", "Invitaciones", "Bloqueados", "Reportes", "Reglas", "NOMBRE",
        "QUIÉN PUEDE ENTRAR", "solo con invitación", "Un link de invitación y la contraseña", "Guardar acceso"}},
      {ChannelSettingsTab::Invites, {"USOS", "Ilimitados", "VENCE EN", "7 días", "Nunca", "Nuevo link de invitación"}},
      {ChannelSettingsTab::Banned, {"No hay nadie bloqueado"}},
      {ChannelSettingsTab::Reports, {"No hay reportes abiertos"}},
      {ChannelSettingsTab::Rules, {"Escribir", "Vista previa", "Guardar reglas", "0 / 8000"}},
  };
  for (const Case& k : cases) {
    f.s().tab = k.tab;
    for (const char* t : k.shown) EXPECT_TRUE(f.shows(t)) << t;
  }
  f.s().tab = ChannelSettingsTab::Rules;
  f.shot("channel-settings-rules-light-es.png");
}

TEST(RulesPage, BlocksSpacingAndSpans) {
  const ui::Palette& p = ui::dark_palette();
  // The top-level blocks of the rendered page: each paragraph, heading, list item or divider, plus
  // the spacers between them.
  auto kids = [&](const std::string& text) { return view::view_rules_page(p, text).node().children; };
  auto height = [](const ui::Element& e) { return e.node().height; };

  // A divider at the start of the page has no spacer before it.
  auto rule = kids("---");
  ASSERT_EQ(rule.size(), 1u) << "a divider and no space above it";

  // Heading, 8-pixel spacer, paragraph. The heading is drawn at size 22 and SemiBold; the
  // paragraph at size 14.
  auto heading = kids("# A\nB");
  ASSERT_EQ(heading.size(), 3u);
  EXPECT_EQ(heading[0].node().size, 22);
  EXPECT_EQ(heading[0].node().spans[0].font->weight, ui::Weight::SemiBold);
  EXPECT_EQ(height(heading[1]), ui::Fixed(8));
  EXPECT_EQ(heading[2].node().size, 14);

  struct Gap {
    const char* text;
    float gap;
  };
  // Two list items are 4 px apart even with a blank line between them, including a numbered item
  // followed by a bulleted one. A paragraph then a list gets 10 px; a paragraph then a heading
  // gets 18 px.
  for (const Gap& g : {Gap{"- a\n- b", 4}, Gap{"- a\n\n- b", 4}, Gap{"1. a\n- b", 4}, Gap{"para\n- a", 10},
                       Gap{"a\n\n# b", 18}}) {
    auto k = kids(g.text);
    ASSERT_EQ(k.size(), 3u) << g.text;
    EXPECT_EQ(height(k[1]), ui::Fixed(g.gap)) << g.text;
  }
  // Indent 3 (six spaces) puts 54 px before the marker.
  auto deep = kids("      - deep");
  // That is 18 px per indent level, with two spaces making one level.
  EXPECT_EQ(deep[0].node().children[0].node().width, ui::Fixed(54));

  // A heading with a bold word and code: all SemiBold but the code; a link in
  // bold text is a link, not bold.
  auto mixed = kids("## **big** `x` and https://a.b/c");
  const auto& spans = mixed[0].node().spans;
  ASSERT_EQ(spans.size(), 5u);
  EXPECT_EQ(spans[0].font->weight, ui::Weight::SemiBold);
  // The code span keeps the code font even inside a heading.
  EXPECT_EQ(spans[2].font, ui::Font::code()) << "monospace, drawn character for character";
  EXPECT_EQ(spans[2].box, (ui::SpanBox{p.surface, p.border, 1, 4, 3, 0})) << "a code box with a 1-px border";
  EXPECT_TRUE(spans[4].link.has_value());
  EXPECT_EQ(spans[4].color, p.accent);
  EXPECT_TRUE(spans[4].underline);

  // Consecutive quote lines merge into one block.
  auto quote = kids("> a\n> b");
  ASSERT_EQ(quote.size(), 1u) << "one box";
  // Empty text renders no blocks.
  EXPECT_TRUE(view::view_rules_page(p, "").node().children.empty());

  // Renders the same snippet in both palettes for the screenshots; nothing here is asserted.
  for (bool light : {false, true}) {
    const ui::Palette& pal = ui::palette_for(light);
    ui::Harness h(420, 120);
    h.theme(pal);
    h.view([&] {
      return ui::container(view::view_rules_page(pal, "## Use `!help` first\nThen `/report` or **`/ban`** and `x`."))
          .padding(12)
          .width(ui::Fill)
          .height(ui::Fill)
          .style(ui::fill_style(pal.background, 0));
    });
    h.frame();
    h.save_png(screenshot_path(light ? "rules-code-light.png" : "rules-code-dark.png"));
  }
}

TEST(MessagePreview, TrimsAndCountsImages) {
  protocol::Message m;
  // Leading and trailing spaces are trimmed, including the ideographic space U+3000, and the image
  // count is appended after one space.
  m.body = "  word \u3000";
  m.attachments.resize(2);
  EXPECT_EQ(view::message_preview_text(m, 300), "word [2 images]");
  m.body = " ";
  m.attachments.resize(1);
  // A body of only spaces leaves just the count. "image" is singular for one.
  EXPECT_EQ(view::message_preview_text(m, 300), "[1 image]");
  m.attachments.clear();
  // No text and no images give an empty preview.
  EXPECT_EQ(view::message_preview_text(m, 300), "");
  m.body = "abcdefgh";
  // With a limit of 6, the eight letters are cut to six and an ellipsis is added.
  EXPECT_EQ(view::message_preview_text(m, 6), "abcdef…");
}

// Channel 7 with `earlier` + 1 messages by Bo in room 3, and the report dialog opened on the last
// one.
struct Dialogs : ViewFixture {
  Dialogs(std::vector<std::string> features, std::size_t earlier) {
    sign_in();
    auto& e = add_channel(7);
    e.connection->features = std::move(features);
    app().view_channel = 7;
    // Ids run from 1 to earlier + 1; the reported message is the one with the highest id.
    for (std::int64_t id = 1; id <= std::int64_t(earlier) + 1; ++id) {
      protocol::Message m;
      m.id = id;
      m.room_id = 3;
      m.author_id = kBo;
      m.body = "line " + std::to_string(id);
      e.connection->messages[3].put(m);
    }
    // Sending this through the driver opens the dialog, as if the report flag had been clicked.
    driver.send(msg::ReportMessage{std::int64_t(earlier) + 1});
    refresh();
  }
};

TEST(ReportDialogView, OlderServerAndWhatGoesToTheService) {
  // No "reports" feature and 7 earlier messages: the reported message is id 8, and only ids 3 to 7
  // go with it.
  Dialogs f({}, 7);
  ASSERT_TRUE(f.app().report_dialog);
  EXPECT_TRUE(f.shows("This channel's server doesn't take reports yet (it's an older version)."));
  EXPECT_TRUE(f.shows("This message and the 5 before it in the room, with their signatures."));
  // No message has attachments yet, so the line about images is hidden.
  EXPECT_FALSE(f.shows("Images go only as their id, never the file."));
  f.harness.frame();
  f.harness.save_png(screenshot_path("report-message-service.png"));
  auto mods = f.harness.find_text("The channel's moderators");
  ASSERT_TRUE(mods);
  // Without the feature the moderators option is drawn but sends nothing when clicked.
  f.harness.click(center_of(*mods).x, center_of(*mods).y);
  EXPECT_TRUE(f.take().empty()) << "the server takes no reports";
  const ui::Element layer = view::report_message_dialog(f.app());
  const ui::Node* reported = find_node(layer, "Bo: line 8");
  const ui::Node* earlier = find_node(layer, "Bo: line 3");
  ASSERT_TRUE(reported && earlier);
  EXPECT_FALSE(find_node(layer, "Bo: line 2")) << "five earlier messages only";
  // The reported line uses the normal text colour; the earlier context lines use the faint one.
  EXPECT_EQ(reported->color, f.app().palette.text);
  EXPECT_EQ(earlier->color, f.app().palette.text_faint);

  // An image on an earlier message only still names images.
  f.app().channels[0].connection->messages[3].messages[5].attachments.resize(1);
  EXPECT_TRUE(f.shows("Images go only as their id, never the file."));

  // While busy the send button reads Sending… and, along with the reasons, ignores clicks. Cancel
  // still sends.
  f.app().report_dialog->busy = true;
  EXPECT_TRUE(f.shows("Sending…"));
  EXPECT_TRUE(clicks_nothing(f, "Sending…"));
  EXPECT_TRUE(clicks_nothing(f, "Threats of violence"));
  auto cancel = f.harness.find_text("Cancel");
  f.harness.click(center_of(*cancel).x, center_of(*cancel).y);
  auto sent = f.take();
  ASSERT_EQ(sent.size(), 1u);
  // A ReportMessage with no message closes the dialog.
  EXPECT_FALSE(sent[0].as<msg::ReportMessage>()->message);
}

TEST(ReportDialogView, ModeratorsTargetAndTheFirstMessage) {
  // With the feature and no earlier messages, the moderators are the default target.
  Dialogs f({"reports"}, 0);
  ASSERT_TRUE(f.app().report_dialog);
  // The disclosure of what goes to the service is hidden while the moderators are the target.
  EXPECT_FALSE(f.shows("What goes to pilsar"));
  EXPECT_TRUE(f.shows("Insults or harassment"));
  f.harness.frame();
  f.harness.save_png(screenshot_path("report-message-moderators.png"));
  // Target 1 is the service. With no earlier messages its wording is singular, and its reasons
  // include Illegal content.
  f.driver.send(msg::ReportTargetChanged{1});
  EXPECT_TRUE(f.shows("This message, with its signature."));
  EXPECT_TRUE(f.shows("Illegal content"));
  f.app().report_dialog->error = "You've reached today's limit of reports";
  EXPECT_TRUE(f.shows("You've reached today's limit of reports"));
  // Without commands the connection counts as down, and the dialog is not drawn.
  f.app().channels[0].commands.reset();
  EXPECT_FALSE(f.shows("Report message")) << "not drawn while disconnected";
}

// The report to pilsar with five earlier messages runs past the dialog's
// height; its error line sits over Send, not at the end of the scrolled body.
TEST(ReportDialogView, TheErrorShowsOverTheButtons) {
  Dialogs f({"reports"}, 7);
  f.driver.send(msg::ReportTargetChanged{1});
  const std::string error = "The identity server answered with something unreadable";
  f.app().report_dialog->error = error;
  ASSERT_TRUE(f.shows(error));
  const auto line = f.harness.find_text(error);
  const auto send = f.harness.find_text("Send report");
  const auto note = f.harness.find_text("Note (optional)");
  ASSERT_TRUE(line && send && note);
  // The error's bottom is at or above Send's top, and it starts no more than 48 px above it.
  EXPECT_LE(line->y + line->h, send->y) << "over the button";
  EXPECT_GE(line->y, send->y - 48) << "next to it";
  EXPECT_GT(line->y, note->y) << "below the body";
  f.harness.frame();
  f.harness.save_png(screenshot_path("report-message-error.png"));
}

TEST(MediaReportView, PhotoAndScreen) {
  ViewFixture f;
  f.sign_in();
  f.add_channel(7);
  f.app().view_channel = 7;
  // The pair is the member and the kind of media: 1 reports the screen share, 0 the profile photo.
  f.driver.send(msg::ReportMedia{std::pair{kBo, std::uint8_t(1)}});
  EXPECT_TRUE(f.shows("Report screen share"));
  EXPECT_TRUE(f.shows("What Bo is sharing now."));
  // A second ReportMedia replaces the open dialog with the photo one.
  f.driver.send(msg::ReportMedia{std::pair{kBo, std::uint8_t(0)}});
  EXPECT_TRUE(f.shows("Report profile photo"));
  EXPECT_TRUE(f.shows("B")) << "the initial while no photo is cached";
  f.harness.frame();
  f.harness.save_png(screenshot_path("report-photo.png"));
  auto reason = f.harness.find_text("Against pilsar's terms");
  ASSERT_TRUE(reason);
  f.harness.click(center_of(*reason).x, center_of(*reason).y);
  auto sent = f.take();
  ASSERT_EQ(sent.size(), 1u);
  // The reason chosen for "Against pilsar's terms" is 3.
  EXPECT_EQ(sent[0].as<msg::MediaReportReasonChanged>()->reason, 3);
  auto send = f.harness.find_text("Send report");
  f.harness.click(center_of(*send).x, center_of(*send).y);
  sent = f.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].is<msg::SendMediaReport>());
  // Once the member is gone the dialog is no longer drawn.
  f.app().channels[0].connection->members.erase(kBo);
  EXPECT_FALSE(f.shows("Report profile photo")) << "the member left";
}

}  // namespace
}  // namespace pilsar::test
