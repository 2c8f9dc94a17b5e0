// The real program under a virtual X server: its window opens with our class
// and the profile's title, and a close request ends it with status 0.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "support/local/temp_dir.hpp"
#include "xwindow/xwindow.hpp"

using namespace std::chrono_literals;

TEST(ClientWindow, OpensWithClassAndTitleAndQuitsOnCloseRequest) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  pilsar::test::TempDir home;
  const pid_t pid = pilsar::test::spawn(PILSAR_CLIENT_EXE, {{"HOME", home.path.string()},
                                                            {"PILSAR_PROFILE", "work"},
                                                            // Nothing leaves the machine, the update check included.
                                                            {"PILSAR_AUTH_URL", "http://127.0.0.1:9"},
                                                            {"PILSAR_UPDATE_URL", "http://127.0.0.1:9/client/latest.json"},
                                                            // No bus: secrets go to a file, never to a prompt.
                                                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
  pilsar::test::XWindow x;
  ASSERT_TRUE(x.connected());
  ASSERT_TRUE(x.find_class("pilsar", 5s)) << "no window with class pilsar";
  EXPECT_EQ(x.title(2s), "pilsar (work)");
  x.request_close();
  EXPECT_EQ(pilsar::test::wait_exit(pid, 10s), 0);
}
