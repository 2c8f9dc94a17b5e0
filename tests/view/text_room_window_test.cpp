// The text room in the real client against the local services: alice writes
// with markup and a mention, bob reads it; alice edits and deletes a message
// and bob sees both. Screenshots land in the build directory.
#include <gtest/gtest.h>

#include <thread>

#include "xwindow/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using pilsar::test::Client;
using pilsar::test::LocalServices;

// Where things sit in the 1280 x 720 window (read off the screenshots).
constexpr int kComposerX = 800, kComposerY = 670;  // the composer's input, bottom of the room
constexpr int kTextX = 600;                        // over a message's text
constexpr int kThirdY = 299, kSecondY = 277;       // alice's third and second messages
constexpr int kEditX = 1217, kDeleteX = 1245;      // the hover menu at the right end
constexpr int kConfirmDeleteX = 470, kConfirmDeleteY = 325;

void send(Client& c, const std::string& text) {
  c.click(kComposerX, kComposerY);
  c.settle(200ms);
  c.type(text);
  c.settle(200ms);
  c.key("Return");
  c.settle();
}

TEST(TextRoomWindow, TwoPeopleWriteEditAndDelete) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  Client alice(*services, {.profile = "alice"});
  Client bob(*services, {.profile = "bob"});
  ASSERT_TRUE(alice.ok() && bob.ok());
  ASSERT_TRUE(alice.sign_in("alice@example.org", "alice-secret"));
  ASSERT_TRUE(bob.sign_in("bob@example.org", "bob-secret"));
  ASSERT_TRUE(alice.wait_title("Local channel")) << alice.title();
  ASSERT_TRUE(bob.wait_title("Local channel")) << bob.title();
  alice.settle(1000ms);
  bob.settle(1000ms);
  alice.shot("text-room-window-alice-open");

  send(alice, "**hi** @bob `code` https://example.org/a.");
  // Bob's window is not in front: the mention counts in his title.
  EXPECT_TRUE(bob.wait_title("(1) ", 10s)) << bob.title();
  send(alice, "a second line with emoji 🎉, عربى and 中文 that wraps when the window is narrow enough to need it");
  send(alice, "this one will be gone");
  alice.shot("text-room-window-alice-sent");
  bob.settle(1000ms);
  bob.shot("text-room-window-bob-received");

  // A message under the pointer shows its menu: Edit, then Delete.
  alice.move(kTextX, kThirdY);
  alice.settle(300ms);
  alice.shot("text-room-window-alice-hover");
  alice.click(kDeleteX, kThirdY);
  alice.settle(300ms);
  alice.shot("text-room-window-alice-delete-prompt");
  alice.click(kConfirmDeleteX, kConfirmDeleteY);
  alice.settle(800ms);
  alice.shot("text-room-window-alice-deleted");
  bob.settle(500ms);
  bob.shot("text-room-window-bob-deleted");

  alice.move(kTextX, kSecondY);
  alice.settle(300ms);
  alice.click(kEditX, kSecondY);
  alice.settle(300ms);
  alice.key("ctrl+a");
  alice.type("a second line, edited");
  alice.key("Return");
  alice.settle(800ms);
  alice.shot("text-room-window-alice-edited");
  bob.settle(500ms);
  bob.shot("text-room-window-bob-edited");

  EXPECT_EQ(alice.close(), 0);
  EXPECT_EQ(bob.close(), 0);
}

}  // namespace
