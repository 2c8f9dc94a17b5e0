// The channel screen in the real client against the local services: two
// people see the saved channel's tab and panel, the channel server goes away
// and comes back, and a third person adds the channel by its invite link
// through the add-channel dialog. Screenshots land in the build directory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "ui/theme.hpp"
#include "xwindow/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using pilsar::test::Client;
using pilsar::test::describe;
using pilsar::test::LocalServices;
using pilsar::test::near;
using pilsar::test::Point;
using pilsar::test::sign_in_all;
using Clock = std::chrono::steady_clock;

// Where things sit in the 1280-pixel-wide window (read off the screenshots).
constexpr int kTabDotX = 126, kTabDotY = 24;     // the first tab's status dot
constexpr int kStripY = 60;                      // the offline strip under the top bar
constexpr int kRetryNowX = 1250;                 // the strip's "Retry now" button, right aligned
constexpr int kAddChannelX = 160, kAddY = 24;    // "+ Channel" with no tab before it
constexpr int kOfflineHeaderX = 40, kOfflineHeaderY = 402;  // "OFFLINE" over the members, offline
// The line of text inside the add-channel dialog's field, from its left padding.
constexpr int kFieldTextX = 430, kFieldTextY = 359, kFieldTextW = 200, kFieldTextH = 21;
constexpr int kJoinX = 851, kJoinY = 421;  // inside the dialog's Join button, right of its text

// Colours are read with the pointer over the empty middle of the window.
constexpr Point kRest{700, 400};

// Opens the add-channel dialog and waits until it is drawn: on a busy machine
// keys typed before its field holds the focus would go nowhere.
bool open_add_channel(Client& c) {
  const auto screen = c.spot(kJoinX, kJoinY);
  c.click(kAddChannelX, kAddY);
  return c.wait_change(kJoinX - 1, kJoinY - 1, 3, 3, screen);
}

TEST(ChannelWindow, TwoPeopleSeeTheChannelLoseItAndGetItBack) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  const pilsar::ui::Palette& dark = pilsar::ui::dark_palette();
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  auto people = sign_in_all(*services, {{"alice", {.rest = kRest}}, {"bob", {.theme = "light"}}});
  ASSERT_TRUE(people) << people.error();
  Client& alice = *people->at(0);
  Client& bob = *people->at(1);
  alice.settle();
  bob.settle();
  alice.shot("channel-window-alice");
  bob.shot("channel-window-bob-light");
  EXPECT_TRUE(alice.wait_colour(kTabDotX, kTabDotY, dark.success, 3s))
      << "a green dot on the connected tab: " << describe(alice.spot(kTabDotX, kTabDotY));
  EXPECT_TRUE(near(alice.spot(640, kStripY), dark.background)) << "no strip while connected";

  // The server goes away: the channel keeps its rooms and members on screen
  // under the strip that says it is offline, and the dot turns faint.
  services->stop_channel();
  ASSERT_TRUE(alice.wait_title("Local channel", 15s, false)) << alice.title();
  EXPECT_TRUE(alice.wait_colour(640, kStripY, dark.surface, 5s))
      << "the offline strip: " << describe(alice.spot(640, kStripY));
  EXPECT_TRUE(alice.wait_colour(kTabDotX, kTabDotY, dark.text_faint, 5s))
      << "a faint dot: " << describe(alice.spot(kTabDotX, kTabDotY));
  alice.shot("channel-window-alice-offline");
  // Between attempts the strip counts the wait and offers "Retry now".
  EXPECT_TRUE(alice.wait_colour(kRetryNowX, kStripY, dark.inverse, 20s))
      << "Retry now: " << describe(alice.spot(kRetryNowX, kStripY));
  alice.shot("channel-window-alice-retrying");

  // Back on the same port with the same identity: it reconnects by itself.
  ASSERT_TRUE(services->start_channel());
  ASSERT_TRUE(alice.wait_title("Local channel", 30s)) << alice.title();
  EXPECT_TRUE(alice.wait_colour(640, kStripY, dark.background, 5s))
      << "the strip is gone: " << describe(alice.spot(640, kStripY));
  EXPECT_TRUE(alice.wait_colour(kTabDotX, kTabDotY, dark.success, 5s));
  alice.settle();
  alice.shot("channel-window-alice-back");
  ASSERT_TRUE(bob.wait_title("Local channel", 30s)) << bob.title();
  bob.shot("channel-window-bob-back");

  EXPECT_EQ(alice.close(), 0);
  EXPECT_EQ(bob.close(), 0);
}

TEST(ChannelWindow, AnInviteLinkAddsTheChannel) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  const pilsar::ui::Palette& dark = pilsar::ui::dark_palette();
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  auto people = sign_in_all(*services, {{"carol", {.saved_channel = false, .rest = kRest}}});
  ASSERT_TRUE(people) << people.error();
  Client& carol = *people->at(0);
  carol.settle(1000ms);
  carol.shot("channel-window-empty");
  EXPECT_EQ(carol.title().find("Local channel"), std::string::npos) << carol.title();

  ASSERT_TRUE(open_add_channel(carol));
  carol.settle();
  carol.type(services->invite);
  carol.settle(300ms);
  carol.shot("channel-window-add-dialog");
  carol.key("Return");
  ASSERT_TRUE(carol.wait_title("Local channel", 20s)) << carol.title();
  carol.settle();
  carol.shot("channel-window-added");
  EXPECT_TRUE(carol.wait_colour(kTabDotX, kTabDotY, dark.success, 3s))
      << "the new tab with a green dot: " << describe(carol.spot(kTabDotX, kTabDotY));
  EXPECT_EQ(carol.close(), 0);
}

// Column by column, the average colour of the add-channel field's line of text.
std::vector<std::array<double, 3>> field_columns(Client& c) {
  return c.window()
      .column_averages(kFieldTextX, kFieldTextY, kFieldTextW, kFieldTextH)
      .value_or(std::vector<std::array<double, 3>>(kFieldTextW, std::array<double, 3>{-1, -1, -1}));
}

bool same_colour(const std::array<double, 3>& a, const std::array<double, 3>& b, double tolerance = 1) {
  for (std::size_t i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}

// The rightmost column with ink: the last character, or the caret just after it.
int ink_right(const std::vector<std::array<double, 3>>& columns) {
  const auto background = columns.back();
  int right = -1;
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (!same_colour(columns[i], background, 3)) right = int(i);
  return right;
}

// The field's columns once the keys typed are all drawn: the ink reaches past
// `past` and ends at one place, give or take the caret, over three reads. A
// busy machine draws them seconds late.
std::vector<std::array<double, 3>> typed_columns(Client& c, int past) {
  std::vector<std::array<double, 3>> columns;
  std::vector<int> rights;
  const auto end = Clock::now() + 30s;
  while (Clock::now() < end) {
    columns = field_columns(c);
    rights.push_back(ink_right(columns));
    const std::size_t n = rights.size();
    if (n >= 3 && rights[n - 1] > past && std::abs(rights[n - 1] - rights[n - 3]) <= 3 &&
        std::abs(rights[n - 2] - rights[n - 3]) <= 3)
      break;
    c.settle(300ms);
  }
  return columns;
}

// An invite code with an x between digits, typed into the add-channel field,
// shows the letter x: the code typed up to its x looks the same once the
// digit after it is typed, where the font's contextual alternates would turn
// the x into a multiplication sign.
TEST(ChannelWindow, AnInviteCodeTypedShowsItsLetters) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  auto people = sign_in_all(*services, {{"carol", {.saved_channel = false, .rest = kRest}}});
  ASSERT_TRUE(people) << people.error();
  Client& carol = *people->at(0);
  carol.settle(800ms);
  ASSERT_TRUE(open_add_channel(carol));
  carol.settle();
  carol.type("jkbrj976x");
  // Where the ink ends before the 5 (the x, or the caret just after it); the
  // columns well left of it hold what was typed.
  const auto before = typed_columns(carol, 40);
  const int typed_right = ink_right(before);
  ASSERT_GT(typed_right, 40) << "nine characters of 14-px text; " << carol.shot("channel-window-add-code-missing");
  carol.type("5");
  const auto after = typed_columns(carol, typed_right + 3);
  carol.shot("channel-window-add-code");
  int first_change = -1;
  for (std::size_t i = 0; i < after.size() && first_change < 0; ++i)
    if (!same_colour(before[i], after[i])) first_change = int(i);
  EXPECT_GT(first_change, typed_right - 3) << "what was typed changed its look (column " << first_change
                                            << " of the text, whose ink ends at " << typed_right << ")";
  EXPECT_GT(ink_right(after), typed_right + 3) << "the 5 is drawn";
  EXPECT_EQ(carol.close(), 0);
}

TEST(ChannelWindow, AChangedCertificateIsShownAndNeverJoinedSilently) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  auto people = sign_in_all(*services, {{"alice"}});
  ASSERT_TRUE(people) << people.error();
  Client& alice = *people->at(0);

  // The same address now answers with another certificate.
  services->stop_channel();
  ASSERT_TRUE(alice.wait_title("Local channel", 15s, false)) << alice.title();
  // Offline the last known members stay listed, and so does a member's menu.
  alice.click(kOfflineHeaderX, kOfflineHeaderY);
  alice.settle();
  alice.click(60, kOfflineHeaderY + 33, 3);
  alice.settle();
  alice.shot("channel-window-offline-member-menu");
  EXPECT_TRUE(near(alice.window().average(200, kOfflineHeaderY + 70, 10, 10), pilsar::ui::dark_palette().surface))
      << "the menu: " << describe(alice.window().average(200, kOfflineHeaderY + 70, 10, 10));
  alice.key("Escape");
  ASSERT_TRUE(services->start_channel({.new_identity = true}));
  EXPECT_FALSE(alice.wait_title("Local channel", 8s)) << "joined a server whose certificate changed";
  alice.shot("channel-window-identity-changed");
  EXPECT_EQ(services->channel_log().find("connected alice"), std::string::npos) << services->channel_log();
  EXPECT_EQ(alice.close(), 0);
}

TEST(ChannelWindow, APasswordRefusalAsksForItAndLeavingSaysBye) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  services->stop_channel();
  ASSERT_TRUE(services->start_channel({.password = "door-key", .owner = "alice"}));
  auto people = sign_in_all(*services, {{"carol", {.saved_channel = false}}});
  ASSERT_TRUE(people) << people.error();
  Client& carol = *people->at(0);
  carol.settle(800ms);

  // Without the password the server refuses, and the dialog asks for it: its
  // field appears with the keys, so the password is typed without a click.
  ASSERT_TRUE(open_add_channel(carol));
  carol.settle();
  carol.type(services->invite);
  carol.key("Return");
  carol.settle(2500ms);
  carol.shot("channel-window-password-asked");
  EXPECT_FALSE(carol.wait_title("Local channel", 1s));
  carol.type("door-key");
  carol.key("Return");
  ASSERT_TRUE(carol.wait_title("Local channel", 20s)) << carol.title();
  carol.settle();
  carol.shot("channel-window-password-joined");

  // Leaving: the confirmation, then the server lets go and the client closes with "bye".
  carol.click(223, 83);
  carol.settle();
  carol.shot("channel-window-leave-confirm");
  carol.click(200, 194);
  ASSERT_TRUE(carol.wait_title("Local channel", 15s, false)) << carol.title();
  const auto end = Clock::now() + 5s;
  while (Clock::now() < end && services->channel_log().find("connection of carol ended: closed by peer: bye") == std::string::npos)
    std::this_thread::sleep_for(100ms);
  EXPECT_NE(services->channel_log().find("connection of carol ended: closed by peer: bye"), std::string::npos) << services->channel_log();
  carol.settle();
  carol.shot("channel-window-left");
  EXPECT_EQ(carol.close(), 0);
}

// The resident memory of a process in MiB; 0 when it cannot be read.
double resident_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// A server that sends a million messages as fast as the client reads them:
// the window keeps answering the keyboard, the client's memory stays bounded
// (a room holds its newest messages, the events wait in their queue), and
// closing the window in the middle of it still says "bye".
TEST(ChannelWindow, AFloodingServerLeavesTheWindowAnswering) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  services->stop_channel();
  ASSERT_TRUE(services->start_channel({.flood = 1'000'000}));
  auto people = sign_in_all(*services, {{"alice", {.rest = kRest}}});
  ASSERT_TRUE(people) << people.error();
  Client& alice = *people->at(0);
  double most = 0;
  const auto sample = [&] { most = std::max(most, resident_mib(alice.pid())); };
  for (int i = 0; i < 20; ++i) {
    sample();
    std::this_thread::sleep_for(100ms);
  }
  alice.shot("channel-window-flood");

  // The composer takes typed text at once while the messages keep coming.
  constexpr int kComposerX = 800, kComposerY = 670, kTypedX = 318;  // the input's first letters
  alice.click(kComposerX, kComposerY);
  const auto before = alice.area(kTypedX, kComposerY - 9, 60, 18);
  const auto typed = Clock::now();
  alice.type("still here");
  EXPECT_TRUE(alice.wait_change(kTypedX, kComposerY - 9, 60, 18, before, 2s)) << "the typed text shows";
  const auto answered = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - typed);
  std::printf("typed text shown after %lld ms\n", static_cast<long long>(answered.count()));
  alice.shot("channel-window-flood-typed");
  for (int i = 0; i < 80; ++i) {
    sample();
    std::this_thread::sleep_for(100ms);
  }
  alice.shot("channel-window-flood-later");
  std::printf("most resident memory during the flood: %.1f MiB\n", most);
  EXPECT_LT(most, 150.0) << "the client's memory during the flood";
  EXPECT_EQ(services->channel_log().find("dropping a client that does not read"), std::string::npos);

  EXPECT_EQ(alice.close(), 0);
  const auto end = Clock::now() + 5s;
  while (Clock::now() < end &&
         services->channel_log().find("connection of alice ended: closed by peer: bye") == std::string::npos)
    std::this_thread::sleep_for(100ms);
  EXPECT_NE(services->channel_log().find("connection of alice ended: closed by peer: bye"), std::string::npos)
      << services->channel_log();
}

}  // namespace
