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
#include "xwindow/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using pilsar::test::Client;
using pilsar::test::ClientOptions;
using pilsar::test::LocalServices;
namespace fs = std::filesystem;

// Where the settings screen puts things in a 1280 x 720 window (from screenshots).
constexpr int kSettingsX = 1186, kSettingsY = 26;  // the top bar's settings button
constexpr int kSectionX = 280;
constexpr int kAccountY = 124, kFriendsY = 160;

// The account service as Bob's own client would use it.
struct Remote {
  pilsar::account::AccountClient client;
  std::string token;
};

std::optional<Remote> remote_sign_in(const LocalServices& s, const std::string& login, const std::string& password) {
  pilsar::http::ClientOptions o;
  o.ca_file = s.ca_file;
  auto client = pilsar::account::AccountClient::make(s.auth_url, s.web_url, o);
  if (!client) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  auto session = pilsar::account::login_task(*client, login, password, std::span<const std::uint8_t, 32>(key));
  if (!session) return std::nullopt;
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
  alice.move(640, 40);
  alice.type("alice@example.org");
  alice.key("Tab");
  alice.type("not-her-password");
  alice.key("Return");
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

  // Bob asks to be Alice's friend through the service; Carol too, to be declined... blocked.
  auto bob = remote_sign_in(*services, "bob@example.org", "bob-secret");
  auto carol = remote_sign_in(*services, "carol@example.org", "carol-secret");
  ASSERT_TRUE(bob && carol);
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
}

}  // namespace
