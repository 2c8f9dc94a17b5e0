// The text room in the real client against the local services: alice writes
// with markup and a mention, bob reads it; alice edits and deletes a message
// and bob sees both; bob's typing shows on alice's typing line, Tab takes the
// first mention suggestion, and a mention in a room bob is not viewing marks
// that room. Screenshots land in the build directory.
#include <gtest/gtest.h>

#include "xwindow/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using pilsar::test::Client;
using pilsar::test::Colour;
using pilsar::test::distance;
using pilsar::test::LocalServices;
using pilsar::test::sign_in_all;

// Where things sit in the 1280 x 720 window (read off the screenshots).
constexpr int kComposerX = 800, kComposerY = 670;  // the composer's input, bottom of the room
constexpr int kTextX = 600;                        // over a message's text
constexpr int kThirdY = 299, kSecondY = 277;       // alice's third and second messages
constexpr int kEditX = 1217, kDeleteX = 1245;      // the hover menu at the right end
constexpr int kTypingX = 320, kTypingY = 698;      // the typing line under the composer
constexpr int kNewTextRoomX = 218, kTextTitleY = 177;  // "+" of the TEXT title
constexpr int kFirstTextRoomY = 206, kSecondTextRoomY = 239;
constexpr int kBadgeX = 200;                           // the mention badge at a room row's right end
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
  auto people = sign_in_all(*services, {{"alice"}, {"bob"}});
  ASSERT_TRUE(people) << people.error();
  Client& alice = *people->at(0);
  Client& bob = *people->at(1);
  alice.settle(1000ms);
  bob.settle(1000ms);
  alice.shot("text-room-window-alice-open");

  // A link on loopback: its preview is refused without a request leaving the machine.
  send(alice, "**hi** @bob `code` https://127.0.0.1:9/a.");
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

// bob typing shows on alice's typing line; Tab takes the first mention
// suggestion; a mention in a room bob is not viewing marks that room.
TEST(TextRoomWindow, TypingMentionTabAndUnreadBadge) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  auto people = sign_in_all(*services, {{"alice"}, {"bob"}});
  ASSERT_TRUE(people) << people.error();
  Client& alice = *people->at(0);
  Client& bob = *people->at(1);
  alice.settle(1000ms);
  bob.settle(1000ms);

  // bob types without sending: alice's typing line under the composer fills.
  const Colour quiet = alice.area(kTypingX, kTypingY, 120, 12);
  bob.click(kComposerX, kComposerY);
  bob.settle(200ms);
  bob.type("hello the");
  EXPECT_TRUE(alice.wait_change(kTypingX, kTypingY, 120, 12, quiet)) << "bob's typing on alice's typing line";
  alice.shot("text-room-window-alice-typing");
  bob.key("ctrl+a");
  bob.key("BackSpace");
  bob.settle(200ms);

  // "@bo" offers bob; Tab completes it and the sent mention counts for bob.
  alice.click(kComposerX, kComposerY);
  alice.settle(200ms);
  alice.type("@bo");
  alice.settle(400ms);
  alice.shot("text-room-window-alice-suggestions");
  alice.key("Tab");
  alice.settle(300ms);
  alice.shot("text-room-window-alice-completed");
  alice.key("Return");
  EXPECT_TRUE(bob.wait_title("(1) ", 10s)) << bob.title();
  bob.settle(300ms);
  bob.shot("text-room-window-bob-mentioned");

  // alice makes a second text room and mentions bob there; bob stays in
  // general and sees the room in bold with a mention badge.
  const Colour empty_row = bob.area(40, kSecondTextRoomY - 8, 60, 16);
  alice.click(kNewTextRoomX, kTextTitleY);
  alice.settle(300ms);
  alice.click(100, kFirstTextRoomY);  // the form's input takes the first row's place
  alice.type("news");
  alice.key("Return");
  ASSERT_TRUE(bob.wait_change(40, kSecondTextRoomY - 8, 60, 16, empty_row)) << "news in bob's list";
  const Colour no_badge = bob.area(kBadgeX, kSecondTextRoomY - 9, 34, 18);
  alice.click(100, kSecondTextRoomY);
  alice.settle();
  send(alice, "@bob news for you");
  alice.shot("text-room-window-alice-news");
  EXPECT_TRUE(bob.wait_change(kBadgeX, kSecondTextRoomY - 9, 34, 18, no_badge)) << "the mention badge on news";
  bob.shot("text-room-window-bob-unread-badge");
  EXPECT_EQ(alice.close(), 0);
  EXPECT_EQ(bob.close(), 0);
}

// Each room keeps a list of its own: reading older messages in general leaves
// news opening at its newest message, which mentions alice (so it is tinted
// with the accent colour and can be told from older lines).
TEST(TextRoomWindow, AnotherRoomOpensAtItsNewestMessage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  auto people = sign_in_all(*services, {{"alice"}});
  ASSERT_TRUE(people) << people.error();
  Client& alice = *people->at(0);
  alice.settle(1000ms);

  alice.click(kNewTextRoomX, kTextTitleY);
  alice.settle(300ms);
  alice.click(100, kFirstTextRoomY);
  alice.type("news");
  alice.key("Return");
  alice.settle();
  auto write = [&](const std::string& prefix, int count) {
    alice.click(kComposerX, kComposerY);
    for (int i = 1; i <= count; ++i) {
      alice.type(prefix + " " + std::to_string(i));
      alice.key("Return");
      alice.settle(100ms);
    }
    alice.settle();
  };
  write("general", 40);
  alice.click(100, kSecondTextRoomY);
  alice.settle();
  write("news", 40);
  alice.type("@alice the newest in news");
  alice.key("Return");
  alice.settle();
  // The newest line's mention, just above the composer.
  constexpr int kNewestX = 317, kNewestY = 604;
  const Colour newest = alice.area(kNewestX, kNewestY, 50, 16);
  alice.shot("text-room-window-news-newest");

  alice.click(100, kFirstTextRoomY);
  alice.settle();
  for (int i = 0; i < 12; ++i) alice.click(640, 300, 4);  // the wheel, upward
  alice.settle();
  alice.shot("text-room-window-general-read-back");
  const Colour read_back = alice.area(kNewestX, kNewestY, 50, 16);
  EXPECT_GT(distance(read_back, newest), 3) << "general shows older lines there";

  alice.click(100, kSecondTextRoomY);
  alice.settle();
  alice.shot("text-room-window-news-opened");
  EXPECT_LE(distance(alice.area(kNewestX, kNewestY, 50, 16), newest), 3) << "news opens at its newest message";
  EXPECT_EQ(alice.close(), 0);
}

}  // namespace
