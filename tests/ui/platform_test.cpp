// Desktop services through real helper programs: a stand-in chooser on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ui/platform.hpp"

namespace pilsar::ui {
namespace {

namespace fs = std::filesystem;

// Writes a shell script named zenity into a temp directory named for this process, puts that
// directory first on PATH and clears the session bus variables. The destructor puts PATH back and
// deletes the directory.
struct FakeChooser {
  fs::path dir;
  // Members are initialised before the constructor body runs, so this captures PATH before it is
  // replaced.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  explicit FakeChooser(const std::string& body, const std::string& shell = "/bin/sh") {
    dir = fs::temp_directory_path() / ("pilsar-chooser-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "zenity") << "#!" << shell << "\n" << body;
    chmod((dir / "zenity").c_str(), 0755);
    // /usr/bin and /bin stay on PATH so the script can still run printf and dirname.
    setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no desktop portal: the chooser program decides
    unsetenv("XDG_RUNTIME_DIR");
  }
  ~FakeChooser() {
    setenv("PATH", old_path.c_str(), 1);
    fs::remove_all(dir);
  }
};

TEST(FileDialog, ReturnsChosenPathsAndPassesArgumentsVerbatim) {
  // The script appends each argument on its own line to an args file next to itself, then prints
  // two paths, one of them with a space.
  FakeChooser z("for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$(dirname \"$0\")/args\"; done\n"
                "printf '/tmp/a b.png\\n/tmp/c.jpg\\n'\n");
  FileDialog d;
  // The title holds shell syntax. It must come through word for word and must not run, so no
  // "injected" file appears.
  d.title = "Pick $(touch injected) `x`";
  d.filter_name = "Images";
  d.patterns = {"*.png", "*.jpg"};
  auto files = pick_files(d);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, (std::vector<std::string>{"/tmp/a b.png", "/tmp/c.jpg"}));
  std::ifstream args(z.dir / "args");
  std::string all((std::istreambuf_iterator<char>(args)), {});
  EXPECT_NE(all.find("--title=Pick $(touch injected) `x`\n"), std::string::npos) << all;
  EXPECT_NE(all.find("--file-filter=Images | *.png *.jpg\n"), std::string::npos) << all;
  EXPECT_FALSE(fs::exists("injected"));
}

TEST(FileDialog, CancelGivesNoFilesAndMissingChooserAnError) {
  {
    // An exit status of 1 counts as a cancel: a success with no files.
    FakeChooser z("exit 1\n");
    auto files = pick_files({});
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->empty());
  }
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  // With PATH pointing nowhere the chooser cannot be found, and that is an error.
  setenv("PATH", "/nonexistent", 1);
  EXPECT_FALSE(pick_files({}));
  setenv("PATH", old.c_str(), 1);
}

// A chooser that cannot start or fails showed nothing: an error, not a cancel.
TEST(FileDialog, AChooserThatFailsIsAnError) {
  struct Case {
    const char* body;
    const char* shell;
    const char* error;
  };
  const Case cases[] = {
      {"exit 5\n", "/bin/sh", "zenity failed with exit status 5"},
      {"kill -9 $$\n", "/bin/sh", "zenity was ended by a signal"},
      {"exit 0\n", "/nonexistent/sh", "zenity could not be started"},
  };
  for (const Case& k : cases) {
    FakeChooser z(k.body, k.shell);
    auto files = pick_files({});
    ASSERT_FALSE(files) << k.body;
    EXPECT_EQ(files.error(), k.error);
  }
}

TEST(Capture, TimesOutAndReportsFailures) {
  EXPECT_EQ(run_and_capture({"printf", "a\\nb"}, 2000), "a\nb");
  EXPECT_FALSE(run_and_capture({"false"}, 2000));
  // sleep 5 runs past the 100 ms limit, so the capture fails.
  EXPECT_FALSE(run_and_capture({"sleep", "5"}, 100));
  EXPECT_FALSE(run_and_capture({"/nonexistent/program"}, 100));
}

}  // namespace
}  // namespace pilsar::ui
