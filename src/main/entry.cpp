#include "main/entry.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "log/log.hpp"
#include "store/build_config.hpp"
#include "store/dirs.hpp"
#include "store/env.hpp"
#include "store/keyring.hpp"
#include "store/secret_work.hpp"

namespace pilsar::main {

GuiSettings gui_settings() {
  GuiSettings g;
  g.fonts = {
      {"Inter", 400, false, "Inter-Regular.ttf"},
      {"Inter", 600, false, "Inter-SemiBold.ttf"},
      {"Inter", 400, true, "Inter-Italic.ttf"},
      {"lucide", 400, false, "lucide.ttf"},
  };
  return g;
}

int hand_off(const GuiRunner& runner, GuiSettings gui, store::BootRecord boot, std::FILE* err) {
  auto outcome = runner(std::move(gui), std::move(boot));
  if (outcome) return 0;
  fmt::print(err, "Error: {}\n", outcome.error().description());
  std::fflush(err);
  return 1;
}

std::string service_address(const char* variable, std::string_view builtin) {
  return store::env_text(variable).value_or(std::string{builtin});
}

std::expected<store::BootRecord, std::string> prepare_boot() {
  store::BootRecord boot;
  boot.auth_url = service_address("PILSAR_AUTH_URL", store::AUTH_URL_DEFAULT);
  boot.web_url = service_address("PILSAR_WEB_URL", store::WEB_URL_DEFAULT);
  boot.avatar_url = service_address("PILSAR_AVATAR_URL", store::AVATAR_URL_DEFAULT);

  auto dirs = store::resolve_dirs(store::profile_name());
  if (!dirs) return std::unexpected(dirs.error());
  if (auto made = store::create_dirs(*dirs); !made) return std::unexpected(made.error());

  boot.settings = store::load_settings(dirs->config);
  boot.unreadable_settings = store::keep_unreadable_settings(dirs->config);
  boot.read_marks = store::load_read_marks(dirs->config);
  boot.config_dir = std::move(dirs->config);
  boot.data_dir = std::move(dirs->data);
  boot.cache_dir = std::move(dirs->cache);
  boot.app_id = std::move(dirs->app_id);
  return boot;
}

void keep_off_missing_session_bus() {
  // An address no bus library can use: the bus libraries of this process (the secret
  // store's, the window toolkit's input-method and screen-saver calls) would otherwise
  // each launch a bus of their own for the display, and that bus a keyring daemon that
  // asks the user for a new keyring's password.
  if (!store::keyring::session_bus_present()) ::setenv("DBUS_SESSION_BUS_ADDRESS", NO_SESSION_BUS, 1);
}

void end_within(std::chrono::milliseconds patience, int status) {
  try {
    std::thread([patience, status] {
      std::this_thread::sleep_for(patience);
      log::warn("pilsar_client::app", "still ending after {} ms: ending without waiting for the rest",
                patience.count());
      std::fflush(nullptr);
      std::_Exit(status);
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to spare: the end takes as long as it takes.
    log::warn("pilsar_client::app", "cannot bound the end: {}", e.what());
  }
}

int run(const GuiRunner& runner) {
  keep_off_missing_session_bus();
  log::install_from_env();
  auto boot = prepare_boot();
  if (!boot) {
    fmt::print(stderr, "pilsar: cannot open settings: {}\n", boot.error());
    return 1;
  }
  log::debug("pilsar_client::app", "configuration in {}, data in {}", boot->config_dir.string(),
             boot->data_dir.string());
  const int status = hand_off(runner, gui_settings(), std::move(*boot));
  if (store::secret_work_abandoned()) {
    // The secret-store thread may still be inside a keyring call that uses the
    // process's statics: they are not destroyed under it.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace pilsar::main
