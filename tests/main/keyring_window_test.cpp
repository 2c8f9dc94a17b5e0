// The real client under a D-Bus session whose keyring gets locked: saving the session
// makes the keyring daemon open its unlock prompt (a real prompter window on the test's
// X server) that nobody answers. The client's window goes on working meanwhile, and a
// close request still ends the program at once. Signing out while the prompt waits and
// quitting at once does not sign anyone back in at the next start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "account/client.hpp"
#include "account/records.hpp"
#include "account/tasks.hpp"
#include "store/device_key.hpp"
#include "support/local/temp_dir.hpp"
#include "support/local/test_keyring.hpp"
#include "xwindow/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pilsar::test::Client;
using pilsar::test::ClientOptions;
using pilsar::test::LocalServices;
using pilsar::test::run_text;

using pilsar::test::lock_test_keyring;
using pilsar::test::unlock_test_keyring;

// The session bus of the test's keyring; null without one or without a display.
const char* keyring_bus() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!std::getenv("DISPLAY") || !std::getenv("PILSAR_IN_DBUS_SESSION") || !bus) return nullptr;
  return bus;
}

// The prompter the keyring daemon starts on the bus shows its window on this display
// (and starts no accessibility bus of its own).
bool prompter_on_this_display() {
  return std::system("dbus-update-activation-environment DISPLAY XDG_SESSION_TYPE HOME XDG_RUNTIME_DIR "
                     "XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME NO_AT_BRIDGE=1") == 0;
}

// The keyring's bus and the local services, with the prompter on this display.
class KeyringWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = keyring_bus();
    if (!bus) GTEST_SKIP() << "needs a display and a keyring";
    ASSERT_TRUE(prompter_on_this_display());
    services = LocalServices::start();
    ASSERT_TRUE(services);
  }
  const char* bus = nullptr;
  std::unique_ptr<LocalServices> services;
};
using KeyringPrompt = KeyringWindow;
using KeyringSignOut = KeyringWindow;

TEST_F(KeyringPrompt, WindowKeepsWorkingAndClosesWhileTheUnlockPromptWaits) {
  Client client(*services, ClientOptions{.profile = "prompt", .env = {{"DBUS_SESSION_BUS_ADDRESS", bus}}});
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(lock_test_keyring());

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

// Where the sign-out is in the 1280 x 720 window (read from screenshots).
constexpr int kSettingsX = 1249, kSettingsY = 22;  // the top bar's settings button
constexpr int kSectionX = 255, kAccountY = 125;
constexpr int kSignOutX = 473, kSignOutY = 429, kConfirmSignOutX = 542;

// A session of the account service as the client stores it, signed in from outside for
// the client's device key (its text).
std::expected<std::string, std::string> fresh_session(const LocalServices& s, const std::string& login,
                                                      const std::string& password, const std::string& device_key) {
  const auto seed = pilsar::store::parse_device_key_text(device_key);
  if (!seed) return std::unexpected("no device key: " + device_key);
  pilsar::http::ClientOptions o;
  o.ca_file = s.ca_file;
  auto client = pilsar::account::AccountClient::make(s.auth_url, s.web_url, o);
  if (!client) return std::unexpected(client.error());
  auto session = pilsar::account::login_task(*client, login, password, pilsar::store::DeviceKey::from_seed(*seed));
  if (!session) return std::unexpected(session.error().debug());
  return pilsar::account::write_session_json(*session);
}

// Replaces the client's keyring entry (service, user) with a value, as the client would store it.
bool keep_in_keyring(const std::string& service, const std::string& user, const std::string& value) {
  const std::string cmd = "secret-tool store --label=x xdg:schema org.pilsar.Secret service '" + service +
                          "' username '" + user + "'";
  std::FILE* p = ::popen(cmd.c_str(), "w");
  if (!p) return false;
  std::fwrite(value.data(), 1, value.size(), p);
  return ::pclose(p) == 0;
}

// Run in a keyring session of its own (the "keyring_sign_out_window" test): the prompt
// above would otherwise still be open.
TEST_F(KeyringSignOut, QuitWhileTheUnlockPromptWaitsDoesNotSignBackIn) {
  pilsar::test::TempDir home;
  const ClientOptions options{.profile = "signout", .env = {{"DBUS_SESSION_BUS_ADDRESS", bus}}, .home = home.path};
  const auto in_keyring = [] { return run_text("secret-tool lookup service pilsar-signout username session"); };
  {
    Client first(*services, options);
    ASSERT_TRUE(first.ok());
    first.submit_sign_in("alice@example.org", "alice-secret");
    ASSERT_TRUE(first.wait_title("Local channel", 20s)) << first.title();
    const auto end = Clock::now() + 20s;
    while (in_keyring().find("session_token") == std::string::npos && Clock::now() < end)
      std::this_thread::sleep_for(100ms);
    ASSERT_NE(in_keyring().find("session_token"), std::string::npos) << "the session was not kept in the keyring";

    ASSERT_TRUE(lock_test_keyring());
    first.click(kSettingsX, kSettingsY);
    first.settle();
    first.click(kSectionX, kAccountY);
    first.settle();
    first.click(kSignOutX, kSignOutY);
    first.settle();
    first.click(kConfirmSignOutX, kSignOutY);
    pilsar::test::XWindow prompt;
    ASSERT_TRUE(prompt.find_class("Gcr-prompter", 20s)) << "the sign-out's deletion asked nobody";
    ASSERT_TRUE(first.wait_title("Local channel", 30s, false)) << first.title();
    EXPECT_EQ(first.close(), 0);
  }
  // Later the keyring is unlocked again, still holding the session nobody could delete.
  ASSERT_TRUE(unlock_test_keyring());
  ASSERT_NE(in_keyring().find("session_token"), std::string::npos);
  // The logout request got through here; quitting sooner, or offline, it does not, and the
  // token stays good: the keyring's session is made a live one, as it would then be.
  const auto live = fresh_session(*services, "alice@example.org", "alice-secret",
                                  run_text("secret-tool lookup service pilsar-signout username device-key"));
  ASSERT_TRUE(live) << live.error();
  ASSERT_TRUE(keep_in_keyring("pilsar-signout", "session", *live));

  Client second(*services, options);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second.wait_title("Local channel", 5s)) << "signed back in: " << second.title();
  second.shot("keyring-signed-out-after-quick-quit");
  EXPECT_EQ(in_keyring(), "") << "the start deletes what the sign-out could not";
  EXPECT_EQ(second.close(), 0);
}

}  // namespace
