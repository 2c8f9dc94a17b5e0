// Images in the real client against the local services: alice attaches a
// picture with the attach button (the file chooser is a stand-in zenity on
// PATH that answers with files of the test's choosing) and pastes another
// from the X11 clipboard; both reach bob. Clicking an image opens the viewer
// with its size caption and Escape closes it; an animated GIF moves while the
// pointer is over it; an account's picture shows next to its messages and in
// the member list, one without shows its initial. In the light theme: two
// pictures with a line of text, a picture scaled down to fit the viewer, and
// a file that is no picture. Screenshots land in the build directory.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <optional>
#include <thread>

#include "local/temp_dir.hpp"
#include "media/fixtures.hpp"
#include "x_clipboard.hpp"
#include "xwindow/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using pilsar::test::Client;
using pilsar::test::LocalServices;
namespace fs = std::filesystem;

// Where things sit in the 1280 x 720 window (read off the screenshots).
constexpr int kComposerX = 800, kComposerY = 670;  // the composer's input, bottom of the room
constexpr int kAttachX = 282, kAttachY = 670;      // the attach-images button left of it
struct Box {
  int x, y, w, h;
};
constexpr Box kPendingTile{325, 572, 52, 50};   // inside the first pending image's frame
constexpr Box kFirstImage{330, 250, 330, 220};  // alice's 480 x 320 picture, shown at 360 x 240
constexpr Box kSecondImage{325, 492, 180, 100}; // the pasted 200 x 120 one under it
constexpr Box kThirdImage{322, 545, 110, 70};   // the 120 x 90 GIF under that, the list scrolled or not
constexpr Box kViewerPicture{410, 230, 460, 300};  // the 480 x 320 picture at its own size in the viewer
constexpr Box kCaption{24, 30, 100, 16};           // the viewer's caption, top left
constexpr Box kMessageAvatar{279, 229, 16, 16};    // the middle of the first message's avatar
constexpr Box kAliceMember{24, 351, 12, 12};       // the middle of alice's avatar in the member list
constexpr Box kBobMember{20, 384, 4, 14};          // left of the letter in bob's avatar there

using Clock = std::chrono::steady_clock;
using Colour = std::optional<std::array<double, 3>>;

Colour area(Client& c, const Box& b, bool pointer_away = true) {
  if (pointer_away) c.move(5, 5);
  std::this_thread::sleep_for(100ms);
  return c.window().average(b.x, b.y, b.w, b.h);
}

double distance(const Colour& a, const Colour& b) {
  if (!a || !b) return 0;
  double d = 0;
  for (std::size_t i = 0; i < 3; ++i) d = std::max(d, std::abs((*a)[i] - (*b)[i]));
  return d;
}

// The pictures' colours, averaged over their stripes.
bool orange(const Colour& c) { return c && (*c)[0] > 200 && (*c)[1] > 130 && (*c)[2] < 90; }
bool teal_blue(const Colour& c) { return c && (*c)[0] < 80 && (*c)[1] > 90 && (*c)[2] > 150; }
bool red(const Colour& c) { return c && (*c)[0] > 200 && (*c)[1] < 60 && (*c)[2] < 60; }
bool blue(const Colour& c) { return c && (*c)[0] < 60 && (*c)[1] < 60 && (*c)[2] > 200; }
bool magenta(const Colour& c) { return c && (*c)[0] > 150 && (*c)[1] < 90 && (*c)[2] > 110; }
bool reddish(const Colour& c) { return c && (*c)[0] > (*c)[1] + 60 && (*c)[0] > (*c)[2] + 60; }
bool light_grey(const Colour& c) { return c && (*c)[0] > 220 && std::abs((*c)[0] - (*c)[2]) < 12; }
bool dark(const Colour& c) { return c && (*c)[0] + (*c)[1] + (*c)[2] < 120; }

std::string show(const Colour& c) {
  if (!c) return "none";
  return std::to_string(int((*c)[0])) + "," + std::to_string(int((*c)[1])) + "," + std::to_string(int((*c)[2]));
}

// Waits until the area's colour passes the check; the last colour seen in `seen`.
bool wait_colour(Client& c, const Box& b, bool (*check)(const Colour&), Colour& seen,
                 std::chrono::milliseconds limit = 8s) {
  const auto end = Clock::now() + limit;
  do {
    seen = area(c, b);
    if (check(seen)) return true;
    std::this_thread::sleep_for(100ms);
  } while (Clock::now() < end);
  return false;
}

void send_pending(Client& c) {
  c.click(kComposerX, kComposerY);
  c.key("Return");
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A stand-in zenity on PATH: answers the client's file chooser with the
// files last given to choose(), one a line, as the real one does.
struct Chooser {
  explicit Chooser(const fs::path& dir) : bin(dir / "bin") {
    fs::create_directories(bin);
    std::ofstream(bin / "zenity") << "#!/bin/sh\ncat \"$(dirname \"$0\")/choice\"\n";
    fs::permissions(bin / "zenity", fs::perms::owner_all);
  }
  void choose(const std::vector<fs::path>& files) const {
    std::ofstream out(bin / "choice");
    for (const auto& f : files) out << f.string() << "\n";
  }
  // The PATH for a client that should find it.
  std::string path() const {
    const char* rest = std::getenv("PATH");
    return bin.string() + ":" + (rest ? rest : "/usr/bin:/bin");
  }
  fs::path bin;
};

TEST(ImagesWindow, AttachPasteViewAnimateAndAvatars) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  pilsar::test::TempDir dir;
  const Chooser chooser(dir.path);
  const fs::path picked = dir.path / "orange.png";
  write_file(picked, fixtures::png(fixtures::stripes(480, 320, {240, 140, 20, 255}, {250, 200, 60, 255})));
  chooser.choose({picked});

  // alice has a picture; bob has none and shows his initial.
  const fs::path face = dir.path / "alice.png";
  write_file(face, fixtures::png(fixtures::solid(96, 96, {200, 40, 160, 255})));
  auto services = LocalServices::start({.avatars = {{"alice", face}}});
  ASSERT_TRUE(services);
  auto people = pilsar::test::sign_in_all(*services, {{"alice", {.env = {{"PATH", chooser.path()}}}}, {"bob"}});
  ASSERT_TRUE(people) << people.error();
  Client& alice = *people->at(0);
  Client& bob = *people->at(1);
  alice.settle(1000ms);
  bob.settle(1000ms);
  alice.shot("images-window-alice-open");

  Colour seen;
  // The attach button runs the chooser; the picked picture waits as a tile.
  alice.click(kAttachX, kAttachY);
  EXPECT_TRUE(wait_colour(alice, kPendingTile, orange, seen)) << "pending tile " << show(seen);
  alice.shot("images-window-alice-pending");
  send_pending(alice);
  EXPECT_TRUE(wait_colour(alice, kFirstImage, orange, seen)) << "alice's sent picture " << show(seen);
  EXPECT_TRUE(wait_colour(bob, kFirstImage, orange, seen)) << "bob's received picture " << show(seen);
  EXPECT_TRUE(dark(area(alice, kPendingTile))) << "the tile is gone once sent";
  alice.shot("images-window-alice-sent");
  bob.shot("images-window-bob-received");

  // A picture copied in another program, pasted into the composer.
  pilsar::test::XClipboardOwner clip("image/png",
                                     fixtures::png(fixtures::stripes(200, 120, {30, 170, 160, 255}, {20, 90, 200, 255})));
  ASSERT_TRUE(clip.ok());
  alice.click(kComposerX, kComposerY);
  alice.key("ctrl+v");
  EXPECT_TRUE(wait_colour(alice, kPendingTile, teal_blue, seen)) << "pasted tile " << show(seen);
  EXPECT_GE(clip.served(), 1);
  alice.shot("images-window-alice-pasted");
  alice.move(kPendingTile.x + 20, kPendingTile.y + 20);
  alice.settle(800ms);
  alice.shot("images-window-alice-pasted-hover");
  send_pending(alice);
  EXPECT_TRUE(wait_colour(alice, kSecondImage, teal_blue, seen)) << "alice's pasted picture " << show(seen);
  EXPECT_TRUE(wait_colour(bob, kSecondImage, teal_blue, seen)) << "bob's pasted picture " << show(seen);
  bob.shot("images-window-bob-received2");

  // alice's picture next to her messages and in the member list; bob's
  // initial on a raised disc.
  EXPECT_TRUE(wait_colour(bob, kMessageAvatar, magenta, seen)) << "alice's avatar by her message " << show(seen);
  EXPECT_TRUE(wait_colour(bob, kAliceMember, magenta, seen)) << "alice's avatar among the members " << show(seen);
  const Colour sidebar = area(bob, Box{150, kBobMember.y, kBobMember.w, kBobMember.h});
  EXPECT_GT(distance(area(bob, kBobMember), sidebar), 5) << "bob's initial avatar";
  bob.shot("images-window-bob-avatars");

  // Bob opens the first picture: it shows alone, centred, over a darkened
  // room, with "480 × 320 · 2 KB" at the top left; Escape closes it.
  bob.click(kFirstImage.x + 100, kFirstImage.y + 70);
  EXPECT_TRUE(wait_colour(bob, kViewerPicture, orange, seen)) << "viewer picture " << show(seen);
  EXPECT_TRUE(dark(area(bob, Box{320, 300, 70, 150}))) << "the room behind the viewer";
  // The caption's letters against the bare backdrop further along the top.
  EXPECT_GT(distance(area(bob, kCaption), area(bob, Box{700, kCaption.y, kCaption.w, kCaption.h})), 8)
      << "the caption";
  bob.shot("images-window-bob-viewer");
  bob.key("Escape");
  EXPECT_TRUE(wait_colour(bob, kFirstImage, orange, seen, 3s)) << "the room again " << show(seen);
  EXPECT_FALSE(orange(area(bob, kViewerPicture))) << "the viewer closed";

  // An animated GIF of a red and a blue frame: still until the pointer is over it.
  const fs::path gif = dir.path / "blink.gif";
  write_file(gif, fixtures::gif(120, 90, {{.index = 1, .delay_cs = 20}, {.index = 3, .delay_cs = 20}}));
  chooser.choose({gif});
  alice.click(kAttachX, kAttachY);
  EXPECT_TRUE(wait_colour(alice, kPendingTile, red, seen)) << "pending GIF " << show(seen);
  send_pending(alice);
  ASSERT_TRUE(wait_colour(bob, kThirdImage, red, seen)) << "bob's GIF " << show(seen);
  bob.settle(600ms);
  EXPECT_TRUE(red(area(bob, kThirdImage))) << "the GIF stands still without the pointer";
  bob.move(kThirdImage.x + 50, kThirdImage.y + 40);
  bool was_red = false, was_blue = false;
  const auto end = Clock::now() + 4s;
  while (Clock::now() < end && !(was_red && was_blue)) {
    const Colour c = area(bob, kThirdImage, false);
    if (red(c) && !was_red) {
      was_red = true;
      bob.shot("images-window-bob-gif-red");
    }
    if (blue(c) && !was_blue) {
      was_blue = true;
      bob.shot("images-window-bob-gif-blue");
    }
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_TRUE(was_red && was_blue) << "the GIF plays under the pointer";

  EXPECT_EQ(alice.close(), 0);
  EXPECT_EQ(bob.close(), 0);
}

// Light theme: alice picks two pictures at once and writes a line with them;
// bob sees the text over both pictures side by side, and a picture larger
// than the window is scaled down to fit the viewer.
TEST(ImagesWindow, TwoPicturesWithTextInTheLightTheme) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  pilsar::test::TempDir dir;
  const Chooser chooser(dir.path);
  const fs::path big = dir.path / "big.png", small = dir.path / "small.png";
  write_file(big, fixtures::png(fixtures::stripes(2400, 1600, {240, 140, 20, 255}, {250, 200, 60, 255})));
  write_file(small, fixtures::png(fixtures::stripes(160, 160, {30, 170, 160, 255}, {20, 90, 200, 255})));
  chooser.choose({big, small});

  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  auto people = pilsar::test::sign_in_all(
      *services, {{"alice", {.theme = "light", .env = {{"PATH", chooser.path()}}}}, {"bob", {.theme = "light"}}});
  ASSERT_TRUE(people) << people.error();
  Client& alice = *people->at(0);
  Client& bob = *people->at(1);
  alice.settle(1000ms);
  bob.settle(1000ms);

  Colour seen;
  alice.click(kAttachX, kAttachY);
  EXPECT_TRUE(wait_colour(alice, kPendingTile, orange, seen)) << "first tile " << show(seen);
  alice.shot("images-window-light-alice-pending");
  EXPECT_TRUE(wait_colour(alice, Box{kPendingTile.x + 79, kPendingTile.y, kPendingTile.w, kPendingTile.h}, teal_blue,
                          seen))
      << "second tile " << show(seen);
  alice.shot("images-window-light-alice-pending");
  alice.click(kComposerX, kComposerY);
  alice.type("two pictures");
  alice.key("Return");
  // The text on its line, then the big picture fitted into 360 x 240 and the
  // small one at its own size 8 px to its right.
  constexpr Box kBig{325, 275, 340, 220}, kSmall{692, 275, 145, 140}, kUnderSmall{692, 440, 145, 50};
  for (Client* c : {&alice, &bob}) {
    EXPECT_TRUE(wait_colour(*c, kBig, orange, seen)) << "the big picture " << show(seen);
    EXPECT_TRUE(wait_colour(*c, kSmall, teal_blue, seen)) << "the small picture " << show(seen);
    EXPECT_FALSE(teal_blue(area(*c, kUnderSmall))) << "the small picture is not enlarged";
  }
  bob.shot("images-window-light-bob-received");

  // Scaled down to the viewer's height (634 px under the caption row), centred.
  bob.click(kBig.x + 100, kBig.y + 100);
  EXPECT_TRUE(wait_colour(bob, Box{180, 80, 920, 600}, orange, seen)) << "the big picture in the viewer " << show(seen);
  EXPECT_FALSE(orange(area(bob, Box{100, 300, 40, 100}))) << "the backdrop left of it";
  EXPECT_GT(distance(area(bob, kCaption), area(bob, Box{1140, kCaption.y, kCaption.w, kCaption.h})), 8)
      << "the caption reads over the backdrop";
  bob.shot("images-window-light-bob-viewer");
  bob.click(1238, 38);  // the close button
  EXPECT_TRUE(wait_colour(bob, kSmall, teal_blue, seen, 3s)) << "closed " << show(seen);

  // A file that is no picture at all: its tile shows the alert badge, the
  // reason shows under it, and the remove button takes it away.
  const fs::path bad = dir.path / "notes.png";
  std::ofstream(bad) << "not a picture";
  chooser.choose({bad});
  alice.click(kAttachX, kAttachY);
  // The status line makes the panel taller: the tile sits higher.
  constexpr Box kFailedTile{324, 552, 12, 44};
  EXPECT_TRUE(wait_colour(alice, kFailedTile, reddish, seen)) << "the alert badge " << show(seen);
  alice.move(kFailedTile.x + 20, kFailedTile.y + 20);
  alice.settle(800ms);
  alice.shot("images-window-light-alice-failed");
  alice.click(379, 546);
  EXPECT_TRUE(wait_colour(alice, kFailedTile, light_grey, seen, 3s)) << "removed " << show(seen);

  EXPECT_EQ(alice.close(), 0);
  EXPECT_EQ(bob.close(), 0);
}

}  // namespace
