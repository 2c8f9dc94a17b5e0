// The real client under a virtual X server, in a temporary home without a
// session bus: the signed-out window in both themes and both languages, a
// failed sign-in typed with real key presses, the title, and a close request
// ending the program with status 0. Screenshots land in the build directory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/local/temp_dir.hpp"
#include "xwindow/xwindow.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string shots_dir() {
  const char* b = std::getenv("PILSAR_BINARY_DIR");
  fs::path dir = fs::path(b ? b : ".") / "screenshots";
  fs::create_directories(dir);
  return dir.string();
}

std::string run_text(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool near(const std::array<double, 3>& c, unsigned rgb, double tolerance = 6) {
  const double want[3] = {double((rgb >> 16) & 0xff), double((rgb >> 8) & 0xff), double(rgb & 0xff)};
  for (int i = 0; i < 3; ++i)
    if (std::abs(c[std::size_t(i)] - want[i]) > tolerance) return false;
  return true;
}

struct Case {
  const char* name;
  const char* theme;
  const char* lang;
  const char* profile;  // empty: none
  const char* title;
  unsigned background;  // the form half's fill
};

class SignedOutWindow : public testing::TestWithParam<Case> {};

TEST_P(SignedOutWindow, ShowsTheThemeTypesASignInAndQuitsOnClose) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  const Case& c = GetParam();
  pilsar::test::TempDir home;
  const fs::path config = home.path / "config";
  fs::path dir = config / "pilsar";
  if (*c.profile) dir /= std::string("profile-") + c.profile;
  fs::create_directories(dir);
  pilsar::test::write_text(dir / "settings.toml", std::string("theme = \"") + c.theme + "\"\n");

  const pid_t pid = pilsar::test::spawn(PILSAR_CLIENT_EXE, {{"HOME", home.path.string()},
                                                            {"XDG_CONFIG_HOME", config.string()},
                                                            {"XDG_DATA_HOME", (home.path / "data").string()},
                                                            {"XDG_CACHE_HOME", (home.path / "cache").string()},
                                                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},  // no bus: secrets go to a file
                                                            {"LANGUAGE", ""},
                                                            {"LC_ALL", ""},
                                                            {"LC_MESSAGES", ""},
                                                            {"LANG", c.lang},
                                                            {"PILSAR_PROFILE", c.profile},
                                                            {"PILSAR_AUTH_URL", "http://127.0.0.1:9"},
                                                            {"PILSAR_UPDATE_URL", "http://127.0.0.1:9/client/latest.json"}});
  pilsar::test::XWindow x;
  ASSERT_TRUE(x.connected());
  // Generous: under the sanitizers on a busy machine the window took longer than 5 s.
  ASSERT_TRUE(x.find_class("pilsar", 60s)) << "no window with class pilsar";
  x.title(2s);
  const std::string id = std::to_string(x.id());
  EXPECT_EQ(run_text("xdotool getwindowname " + id), c.title);
  std::string pattern;  // the title as a regular expression
  for (char ch : std::string(c.title)) {
    if (ch == '(' || ch == ')') pattern += '\\';
    pattern += ch;
  }
  EXPECT_EQ(run_text("xdotool search --name '^" + pattern + "$'"), id);

  std::this_thread::sleep_for(700ms);  // first frames
  const std::string base = shots_dir() + "/signed-out-" + c.name;
  ASSERT_TRUE(x.screenshot(base + ".png"));
  // The form half follows the theme; the brand half stays dark in both.
  auto form = x.average(1240, 20, 20, 20);
  auto brand = x.average(20, 120, 20, 20);  // between the mark and the wave
  ASSERT_TRUE(form && brand);
  EXPECT_TRUE(near(*form, c.background)) << (*form)[0] << " " << (*form)[1] << " " << (*form)[2];
  EXPECT_LT((*brand)[0] + (*brand)[1] + (*brand)[2], 3 * 40.0);

  // The e-mail field has the focus from the start: type both fields and sign in
  // against an address where nothing listens.
  const auto before = x.average(720, 200, 540, 400);
  std::system(("xdotool mousemove --window " + id + " 640 40 windowfocus --sync " + id).c_str());
  std::this_thread::sleep_for(200ms);
  for (const char* step : {"type --delay 10 ana@example.com", "key Tab", "type --delay 10 secret", "key Return"})
    std::system((std::string("xdotool ") + step).c_str());
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(x.screenshot(base + "-failed.png"));
  const auto after = x.average(720, 200, 540, 400);
  ASSERT_TRUE(before && after);
  EXPECT_NE(*before, *after) << "typing and the failed sign-in changed nothing on the form";

  x.request_close();
  EXPECT_EQ(pilsar::test::wait_exit(pid, 10s), 0);
}

INSTANTIATE_TEST_SUITE_P(Themes, SignedOutWindow,
                         testing::Values(Case{"dark", "dark", "en_US.UTF-8", "", "pilsar", 0x121214},
                                         Case{"light-es", "light", "es_ES.UTF-8", "work", "pilsar (work)", 0xfafafa}),
                         [](const auto& info) { return std::string(info.param.name) == "dark" ? "Dark" : "LightSpanish"; });

}  // namespace
