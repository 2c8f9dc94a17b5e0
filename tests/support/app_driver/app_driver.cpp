/*
 * Boots a real App against a temporary home and drives it synchronously from the test thread. The
 * constructor builds a boot record and fake services. send() feeds one message to update(), and
 * run() walks the returned task: it re-enters send() for immediate messages, and for the results
 * of blocking work when run_performs is set, while every other action lands in effects_. The
 * clock, the opened-address list and the sound queue are shared with the service callbacks through
 * shared pointers, so the test reads what the app asked for after each step. Runner starts Run
 * tasks on an emitter whose messages gather in a locked deque, and pump() feeds them back one at a
 * time.
 */
#include "app_driver/app_driver.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include "audio/fake_device.hpp"
#include "store/boot.hpp"
#include "store/dirs.hpp"
#include "store/secrets.hpp"
#include "ui/emitter_state.hpp"

namespace pilsar::test {

// The fake clock starts one hour after a default Instant and moves only through advance().
AppDriver::AppDriver(DriverOptions options)
    : now_(std::make_shared<Instant>(Instant{} + std::chrono::hours(1))),
      opened_(std::make_shared<std::vector<std::string>>()) {
  // Set before boot, because run() on the boot task already reads it.
  run_performs = options.run_performs;
  data_dir_ = options.data_dir;
  // Secrets go to the file beside the test, never to a desktop keyring.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");

  // Both directories exist before the secret file is written into the data directory and before
  // boot reads them.
  std::filesystem::create_directories(config_dir());
  std::filesystem::create_directories(data_dir());
  if (options.session_json)
    write_text(data_dir() / "secrets.toml", "session = " + store::toml_string(*options.session_json) + "\n");

  std::optional<store::BootRecord> record = store::BootRecord{};
  record->auth_url = options.auth_url;
  record->web_url = options.web_url;
  record->avatar_url = options.avatar_url;
  record->settings = options.settings;
  record->unreadable_settings = options.unreadable_settings;
  record->config_dir = config_dir();
  record->data_dir = data_dir();
  // Defaults to a directory inside the temporary home; passing the same path to two drivers lets
  // the second start on the first one's caches.
  record->cache_dir = options.cache_dir ? *options.cache_dir : home_.path / "cache";
  record->app_id = "pilsar-driver-test";

  app::Services services;
  // The lambda holds the shared clock, so each advance() is seen by the app's next call to now.
  services.now = [now = now_] { return *now; };
  // Only names in options.env are visible; any other name gives nullopt, so the host environment
  // never reaches the app.
  services.env = [env = options.env](const char* name) -> std::optional<std::string> {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
  };
  // Records the address instead of launching anything; take_opened() drains the list.
  services.open_url = [opened = opened_](const std::string& url) -> std::expected<app::LauncherEnd, std::string> {
    opened->push_back(url);
    return app::LauncherEnd{};  // nothing to wait for
  };
  // Voice never reaches a sound card in tests.
  services.audio_host = options.audio_host ? options.audio_host : std::make_shared<audio::FakeHost>();
  // The app gets the sender from start_sounds, and the driver keeps the receiver so take_sounds()
  // can drain it without blocking.
  auto [sender, receiver] = notify::unbounded_queue<sounds::SoundRequest>();
  sounds_ = std::move(receiver);
  services.start_sounds = [sender] { return sender; };
  services.release_key = options.release_key;
  services.secret_work = options.secret_work;

  // The boot batch is copied before run() moves its actions out.
  auto [app, task] = app::App::boot(record, std::move(services));
  app_ = std::move(app);
  boot_actions_ = task.actions();
  run(std::move(task));
  effects_.clear();  // the boot's own effects stay readable through boot_actions()
}

AppDriver::~AppDriver() = default;

std::filesystem::path AppDriver::config_dir() const { return home_.path / "config"; }
std::filesystem::path AppDriver::data_dir() const { return data_dir_.value_or(home_.path / "data"); }

// send and run recurse into each other, so a Done message is handled depth-first, before the
// remaining actions of the same batch.
void AppDriver::send(app::Message m) { run(app_->update(std::move(m))); }

void AppDriver::run(ui::Task task) {
  for (auto& action : task.actions()) {
    switch (action.type) {
      case ui::Task::Type::Done:
        // A Done action whose payload is not an app::Message is dropped.
        if (auto* m = std::any_cast<app::Message>(&action.msg)) send(*m);
        break;
      case ui::Task::Type::Perform:
        if (run_performs) {
          ui::Msg result = action.work();
          if (auto* m = std::any_cast<app::Message>(&result)) send(std::move(*m));
        } else {
          // Kept unrun, so answers() can produce the replies later.
          effects_.push_back(std::move(action));
        }
        break;
      // Focus, clipboard, After, Run, exit and every other type are only recorded.
      default: effects_.push_back(std::move(action)); break;
    }
  }
}

std::vector<ui::Task::Action> AppDriver::take_effects() { return std::exchange(effects_, {}); }

std::vector<sounds::SoundRequest> AppDriver::take_sounds() {
  std::vector<sounds::SoundRequest> out;
  while (auto r = sounds_.try_recv()) out.push_back(std::move(*r));
  return out;
}

std::vector<std::string> AppDriver::take_opened() { return std::exchange(*opened_, {}); }

// Example: effects holding After actions of 100 ms and 500 ms, fire_timers(200ms) runs the first
// one's inner task and leaves the second recorded. The clock is not moved. Timers that the fired
// tasks record land in effects_ and are not fired in the same call.
void AppDriver::fire_timers(std::chrono::milliseconds limit) {
  std::vector<ui::Task::Action> keep, due;
  for (auto& a : effects_) (a.type == ui::Task::Type::After && a.delay <= limit ? due : keep).push_back(std::move(a));
  effects_ = std::move(keep);
  for (auto& a : due) run(std::move(*a.then));
}

const app::Message* message_of(const ui::Task::Action& action) { return std::any_cast<app::Message>(&action.msg); }

// Depth-first: each action comes before the actions of its inner task. The pointers stay valid
// only while the given vector lives.
std::vector<const ui::Task::Action*> flatten(const std::vector<ui::Task::Action>& actions) {
  std::vector<const ui::Task::Action*> out;
  for (const auto& a : actions) {
    out.push_back(&a);
    if (a.then)
      for (const auto* inner : flatten(a.then->actions())) out.push_back(inner);
  }
  return out;
}

bool has_focus(const std::vector<ui::Task::Action>& effects, std::string_view id) {
  for (const auto* a : flatten(effects))
    if (a->type == ui::Task::Type::Focus && a->text == id) return true;
  return false;
}

// Only top-level Perform actions run, not those inside timers' inner tasks; results that are not
// app messages are dropped, and nothing is sent.
std::vector<app::Message> answers(const std::vector<ui::Task::Action>& effects) {
  std::vector<app::Message> out;
  for (const auto& a : effects) {
    if (a.type != ui::Task::Type::Perform) continue;
    ui::Msg result = a.work();
    if (auto* m = std::any_cast<app::Message>(&result)) out.push_back(*m);
  }
  return out;
}

store::SavedServer saved_server(std::uint64_t id, std::string name, std::optional<protocol::Fingerprint> pin) {
  store::SavedServer s;
  s.id = id;
  s.name = std::move(name);
  s.host = "127.0.0.1";
  s.port = 9;
  // The pin is stored in its display form.
  if (pin) s.fingerprint = pin->fmt_display();
  return s;
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Shared between the Runner and the emitter's sink, so the inbox outlives the Runner until the
// sink is dropped.
struct Runner::Shared {
  mutable std::mutex mutex;
  std::condition_variable ready;
  std::deque<app::Message> messages;
  std::shared_ptr<ui::Emitter::State> state = std::make_shared<ui::Emitter::State>();
};

Runner::Runner() : shared_(std::make_shared<Shared>()) {
  // Non-app messages are not queued, but waiters are still woken.
  shared_->state->sink = [inbox = shared_](ui::Msg m) {
    if (auto* message = std::any_cast<app::Message>(&m)) {
      std::lock_guard lock(inbox->mutex);
      inbox->messages.push_back(std::move(*message));
    }
    inbox->ready.notify_all();
  };
}

// Stopping also drops the sink, which holds the inbox.
Runner::~Runner() { shared_->state->stop(); }

// Taking the effects empties the driver's list, so every recorded action that is not a Run is
// discarded here.
void Runner::start(AppDriver& d) {
  for (auto& action : d.take_effects())
    if (action.type == ui::Task::Type::Run) action.run(ui::Emitter(shared_->state));
}

std::size_t Runner::waiting() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->messages.size();
}

// The deadline covers the whole call, not each message. done() is checked before every message,
// and the lock is released before send(), so emitters can keep posting while the app updates. It
// returns false on timeout even after some messages were fed.
bool Runner::pump(AppDriver& d, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->ready.wait_until(lock, deadline, [&] { return !shared_->messages.empty(); })) return false;
    app::Message m = std::move(shared_->messages.front());
    shared_->messages.pop_front();
    lock.unlock();
    d.send(std::move(m));
    start(d);
  }
  return true;
}

}  // namespace pilsar::test
