// The channel screen in the real client against the local services: two
// people see the saved channel's tab and panel, the channel server goes away
// and comes back, and a third person adds the channel by its invite link
// through the add-channel dialog. Screenshots land in the build directory.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <thread>

#include "ui/theme.hpp"
#include "xwindow/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using pilsar::test::Client;
using pilsar::test::LocalServices;
using Clock = std::chrono::steady_clock;

// Where things sit in the 1280-pixel-wide window (read off the screenshots).
constexpr int kTabDotX = 126, kTabDotY = 24;     // the first tab's status dot
constexpr int kStripY = 60;                      // the offline strip under the top bar
constexpr int kRetryNowX = 1250;                 // the strip's "Retry now" button, right aligned
constexpr int kAddChannelX = 160, kAddY = 24;    // "+ Channel" with no tab before it

bool near(const std::optional<std::array<double, 3>>& got, pilsar::ui::Color want, double tolerance = 14) {
  if (!got) return false;
  const double w[3] = {want.r * 255.0, want.g * 255.0, want.b * 255.0};
  for (std::size_t i = 0; i < 3; ++i)
    if (std::abs((*got)[i] - w[i]) > tolerance) return false;
  return true;
}

std::string describe(const std::optional<std::array<double, 3>>& c) {
  if (!c) return "none";
  return std::to_string(int((*c)[0])) + "," + std::to_string(int((*c)[1])) + "," + std::to_string(int((*c)[2]));
}

// The colour of a small square around a point, with the window in front
// (a covered part of a window reads black).
std::optional<std::array<double, 3>> spot(Client& c, int x, int y) {
  c.move(700, 400);
  std::this_thread::sleep_for(150ms);
  return c.window().average(x - 1, y - 1, 3, 3);
}

// Waits until the point takes (or, with present false, loses) the colour.
bool wait_colour(Client& c, int x, int y, pilsar::ui::Color want, std::chrono::milliseconds limit, bool present = true) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (near(spot(c, x, y), want) == present) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(ChannelWindow, TwoPeopleSeeTheChannelLoseItAndGetItBack) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  const pilsar::ui::Palette& dark = pilsar::ui::dark_palette();
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  Client alice(*services, {.profile = "alice"});
  Client bob(*services, {.profile = "bob", .theme = "light"});
  ASSERT_TRUE(alice.ok() && bob.ok());
  ASSERT_TRUE(alice.sign_in("alice@example.org", "alice-secret"));
  ASSERT_TRUE(bob.sign_in("bob@example.org", "bob-secret"));
  ASSERT_TRUE(alice.wait_title("Local channel")) << alice.title();
  ASSERT_TRUE(bob.wait_title("Local channel")) << bob.title();
  alice.settle();
  bob.settle();
  alice.shot("channel-window-alice");
  bob.shot("channel-window-bob-light");
  EXPECT_TRUE(wait_colour(alice, kTabDotX, kTabDotY, dark.success, 3s))
      << "a green dot on the connected tab: " << describe(spot(alice, kTabDotX, kTabDotY));
  EXPECT_TRUE(near(spot(alice, 640, kStripY), dark.background)) << "no strip while connected";

  // The server goes away: the channel keeps its rooms and members on screen
  // under the strip that says it is offline, and the dot turns faint.
  services->stop_channel();
  ASSERT_TRUE(alice.wait_title("Local channel", 15s, false)) << alice.title();
  EXPECT_TRUE(wait_colour(alice, 640, kStripY, dark.surface, 5s))
      << "the offline strip: " << describe(spot(alice, 640, kStripY));
  EXPECT_TRUE(wait_colour(alice, kTabDotX, kTabDotY, dark.text_faint, 5s))
      << "a faint dot: " << describe(spot(alice, kTabDotX, kTabDotY));
  alice.shot("channel-window-alice-offline");
  // Between attempts the strip counts the wait and offers "Retry now".
  EXPECT_TRUE(wait_colour(alice, kRetryNowX, kStripY, dark.inverse, 20s))
      << "Retry now: " << describe(spot(alice, kRetryNowX, kStripY));
  alice.shot("channel-window-alice-retrying");

  // Back on the same port with the same identity: it reconnects by itself.
  ASSERT_TRUE(services->start_channel());
  ASSERT_TRUE(alice.wait_title("Local channel", 30s)) << alice.title();
  EXPECT_TRUE(wait_colour(alice, 640, kStripY, dark.background, 5s))
      << "the strip is gone: " << describe(spot(alice, 640, kStripY));
  EXPECT_TRUE(wait_colour(alice, kTabDotX, kTabDotY, dark.success, 5s));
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
  Client carol(*services, {.profile = "carol", .saved_channel = false});
  ASSERT_TRUE(carol.ok());
  ASSERT_TRUE(carol.sign_in("carol@example.org", "carol-secret"));
  carol.settle(1000ms);
  carol.shot("channel-window-empty");
  EXPECT_EQ(carol.title().find("Local channel"), std::string::npos) << carol.title();

  carol.click(kAddChannelX, kAddY);
  carol.settle();
  carol.type(services->invite);
  carol.settle(300ms);
  carol.shot("channel-window-add-dialog");
  carol.key("Return");
  ASSERT_TRUE(carol.wait_title("Local channel", 20s)) << carol.title();
  carol.settle();
  carol.shot("channel-window-added");
  EXPECT_TRUE(wait_colour(carol, kTabDotX, kTabDotY, dark.success, 3s))
      << "the new tab with a green dot: " << describe(spot(carol, kTabDotX, kTabDotY));
  EXPECT_EQ(carol.close(), 0);
}

}  // namespace
