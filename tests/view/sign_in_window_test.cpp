// Signing in, the Account and Friends pages and signing out, in the real
// client's window against the local services, driven with xdotool. Bob is
// driven through the account service's HTTP API. Screenshots land in
// <build>/screenshots for a person to look at.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "account/client.hpp"
#include "account/tasks.hpp"
#include "pilsar/protocol/sign.hpp"
#include "xwindow/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using pilsar::test::Client;
using pilsar::test::ClientOptions;
using pilsar::test::Colour;
using pilsar::test::LocalServices;
namespace fs = std::filesystem;

// Where things are in the 1280 x 720 window (read from screenshots).
constexpr int kSettingsX = 1249, kSettingsY = 22;  // the top bar's settings button
constexpr int kSectionX = 255, kAccountY = 125, kFriendsY = 162;
constexpr int kFirstRowY = 270;                // the first row of the first list on the Friends page
constexpr int kAcceptX = 895, kBlockX = 1040;  // its buttons while it is an incoming request
constexpr int kSecondListRowY = 366;           // the first row of the second list
constexpr int kUnblockX = 1031;
constexpr int kSignOutX = 473, kSignOutY = 429, kConfirmSignOutX = 542;
constexpr int kSpanishX = 1022, kSpanishY = 663;
constexpr int kEmailX = 815, kEmailY = 288;  // inside the e-mail field, where its text starts

// The account service as Bob's own client would use it.
struct Remote {
  pilsar::account::AccountClient client;
  std::string token;
};

std::expected<Remote, std::string> remote_sign_in(const LocalServices& s, const std::string& login,
                                                   const std::string& password) {
  pilsar::http::ClientOptions o;
  o.ca_file = s.ca_file;
  auto client = pilsar::account::AccountClient::make(s.auth_url, s.web_url, o);
  if (!client) return std::unexpected(client.error());
  const auto key = pilsar::protocol::SigningKey::generate();
  auto session = pilsar::account::login_task(*client, login, password,
                                             std::span<const std::uint8_t, 32>(key.public_key()));
  if (!session) return std::unexpected(session.error().debug());
  return Remote{std::move(*client), session->session_token};
}

bool session_file_written(const fs::path& home) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() != "secrets.toml") continue;
    std::ifstream in(it->path());
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("session") != std::string::npos) return true;
  }
  return false;
}

// Bob's view of his friends, polled until `ok` holds or time runs out.
template <class Pred>
bool wait_friends(const Remote& bob, Pred ok, std::chrono::seconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto lists = pilsar::account::load_friends_task(bob.client, bob.token);
    if (lists && ok(*lists)) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

bool has(const std::vector<pilsar::account::Person>& people, const std::string& username) {
  for (const auto& p : people)
    if (p.username == username) return true;
  return false;
}

TEST(SignInWindow, WrongPasswordThenAccountFriendsAndSignOut) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  Client alice(*services, {.profile = "alice"});
  ASSERT_TRUE(alice.ok());
  alice.shot("signin-window-start");

  // A wrong password: the service's text in the error box, still signed out.
  alice.submit_sign_in("alice@example.org", "not-her-password");
  alice.settle(1500ms);
  alice.shot("signin-window-wrong-password");
  EXPECT_FALSE(session_file_written(alice.home()));

  // The password field keeps the focus: replace its text and try again.
  alice.key("ctrl+a");
  alice.type("alice-secret");
  alice.key("Return");
  ASSERT_TRUE(alice.wait_title("Local channel", 20s)) << alice.title();
  EXPECT_TRUE(session_file_written(alice.home()));
  alice.settle();
  alice.shot("signin-window-signed-in");

  // Bob and then Carol ask to be Alice's friends, through the service.
  auto bob = remote_sign_in(*services, "bob@example.org", "bob-secret");
  auto carol = remote_sign_in(*services, "carol@example.org", "carol-secret");
  ASSERT_TRUE(bob) << bob.error();
  ASSERT_TRUE(carol) << carol.error();
  using FA = pilsar::account::FriendAction;
  ASSERT_TRUE(pilsar::account::friend_action_task(bob->client, FA{FA::RequestByName{"alice"}}, bob->token));
  ASSERT_TRUE(pilsar::account::friend_action_task(carol->client, FA{FA::RequestByName{"alice"}}, carol->token));

  alice.click(kSettingsX, kSettingsY);
  alice.settle();
  alice.click(kSectionX, kAccountY);
  alice.settle();
  alice.shot("signin-window-account");
  alice.click(kSectionX, kFriendsY);
  alice.settle(1500ms);
  alice.shot("signin-window-friends-requests");

  // Accept Bob's request: the service now counts them as friends.
  alice.click(kAcceptX, kFirstRowY);
  EXPECT_TRUE(wait_friends(*bob, [](const auto& l) { return has(l.friends, "alice"); }));
  alice.settle(1000ms);
  // Carol's request is now the first row: block her.
  alice.click(kBlockX, kFirstRowY);
  alice.settle(1000ms);
  alice.shot("signin-window-friends-blocked");
  EXPECT_TRUE(wait_friends(*carol, [](const auto& l) { return !has(l.outgoing, "alice"); }));
  // Friends first, then the blocked list: unblock Carol.
  alice.click(kUnblockX, kSecondListRowY);
  alice.settle(1000ms);
  alice.shot("signin-window-friends-unblocked");

  // Sign out from the Account page, with its confirmation.
  alice.click(kSectionX, kAccountY);
  alice.settle();
  alice.click(kSignOutX, kSignOutY);
  alice.settle();
  alice.shot("signin-window-sign-out-prompt");
  alice.click(kConfirmSignOutX, kSignOutY);
  alice.settle(1500ms);
  EXPECT_FALSE(session_file_written(alice.home()));
  alice.shot("signin-window-signed-out");
  // The e-mail field takes the keys again, as at start-up.
  const Colour blank = alice.area(kEmailX, kEmailY, 200, 14);
  alice.type("alice@example.org");
  EXPECT_TRUE(alice.wait_change(kEmailX, kEmailY, 200, 14, blank, 3s)) << "the e-mail typed into its field";
  alice.shot("signin-window-signed-out-typed");

  // "Español" turns every text of the sign-in screen to Spanish.
  alice.click(kSpanishX, kSpanishY);
  alice.settle();
  alice.shot("signin-window-spanish");
  EXPECT_EQ(alice.close(), 0);
}

// Run by the "signin_window_keyring" test inside a private D-Bus session with
// its own unlocked keyring daemon (tests/support/secret-service.sh).
TEST(SignInKeyring, SessionIsKeptInTheKeyringAndRestoredAtTheNextStart) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!std::getenv("DISPLAY") || !std::getenv("PILSAR_IN_DBUS_SESSION") || !bus)
    GTEST_SKIP() << "needs a display and a keyring";
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  const ClientOptions options{.profile = "keyring", .env = {{"DBUS_SESSION_BUS_ADDRESS", bus}}};
  {
    Client first(*services, options);
    ASSERT_TRUE(first.ok());
    first.submit_sign_in("alice@example.org", "alice-secret");
    ASSERT_TRUE(first.wait_title("Local channel", 20s)) << first.title();
    EXPECT_FALSE(session_file_written(first.home())) << "the session belongs in the keyring";
    const std::string stored = pilsar::test::run_text("secret-tool lookup service pilsar-keyring username session");
    EXPECT_NE(stored.find("session_token"), std::string::npos) << stored;
    EXPECT_EQ(first.close(), 0);
  }
  // A fresh home: only the keyring remembers Alice.
  Client second(*services, options);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second.wait_title("Local channel", 20s)) << second.title();
  second.shot("signin-window-keyring-restored");
  EXPECT_EQ(second.close(), 0);
}

}  // namespace
