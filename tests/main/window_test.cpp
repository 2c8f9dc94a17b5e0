// The real program under a virtual X server: its window opens with our class
// and the profile's title, and a close request ends it with status 0.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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
  // Limits with room for the sanitizer build on a busy machine; a window found ends the wait.
  ASSERT_TRUE(x.find_class("pilsar", 60s)) << "no window with class pilsar";
  EXPECT_EQ(x.title(10s), "pilsar (work)");
  x.request_close();
  EXPECT_EQ(pilsar::test::wait_exit(pid, 30s), 0);
}

namespace {

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Message-bus processes the client launched: they inherit its environment, and with it
// the home of its own (the display alone is shared with buses of earlier tests that
// had the same display number).
std::vector<pid_t> buses_of(const std::filesystem::path& home) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm = file_text(e.path() / "comm");
    if (!comm.starts_with("dbus-daemon") && !comm.starts_with("dbus-launch")) continue;
    const std::string env = file_text(e.path() / "environ");
    if (env.find("HOME=" + home.string() + '\0') != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace

TEST(ClientWindow, WithoutASessionBusStartsNoneAndKeepsItsSecretsInTheFile) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  pilsar::test::TempDir home;
  const auto runtime = home.path / "run";  // no bus socket in it
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const pid_t pid = pilsar::test::spawn(PILSAR_CLIENT_EXE, {{"HOME", home.path.string()},
                                                            {"XDG_DATA_HOME", (home.path / "data").string()},
                                                            {"XDG_RUNTIME_DIR", runtime.string()},
                                                            {"PILSAR_AUTH_URL", "http://127.0.0.1:9"},
                                                            {"PILSAR_UPDATE_URL", "http://127.0.0.1:9/client/latest.json"},
                                                            {"DBUS_SESSION_BUS_ADDRESS", ""}});
  pilsar::test::XWindow x;
  ASSERT_TRUE(x.connected());
  ASSERT_TRUE(x.find_pid("pilsar", pid, 60s)) << "no window";
  std::this_thread::sleep_for(1s);  // the window is up and painting
  const auto launched = buses_of(home.path);
  for (const pid_t bus : launched) ::kill(bus, SIGTERM);
  EXPECT_TRUE(launched.empty()) << "the client started a message bus";
  EXPECT_NE(file_text(home.path / "data/pilsar/secrets.toml").find("device-key = "), std::string::npos);
  x.request_close();
  EXPECT_EQ(pilsar::test::wait_exit(pid, 30s), 0);
  EXPECT_TRUE(buses_of(home.path).empty());
}
