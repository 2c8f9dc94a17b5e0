/*
 * Starts the built client executable in forked children with an exact environment and checks the
 * directories it makes, the profile it picks, its log filter and colours, and how it sets aside a
 * bad settings.toml. The remaining tests call entry functions in-process or in a forked child:
 * hand_off's status and error line, service_address, keep_off_missing_session_bus, run with
 * secret-store work that never ends, and end_within. Each ClientRun test gets fresh home, scratch
 * and runtime directories.
 */
#include "main/entry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "store/build_config.hpp"
#include "store/secret_work.hpp"
#include "support/local/scoped_env.hpp"
#include "support/local/temp_dir.hpp"

namespace pilsar::main {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;
namespace fs = std::filesystem;

// status stays -1 when the child did not exit normally, for example when a signal killed it.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the client with exactly this environment.
Outcome run_client(const fs::path& exe, const std::map<std::string, std::string>& env, const fs::path& scratch) {
  // vars must outlive envp, because envp holds pointers into these strings; nothing is added to
  // vars after envp is built.
  std::vector<std::string> vars;
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  // execve needs a null-terminated environment array.
  envp.push_back(nullptr);
  const fs::path out = scratch / "stdout", err = scratch / "stderr";
  // The child points its standard output and error at files in scratch before exec, so the parent
  // reads them only after waitpid has reaped the child.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_text(out), read_text(err)};
}

// Without a display the whole start-up runs and then the window cannot be made:
// status 1 and the runner's stage on standard error.
constexpr std::string_view kNoWindow = "Error: creating the window: ";

// Fields are initialised in declaration order, and env reads home and runtime, so the TempDir
// members must stay above env. The environment holds no DISPLAY, which is why each start ends at
// window creation.
class ClientRun : public ::testing::Test {
 protected:
  fs::path exe = PILSAR_CLIENT_EXE;
  TempDir home, scratch, runtime;
  std::map<std::string, std::string> env{
      {"HOME", home.path.string()}, {"NO_COLOR", "1"}, {"XDG_RUNTIME_DIR", runtime.path.string()}};
  Outcome run() { return run_client(exe, env, scratch.path); }
  fs::path config() const { return home.path / ".config/pilsar"; }
  // Status 1 alone would also match a start that failed earlier, so the stage prefix on standard
  // error must match too.
  static bool reached_window(const Outcome& r) { return r.status == 1 && r.err.starts_with(kNoWindow); }
};

TEST_F(ClientRun, FreshHomeMakesConfigurationAndDataDirectories) {
  const auto r = run();
  EXPECT_TRUE(reached_window(r)) << r.status << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  EXPECT_TRUE(fs::is_directory(config()));
  EXPECT_TRUE(fs::is_directory(home.path / ".local/share/pilsar"));
  // The cache directory is not made at start.
  EXPECT_FALSE(fs::exists(home.path / ".cache/pilsar"));
}

TEST_F(ClientRun, DirectoryThatCannotBeMadeEndsTheStart) {
  // A regular file used as the XDG base makes "blocked/pilsar" impossible, so the OS reports "Not
  // a directory".
  write_text(home.path / "blocked", "");
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
    env[var] = (home.path / "blocked").string();
    const auto r = run();
    EXPECT_EQ(r.status, 1) << var;
    EXPECT_EQ(r.err, "pilsar: cannot open settings: cannot make the folder " + (home.path / "blocked/pilsar").string() +
                         ": Not a directory (os error 20)\n");
    EXPECT_EQ(r.out, "");
    // Erasing the variable keeps each iteration to one blocked base.
    env.erase(var);
  }
  EXPECT_TRUE(fs::is_directory(config()));  // made before the data directory failed
  // The configuration directory's own path is a regular file.
  fs::remove_all(config());
  // With the configuration path itself a regular file, the error is "File exists", and the data
  // directory is never reached.
  write_text(config(), "");
  const auto r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pilsar: cannot open settings: cannot make the folder " + config().string() +
                       ": File exists (os error 17)\n");
  EXPECT_FALSE(fs::exists(home.path / ".local/share/pilsar"));
}

TEST_F(ClientRun, ProfileFromVariableAndFromExecutableName) {
  // The profile name is lowercased into the directory name: Work-1 gives profile-work-1, under
  // both configuration and data.
  env["PILSAR_PROFILE"] = "Work-1";
  EXPECT_TRUE(reached_window(run()));
  EXPECT_TRUE(fs::is_directory(config() / "profile-work-1"));
  EXPECT_TRUE(fs::is_directory(home.path / ".local/share/pilsar/profile-work-1"));

  env.erase("PILSAR_PROFILE");
  const fs::path renamed = scratch.path / "pilsar-client-beta.AppImage";
  // The copy lives in scratch, and exe is switched so the next run() starts it; the expected
  // profile comes from the name alone.
  fs::copy_file(exe, renamed);
  exe = renamed;
  EXPECT_TRUE(reached_window(run()));
  EXPECT_TRUE(fs::is_directory(config() / "profile-beta"));
}

// "Light" is not a valid theme, so each start logs a warning to standard output and renames the
// file. Whether the warning appears depends on the filter. "error" and "pilsar_client::store=off"
// hide it, while the invalid "info,bad=" falls back to the default and shows it. Colour appears
// only if something is printed and NO_COLOR is unset or empty.
TEST_F(ClientRun, LogFilterAndColours) {
  fs::create_directories(config());
  write_text(config() / "settings.toml", "theme = \"Light\"\n");
  struct Case {
    std::optional<std::string> filter, no_color;
    bool warned, coloured;
  };
  const Case cases[] = {
      {std::nullopt, "1", true, false},
      {std::nullopt, "", true, true},
      {std::nullopt, std::nullopt, true, true},
      {"", "1", false, false},
      {"error", "1", false, false},
      {"info,bad=", "1", true, false},
      {"pilsar_client::store=off,warn", "1", false, false},
  };
  for (const auto& c : cases) {
    // Rewritten on every iteration because the previous start moved it to settings.toml.bad.
    write_text(config() / "settings.toml", "theme = \"Light\"\n");  // each start keeps it aside
    // Both variables are erased first, so an unset case really runs without them.
    env.erase("PILSAR_LOG");
    env.erase("NO_COLOR");
    if (c.filter) env["PILSAR_LOG"] = *c.filter;
    if (c.no_color) env["NO_COLOR"] = *c.no_color;
    const auto r = run();
    const std::string label = c.filter.value_or("(unset)") + " / " + c.no_color.value_or("(unset)");
    EXPECT_TRUE(reached_window(r)) << label << r.err;
    EXPECT_EQ(r.out.find("ignoring bad settings.toml: TOML parse error at line 1, column 9\n") != std::string::npos,
              c.warned)
        << label << r.out;
    EXPECT_EQ(r.out.find("\x1b[") != std::string::npos, c.coloured) << label;
    if (c.warned) {
      EXPECT_NE(r.out.find("unknown variant `Light`, expected `dark` or `light`\n"), std::string::npos) << r.out;
    }
    // Kept aside, never rewritten, before the window opens.
    EXPECT_FALSE(fs::exists(config() / "settings.toml")) << label;
    // The set-aside copy keeps the original bytes on every start.
    EXPECT_EQ(read_text(config() / "settings.toml.bad"), "theme = \"Light\"\n");
  }
}

// A settings.toml that cannot be opened is kept aside as one that cannot be
// understood is; read marks that cannot be opened are silent defaults.
TEST_F(ClientRun, UnopenableSettingsAreKeptAsideAtStart) {
  // A directory named settings.toml cannot be read as a file. The start renames it, contents and
  // all, to settings.toml.bad. A directory named read.json is left in place and reported nowhere.
  fs::create_directories(config() / "settings.toml");
  write_text(config() / "settings.toml" / "inside", "x");
  fs::create_directories(config() / "read.json");
  const auto r = run();
  EXPECT_TRUE(reached_window(r)) << r.err;
  EXPECT_NE(r.out.find("kept the unreadable settings file as " + (config() / "settings.toml.bad").string()),
            std::string::npos)
      << r.out;
  // Exactly one newline, and it is last, so the set-aside notice is the only output.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "nothing else said: " << r.out;
  EXPECT_EQ(read_text(config() / "settings.toml.bad" / "inside"), "x");
  EXPECT_TRUE(fs::is_directory(config() / "read.json"));
}

// On success hand_off passes the settings and boot record to the runner and returns 0. The
// defaults checked here are a 1280 x 720 window, the application id "pilsar" and four fonts.
TEST(HandOff, StatusAndErrorLine) {
  store::BootRecord boot;
  boot.app_id = "pilsar-x";
  GuiSettings seen;
  std::string seen_app;
  auto ok = [&](GuiSettings g, store::BootRecord b) -> std::expected<void, RunnerError> {
    seen = std::move(g);
    seen_app = b.app_id;
    return {};
  };
  EXPECT_EQ(hand_off(ok, gui_settings(), boot), 0);
  EXPECT_EQ(seen_app, "pilsar-x");
  EXPECT_EQ(seen.window_width, 1280);
  EXPECT_EQ(seen.window_height, 720);
  EXPECT_EQ(seen.application_id, "pilsar");
  ASSERT_EQ(seen.fonts.size(), 4u);
  EXPECT_EQ(seen.fonts[1].weight, 600);
  EXPECT_TRUE(seen.fonts[2].italic);
  EXPECT_EQ(seen.fonts[3].family, "lucide");

  // On failure hand_off writes "Error: " then the stage's text, a colon and the message to the
  // given stream, and returns 1. Each STAGE_* value has its own text.
  const std::pair<std::string_view, const char*> stages[] = {
      {STAGE_EXECUTOR, "Error: creating the asynchronous executor: no threads\n"},
      {STAGE_WINDOW, "Error: creating the window: no threads\n"},
      {STAGE_GRAPHICS, "Error: creating the graphics back-end: no threads\n"},
  };
  for (auto [stage, line] : stages) {
    // tmpfile stands in for standard error; rewind is needed before reading back what was written.
    std::FILE* f = std::tmpfile();
    auto failing = [stage](GuiSettings, store::BootRecord) -> std::expected<void, RunnerError> {
      return std::unexpected(RunnerError{std::string{stage}, "no threads"});
    };
    EXPECT_EQ(hand_off(failing, gui_settings(), boot, f), 1);
    std::rewind(f);
    // The buffer is zeroed and fread is limited to 255 bytes, so buf stays a terminated string.
    char buf[256] = {};
    EXPECT_GT(std::fread(buf, 1, sizeof buf - 1, f), 0u);
    std::fclose(f);
    EXPECT_EQ(std::string{buf}, line);
  }
}

// A set but empty variable is returned as the empty string, not the default. A value that is not
// valid UTF-8, or an unset variable, gives the default.
TEST(ServiceAddress, SetEmptyUnsetOrNotUtf8) {
  ::setenv("PILSAR_TEST_URL", "", 1);
  EXPECT_EQ(service_address("PILSAR_TEST_URL", store::AUTH_URL_DEFAULT), "");
  ::setenv("PILSAR_TEST_URL", "http://127.0.0.1:9/", 1);
  EXPECT_EQ(service_address("PILSAR_TEST_URL", store::AUTH_URL_DEFAULT), "http://127.0.0.1:9/");
  ::setenv("PILSAR_TEST_URL", "http://\xff", 1);
  EXPECT_EQ(service_address("PILSAR_TEST_URL", store::AUTH_URL_DEFAULT), store::AUTH_URL_DEFAULT);
  ::unsetenv("PILSAR_TEST_URL");
  EXPECT_EQ(service_address("PILSAR_TEST_URL", store::AUTH_URL_DEFAULT), store::AUTH_URL_DEFAULT);
  EXPECT_TRUE(store::AUTH_URL_DEFAULT.starts_with("https://"));
}

TEST(SessionBus, MissingOneIsMadeUnusableSoNoLibraryLaunchesOne) {
  pilsar::test::TempDir runtime;
  const std::string with_socket = (runtime.path / "with").string();
  const std::string without = (runtime.path / "without").string();
  std::filesystem::create_directories(with_socket);
  std::filesystem::create_directories(without);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string bus = with_socket + "/bus";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", bus.c_str());
  // bind creates the socket file at with/bus, so only that runtime directory holds a real bus.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::filesystem::create_directories(without + "/bus");  // a directory is no bus

  struct Case {
    const char* address;  // null: unset
    std::string runtime;  // empty: unset
    const char* after;    // null: unset
  };
  // A bus address is filled in with NO_SESSION_BUS when DBUS_SESSION_BUS_ADDRESS is unset or empty
  // and XDG_RUNTIME_DIR has no socket named bus. It stays unset when that socket exists, and an
  // explicit address is kept as it is.
  const Case cases[] = {
      {nullptr, "", NO_SESSION_BUS},
      {"", "", NO_SESSION_BUS},
      {nullptr, without, NO_SESSION_BUS},
      {nullptr, with_socket, nullptr},
      {"unix:path=/run/user/1/bus", "", "unix:path=/run/user/1/bus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address ? c.address : "(unset)") + " " + c.runtime);
    pilsar::test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
    // An empty runtime string maps to null, which leaves the variable unset.
    pilsar::test::ScopedEnv dir("XDG_RUNTIME_DIR", c.runtime.empty() ? nullptr : c.runtime.c_str());
    keep_off_missing_session_bus();
    const char* now = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (c.after)
      EXPECT_STREQ(now, c.after);
    else
      EXPECT_EQ(now, nullptr);
  }
  ::close(fd);
}

// Written to `fd` when the process runs its static destructors.
struct DestructorWitness {
  // With fd at -1 the destructor writes nothing, so only the child's copy reports.
  int fd = -1;
  ~DestructorWitness() {
    if (fd >= 0) (void)::write(fd, "destroyed", 9);
  }
};

// The whole entry in a child process whose runner leaves a secret-store job under way
// (a keyring prompt nobody answers) or not: with the job given up on, the process ends
// with the runner's status and never destroys its statics under the waiting call.
TEST(Entry, GivenUpSecretWorkEndsWithoutStaticDestructors) {
  struct Case {
    bool stuck;
    bool runner_fails;
    int status;
    bool destroyed;
  };
  // Without stuck work the child exits normally and its static destructors run. With stuck work
  // the witness must stay silent, and the status is 1 only when the runner fails.
  const Case cases[] = {{false, false, 0, true}, {true, false, 0, false}, {true, true, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "stuck " << c.stuck << ", runner fails " << c.runner_fails);
    TempDir home, scratch;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      ::setenv("HOME", home.path.c_str(), 1);
      ::unsetenv("XDG_CONFIG_HOME");
      ::unsetenv("XDG_DATA_HOME");
      ::unsetenv("XDG_CACHE_HOME");
      ::unsetenv("PILSAR_PROFILE");
      // A function-local static is built here, in the child only, so its destructor runs only if
      // the child runs static destructors.
      static DestructorWitness witness;
      witness.fd = pipe_fds[1];
      (void)std::freopen((scratch.path / "stderr").c_str(), "w", stderr);
      const int status = run([&c](GuiSettings, store::BootRecord) -> std::expected<void, RunnerError> {
        if (c.stuck) {
          // runs is shared by the test and the job: the first run never returns, and any later run
          // returns at once.
          auto runs = std::make_shared<std::atomic<int>>(0);
          store::post_secret_work([runs] {
            if ((*runs)++ > 0) return;  // run again at the end: the store fails at once
            for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          });
          while (*runs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        (void)store::finish_secret_work(std::chrono::milliseconds(20));
        if (c.runner_fails) return std::unexpected(RunnerError{std::string{STAGE_WINDOW}, "no display"});
        return {};
      });
      // The not-stuck case reaches std::exit, which runs the witness's destructor. The stuck cases
      // expect no write, so the process must end before static destruction.
      std::exit(status);
    }
    ::close(pipe_fds[1]);
    std::string seen;
    char buf[64];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) seen.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.status);
    EXPECT_EQ(seen == "destroyed", c.destroyed) << seen;
    if (c.runner_fails) {
      EXPECT_EQ(read_text(scratch.path / "stderr"), "Error: creating the window: no display\n");
    }
  }
}

// A process whose end waits for a thread that never ends (a join, a call that
// blocks) still ends, with the given status, once the patience has passed.
TEST(Entry, EndWithinEndsAProcessHeldUpByABusyThread) {
  using namespace std::chrono_literals;
  for (const int status : {0, 3}) {
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      (void)std::freopen("/dev/null", "w", stderr);
      // end_within is armed before the thread whose join never returns. The expected status is the
      // one given, not the 100 after join, which is never reached.
      end_within(300ms, status);
      std::thread busy([] {
        for (;;) std::this_thread::sleep_for(10ms);
      });
      busy.join();
      std::_Exit(100);
    }
    int st = 0;
    pid_t got = 0;
    // Polls with WNOHANG under a 10 s limit, so a child that hangs is killed instead of blocking
    // the test.
    while ((got = ::waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() - started < 10s)
      std::this_thread::sleep_for(10ms);
    if (got == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      FAIL() << "the process still runs 10 s later";
    }
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), status);
    // At least the 300 ms patience, and well under the 10 s limit.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
  }
}

}  // namespace
}  // namespace pilsar::main
