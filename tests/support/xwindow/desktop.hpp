#pragma once
// The real client against the local services, for window tests: an account
// service and a channel server on loopback, and clients each in a temporary
// home of their own with a window on the test's X server, driven by xdotool.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "xwindow/xwindow.hpp"

namespace pilsar::test {

// Test accounts of the local account service: alice@example.org with the
// password alice-secret, bob@... bob-secret, carol@... carol-secret.
class LocalServices {
 public:
  // What the account service starts with: pictures for test accounts, by
  // user name ("alice") to a PNG, JPEG or GIF file.
  struct AccountStart {
    std::map<std::string, std::filesystem::path> avatars;
  };
  // Null, with the reason on stderr, when a service does not come up.
  static std::unique_ptr<LocalServices> start(const AccountStart& how);
  static std::unique_ptr<LocalServices> start() { return start(AccountStart{}); }
  ~LocalServices();
  LocalServices(const LocalServices&) = delete;
  LocalServices& operator=(const LocalServices&) = delete;

  std::string auth_url, web_url, avatar_url, ca_file;
  std::string invite, host, fingerprint;
  std::uint16_t port = 0;
  std::string reports_url;  // the account service's record of reports

  // How the channel server starts: a fresh identity (a new certificate and
  // fingerprint on the same port), and a join password.
  struct ChannelStart {
    bool new_identity = false;
    std::string password;
    std::string owner;  // a username; empty: the first to join owns the channel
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

struct ClientOptions {
  std::string profile;                // empty: the default profile
  std::string lang = "en_US.UTF-8";
  std::string theme = "dark";
  bool saved_channel = true;          // the local channel saved: it connects after sign-in
  std::map<std::string, std::string> env;  // more variables; an empty value unsets one
};

class Client {
 public:
  Client(const LocalServices& services, ClientOptions options = {});
  ~Client();  // closes the window and waits for the program to end
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return pid_ > 0 && window_.connected() && window_.id() != 0; }
  XWindow& window() { return window_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& home() const;
  std::string title() { return window_.title(std::chrono::seconds(2)); }

  // Types the sign-in form and presses Return; true once the session is stored.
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

 private:
  void raise();
  struct Home;
  std::unique_ptr<Home> home_;
  pid_t pid_ = -1;
  XWindow window_;
};

// Runs a shell command and returns its output without the last newline.
std::string run_text(const std::string& command);
// The directory window tests save their screenshots in.
std::string screenshots_dir();

}  // namespace pilsar::test
