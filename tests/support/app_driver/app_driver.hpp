#pragma once
// The core test driver: boots a real App in a temporary home, feeds it
// messages, runs the tasks it returns that finish at once (immediate messages
// and blocking work, inline), and records every other effect: focus and
// clipboard operations, timers, streams, the exit, sound requests, opened
// addresses. Time is a fake clock the test moves.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core.hpp"
#include "local/temp_dir.hpp"

namespace pilsar::test {

struct DriverOptions {
  std::string auth_url = "http://127.0.0.1:9";  // nothing listens: account requests fail at once
  std::string web_url = "https://web.test";
  std::string avatar_url = "https://avatars.test";
  std::map<std::string, std::string> env;  // what the locale rule reads
  store::Settings settings;
  // As when the settings file was there but could not be opened or understood.
  store::UnreadableSettings unreadable_settings = store::UnreadableSettings::None;
  std::optional<std::string> session_json;  // stored in the secret file before boot
  bool run_performs = true;  // false: blocking work is recorded, not run
  std::shared_ptr<audio::DeviceHost> audio_host;  // a fresh fake device host when empty
  std::optional<std::array<std::uint8_t, 32>> release_key;  // in place of the built-in update key
  std::optional<std::filesystem::path> cache_dir;  // a shared one, to start twice on the same caches
  std::optional<std::filesystem::path> data_dir;   // likewise, to start again on what a quit left
  // Where secret-store work goes; empty: it runs at once, inside update.
  std::function<void(std::function<void()>)> secret_work;
};

class AppDriver {
 public:
  using Instant = app::Instant;

  explicit AppDriver(DriverOptions options = {});
  ~AppDriver();

  app::App& app() { return *app_; }
  const std::filesystem::path& home() const { return home_.path; }
  std::filesystem::path config_dir() const;
  std::filesystem::path data_dir() const;

  // Feeds one message and runs what comes back.
  void send(app::Message m);
  void run(ui::Task task);

  // The fake monotonic clock.
  Instant now() const { return *now_; }
  void advance(std::chrono::milliseconds d) { *now_ += d; }

  // Effects recorded since the last take.
  std::vector<ui::Task::Action> take_effects();
  std::vector<sounds::SoundRequest> take_sounds();
  std::vector<std::string> take_opened();
  // Runs the recorded delayed tasks whose delay is at most `limit`.
  void fire_timers(std::chrono::milliseconds limit);

  // The boot's own task batch, as returned.
  const std::vector<ui::Task::Action>& boot_actions() const { return boot_actions_; }

  bool run_performs = true;

 private:
  TempDir home_;
  std::optional<std::filesystem::path> data_dir_;
  std::shared_ptr<Instant> now_;
  std::shared_ptr<std::vector<std::string>> opened_;
  sounds::SoundReceiver sounds_;
  std::unique_ptr<app::App> app_;
  std::vector<ui::Task::Action> effects_;
  std::vector<ui::Task::Action> boot_actions_;
};

// What the window's runner does for the driver's Run tasks: each gets an
// emitter whose messages the test thread takes in order and feeds back.
class Runner {
 public:
  Runner();
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts every Run task among the driver's recorded effects.
  void start(AppDriver& d);
  // Messages emitted and not yet fed to the driver.
  std::size_t waiting() const;
  // Feeds emitted messages to the driver, starting the Run tasks they bring,
  // until `done` holds; false after `limit`.
  bool pump(AppDriver& d, const std::function<bool()>& done,
            std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The message a recorded action delivers, when it is an application message.
const app::Message* message_of(const ui::Task::Action& action);
// Every action of a task, timers' inner tasks flattened in.
std::vector<const ui::Task::Action*> flatten(const std::vector<ui::Task::Action>& actions);
// Whether one of the actions, timers' inner ones included, focuses the input `id`.
bool has_focus(const std::vector<ui::Task::Action>& effects, std::string_view id);
// Runs the recorded blocking work now and keeps the messages it produces, to
// be sent later: answers that arrive after the state has moved on.
std::vector<app::Message> answers(const std::vector<ui::Task::Action>& effects);

// A stored session of the signed-in user Ana.
inline constexpr const char* kSession =
    R"({"session_token":"tok","user":{"id":"6f1c0a52-3b7e-4d2a-9c1e-2f4b5a6d7e80","email":"a@b.c",)"
    R"("username":"ana","display_name":"Ana","avatar_url":null}})";

// A saved channel at a local address where nothing answers, pinned to `pin` when given.
store::SavedServer saved_server(std::uint64_t id, std::string name, std::optional<protocol::Fingerprint> pin = {});

// A whole file as text; empty when it cannot be read.
std::string file_text(const std::filesystem::path& p);

}  // namespace pilsar::test
