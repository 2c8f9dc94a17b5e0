// The real system behind the services record.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "app/services.hpp"
#include "hotkey/service.hpp"
#include "net/stream.hpp"
#include "store/env.hpp"

extern char** environ;

namespace pilsar::app {
namespace {

// Starts the desktop's URL launcher with the address as its one argument,
// without a shell; a short-lived thread reaps it so no zombie is left.
std::expected<void, std::string> launch_browser(const std::string& url) {
  std::string program = "xdg-open";
  std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(std::string(program) + ": " + std::strerror(rc));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace

Services Services::system() {
  Services s;
  s.env = [](const char* name) { return store::env_text(name); };
  s.open_url = launch_browser;
  s.start_hotkeys = [] { return std::shared_ptr<hotkey::HotkeyService>(hotkey::HotkeyService::start()); };
  s.start_sounds = [] { return sounds::start_sounds_thread(); };
  s.net = std::make_shared<net::NetRuntime>();
  if (auto ca = store::env_text("SSL_CERT_FILE"); ca && !ca->empty()) s.ca_file = *ca;
  return s;
}

}  // namespace pilsar::app
