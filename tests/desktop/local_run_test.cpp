// Two people on one machine with the commands the README gives: each runs
// scripts/run.sh (the second with PILSAR_PROFILE) on the existing build and
// services kept in a temporary folder. Screenshots land in the build directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "local/temp_dir.hpp"
#include "xwindow/desktop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pilsar::test::Client;
using pilsar::test::ClientOptions;
using pilsar::test::read_text;
using pilsar::test::TempDir;

constexpr int kAddChannelX = 160, kAddY = 24;     // "+ Channel" with no tab before it
constexpr int kComposerX = 800, kComposerY = 670;  // the composer's input

// The value after "label" on a line of the script's output.
std::string printed(const std::string& out, const std::string& label) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (auto at = line.find(label); at != std::string::npos) return line.substr(at + label.size());
  return {};
}

class LocalRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    const char* src = std::getenv("PILSAR_SOURCE_DIR");
    const char* bin = std::getenv("PILSAR_BINARY_DIR");
    ASSERT_TRUE(src && bin) << "run it through ctest";
    source = src;
    build = bin;
  }
  void TearDown() override {
    // Whatever happened, nothing is left running.
    if (!source.empty())
      std::system(("PILSAR_LOCAL_SERVICES_DIR='" + kept().string() + "' '" + source +
                   "/scripts/local-services.sh' stop >/dev/null 2>&1")
                      .c_str());
  }

  fs::path kept() const { return state.path / "services"; }
  fs::path output(const std::string& name) const { return state.path / (name + ".out"); }

  // ./scripts/run.sh as a person types it, on the test's build.
  std::unique_ptr<Client> run(const std::string& profile, const std::string& name) {
    ClientOptions o;
    o.profile = profile;
    o.saved_channel = false;
    o.home = home.path;
    o.command = {source + "/scripts/run.sh"};
    o.output = output(name);
    o.env = {{"PILSAR_BUILD_DIR", build},
             {"PILSAR_NO_BUILD", "1"},
             {"PILSAR_LOCAL_SERVICES_DIR", kept().string()}};
    return std::make_unique<Client>(o);
  }

  // Add channel, the invite link, Return: the channel's name in the title.
  static bool join(Client& c, const std::string& invite) {
    c.click(kAddChannelX, kAddY);
    c.settle();
    c.type(invite);
    c.key("Return");
    return c.wait_title("Local channel", 20s);
  }

  static void say(Client& c, const std::string& text) {
    c.click(kComposerX, kComposerY);
    c.settle(200ms);
    c.type(text);
    c.key("Return");
    c.settle();
  }

  // Within a minute: the keeper looks twice a second, but a busy machine is slow.
  bool services_stop() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (!fs::exists(kept() / "services")) return true;
      std::this_thread::sleep_for(100ms);
    }
    return !fs::exists(kept() / "services");
  }

  std::string source, build;
  TempDir home, state;
};

TEST_F(LocalRun, TwoPeopleShareTheServicesAndComeBackSignedIn) {
  auto alice = run("", "alice");
  ASSERT_TRUE(alice->ok()) << read_text(output("alice"));
  const std::string first = read_text(output("alice"));
  EXPECT_NE(first.find("(started; "), std::string::npos) << first;
  EXPECT_NE(first.find("alice@example.org  (alice)  password: alice-secret"), std::string::npos) << first;
  const std::string invite = printed(first, "invite link    ");
  ASSERT_TRUE(invite.starts_with("pilsar://127.0.0.1:")) << first;
  ASSERT_TRUE(alice->sign_in("alice@example.org", "alice-secret"));
  ASSERT_TRUE(join(*alice, invite)) << alice->title();
  say(*alice, "hello from alice");
  alice->shot("local-run-alice");

  // The second person's run finds the services running: the same invite.
  auto bob = run("bob", "bob");
  ASSERT_TRUE(bob->ok()) << read_text(output("bob"));
  const std::string second = read_text(output("bob"));
  EXPECT_NE(second.find("(running already; "), std::string::npos) << second;
  EXPECT_EQ(printed(second, "invite link    "), invite) << second;
  ASSERT_TRUE(bob->sign_in("bob@example.org", "bob-secret"));
  ASSERT_TRUE(join(*bob, invite)) << bob->title();
  bob->shot("local-run-bob");

  // The first closes; the second stays connected.
  EXPECT_EQ(alice->close(), 0);
  // Nothing left the machine: the update check asked the local service.
  const std::string log = read_text(output("alice"));
  EXPECT_NE(log.find("update check failed: manifest: "), std::string::npos) << log;
  EXPECT_EQ(log.find("pilsar.example"), std::string::npos) << log;
  EXPECT_FALSE(bob->wait_title("Local channel", 4s, false)) << "bob lost the channel: " << bob->title();
  say(*bob, "still here");
  bob->shot("local-run-bob-alone");

  // The first comes back signed in, to the channel and its history.
  alice = run("", "alice-again");
  ASSERT_TRUE(alice->ok()) << read_text(output("alice-again"));
  EXPECT_TRUE(alice->wait_title("Local channel", 20s)) << alice->title();
  alice->settle(1500ms);
  alice->shot("local-run-alice-again");

  // Both close: the services stop. The next run starts them on what they kept.
  EXPECT_EQ(alice->close(), 0);
  EXPECT_EQ(bob->close(), 0);
  EXPECT_TRUE(services_stop()) << "the services outlived their last client";
  alice = run("", "alice-later");
  ASSERT_TRUE(alice->ok()) << read_text(output("alice-later"));
  const std::string later = read_text(output("alice-later"));
  EXPECT_NE(later.find("(started; "), std::string::npos) << later;
  EXPECT_EQ(printed(later, "invite link    "), invite) << later;
  EXPECT_TRUE(alice->wait_title("Local channel", 20s)) << alice->title();
  alice->settle(1500ms);
  alice->shot("local-run-alice-later");
  EXPECT_EQ(alice->close(), 0);
  EXPECT_TRUE(services_stop());
}

}  // namespace
