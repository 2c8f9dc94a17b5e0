// People and rooms in the real client against the local services: alice (the
// owner, first to join) and bob see the member list in name order with the
// offline group folded; a member menu opened near the window's bottom-right
// corner stays inside it; a role chip, a new room and the room editor reach
// the other client; a confirmed kick takes bob off alice's list.
#include <gtest/gtest.h>

#include "ui/theme.hpp"
#include "xwindow/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using pilsar::test::Client;
using pilsar::test::Colour;
using pilsar::test::describe;
using pilsar::test::LocalServices;
using pilsar::test::near;
using pilsar::test::run_text;
using pilsar::test::sign_in_all;

// Where things sit in the 1280 x 720 window (read off the screenshots): the
// panel's rows are 33 px apart, the member list starts under the rooms.
constexpr int kRowStep = 33;
constexpr int kNewTextRoomX = 218, kTextTitleY = 177;  // "+" of the TEXT title
constexpr int kFirstTextRoomY = 206;
constexpr int kBobRowY = 391;                          // with one text room
constexpr int kAdminChipX = 731, kChipY = 478;         // on bob's profile card
constexpr int kMemberChipX = 549;
constexpr int kKickX = 496, kKickY = 520;
constexpr int kConfirmKickX = 792, kConfirmKickY = 555;  // the card one role line taller

// A colour with alpha drawn over an opaque one.
pilsar::ui::Color over(pilsar::ui::Color base, pilsar::ui::Color top) {
  return {base.r + (top.r - base.r) * top.a, base.g + (top.g - base.g) * top.a, base.b + (top.b - base.b) * top.a, 1};
}

// Waits until the area takes (or, with present false, loses) the colour.
bool wait_fill(Client& c, int x, int y, int w, int h, pilsar::ui::Color want, bool present) {
  return c.wait_area(x, y, w, h, [&](const Colour& now) { return near(now, want) == present; }, 5s);
}

TEST(PeopleWindow, MembersMenuRolesRoomsAndKick) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  const pilsar::ui::Palette& dark = pilsar::ui::dark_palette();
  const pilsar::ui::Palette& light = pilsar::ui::light_palette();
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  auto owner = sign_in_all(*services, {{"alice"}});
  ASSERT_TRUE(owner) << owner.error();
  Client& alice = *owner->at(0);
  {
    // carol comes and goes: she stays a member, offline.
    auto carol = sign_in_all(*services, {{"carol"}});
    ASSERT_TRUE(carol) << carol.error();
    carol->at(0)->settle();
  }
  auto member = sign_in_all(*services, {{"bob", {.theme = "light"}}});
  ASSERT_TRUE(member) << member.error();
  Client& bob = *member->at(0);
  alice.settle(1000ms);
  bob.settle();
  // ONLINE · 2 with Alice (crown) then Bob; OFFLINE · 1 folded, carol not shown.
  alice.shot("people-window-alice-members");
  bob.shot("people-window-bob-members-light");
  EXPECT_TRUE(near(alice.area(18, kBobRowY - 11, 24, 22), dark.surface_raised, 30))
      << "bob's avatar in the second row: " << describe(alice.area(18, kBobRowY - 11, 24, 22));
  EXPECT_TRUE(near(alice.area(10, kBobRowY + kRowStep + 28, 220, 40), dark.background_deep, 4))
      << "nothing under the folded OFFLINE header";

  // A right click on bob in a window shrunk so that he sits near its
  // bottom-right corner: the whole menu stays inside the window.
  const std::string id = std::to_string(alice.window().id());
  run_text("xdotool windowsize " + id + " 330 440");
  alice.settle(800ms);
  alice.click(200, kBobRowY, 3);
  alice.settle();
  alice.shot("people-window-menu-corner");
  // The card is 230 wide and kept 8 from the right edge: x 92..322.
  EXPECT_TRUE(near(alice.window().average(300, 140, 10, 10), dark.surface))
      << "the menu's top right: " << describe(alice.window().average(300, 140, 10, 10));
  EXPECT_TRUE(near(alice.window().average(60, 140, 10, 10), dark.background_deep, 20))
      << "the panel left of the menu: " << describe(alice.window().average(60, 140, 10, 10));
  alice.key("Escape");
  run_text("xdotool windowsize " + id + " 1280 720");
  alice.settle(800ms);

  // bob's card: the Admin chip makes him an admin; the chip follows the server.
  alice.click(60, kBobRowY);
  alice.settle();
  const pilsar::ui::Color chosen = over(dark.surface, dark.hover);  // a selected chip's fill on the card
  EXPECT_TRUE(near(alice.area(kMemberChipX - 60, kChipY - 8, 20, 16), chosen, 4))
      << "the Member chip is the current role: " << describe(alice.area(kMemberChipX - 60, kChipY - 8, 20, 16));
  alice.click(kAdminChipX, kChipY);
  EXPECT_TRUE(wait_fill(alice, kAdminChipX + 40, kChipY - 8, 20, 16, chosen, true))
      << "the Admin chip selected once the server says so";
  alice.shot("people-window-card-admin");
  alice.key("Escape");
  alice.settle(300ms);
  bob.shot("people-window-bob-is-admin");

  // A text room made by alice appears for bob under general.
  alice.click(kNewTextRoomX, kTextTitleY);
  alice.settle(300ms);
  alice.click(100, kFirstTextRoomY);  // the form's input takes the first row's place
  alice.type("news");
  alice.key("Return");
  const int second_room_y = kFirstTextRoomY + kRowStep;
  EXPECT_TRUE(wait_fill(bob, 40, second_room_y - 8, 60, 16, light.background_deep, false))
      << "a second text room in bob's list";
  bob.shot("people-window-bob-news");

  // The editor: Move up, then a new name saved with Return.
  alice.move(120, second_room_y);
  alice.settle(300ms);
  alice.click(222, second_room_y);
  alice.settle();
  alice.shot("people-window-editor");
  alice.click(26, second_room_y + 42);  // Move up, under the editor's input
  alice.settle(1000ms);
  alice.shot("people-window-editor-moved");
  alice.click(120, kFirstTextRoomY + 6);  // the input, now in the first place
  alice.key("ctrl+a");
  alice.type("updates");
  alice.key("Return");
  alice.settle(1000ms);
  alice.shot("people-window-renamed");
  bob.shot("people-window-bob-renamed");

  // Kick with its confirmation: bob leaves alice's list.
  const int bob_row_y = kBobRowY + kRowStep;  // one more room above
  // Under bob's row the OFFLINE header; once he is gone it moves up a row.
  const int offline_header_y = bob_row_y + 40;
  EXPECT_FALSE(near(alice.area(14, offline_header_y - 6, 66, 12), dark.background_deep, 4))
      << "the OFFLINE header under bob";
  alice.click(60, bob_row_y);
  alice.settle();
  alice.click(kKickX, kKickY);
  alice.settle();
  alice.shot("people-window-kick-confirm");
  alice.click(kConfirmKickX, kConfirmKickY);
  EXPECT_TRUE(wait_fill(alice, 14, offline_header_y - 6, 66, 12, dark.background_deep, true))
      << "bob left alice's list: " << describe(alice.area(14, offline_header_y - 6, 66, 12));
  alice.shot("people-window-kicked");
  bob.shot("people-window-bob-kicked");
  EXPECT_EQ(alice.close(), 0);
  EXPECT_EQ(bob.close(), 0);
}

}  // namespace
