// The settings pages in the real client's window: choosing Light repaints the
// whole window while each theme card keeps its own colours, choosing Español
// turns the pages Spanish, and "Copy details" puts the summary on the X11
// clipboard where another program can paste it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "x_clipboard.hpp"
#include "xwindow/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using pilsar::test::Client;
using pilsar::test::Colour;
using pilsar::test::LocalServices;
namespace fs = std::filesystem;

// Places in a 1280 x 720 window, where the settings card (920 x 640) is centred.
constexpr int kGearX = 1248, kGearY = 22;
constexpr int kSidebarX = 270;
constexpr int kAppearanceY = 273, kLanguageY = 310, kAboutY = 347;
constexpr int kLightCardX = 908, kLightCardY = 266;
constexpr int kSpanishRowX = 745, kSpanishRowY = 228;
constexpr int kCopyX = 1005, kCopyY = 120;
constexpr int kTypingSwitchX = 1052, kTypingSwitchY = 360;  // "Show who is typing"
constexpr int kToastX = 440, kToastY = 615, kToastW = 400, kToastH = 30;  // the notice, above the bottom

std::string settings_text(const Client& c, const std::string& profile = "prefs") {
  std::ifstream in(c.home() / "config" / "pilsar" / ("profile-" + profile) / "settings.toml");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double brightness(const std::optional<std::array<double, 3>>& rgb) {
  return rgb ? ((*rgb)[0] + (*rgb)[1] + (*rgb)[2]) / 3 : -1;
}

TEST(SettingsWindow, LightThemeSpanishAndCopyDetails) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  // The start-up update check stays on loopback, where nothing answers.
  Client c(*services, {.profile = "prefs", .env = {{"PILSAR_UPDATE_URL", "http://127.0.0.1:9/client/latest.json"}}});
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.sign_in("alice@example.org", "alice-secret"));
  ASSERT_TRUE(c.wait_title("Local channel")) << c.title();

  c.click(kGearX, kGearY);
  c.settle();
  c.click(kSidebarX, kAppearanceY);
  c.settle();
  c.shot("prefs-window-appearance-dark");
  auto& w = c.window();
  // The backdrop left of the card, the sidebar, and a plain stretch of each card's picture.
  const double backdrop_dark = brightness(w.average(20, 200, 140, 300));
  const double sidebar_dark = brightness(w.average(200, 420, 170, 150));
  const double dark_picture = brightness(w.average(600, 200, 100, 20));
  const double light_picture = brightness(w.average(927, 200, 100, 20));
  EXPECT_LT(backdrop_dark, 40);
  EXPECT_LT(sidebar_dark, 40);
  EXPECT_LT(dark_picture, 40);
  EXPECT_GT(light_picture, 200);

  c.click(kLightCardX, kLightCardY);
  c.settle(1000ms);
  c.shot("prefs-window-appearance-light");
  EXPECT_GT(brightness(w.average(20, 200, 140, 300)), 100) << "the window beneath repaints light";
  EXPECT_GT(brightness(w.average(200, 420, 170, 150)), 200) << "the sidebar repaints light";
  EXPECT_LT(brightness(w.average(600, 200, 100, 20)), 40) << "the Dark card keeps its dark picture";
  EXPECT_GT(brightness(w.average(927, 200, 100, 20)), 200);
  EXPECT_NE(settings_text(c).find("theme = \"light\""), std::string::npos) << settings_text(c);

  c.click(kSidebarX, kLanguageY);
  c.settle();
  c.click(kSpanishRowX, kSpanishRowY);
  c.settle(1000ms);
  c.shot("prefs-window-language-es");
  EXPECT_NE(settings_text(c).find("language = \"es\""), std::string::npos) << settings_text(c);

  c.click(kSidebarX, kAboutY);
  c.settle(1000ms);
  c.shot("prefs-window-about-es");
  c.click(kCopyX, kCopyY);
  c.settle(1000ms);
  c.shot("prefs-window-copied-es");
  const auto pasted = pilsar::test::read_x_clipboard(3s);
  ASSERT_TRUE(pasted) << "nothing on the clipboard";
  EXPECT_TRUE(pasted->starts_with("pilsar v0.3.10\nProtocolo: v2\nSistema: Linux x86_64\n\nCanales:\n")) << *pasted;
  const std::string line =
      "- Local channel (" + services->host + ":" + std::to_string(services->port) + "): conectado, servidor v";
  EXPECT_NE(pasted->find(line), std::string::npos) << *pasted;

  EXPECT_EQ(c.close(), 0);
}

// A settings folder the client cannot write (a folder in the place of the
// temporary file the save writes: root, who runs the tests, ignores
// permissions): a change made in Settings is said over the Settings screen, in
// English and in Spanish, and the next change after the folder can be written
// again (here, closing the screen) writes it.
TEST(SettingsWindow, AChangeThatCannotBeSavedIsSaidOverTheScreen) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  for (const char* lang : {"en", "es"}) {
    const std::string profile = std::string("unsaved-") + lang;
    Client c(*services, {.profile = profile,
                         .lang = std::string(lang) == "es" ? "es_ES.UTF-8" : "en_US.UTF-8",
                         .env = {{"PILSAR_UPDATE_URL", "http://127.0.0.1:9/client/latest.json"}}});
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.sign_in("alice@example.org", "alice-secret"));
    ASSERT_TRUE(c.wait_title("Local channel")) << c.title();
    const fs::path blocked = c.home() / "config" / "pilsar" / ("profile-" + profile) / "settings.toml.tmp";
    fs::create_directory(blocked);

    c.click(kGearX, kGearY);
    c.settle();
    c.click(kSidebarX, kAppearanceY);
    c.settle();
    const Colour quiet = c.area(kToastX, kToastY, kToastW, kToastH);
    c.click(kTypingSwitchX, kTypingSwitchY);
    EXPECT_TRUE(c.wait_change(kToastX, kToastY, kToastW, kToastH, quiet)) << lang << ": the notice over the screen";
    c.settle(300ms);
    c.shot("prefs-window-unsaved-" + std::string(lang));
    EXPECT_EQ(settings_text(c, profile).find("hide_typing = true"), std::string::npos) << settings_text(c, profile);

    fs::remove(blocked);
    c.key("Escape");  // closing the screen saves
    c.settle(800ms);
    c.shot("prefs-window-saved-again-" + std::string(lang));
    EXPECT_NE(settings_text(c, profile).find("hide_typing = true"), std::string::npos) << settings_text(c, profile);
    EXPECT_EQ(c.close(), 0);
  }
}

}  // namespace
