// Channel administration in the real client against the local services:
// the owner renames the channel and changes who may join, and a member's
// window follows; an invite made in the settings lets a third person in;
// saved rules show on the member's Rules page. Screenshots land in the build
// directory.
#include <gtest/gtest.h>

#include "xwindow/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using pilsar::test::Client;
using pilsar::test::LocalServices;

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
  Client alice(*services, {.profile = "alice"});
  ASSERT_TRUE(alice.ok());
  ASSERT_TRUE(alice.sign_in("alice@example.org", "alice-secret"));
  ASSERT_TRUE(alice.wait_title("Local channel")) << alice.title();  // first to join: the owner
  Client bob(*services, {.profile = "bob", .theme = "light"});
  ASSERT_TRUE(bob.ok());
  ASSERT_TRUE(bob.sign_in("bob@example.org", "bob-secret"));
  ASSERT_TRUE(bob.wait_title("Local channel")) << bob.title();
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
  Client carol(*services, {.profile = "carol", .saved_channel = false});
  ASSERT_TRUE(carol.ok());
  ASSERT_TRUE(carol.sign_in("carol@example.org", "carol-secret"));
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

}  // namespace
