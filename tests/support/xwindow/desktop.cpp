/*
 * Runs the local account service and channel server as child processes whose output goes to log
 * files in a temporary directory, and learns their URLs, signing key and address from the
 * "key=value" lines those logs hold. The account service must come up first, because the channel
 * server is started with the key id and public key read from the account log. Each Client then
 * launches the client program with a home and environment pointed at those services, waits for its
 * window through XWindow, and drives it with xdotool shell commands. Colour helpers compare
 * averages read off the window, with the pointer moved out of the way first.
 */
#include "xwindow/desktop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/local/temp_dir.hpp"

namespace pilsar::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Starts a program with its output (both streams) going to a log file and
// more environment variables (an empty value unsets one).
pid_t spawn_logged(const std::vector<std::string>& args, const fs::path& log,
                   const std::map<std::string, std::string>& env = {}) {
  // The child sets its environment and redirects its output before execv. If exec fails it exits
  // with 127, so the parent sees an early exit instead of a running copy of the test.
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) {
      if (v.empty()) ::unsetenv(k.c_str());
      else ::setenv(k.c_str(), v.c_str(), 1);
    }
    // Mode 0600 keeps the log private; if the file cannot be opened, the child keeps the parent's
    // output streams.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    // execv does no PATH search, so args[0] must be a path to the program.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Setting pid to -1 afterwards makes a second call do nothing, as when the destructor runs after
// stop_channel. A -2 from wait_exit is reported as a forced kill.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (wait_exit(pid, 5s) == -2) std::fprintf(stderr, "desktop: process %d had to be killed\n", int(pid));
  pid = -1;
}

// The value of the first "key=value" line of a log.
std::string fact(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

// Waits until the log holds a "key=" line; false when the program ended or time ran out.
bool wait_fact(pid_t pid, const fs::path& log, const std::string& key, std::string& text) {
  // The whole log is read again every 50 ms for up to 20 s. A child that has already exited stops
  // the wait at once, and its output is printed to help find the cause.
  const auto end = Clock::now() + 20s;
  while (Clock::now() < end) {
    text = read_text(log);
    if (!fact(text, key).empty()) return true;
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) break;
    std::this_thread::sleep_for(50ms);
  }
  std::fprintf(stderr, "desktop: %s did not come up; its output:\n%s\n", log.filename().c_str(), text.c_str());
  return false;
}

// The shell discards xdotool's output; a failure is only logged and the test goes on.
void xdotool(const std::string& args) {
  if (std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()) != 0)
    std::fprintf(stderr, "desktop: xdotool %s failed\n", args.c_str());
}

// Single-quotes text for sh, with each quote written as '\'' : it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

// Output is read in pieces of up to 255 characters, and every trailing CR and LF is dropped. Empty
// when popen fails.
std::string run_text(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Falls back to the working directory when PILSAR_BINARY_DIR is unset, and creates the directory
// on each call.
std::string screenshots_dir() {
  const char* b = std::getenv("PILSAR_BINARY_DIR");
  fs::path dir = fs::path(b ? b : ".") / "screenshots";
  fs::create_directories(dir);
  return dir.string();
}

// The temporary directory holds both logs, the channel identity and the account service's files. A
// pid of -1 means that process is not running. The key id and public key come from the account log
// and are reused on every channel start.
struct LocalServices::Impl {
  TempDir dir;
  pid_t account = -1;
  pid_t channel = -1;
  std::string key_id, public_key;
};

LocalServices::LocalServices() : impl_(std::make_unique<Impl>()) {}

// The channel goes first, since it was started with the account service's key.
LocalServices::~LocalServices() {
  stop_channel();
  stop(impl_->account);
}

// The account service gets this process's pid to watch, so it ends by itself if the test dies
// without cleaning up.
std::unique_ptr<LocalServices> LocalServices::start(const AccountStart& how) {
  std::unique_ptr<LocalServices> s(new LocalServices());
  Impl& i = *s->impl_;
  const fs::path log = i.dir.path / "account.log";
  std::vector<std::string> argv = {PILSAR_LOCAL_ACCOUNT_EXE, "--dir", (i.dir.path / "account").string(), "--port", "0",
                                   "--watch-pid", std::to_string(::getpid())};
  for (const auto& [user, file] : how.avatars) {
    argv.push_back("--avatar");
    argv.push_back(user + "=" + file.string());
  }
  if (how.garbled_reports) argv.insert(argv.end(), {"--garbled-reports", "1"});
  i.account = spawn_logged(argv, log);
  std::string text;
  // The other facts are taken from the same log text in which "ready" was found.
  if (!wait_fact(i.account, log, "ready", text)) return nullptr;
  s->auth_url = fact(text, "auth_url");
  s->web_url = fact(text, "web_url");
  s->avatar_url = fact(text, "avatar_url");
  s->update_url = fact(text, "update_url");
  s->ca_file = fact(text, "ca_file");
  s->reports_url = fact(text, "reports");
  i.key_id = fact(text, "key_id");
  i.public_key = fact(text, "public_key");
  // On failure the account process is stopped when s is destroyed.
  if (!s->start_channel()) return nullptr;
  return s;
}

// port is 0 on the first start (any free port) and after that holds the port learned from the log,
// so a restart binds the same one. The identity file is kept between starts, so the fingerprint
// stays the same.
bool LocalServices::start_channel(ChannelStart how) {
  Impl& i = *impl_;
  const fs::path log = i.dir.path / "channel.log";
  const fs::path identity = i.dir.path / "channel.identity";
  // With the file gone, the channel program makes a new certificate and a new fingerprint.
  if (how.new_identity) fs::remove(identity);
  std::vector<std::string> args = {PILSAR_LOCAL_CHANNEL_EXE, "--key-id", i.key_id, "--public-key", i.public_key,
                                   "--host", "127.0.0.1", "--port", std::to_string(port), "--identity",
                                   identity.string()};
  // A password always comes with the password join policy.
  if (!how.password.empty()) args.insert(args.end(), {"--join-policy", "password", "--password", how.password});
  if (!how.owner.empty()) args.insert(args.end(), {"--owner", how.owner});
  if (how.flood) args.insert(args.end(), {"--flood", std::to_string(how.flood)});
  i.channel = spawn_logged(args, log);
  std::string text;
  if (!wait_fact(i.channel, log, "invite", text)) return false;
  invite = fact(text, "invite");
  fingerprint = fact(text, "fingerprint");
  const std::string address = fact(text, "address");
  const auto colon = address.rfind(':');
  host = address.substr(0, colon);
  port = static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)));
  return true;
}

void LocalServices::stop_channel() { stop(impl_->channel); }

std::string LocalServices::channel_log() const { return read_text(impl_->dir.path / "channel.log"); }

// No data directory is passed, so the restarted channel starts with no rooms or history, but on
// the same port and with the same identity.
bool LocalServices::restart_channel() {
  stop_channel();
  return start_channel();
}

// own is set only for a temporary home, and it deletes that home together with this struct; path
// points at whichever home is in use.
struct Client::Home {
  std::unique_ptr<TempDir> own;
  fs::path path;
};

Client::Client(const LocalServices& services, ClientOptions options) : rest_(options.rest) {
  start(&services, std::move(options));
}

Client::Client(ClientOptions options) : rest_(options.rest) { start(nullptr, std::move(options)); }

void Client::start(const LocalServices* services, ClientOptions options) {
  home_ = std::make_unique<Home>();
  if (options.home.empty()) {
    home_->own = std::make_unique<TempDir>();
    home_->path = home_->own->path;
  } else {
    home_->path = options.home;
  }
  profile_ = options.profile;
  const fs::path& home = home_->path;
  const fs::path config = home / "config";
  fs::path dir = config / "pilsar";
  // Each named profile has its own directory next to the default one.
  if (!options.profile.empty()) dir /= "profile-" + options.profile;
  fs::create_directories(dir);
  // The saved server entry gives the client the channel's host, port and fingerprint, so it
  // connects after sign-in.
  std::string settings = "theme = \"" + options.theme + "\"\n";
  if (options.saved_channel && services)
    settings += "\n[[servers]]\nid = 1\nname = \"Local channel\"\nhost = \"" + services->host +
                "\"\nport = " + std::to_string(services->port) + "\nfingerprint = \"" + services->fingerprint +
                "\"\ndirect = \"never\"\n";
  // A shared home keeps any settings already written there.
  if (options.home.empty() || !fs::exists(dir / "settings.toml")) write_text(dir / "settings.toml", settings);

  // The XDG variables keep every file the client writes inside its home; empty values unset the
  // variable.
  std::map<std::string, std::string> env = {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", config.string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_RUNTIME_DIR", ""},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},  // no bus: secrets go to a file
      {"LANGUAGE", ""},
      {"LC_ALL", ""},
      {"LC_MESSAGES", ""},
      {"LANG", options.lang},
      {"PILSAR_PROFILE", options.profile},
      // Nothing leaves the machine: without harness services these are unset, for the command to choose.
      {"PILSAR_AUTH_URL", services ? services->auth_url : ""},
      {"PILSAR_WEB_URL", services ? services->web_url : ""},
      {"PILSAR_AVATAR_URL", services ? services->avatar_url : ""},
      {"SSL_CERT_FILE", services ? services->ca_file : ""},
      // The local service publishes no update: the check gets a 404 on loopback.
      {"PILSAR_UPDATE_URL", services ? services->update_url : ""},
  };
  // options.env is applied last, so it can override any of the defaults above.
  for (auto& [k, v] : options.env) env[k] = v;
  pid_ = options.command.empty() ? spawn(PILSAR_CLIENT_EXE, env) : spawn_logged(options.command, options.output, env);
  // A run through scripts/run.sh may first start the local services; on a machine
  // busy with builds that and the client's start took 15 s.
  if (!window_.connected() || !window_.find_pid("pilsar", pid_, 60s)) {
    std::fprintf(stderr, "desktop: the client's window did not appear\n");
    return;
  }
  window_.title(5s);
  // Keys sent before the first frame are lost, and a slow build (sanitizers)
  // takes a while to paint: wait until the window shows something.
  const auto end = Clock::now() + 30s;
  // Polls every 100 ms for up to 30 s until the summed average of the three channels over 1280 x
  // 720 exceeds 3, meaning not black. It carries on even if the time runs out.
  while (Clock::now() < end) {
    auto c = window_.average(0, 0, 1280, 720);
    if (c && (*c)[0] + (*c)[1] + (*c)[2] > 3) break;
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(500ms);  // the focus lands on the first field
}

Client::~Client() {
  if (pid_ > 0) close();
}

// Asks the window to close and waits up to 10 s. pid_ becomes -1, so the destructor does not close
// the client a second time.
int Client::close() {
  if (pid_ <= 0) return -1;
  if (window_.id()) window_.request_close();
  const int status = wait_exit(pid_, 10s);
  pid_ = -1;
  return status;
}

const fs::path& Client::home() const { return home_->path; }

// With --sync, xdotool waits until the focus has really moved before the next command.
void Client::raise() {
  const std::string id = std::to_string(window_.id());
  xdotool("windowraise " + id + " windowfocus --sync " + id);
}

// The coordinates are relative to the window, and a 50 ms pause comes between moving and clicking.
void Client::click(int x, int y, int button) {
  raise();
  xdotool("mousemove --window " + std::to_string(window_.id()) + " " + std::to_string(x) + " " + std::to_string(y) +
          " sleep 0.05 click " + std::to_string(button));
}

void Client::move(int x, int y) {
  raise();
  xdotool("mousemove --window " + std::to_string(window_.id()) + " " + std::to_string(x) + " " + std::to_string(y));
}

// The 8 ms delay between keys paces the typing; the -- keeps text that starts with '-' from being
// read as an option.
void Client::type(const std::string& text) {
  raise();
  xdotool("type --delay 8 -- " + quoted(text));
}

void Client::key(const std::string& keys) {
  raise();
  xdotool("key --delay 30 -- " + keys);
}

void Client::settle(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

std::string Client::shot(const std::string& name) {
  const std::string path = screenshots_dir() + "/" + name + ".png";
  // An uncovered window repaints on its expose event.
  raise();
  settle(std::chrono::milliseconds(300));
  if (!window_.screenshot(path)) std::fprintf(stderr, "desktop: screenshot %s failed\n", name.c_str());
  return path;
}

bool Client::wait_title(const std::string& part, std::chrono::milliseconds limit, bool present) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if ((window_.title(1s).find(part) != std::string::npos) == present) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void Client::submit_sign_in(const std::string& email, const std::string& password) {
  // The e-mail field has the focus from the start.
  move(640, 40);
  type(email);
  key("Tab");
  type(password);
  key("Return");
}

// Polls the profile's secrets file every 100 ms for up to 60 s. Finding "session" there counts as
// signed in, followed by the default 600 ms settle.
bool Client::sign_in(const std::string& email, const std::string& password) {
  submit_sign_in(email, password);
  // This profile's own file: a shared home holds other people's too.
  fs::path secrets = home() / "data" / "pilsar";
  if (!profile_.empty()) secrets /= "profile-" + profile_;
  secrets /= "secrets.toml";
  const auto end = Clock::now() + 60s;
  while (Clock::now() < end) {
    if (read_text(secrets).find("session") != std::string::npos) {
      settle();
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The pointer goes to the rest point and waits 150 ms so no hover highlight is left in the area
// being read.
Colour Client::area(int x, int y, int w, int h) {
  move(rest_.x, rest_.y);
  std::this_thread::sleep_for(150ms);
  return window_.average(x, y, w, h);
}

// Counts as changed when any channel moves by more than 3. A failed read gives distance 0, which
// counts as no change.
bool Client::wait_change(int x, int y, int w, int h, const Colour& before, std::chrono::milliseconds limit) {
  return wait_area(x, y, w, h, [&](const Colour& now) { return distance(now, before) > 3; }, limit);
}

// With a limit of zero or less the area is never read and the result is false.
bool Client::wait_area(int x, int y, int w, int h, const std::function<bool(const Colour&)>& check,
                       std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (check(area(x, y, w, h))) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Reads the 3 x 3 square centred on the point, the same area spot() reads.
bool Client::wait_colour(int x, int y, ui::Color want, std::chrono::milliseconds limit, bool present,
                         double tolerance) {
  return wait_area(x - 1, y - 1, 3, 3, [&](const Colour& c) { return near(c, want, tolerance) == present; }, limit);
}

// An empty profile becomes the person's name, so clients sharing a home keep separate files.
// saved_channel is copied before the options are moved. At the first failure the clients made so
// far are destroyed, which closes them.
std::expected<std::vector<std::unique_ptr<Client>>, std::string> sign_in_all(const LocalServices& services,
                                                                             std::vector<Person> people) {
  std::vector<std::unique_ptr<Client>> clients;
  for (auto& person : people) {
    if (person.options.profile.empty()) person.options.profile = person.name;
    const bool saved_channel = person.options.saved_channel;
    auto& c = clients.emplace_back(std::make_unique<Client>(services, std::move(person.options)));
    if (!c->ok()) return std::unexpected(person.name + ": no window");
    const std::string login = person.login.empty() ? person.name + "@example.org" : person.login;
    if (!c->sign_in(login, person.name + "-secret")) return std::unexpected(person.name + ": not signed in");
    if (saved_channel && !c->wait_title("Local channel"))
      return std::unexpected(person.name + ": no channel, the title says " + c->title());
  }
  return clients;
}

// Palette channels run from 0 to 1 and are scaled to 0..255: a want.r of 0.5 gives 127.5, so a
// reading of 120 is within the default tolerance of 14.
bool near(const Colour& got, ui::Color want, double tolerance) {
  if (!got) return false;
  const double w[3] = {want.r * 255.0, want.g * 255.0, want.b * 255.0};
  for (std::size_t i = 0; i < 3; ++i)
    if (std::abs((*got)[i] - w[i]) > tolerance) return false;
  return true;
}

// The largest difference on any single channel, not a sum: (10,20,30) against (12,25,30) gives 5.
double distance(const Colour& a, const Colour& b) {
  if (!a || !b) return 0;
  double d = 0;
  for (std::size_t i = 0; i < 3; ++i) d = std::max(d, std::abs((*a)[i] - (*b)[i]));
  return d;
}

// Each channel is cut to a whole number, so 127.9 prints as 127.
std::string describe(const Colour& c) {
  if (!c) return "none";
  return std::to_string(int((*c)[0])) + "," + std::to_string(int((*c)[1])) + "," + std::to_string(int((*c)[2]));
}

}  // namespace pilsar::test
