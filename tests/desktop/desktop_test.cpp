// The window-test harness itself: two clients sign in against the local
// services, connect to the saved channel and survive a channel restart.
#include <gtest/gtest.h>

#include "xwindow/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using pilsar::test::Client;
using pilsar::test::LocalServices;
using pilsar::test::sign_in_all;

TEST(Desktop, TwoClientsSignInConnectAndReconnect) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  // bob signs in by username.
  auto people = sign_in_all(*services, {{"alice"}, {"bob", {.theme = "light"}, "bob"}});
  ASSERT_TRUE(people) << people.error();
  Client& alice = *people->at(0);
  Client& bob = *people->at(1);
  EXPECT_NE(alice.window().id(), bob.window().id());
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
