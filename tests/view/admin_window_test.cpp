// Channel administration in the real client against the local services:
// the owner renames the channel and changes who may join, and a member's
// window follows; an invite made in the settings lets a third person in;
// saved rules show on the member's Rules page. A member's report reaches the
// owner, who deletes the message; a ban takes the member out until the owner
// unbans him. A report the service answers unreadably says so over the
// dialog's buttons. Screenshots land in the build directory.
#include <gtest/gtest.h>

#include "xwindow/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using pilsar::test::Client;
using pilsar::test::distance;
using pilsar::test::LocalServices;
using pilsar::test::sign_in_all;

// Where things sit in the 1280-pixel-wide window (read off the screenshots).
constexpr int kSettingsX = 196, kSettingsY = 83;  // the panel header's settings button
constexpr int kNameX = 600, kNameY = 254;         // the name field of the General tab
constexpr int kInviteOnlyX = 640, kInviteOnlyY = 336;
constexpr int kSaveAccessX = 851, kSaveAccessY = 575;
constexpr int kInvitesTabX = 480, kRulesTabX = 690, kTabsY = 171;
constexpr int kInvitesTabsY = 243;  // the tab row over two invites
constexpr int kNewInviteX = 470, kNewInviteY = 447;
constexpr int kCopyX = 851, kCopyY = 509;  // copy of the second invite, the one made here
constexpr int kEditorX = 640, kEditorY = 390;
constexpr int kSaveRulesX = 845, kSaveRulesY = 574;
constexpr int kCloseX = 887, kCloseY = 131;
constexpr int kAddChannelX = 160, kAddY = 24;      // "+ Channel" with no tab before it
constexpr int kRulesEntryX = 58, kRulesEntryY = 174;  // the panel's rules entry, once there are rules

TEST(AdminWindow, OwnerRenamesInvitesAndWritesRules) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  // alice joins first: the owner.
  auto people = sign_in_all(*services, {{"alice"}, {"bob", {.theme = "light"}}});
  ASSERT_TRUE(people) << people.error();
  Client& alice = *people->at(0);
  Client& bob = *people->at(1);
  alice.settle();
  alice.shot("admin-window-alice");

  // Rename: the member's window title follows the server's new name.
  alice.click(kSettingsX, kSettingsY);
  alice.settle();
  alice.shot("admin-window-settings");
  alice.click(kNameX, kNameY);
  alice.key("ctrl+a");
  alice.type("Den");
  alice.key("Return");
  EXPECT_TRUE(bob.wait_title("Den")) << bob.title();
  EXPECT_TRUE(alice.wait_title("Den")) << alice.title();

  // Only with an invite from now on.
  alice.click(kInviteOnlyX, kInviteOnlyY);
  alice.settle(300ms);
  alice.click(kSaveAccessX, kSaveAccessY);
  alice.settle();
  alice.shot("admin-window-access");
  bob.settle();
  bob.shot("admin-window-bob-renamed");

  // An invite made in the settings, copied, pasted by a third person.
  alice.click(kInvitesTabX, kTabsY);
  alice.settle();
  alice.shot("admin-window-invites-empty");
  alice.click(kNewInviteX, kNewInviteY);
  alice.settle(1000ms);
  alice.shot("admin-window-invites");
  alice.click(kCopyX, kCopyY);
  alice.settle();
  auto carol_client = sign_in_all(*services, {{"carol", {.saved_channel = false}}});
  ASSERT_TRUE(carol_client) << carol_client.error();
  Client& carol = *carol_client->at(0);
  carol.settle(1000ms);
  carol.click(kAddChannelX, kAddY);
  carol.settle();
  carol.key("ctrl+v");
  carol.settle(500ms);
  carol.shot("admin-window-carol-paste");
  carol.key("Return");
  EXPECT_TRUE(carol.wait_title("Den", 20s)) << carol.title();
  carol.settle();
  carol.shot("admin-window-carol-joined");

  // Rules written in the settings show on the member's Rules page.
  alice.click(kRulesTabX, kInvitesTabsY);
  alice.settle();
  alice.click(kEditorX, kEditorY);
  for (const char* line : {"# House rules", "", "- Be **kind**", "- No spam"}) {
    alice.type(line);
    alice.key("Return");
  }
  alice.settle();
  alice.shot("admin-window-rules");
  alice.click(kSaveRulesX, kSaveRulesY);
  alice.settle();
  alice.click(kCloseX, kCloseY);
  bob.settle(1000ms);
  bob.click(kRulesEntryX, kRulesEntryY);
  bob.settle();
  bob.shot("admin-window-bob-rules");
  // The heading "House rules" is drawn dark on the light page.
  bob.move(700, 600);
  const auto heading = bob.window().average(273, 115, 120, 22);
  ASSERT_TRUE(heading);
  EXPECT_LT((*heading)[0], 215.0) << "no rules heading on the Rules page";

  EXPECT_EQ(carol.close(), 0);
  EXPECT_EQ(bob.close(), 0);
  EXPECT_EQ(alice.close(), 0);
}

// Where the moderation pieces sit with alice and bob online and one text room.
constexpr int kBobRowY = 391;                          // bob in the member list
constexpr int kComposerX = 800, kComposerY = 670;      // the composer's input
constexpr int kTextX = 600, kFirstMessageY = 250;      // over the room's first message
constexpr int kFlagX = 1243;                           // its report flag, at the right end
constexpr int kSpamX = 640, kSpamY = 319;
constexpr int kSendReportX = 849, kSendReportY = 646;
constexpr int kReportedSettingsX = 175, kBannedTabX = 549;
constexpr int kDeleteReportedX = 442, kDeleteReportedY = 455;
constexpr int kYesX = 533, kYesY = 455;
constexpr int kBanX = 576, kBanY = 520;
constexpr int kConfirmBanX = 794, kConfirmBanY = 563;
constexpr int kUnbanX = 862, kUnbanY = 407;
constexpr int kRetryX = 1099, kRetryY = 68;  // on the banner over the channel
// Under the banner, where a second online member's row would sit, and empty panel further down.
constexpr int kSecondOnlineRowY = 414, kEmptyPanelY = 560;

// Whether a stretch of the window looks like the same stretch at `other_y`.
bool looks_like(Client& c, int x, int y, int w, int h, int other_y) {
  c.move(700, 500);
  c.settle(200ms);
  const auto here = c.window().average(x, y, w, h);
  const auto there = c.window().average(x, other_y, w, h);
  return here && there && distance(here, there) <= 2.0;
}

// Whether the first message's line looks like the empty room under it.
bool first_line_blank(Client& c) { return looks_like(c, 317, kFirstMessageY - 8, 200, 16, kFirstMessageY + 150); }

// Waits until the first message's line is blank (or, with blank false, is not).
bool wait_first_line(Client& c, bool blank) {
  for (int i = 0; i < 25; ++i) {
    if (first_line_blank(c) == blank) return true;
    c.settle(200ms);
  }
  return false;
}

void send(Client& c, const std::string& text) {
  c.click(kComposerX, kComposerY);
  c.settle(200ms);
  c.type(text);
  c.key("Return");
  c.settle();
}

// The author posts a message and the reporter opens the report dialog on it.
void open_report_on_new_message(Client& author, Client& reporter) {
  send(author, "buy cheap watches here");
  EXPECT_TRUE(wait_first_line(reporter, false)) << "the author's message in the reporter's room";
  reporter.move(kTextX, kFirstMessageY);
  reporter.settle(300ms);
  reporter.click(kFlagX, kFirstMessageY);
  reporter.settle();
}

TEST(AdminWindow, BanUnbanAndReports) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  // alice joins first: the owner.
  auto people = sign_in_all(*services, {{"alice"}, {"bob", {.theme = "light"}}});
  ASSERT_TRUE(people) << people.error();
  Client& alice = *people->at(0);
  Client& bob = *people->at(1);
  alice.settle(1000ms);
  bob.settle(500ms);

  // bob reports alice's message to the channel's moderators.
  open_report_on_new_message(alice, bob);
  bob.shot("admin-window-report-dialog");
  bob.click(kSpamX, kSpamY);
  bob.settle(300ms);
  bob.click(kSendReportX, kSendReportY);
  bob.settle();
  bob.shot("admin-window-report-sent");

  // alice finds it under Reports and deletes the message; bob's room loses it.
  // With a report open the settings button moves left of its count and
  // opens on the Reports tab.
  alice.settle();
  alice.click(kReportedSettingsX, kSettingsY);
  alice.settle();
  alice.shot("admin-window-reports");
  alice.click(kDeleteReportedX, kDeleteReportedY);
  alice.settle(300ms);
  alice.shot("admin-window-report-confirm");
  alice.click(kYesX, kYesY);
  alice.settle();
  alice.shot("admin-window-report-done");
  alice.key("Escape");
  EXPECT_TRUE(wait_first_line(bob, true)) << "the reported message gone from bob's room";
  bob.shot("admin-window-bob-report-deleted");

  // The ban from bob's card, confirmed: bob's window loses the channel.
  alice.click(60, kBobRowY);
  alice.settle();
  alice.click(kBanX, kBanY);
  alice.settle();
  alice.shot("admin-window-ban-confirm");
  alice.click(kConfirmBanX, kConfirmBanY);
  EXPECT_TRUE(bob.wait_title("Local channel", 10s, false)) << bob.title();
  bob.settle();
  bob.shot("admin-window-bob-banned");
  // His channel keeps its last data but lists nobody online: ONLINE · 0, then the folded OFFLINE header.
  EXPECT_TRUE(looks_like(bob, 10, kSecondOnlineRowY, 200, 20, kEmptyPanelY)) << "bob's list still shows people online";

  // alice unbans him in the Banned tab; bob's Retry brings him back.
  alice.settle();
  alice.click(kSettingsX, kSettingsY);
  alice.settle();
  alice.click(kBannedTabX, kTabsY);
  alice.settle();
  alice.shot("admin-window-banned");
  alice.click(kUnbanX, kUnbanY);
  alice.settle();
  alice.shot("admin-window-unbanned");
  alice.key("Escape");
  bob.click(kRetryX, kRetryY);
  EXPECT_TRUE(bob.wait_title("Local channel", 15s)) << bob.title();
  bob.settle();
  bob.shot("admin-window-bob-back");
  alice.settle();
  alice.shot("admin-window-alice-bob-back");

  EXPECT_EQ(bob.close(), 0);
  EXPECT_EQ(alice.close(), 0);
}

// The report dialog aimed at pilsar, whose body runs past the dialog's height.
constexpr int kToServiceX = 760, kToServiceY = 200;  // the "pilsar" target
// The error line over the footer's buttons, its left part (clear of the scroll bar).
constexpr int kErrorX = 400, kErrorY = 604, kErrorW = 300, kErrorH = 14;

// How much redder than grey an area reads.
double redness(const pilsar::test::Colour& c) { return c ? (*c)[0] - ((*c)[1] + (*c)[2]) / 2 : 0.0; }

// A report the service records but answers with something that is not JSON:
// the line saying so shows over Send without scrolling, in English on the
// dark theme and in Spanish on the light one.
TEST(AdminWindow, AFailedReportSaysSoOverItsButtons) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  auto services = LocalServices::start({.garbled_reports = true});
  ASSERT_TRUE(services);
  auto people = sign_in_all(*services, {{"alice"}, {"bob"}, {"carol", {.lang = "es_ES.UTF-8", .theme = "light"}}});
  ASSERT_TRUE(people) << people.error();
  Client& alice = *people->at(0);
  alice.settle(1000ms);
  send(alice, "buy cheap watches here");
  for (std::size_t i = 1; i < people->size(); ++i) {
    Client& c = *people->at(i);
    const std::string name = i == 1 ? "admin-window-report-unreadable" : "admin-window-report-unreadable-es";
    SCOPED_TRACE(name);
    EXPECT_TRUE(wait_first_line(c, false)) << "alice's message in the room";
    c.move(kTextX, kFirstMessageY);
    c.settle(300ms);
    c.click(kFlagX, kFirstMessageY);
    c.settle();
    c.click(kToServiceX, kToServiceY);
    c.settle();
    c.shot(name + "-dialog");
    const auto before = c.area(kErrorX, kErrorY, kErrorW, kErrorH);
    c.click(kSendReportX, kSendReportY);
    EXPECT_TRUE(c.wait_area(
        kErrorX, kErrorY, kErrorW, kErrorH,
        [&](const pilsar::test::Colour& now) { return redness(now) > redness(before) + 4; }, 10s))
        << "no red line over the buttons: " << pilsar::test::describe(c.area(kErrorX, kErrorY, kErrorW, kErrorH));
    c.settle();
    c.shot(name);
  }
  EXPECT_EQ(people->at(2)->close(), 0);
  EXPECT_EQ(people->at(1)->close(), 0);
  EXPECT_EQ(alice.close(), 0);
}

// A report to the moderators that the server refuses (the message was deleted
// before it went) says why over the dialog's buttons, the note still typed.
TEST(AdminWindow, AModeratorsRefusalStaysInTheDialogWithItsNote) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  constexpr int kOwnDeleteX = 1245;  // the hover menu of one's own message: Edit, then Delete
  constexpr int kConfirmDeleteX = 470, kConfirmDeleteY = 276;
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  auto people = sign_in_all(*services, {{"alice"}, {"bob"}});
  ASSERT_TRUE(people) << people.error();
  Client& alice = *people->at(0);
  Client& bob = *people->at(1);
  alice.settle(1000ms);
  bob.settle(500ms);
  open_report_on_new_message(alice, bob);
  bob.type("sold twice");
  bob.settle(300ms);

  alice.move(kTextX, kFirstMessageY);
  alice.settle(300ms);
  alice.click(kOwnDeleteX, kFirstMessageY);
  alice.settle(300ms);
  alice.shot("admin-window-refused-delete-prompt");
  alice.click(kConfirmDeleteX, kConfirmDeleteY);
  alice.settle();
  EXPECT_TRUE(wait_first_line(alice, true)) << "alice's message deleted";
  bob.settle(500ms);

  const auto before = bob.area(kErrorX, kErrorY, kErrorW, kErrorH);
  bob.click(kSendReportX, kSendReportY);
  EXPECT_TRUE(bob.wait_area(
      kErrorX, kErrorY, kErrorW, kErrorH,
      [&](const pilsar::test::Colour& now) { return redness(now) > redness(before) + 4; }, 10s))
      << "no red line over the buttons: " << pilsar::test::describe(bob.area(kErrorX, kErrorY, kErrorW, kErrorH));
  bob.settle();
  bob.shot("admin-window-report-refused");
  EXPECT_EQ(bob.close(), 0);
  EXPECT_EQ(alice.close(), 0);
}

}  // namespace
