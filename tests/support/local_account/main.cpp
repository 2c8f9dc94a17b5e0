// pilsar-local-account: the local account service as a program, for running
// the client on a machine without the real services and for tests that want
// a separate process. Serves https on 127.0.0.1 with a certificate of a test
// authority kept in its directory with its accounts, and prints one
// "key=value" fact per line.
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pilsar/protocol/helpers.hpp>

#include "local_account/local_account.hpp"

namespace fs = std::filesystem;
using pilsar::testing::LocalAccount;
using pilsar::testing::LocalAccountOptions;

namespace {

constexpr const char* kUsage =
    "usage: pilsar-local-account [--port N] [--dir DIR] [--ca-file PATH] [--max-seconds N] [--watch-pid PID]\n"
    "                            [--avatar USER=FILE]... [--garbled-reports 1]\n"
    "  --port N         port on 127.0.0.1 (default 0: any free port)\n"
    "  --dir DIR        state and output directory (default: a new one under $TMPDIR); the\n"
    "                   signing key, the test CA and the accounts with their sessions, friends,\n"
    "                   blocks and reports kept there are used again at the next start\n"
    "  --ca-file PATH   where to write the test CA certificate (default DIR/ca.pem)\n"
    "  --max-seconds N  stop by itself after N seconds (default 0: run until signalled)\n"
    "  --watch-pid PID  stop by itself once process PID has ended\n"
    "  --avatar USER=FILE  give a test account the picture in FILE (PNG, JPEG or GIF)\n"
    "  --garbled-reports 1  record reports but answer them with a body that is not JSON\n";

std::mutex out_mutex;

// One line to standard output, whole, at once.
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "pilsar-local-account: %s\n", why.c_str());
  std::exit(1);
}

std::optional<long> number(const char* text, long max) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max) return std::nullopt;
  return v;
}

// The service's signing key, kept in the directory so channel servers that
// trust it keep working across restarts.
pilsar::protocol::SigningKey signing_key(const fs::path& dir) {
  const fs::path file = dir / "auth-key.seed";
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (auto seed = pilsar::protocol::base64_decode(text); seed && seed->size() == 32) {
    std::array<std::uint8_t, 32> bytes{};
    std::copy(seed->begin(), seed->end(), bytes.begin());
    return pilsar::protocol::SigningKey::from_seed(bytes);
  }
  auto key = pilsar::protocol::SigningKey::generate();
  const auto seed = key.seed();
  const std::string tmp = (dir / "auth-key.seed.tmp").string();
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << pilsar::protocol::base64_encode(seed) << '\n';
    if (!out) fail("cannot write " + tmp);
  }
  fs::rename(tmp, file);
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  long max_seconds = 0;
  long watch_pid = 0;
  std::optional<fs::path> dir;
  std::optional<fs::path> ca_out;
  std::vector<std::pair<std::string, fs::path>> avatars;
  bool garbled_reports = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    const char* value = argv[++i];
    std::optional<long> n;
    if (arg == "--port" && (n = number(value, 65535))) {
      port = *n;
    } else if (arg == "--max-seconds" && (n = number(value, 1L << 30))) {
      max_seconds = *n;
    } else if (arg == "--watch-pid" && (n = number(value, 1L << 30)) && *n > 0) {
      watch_pid = *n;
    } else if (arg == "--dir") {
      dir = value;
    } else if (const std::string_view v = value; arg == "--avatar" && v.find('=') != std::string_view::npos) {
      avatars.emplace_back(std::string(v.substr(0, v.find('='))), fs::path(v.substr(v.find('=') + 1)));
    } else if (arg == "--garbled-reports" && (n = number(value, 1))) {
      garbled_reports = *n == 1;
    } else if (arg == "--ca-file") {
      ca_out = value;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }

  // The keys it writes are nobody else's business.
  ::umask(077);
  std::error_code ec;
  if (!dir) {
    std::string tmpl = (fs::temp_directory_path() / "pilsar-local-account-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) fail("cannot make a directory under " + fs::temp_directory_path().string());
    dir = tmpl;
  }
  fs::create_directories(*dir, ec);
  if (ec) fail("cannot make " + dir->string() + ": " + ec.message());
  dir = fs::absolute(*dir);

  // Signals are taken by sigtimedwait below; every thread started later
  // inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  LocalAccountOptions options;
  try {
    // A month's margin, so a service restarted within it keeps its authority.
    using days = std::chrono::days;
    auto ca = pilsar::testing::lasting_test_ca(*dir, days(30), days(365));
    fs::path ca_file = ca.ca_file;
    if (ca_out) {
      ca_file = fs::absolute(*ca_out);
      if (ca_file.has_parent_path()) fs::create_directories(ca_file.parent_path());
      fs::copy_file(ca.ca_file, ca_file, fs::copy_options::overwrite_existing);
    }
    options.tls = ca.server;
    options.port = static_cast<std::uint16_t>(port);
    options.signing_key = signing_key(*dir);
    options.state_file = *dir / "accounts.json";
    options.log = say;
    options.garbled_report_replies = garbled_reports;

    LocalAccount service(std::move(options));
    for (auto& user : LocalAccount::test_users()) service.add_user(std::move(user));
    for (const auto& [user, file] : avatars) {
      std::ifstream in(file, std::ios::binary);
      std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!service.set_avatar(user, std::move(bytes))) fail("cannot give " + user + " the picture " + file.string());
    }

    const std::string base = service.base_url();
    const auto key = service.auth_key();
    say("auth_url=" + base);
    say("web_url=" + base);
    say("avatar_url=" + base + "/avatars");
    // No update is published here: the client's update check gets a 404 at
    // once instead of looking for the built-in update service.
    say("update_url=" + base + "/updates/latest.json");
    say("port=" + std::to_string(service.port()));
    say("dir=" + dir->string());
    say("ca_file=" + ca_file.string());
    say("key_id=" + key.kid);
    say("public_key=" + key.public_key);
    for (const auto& u : service.users()) {
      // Made-up passwords of made-up accounts, printed on purpose so a person
      // can sign in; nothing else this program prints holds a secret.
      say("account=" + u.email + " username=" + u.username + " password=" + u.password +
          " user_id=" + u.id.to_string());
    }
    say("reports=" + base + "/debug/reports");
    say("ready=1");

    const std::time_t deadline = max_seconds > 0 ? std::time(nullptr) + max_seconds : 0;
    for (;;) {
      timespec wait{1, 0};
      const int sig = sigtimedwait(&stop_signals, nullptr, &wait);
      if (sig > 0) {
        say(std::string("stopped=") + strsignal(sig));
        break;
      }
      if (deadline != 0 && std::time(nullptr) >= deadline) {
        say("stopped=time limit");
        break;
      }
      if (watch_pid != 0 && ::kill(static_cast<pid_t>(watch_pid), 0) != 0 && errno == ESRCH) {
        say("stopped=watched process ended");
        break;
      }
    }
  } catch (const std::exception& e) {
    fail(e.what());
  }
  return 0;
}
