// The real client under a D-Bus session whose keyring gets locked: saving the session
// makes the keyring daemon open its unlock prompt (a real prompter window on the test's
// X server) that nobody answers. The client's window goes on working meanwhile, and a
// close request still ends the program at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/local/temp_dir.hpp"
#include "xwindow/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pilsar::test::Client;
using pilsar::test::ClientOptions;
using pilsar::test::LocalServices;
using pilsar::test::run_text;

// Locks the login keyring, as the desktop does when the screen locks.
bool lock_keyring() {
  return run_text("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                  "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login "
                  "2>&1")
             .find("method return") != std::string::npos;
}

TEST(KeyringPrompt, WindowKeepsWorkingAndClosesWhileTheUnlockPromptWaits) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!std::getenv("DISPLAY") || !std::getenv("PILSAR_IN_DBUS_SESSION") || !bus)
    GTEST_SKIP() << "needs a display and a keyring";
  // The prompter the keyring daemon starts on the bus shows its window on this display
  // (and starts no accessibility bus of its own).
  ASSERT_EQ(std::system("dbus-update-activation-environment DISPLAY XDG_SESSION_TYPE HOME XDG_RUNTIME_DIR "
                        "XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME NO_AT_BRIDGE=1"),
            0);
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  Client client(*services, ClientOptions{.profile = "prompt", .env = {{"DBUS_SESSION_BUS_ADDRESS", bus}}});
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(lock_keyring());

  client.submit_sign_in("alice@example.org", "alice-secret");
  pilsar::test::XWindow prompt;
  ASSERT_TRUE(prompt.find_class("Gcr-prompter", 20s)) << "the keyring asked nobody";
  // Signed in and connected while the session's save waits on the prompt.
  EXPECT_TRUE(client.wait_title("Local channel", 20s)) << client.title();
  const auto painted = client.area(0, 0, 1280, 720);
  ASSERT_TRUE(painted);
  EXPECT_GT((*painted)[0] + (*painted)[1] + (*painted)[2], 10.0) << "the window is black";
  client.shot("keyring-prompt-open");

  const auto asked = Clock::now();
  EXPECT_EQ(client.close(), 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  std::printf("closed in %lld ms with the prompt open\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 2s);
  // The save that nobody let into the keyring went to the file instead.
  std::string stored;
  for (const auto& e : std::filesystem::recursive_directory_iterator(client.home()))
    if (e.path().filename() == "secrets.toml") stored = pilsar::test::read_text(e.path());
  EXPECT_NE(stored.find("session"), std::string::npos) << stored;
}

}  // namespace
