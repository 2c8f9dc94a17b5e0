// A writer killed at random moments never leaves a truncated file behind: every file
// is always one complete version or the other.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "log/log.hpp"
#include "store/read_marks.hpp"
#include "store/secrets.hpp"
#include "store/settings.hpp"
#include "support/local/temp_dir.hpp"

namespace pilsar::store {
namespace {

using test::read_text;
using test::TempDir;

// The secret store fails here, so secrets go through the file as well.
const bool no_bus = [] {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pilsar-test-bus", 1);
  // Setting the bus address in a namespace-scope initializer runs it before any test in this file,
  // so the secret store has no session bus to reach.
  return true;
}();

// One complete state of everything the writer saves, so a file read after a kill can be compared
// against exactly two known contents.
struct Version {
  Settings settings;
  ReadMarks marks;
  std::string secret;
};

// The number n marks each version in the channel names, the read-mark values and the secret's
// letter. The server count sets the size, and larger files make each write longer.
Version make_version(int n, int servers) {
  Version v;
  for (int i = 0; i < servers; ++i)
    v.settings.servers.push_back({static_cast<std::uint64_t>(i), fmt::format("channel {} of {}", i, n),
                                  fmt::format("host-{}.example", i), 7700, std::nullopt, DirectPolicy::Never});
  for (int i = 0; i < servers; ++i) v.marks.marks[static_cast<std::uint64_t>(i)][1] = static_cast<std::uint64_t>(n);
  // With 400 and 900 servers this gives 400 'a's for version 0 and 900 'b's for version 1.
  v.secret = std::string(static_cast<std::size_t>(servers), static_cast<char>('a' + n));
  return v;
}

TEST(CrashSafety, KilledWritersLeaveCompleteFiles) {
  ASSERT_TRUE(no_bus);
  TempDir dir;
  const SecretPlace place{"pilsar-crash-test", dir.path};
  const Version versions[2] = {make_version(0, 400), make_version(1, 900)};
  log::install("", "1");
  // Saves in a fixed order. The marks are copied and set dirty because save_read_marks writes
  // nothing for clean marks, as read_marks_test shows.
  auto write = [&](const Version& v) {
    save_settings(v.settings, dir.path);
    ReadMarks m = v.marks;
    m.dirty = true;
    save_read_marks(m, dir.path);
    save_secret(place, "device-key", v.secret);
  };
  // Version 0 is written once before any kill, so all three files exist when the first check reads
  // them.
  write(versions[0]);

  // The expected texts come from the same serializers the save functions use, so the check can
  // compare bytes exactly.
  const std::string settings_texts[2] = {settings_to_toml(versions[0].settings), settings_to_toml(versions[1].settings)};
  const std::string secret_texts[2] = {secrets_to_toml({{"device-key", versions[0].secret}}),
                                       secrets_to_toml({{"device-key", versions[1].secret}})};
  // A fixed seed gives the same sequence of kill delays on every run.
  std::mt19937 rng(12345);
  // At least 1.5 s and 20 kills, however slow the machine; never more than 20 s.
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(1500);
  const auto limit = start + std::chrono::seconds(20);
  int kills = 0;
  // Runs until both the 1.5 s have passed and 20 kills are done, but stops at 20 s whichever is
  // still missing.
  while ((std::chrono::steady_clock::now() < deadline || kills < 20) && std::chrono::steady_clock::now() < limit) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Toggles between versions 0 and 1 forever and never leaves the loop, so only SIGKILL ends
      // the child.
      for (int i = 0;; i ^= 1) write(versions[i]);
    }
    // A delay of 0 to 19999 µs lets the kill land at a different point of the write cycle each
    // time.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Confirms that the child died from the signal and did not exit on its own.
    ASSERT_TRUE(WIFSIGNALED(status));
    ++kills;

    const auto s = read_text(dir.path / "settings.toml");
    ASSERT_TRUE(s == settings_texts[0] || s == settings_texts[1]) << "settings.toml of " << s.size() << " bytes";
    // read.json is checked by parsing and comparing the maps rather than the text, and a parse
    // error is shown in the failure.
    auto marks = parse_read_marks(read_text(dir.path / "read.json"));
    ASSERT_TRUE(marks) << marks.error();
    ASSERT_TRUE(marks->marks == versions[0].marks.marks || marks->marks == versions[1].marks.marks);
    const auto sec = read_text(dir.path / "secrets.toml");
    ASSERT_TRUE(sec == secret_texts[0] || sec == secret_texts[1]) << "secrets.toml of " << sec.size() << " bytes";
  }
  // Fails when the 20 s limit ended the loop before 20 kills were made.
  EXPECT_GE(kills, 20);
}

}  // namespace
}  // namespace pilsar::store
