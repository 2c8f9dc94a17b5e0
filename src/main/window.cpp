#include "main/window.hpp"

#include "app/core.hpp"
#include "app/message.hpp"
#include "app/state.hpp"
#include "http/http.hpp"
#include "main/entry.hpp"
#include "store/boot.hpp"
#include "store/secret_work.hpp"
#include "store/settings.hpp"
#include "ui/runner.hpp"
#include "ui/theme.hpp"

namespace pilsar::main {
namespace {

using namespace std::chrono_literals;

// How long quitting waits for secret-store work before it gives up on the store (see finish_secret_work).
constexpr auto kSecretPatience = 400ms;
// How long the rest of quitting (the runtime's threads, the channel sessions, the
// secret store) may take once the window's loop has ended: a window closed is a
// process ended soon after, whatever a server or a device still holds up.
constexpr auto kExitPatience = 1500ms;

}  // namespace

ui::Settings toolkit_settings(const GuiSettings& gui) {
  ui::Settings s;
  s.window.width = gui.window_width;
  s.window.height = gui.window_height;
  s.window.app_id = gui.application_id;
  s.window.icon_size = gui.icon_size;  // empty pixels: the toolkit's own icon
  s.default_text_size = gui.default_text_size;
  s.default_font = ui::Font{gui.default_font, ui::Weight::Normal, ui::Slant::Normal};
  s.antialiasing = gui.antialiasing;
  return s;
}

std::string window_title(std::string_view app_id) {
  constexpr std::string_view prefix = "pilsar-";
  if (app_id.starts_with(prefix)) return "pilsar (" + std::string(app_id.substr(prefix.size())) + ")";
  return "pilsar";
}

ui::Program<app::App, app::Message> app_program(std::optional<store::BootRecord>& slot, const ui::Settings& settings) {
  ui::Program<app::App, app::Message> program;
  // The secrets are read once the display is there but before the window is: a keyring
  // that asks to be unlocked then holds no window (later calls run on a thread of their
  // own).
  program.before_window = [&slot] {
    if (slot) slot->secrets = store::load_boot_secrets({slot->app_id, slot->data_dir});
  };
  // The application takes the record from the slot when the runner boots it.
  program.boot = [&slot] { return app::App::boot(slot, app::Services::system()); };
  program.update = [](app::App& a, app::Message m) { return a.update(std::move(m)); };
  program.view = [](const app::App& a) { return a.view(); };
  program.title = [](const app::App& a) { return a.title(); };
  // Closing the window reaches the application as Quit through this.
  program.subscription = [](const app::App& a) { return a.subscription(); };
  // Transfers still under way would hold the runtime's threads, which the end waits for.
  program.ended = [] {
    http::stop_transfers();
    end_within(kExitPatience, 0);
  };
  // Rebuilt only when the palette changes.
  program.theme = [text_size = settings.default_text_size, font = settings.default_font,
                   cached = std::shared_ptr<const ui::Theme>()](const app::App& a) mutable {
    if (!cached || !(cached->palette == a.palette)) {
      auto t = std::make_shared<ui::Theme>(*ui::theme_for(a.palette));
      t->text_size = text_size;
      t->font = font;
      cached = std::move(t);
    }
    return cached;
  };
  return program;
}

GuiRunner window_runner() {
  return [](GuiSettings gui, store::BootRecord boot) -> std::expected<void, RunnerError> {
    ui::Settings settings = toolkit_settings(gui);
    settings.window.title = window_title(boot.app_id);
    std::optional<store::BootRecord> slot(std::move(boot));
    auto ran = ui::run(settings, app_program(slot, settings));
    // The session saved or deleted last may still be on its way; a prompt nobody
    // answers is given up, so quitting stays short.
    (void)store::finish_secret_work(kSecretPatience);
    if (!ran) return std::unexpected(RunnerError{ran.error().stage, ran.error().detail});
    return {};
  };
}

}  // namespace pilsar::main
