#pragma once
// The real client against the local services, for window tests: an account
// service and a channel server on loopback, and clients each in a temporary
// home of their own with a window on the test's X server, driven by xdotool.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/color.hpp"
#include "xwindow/xwindow.hpp"

namespace pilsar::test {

// Test accounts of the local account service: alice@example.org with the
// password alice-secret, bob@... bob-secret, carol@... carol-secret.
class LocalServices {
 public:
  // What the account service starts with: pictures for test accounts, by
  // user name ("alice") to a PNG, JPEG or GIF file; reports answered with a
  // body that is not JSON.
  struct AccountStart {
    std::map<std::string, std::filesystem::path> avatars;
    bool garbled_reports = false;
  };
  // Null, with the reason on stderr, when a service does not come up.
  static std::unique_ptr<LocalServices> start(const AccountStart& how);
  static std::unique_ptr<LocalServices> start() { return start(AccountStart{}); }
  ~LocalServices();
  LocalServices(const LocalServices&) = delete;
  LocalServices& operator=(const LocalServices&) = delete;

  std::string auth_url, web_url, avatar_url, update_url, ca_file;
  std::string invite, host, fingerprint;
  std::uint16_t port = 0;
  std::string reports_url;  // the account service's record of reports

  // How the channel server starts: a fresh identity (a new certificate and
  // fingerprint on the same port), and a join password.
  struct ChannelStart {
    bool new_identity = false;
    std::string password;
    std::string owner;  // a username; empty: the first to join owns the channel
    std::uint64_t flood = 0;  // messages sent to each client after its welcome, as fast as it reads
  };
  // Stops the channel server and starts it again on the same port with the
  // same identity (its rooms and history start afresh).
  bool restart_channel();
  void stop_channel();
  bool start_channel(ChannelStart how);
  bool start_channel() { return start_channel(ChannelStart{}); }
  // What the channel server has logged so far (connections, refusals).
  std::string channel_log() const;

 private:
  LocalServices();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An average colour read off a window, 0..255 per channel; none when the read failed.
using Colour = std::optional<std::array<double, 3>>;

struct Point {
  int x = 0, y = 0;
};

struct ClientOptions {
  std::string profile;                // empty: the default profile
  std::string lang = "en_US.UTF-8";
  std::string theme = "dark";
  bool saved_channel = true;          // the local channel saved: it connects after sign-in
  std::map<std::string, std::string> env;  // more variables; an empty value unsets one
  Point rest{5, 5};                   // where the pointer waits while colours are read, clear of hover
  // A home shared with other clients and later runs: its files stay, and
  // settings.toml is written only when missing. Empty: a temporary one.
  std::filesystem::path home;
  // In place of the client, a program that ends by becoming it (exec), so
  // the window belongs to the process started; its output goes to `output`.
  std::vector<std::string> command;
  std::filesystem::path output;
};

class Client {
 public:
  Client(const LocalServices& services, ClientOptions options = {});
  // Not pointed at harness services: the service variables are unset, so
  // the command (or options.env) chooses them.
  explicit Client(ClientOptions options);
  ~Client();  // closes the window and waits for the program to end
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return pid_ > 0 && window_.connected() && window_.id() != 0; }
  XWindow& window() { return window_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& home() const;
  std::string title() { return window_.title(std::chrono::seconds(2)); }

  // Types the sign-in form and presses Return, without waiting for an answer.
  void submit_sign_in(const std::string& email, const std::string& password);
  // submit_sign_in; true once the session is stored in the home's secrets file.
  bool sign_in(const std::string& email, const std::string& password);
  // Window coordinates; the window is raised and focused first.
  void click(int x, int y, int button = 1);
  void move(int x, int y);
  void type(const std::string& text);
  void key(const std::string& keys);
  void settle(std::chrono::milliseconds ms = std::chrono::milliseconds(600));
  // Saves <build>/screenshots/<name>.png and returns its path.
  std::string shot(const std::string& name);
  // Waits until the title holds the text (or, with present false, no longer does).
  bool wait_title(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(15),
                  bool present = true);
  // Closes the window now; the program's exit status (see wait_exit).
  int close();

  // The average colour of an area with the window in front (a covered part
  // of a window reads black) and the pointer at rest.
  Colour area(int x, int y, int w, int h);
  // The colour of the 3 x 3 square around a point.
  Colour spot(int x, int y) { return area(x - 1, y - 1, 3, 3); }
  // Reads the area until its colour passes the check.
  bool wait_area(int x, int y, int w, int h, const std::function<bool(const Colour&)>& check,
                 std::chrono::milliseconds limit);
  // Waits until the area's colour moves away from what it was.
  bool wait_change(int x, int y, int w, int h, const Colour& before,
                   std::chrono::milliseconds limit = std::chrono::seconds(8));
  // Waits until the point takes (or, with present false, loses) the colour.
  bool wait_colour(int x, int y, ui::Color want, std::chrono::milliseconds limit, bool present = true,
                   double tolerance = 14);

 private:
  void raise();
  void start(const LocalServices* services, ClientOptions options);
  struct Home;
  std::unique_ptr<Home> home_;
  std::string profile_;
  pid_t pid_ = -1;
  XWindow window_;
  Point rest_;
};

// A test account signed in in a client of its own: name is alice, bob or carol
// (the password is <name>-secret); login defaults to <name>@example.org and
// an empty profile to the name.
struct Person {
  std::string name;
  ClientOptions options = {};
  std::string login = {};
};
// Starts a client for each person in turn, signs it in and, when its channel
// is saved, waits for the channel's title before the next one starts: the
// first joins first (and owns the channel). The clients in the order given,
// or what failed.
std::expected<std::vector<std::unique_ptr<Client>>, std::string> sign_in_all(const LocalServices& services,
                                                                             std::vector<Person> people);

// Whether a colour is within tolerance of a palette colour on every channel.
bool near(const Colour& got, ui::Color want, double tolerance = 14);
// The largest difference on one channel; 0 when either is missing.
double distance(const Colour& a, const Colour& b);
// "r,g,b" for a failure message, or "none".
std::string describe(const Colour& c);

// Runs a shell command and returns its output without the last newline.
std::string run_text(const std::string& command);
// The directory window tests save their screenshots in.
std::string screenshots_dir();

}  // namespace pilsar::test
