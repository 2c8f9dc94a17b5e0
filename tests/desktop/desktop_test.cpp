// The window-test harness itself: two clients sign in against the local
// services, connect to the saved channel and survive a channel restart.
#include <gtest/gtest.h>

#include "xwindow/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using pilsar::test::Client;
using pilsar::test::ClientOptions;
using pilsar::test::LocalServices;

TEST(Desktop, TwoClientsSignInConnectAndReconnect) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  Client alice(*services, {.profile = "alice"});
  Client bob(*services, {.profile = "bob", .theme = "light"});
  ASSERT_TRUE(alice.ok() && bob.ok());
  EXPECT_NE(alice.window().id(), bob.window().id());

  ASSERT_TRUE(alice.sign_in("alice@example.org", "alice-secret"));
  ASSERT_TRUE(bob.sign_in("bob", "bob-secret"));
  EXPECT_TRUE(alice.wait_title("Local channel")) << alice.title();
  EXPECT_TRUE(bob.wait_title("Local channel")) << bob.title();
  alice.shot("desktop-alice");
  bob.shot("desktop-bob");

  // The same identity on the same port: the saved channel comes back.
  services->stop_channel();
  EXPECT_TRUE(alice.wait_title("Local channel", 15s, false)) << alice.title();
  alice.shot("desktop-alice-lost");
  ASSERT_TRUE(services->start_channel());
  EXPECT_TRUE(alice.wait_title("Local channel", 20s)) << alice.title();

  EXPECT_EQ(alice.close(), 0);
  EXPECT_EQ(bob.close(), 0);
}

}  // namespace
