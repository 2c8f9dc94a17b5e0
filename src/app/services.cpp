// The real system behind the services record.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/services.hpp"
#include "hotkey/service.hpp"
#include "net/stream.hpp"
#include "store/env.hpp"
#include "store/secret_work.hpp"

extern char** environ;

namespace pilsar::app {

using namespace std::chrono_literals;

// The launcher is started without a shell; a thread of its own reaps it, so
// no zombie is left whether or not anyone waits for how it ended.
std::expected<LauncherEnd, std::string> launch_browser(const std::string& url) {
  std::string program = "xdg-open";
  std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(program + ": " + std::strerror(rc));
  // Who hears how it ended, or how it ended when nobody asked yet.
  struct Watch {
    std::mutex lock;
    std::optional<LauncherOutcome> outcome;
    std::function<void(LauncherOutcome)> then;
  };
  auto watch = std::make_shared<Watch>();
  std::thread([pid, program, watch, started = std::chrono::steady_clock::now()] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    LauncherOutcome outcome;
    // A launcher that has not failed within a few seconds has found a handler
    // (it may go on running as long as the browser it started).
    if (std::chrono::steady_clock::now() - started > 5s || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
      outcome = {};
    else if (WIFEXITED(status))
      outcome = std::unexpected(program + " failed with exit status " + std::to_string(WEXITSTATUS(status)));
    else
      outcome = std::unexpected(program + " was ended by a signal");
    std::unique_lock held(watch->lock);
    if (!watch->then) {
      watch->outcome = std::move(outcome);
      return;
    }
    auto then = std::move(watch->then);
    held.unlock();
    then(std::move(outcome));
  }).detach();
  return LauncherEnd([watch](std::function<void(LauncherOutcome)> then) {
    std::unique_lock held(watch->lock);
    if (!watch->outcome) {
      watch->then = std::move(then);
      return;
    }
    held.unlock();
    then(std::move(*watch->outcome));
  });
}

Services Services::system() {
  Services s;
  s.env = [](const char* name) { return store::env_text(name); };
  s.open_url = launch_browser;
  s.start_hotkeys = [] { return std::shared_ptr<hotkey::HotkeyService>(hotkey::HotkeyService::start()); };
  s.start_sounds = [] { return sounds::start_sounds_thread(); };
  s.net = std::make_shared<net::NetRuntime>();
  s.secret_work = store::post_secret_work;
  if (auto ca = store::env_text("SSL_CERT_FILE"); ca && !ca->empty()) s.ca_file = *ca;
  return s;
}

}  // namespace pilsar::app
