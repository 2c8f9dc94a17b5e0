// Forms, failures and wide pictures in the real client against the local
// services: a browser launcher and a file chooser that fail say so in a
// notice (English and Spanish); the new-room form takes the keys as it opens;
// Escape closes an open pick list before the settings screen under it; files
// copied in a file manager paste as attachments, and a message's pictures
// wrap inside a narrow window; a draft left behind in a channel the user
// leaves, or has in the box when the window closes, is saved and a notice says
// where, and a settings file that cannot be read is said at start. Screenshots land in the build directory.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <thread>

#include "local/temp_dir.hpp"
#include "media/fixtures.hpp"
#include "x_clipboard.hpp"
#include "xwindow/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using pilsar::test::Client;
using pilsar::test::Colour;
using pilsar::test::distance;
using pilsar::test::LocalServices;
namespace fs = std::filesystem;

// Where things sit in the 1280 x 720 window (read off the screenshots).
constexpr int kComposerX = 800, kComposerY = 670;  // the composer's input
constexpr int kAttachX = 282, kAttachY = 670;      // the attach-images button left of it
constexpr int kLinkX = 360, kLinkY = 255;          // the first message's text: a link
constexpr int kToastX = 440, kToastY = 615, kToastW = 400, kToastH = 30;  // the notice, above the bottom
constexpr int kNewTextRoomX = 218, kTextTitleY = 177;  // "+" of the TEXT title
constexpr int kSecondTextRoomY = 239;                  // the row a second text room takes
constexpr int kGearX = 1248, kGearY = 22;              // the top bar's settings button
constexpr int kSidebarX = 270, kVoiceY = 199;          // the Voice and audio section
constexpr int kInputListX = 745, kInputListY = 369;    // the INPUT device pick list
constexpr int kLeaveIconX = 223, kLeaveIconY = 83;    // the channel panel's leave button
constexpr int kLeaveX = 200, kLeaveY = 194;            // the confirmation's Leave button
constexpr int kMessagesX = 300, kMessagesY = 215, kMessagesW = 700, kMessagesH = 120;  // the room's first lines

Colour toast_area(Client& c) { return c.area(kToastX, kToastY, kToastW, kToastH); }

// A directory of stand-in programs for a client's PATH.
fs::path bin_with(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::create_directories(dir);
  if (!name.empty()) {
    std::ofstream(dir / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(dir / name, fs::perms::owner_all);
  }
  return dir;
}

// The launcher and the chooser each fail; the notice says so. In English over
// the dark theme with a launcher that exits 1, in Spanish over the light one
// with no launcher and no chooser at all.
TEST(FormsWindow, ABrowserOrFileChooserThatFailsSaysSo) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  pilsar::test::TempDir dir;
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  struct Run {
    const char* name;
    const char* lang;
    const char* theme;
    fs::path bin;
  };
  const Run runs[] = {
      {"en", "en_US.UTF-8", "dark", bin_with(dir.path / "failing", "xdg-open", "exit 1")},
      {"es", "es_ES.UTF-8", "light", bin_with(dir.path / "empty", "", "")},
  };
  for (const Run& r : runs) {
    auto people = pilsar::test::sign_in_all(
        *services, {{"alice", {.profile = r.name, .lang = r.lang, .theme = r.theme, .env = {{"PATH", r.bin.string()}}}}});
    ASSERT_TRUE(people) << people.error();
    Client& alice = *people->at(0);
    alice.settle(1000ms);

    alice.click(kComposerX, kComposerY);
    alice.type("https://127.0.0.1:9/page");  // on loopback: no preview is fetched
    alice.key("Return");
    alice.settle(800ms);
    const Colour quiet = toast_area(alice);
    alice.click(kLinkX, kLinkY);
    EXPECT_TRUE(alice.wait_change(kToastX, kToastY, kToastW, kToastH, quiet)) << r.name << ": the browser's notice";
    alice.shot(std::string("forms-window-browser-failed-") + r.name);
    alice.click(640, kToastY + kToastH / 2);  // dismissed
    alice.settle(500ms);

    const Colour cleared = toast_area(alice);
    alice.click(kAttachX, kAttachY);
    EXPECT_TRUE(alice.wait_change(kToastX, kToastY, kToastW, kToastH, cleared)) << r.name << ": the chooser's notice";
    alice.shot(std::string("forms-window-chooser-failed-") + r.name);
    EXPECT_EQ(alice.close(), 0);
  }
}

// Leaving with a draft in the composer keeps it: the text goes to the unsent
// file and the notice says where, in English over the dark theme and in
// Spanish over the light one.
TEST(FormsWindow, LeavingWithADraftKeepsItAndSaysWhere) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  services->stop_channel();
  ASSERT_TRUE(services->start_channel({.owner = "alice"}));  // the owner may not leave
  struct Case {
    const char* who;
    const char* lang;
    const char* theme;
    int leave_y;  // the confirmation's Leave button, under its text
    const char* draft;
  };
  for (const Case& k : {Case{"carol", "en_US.UTF-8", "dark", kLeaveY, "half a thought I had not sent"},
                        Case{"bob", "es_ES.UTF-8", "light", kLeaveY, "un mensaje a medias"}}) {
    auto people = pilsar::test::sign_in_all(*services, {{k.who, {.lang = k.lang, .theme = k.theme}}});
    ASSERT_TRUE(people) << people.error();
    Client& c = *people->at(0);
    c.settle();
    c.click(kComposerX, kComposerY);
    c.settle(200ms);
    c.type(k.draft);
    c.settle(300ms);
    c.click(kLeaveIconX, kLeaveIconY);
    c.settle();
    c.shot(std::string("forms-window-draft-leave-") + k.theme);
    const Colour before = toast_area(c);
    c.click(kLeaveX, k.leave_y);
    ASSERT_TRUE(c.wait_title("Local channel", 15s, false)) << k.who << ": " << c.title();

    const fs::path unsent = c.home() / "data" / "pilsar" / ("profile-" + std::string(k.who)) / "unsent-messages.txt";
    std::string kept;
    for (const auto end = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < end && kept.find(k.draft) == std::string::npos;
         std::this_thread::sleep_for(100ms)) {
      std::ifstream in(unsent);
      kept.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(kept.find(k.draft), std::string::npos) << k.who << ": " << unsent << " holds\n" << kept;
    EXPECT_NE(kept.find("Local channel #general"), std::string::npos) << kept;
    EXPECT_TRUE(c.wait_change(kToastX, kToastY, kToastW, kToastH, before)) << k.who << ": the notice";
    c.shot(std::string("forms-window-draft-kept-") + k.theme);
    EXPECT_EQ(c.close(), 0);
  }
}

// Closing the window with a draft in the box keeps it: the text goes to the
// unsent file, the next start says where and leaves the box empty, in English
// over the dark theme and in Spanish over the light one.
TEST(FormsWindow, QuittingWithADraftKeepsItAndTheNextStartSaysWhere) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  struct Case {
    const char* who;
    const char* lang;
    const char* theme;
    const char* draft;
  };
  for (const Case& k : {Case{"carol", "en_US.UTF-8", "dark", "a thought for later"},
                        Case{"bob", "es_ES.UTF-8", "light", "una idea para despues"}}) {
    pilsar::test::TempDir home;
    const pilsar::test::ClientOptions options{.profile = k.who, .lang = k.lang, .theme = k.theme, .home = home.path};
    auto people = pilsar::test::sign_in_all(*services, {{k.who, options}});
    ASSERT_TRUE(people) << people.error();
    Client& c = *people->at(0);
    c.settle();
    const Colour quiet = toast_area(c);
    const Colour empty_box = c.area(kComposerX - 300, kComposerY - 8, 600, 16);
    c.click(kComposerX, kComposerY);
    c.settle(200ms);
    c.type(k.draft);
    c.settle(300ms);
    c.shot(std::string("forms-window-draft-at-quit-") + k.theme);
    EXPECT_EQ(c.close(), 0);

    const fs::path unsent = home.path / "data" / "pilsar" / ("profile-" + std::string(k.who)) / "unsent-messages.txt";
    std::ifstream in(unsent);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(kept.find(std::string("\n") + k.draft + "\n"), std::string::npos) << unsent << " holds\n" << kept;
    EXPECT_NE(kept.find("--- Local channel #general "), std::string::npos) << kept;
    people->clear();

    Client again(*services, options);  // the session was kept: it signs in by itself
    ASSERT_TRUE(again.ok()) << k.who;
    ASSERT_TRUE(again.wait_title("Local channel")) << again.title();
    again.settle(300ms);
    // Said for 10 s from the first frame: still there on the channel's screen.
    EXPECT_GT(distance(toast_area(again), quiet), 3) << k.who << ": the notice";
    again.shot(std::string("forms-window-draft-said-at-start-") + k.theme);
    EXPECT_LT(distance(again.area(kComposerX - 300, kComposerY - 8, 600, 16), empty_box), 3)
        << k.who << ": nothing comes back into the box";
    EXPECT_EQ(again.close(), 0);
  }
}

// A settings file the client cannot understand leaves the saved channels out
// of this run; the first screen says so, in English and in Spanish.
TEST(FormsWindow, SettingsThatCannotBeReadAreSaidAtStart) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  for (const char* lang : {"en_US.UTF-8", "es_ES.UTF-8"}) {
    pilsar::test::TempDir home;
    fs::create_directories(home.path / "config" / "pilsar");
    std::ofstream(home.path / "config" / "pilsar" / "settings.toml")
        << "[[servers]]\nid = 1\nname = \"Local channel\"\nhost = \"127.0.0.1\"\nport = 70000\n";
    Colour quiet;
    {
      Client clean(*services, {.lang = lang});
      ASSERT_TRUE(clean.ok()) << lang;
      clean.settle(1000ms);
      quiet = toast_area(clean);
    }
    Client c(*services, {.lang = lang, .home = home.path});
    ASSERT_TRUE(c.ok()) << lang;
    EXPECT_TRUE(c.wait_change(kToastX, kToastY, kToastW, kToastH, quiet)) << lang << ": the notice";
    c.shot(std::string("forms-window-settings-unreadable-") + lang);
    EXPECT_EQ(c.close(), 0);
  }
}

// "+" beside TEXT: the name typed goes into the form, Enter makes the room and
// posts nothing. Then Escape on an open pick list of the settings screen
// closes the list only; a second Escape closes the screen.
TEST(FormsWindow, NewRoomTakesTheKeysAndEscapeClosesAPickListFirst) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  auto people = pilsar::test::sign_in_all(*services, {{"alice"}});
  ASSERT_TRUE(people) << people.error();
  Client& alice = *people->at(0);
  alice.settle(1000ms);

  const Colour empty_row = alice.area(40, kSecondTextRoomY - 8, 60, 16);
  const Colour empty_room = alice.area(kMessagesX, kMessagesY, kMessagesW, kMessagesH);
  alice.click(kNewTextRoomX, kTextTitleY);
  alice.settle(300ms);
  alice.type("news");
  alice.settle(200ms);
  alice.shot("forms-window-new-room-typed");
  alice.key("Return");
  EXPECT_TRUE(alice.wait_change(40, kSecondTextRoomY - 8, 60, 16, empty_row)) << "the new room in the list";
  alice.settle(500ms);
  alice.shot("forms-window-new-room-made");
  EXPECT_LT(distance(alice.area(kMessagesX, kMessagesY, kMessagesW, kMessagesH), empty_room), 3)
      << "nothing was posted";

  alice.click(kGearX, kGearY);
  alice.settle();
  alice.click(kSidebarX, kVoiceY);
  alice.settle(1000ms);
  alice.shot("forms-window-voice-page");
  const Colour page = alice.area(kSidebarX - 60, 420, 120, 150);
  alice.click(kInputListX, kInputListY);
  alice.settle(400ms);
  alice.shot("forms-window-pick-list-open");
  const Colour open = alice.area(kInputListX - 100, kInputListY - 120, 200, 60);
  alice.key("Escape");
  alice.settle(400ms);
  alice.shot("forms-window-pick-list-closed");
  EXPECT_GT(distance(alice.area(kInputListX - 100, kInputListY - 120, 200, 60), open), 3) << "the list closed";
  EXPECT_LT(distance(alice.area(kSidebarX - 60, 420, 120, 150), page), 3) << "the settings screen stays";
  alice.key("Escape");
  EXPECT_TRUE(alice.wait_change(kSidebarX - 60, 420, 120, 150, page, 3s)) << "the second Escape closes the screen";
  EXPECT_EQ(alice.close(), 0);
}

bool reddish(const Colour& c) { return c && (*c)[0] > (*c)[1] + 60 && (*c)[0] > (*c)[2] + 60; }
bool bluish(const Colour& c) { return c && (*c)[2] > (*c)[0] + 60 && (*c)[2] > (*c)[1] + 30; }

// Two wide pictures copied as files in a file manager and pasted: they go out
// side by side in a wide window and one under the other in a narrow one,
// never past the window's edge.
TEST(FormsWindow, CopiedFilesPasteAndWrapInANarrowWindow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  pilsar::test::TempDir dir;
  const fs::path red = dir.path / "red wide.png", blue = dir.path / "blue.png";
  for (auto [path, a, b] : {std::tuple{red, std::array<std::uint8_t, 4>{220, 30, 30, 255},
                                       std::array<std::uint8_t, 4>{250, 90, 60, 255}},
                            std::tuple{blue, std::array<std::uint8_t, 4>{30, 60, 220, 255},
                                       std::array<std::uint8_t, 4>{60, 110, 250, 255}}}) {
    const auto bytes = fixtures::png(fixtures::stripes(720, 270, a, b));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  auto people = pilsar::test::sign_in_all(*services, {{"alice", {.theme = "light"}}});
  ASSERT_TRUE(people) << people.error();
  Client& alice = *people->at(0);
  alice.settle(1000ms);

  // What a file manager offers after a copy: the files' addresses.
  const std::string list = "file://" + red.string().replace(red.string().find(' '), 1, "%20") + "\r\nfile://" +
                           blue.string() + "\r\n";
  pilsar::test::XClipboardOwner clip("text/uri-list", std::vector<std::uint8_t>(list.begin(), list.end()));
  ASSERT_TRUE(clip.ok());
  alice.click(kComposerX, kComposerY);
  alice.key("ctrl+v");
  alice.settle(1500ms);
  alice.shot("forms-window-files-pasted");
  EXPECT_GE(clip.served(), 1);
  alice.click(kComposerX, kComposerY);
  alice.key("Return");
  // Side by side: red at the left, blue right of it, on one line.
  constexpr int kImageY = 300, kRedX = 400, kBlueX = 760;
  EXPECT_TRUE(alice.wait_area(kRedX, kImageY, 40, 40, reddish, 10s)) << "the red picture";
  EXPECT_TRUE(alice.wait_area(kBlueX, kImageY, 40, 40, bluish, 5s)) << "the blue one beside it";
  alice.shot("forms-window-wide-pictures");

  const std::string id = std::to_string(alice.window().id());
  pilsar::test::run_text("xdotool windowsize " + id + " 900 720");
  alice.settle(1000ms);
  alice.shot("forms-window-narrow-pictures");
  // Under the red one now, inside the window.
  EXPECT_TRUE(reddish(alice.area(kRedX, kImageY, 40, 40)));
  EXPECT_FALSE(bluish(alice.area(kBlueX, kImageY, 40, 40))) << "nothing beside the red picture";
  EXPECT_TRUE(bluish(alice.area(kRedX, kImageY + 143, 40, 40))) << "the blue picture on the next line";
  pilsar::test::run_text("xdotool windowsize " + id + " 1280 720");
  EXPECT_EQ(alice.close(), 0);
}

}  // namespace
