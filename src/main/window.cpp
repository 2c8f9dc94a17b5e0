#include "main/window.hpp"

#include "store/settings.hpp"
#include "ui/runner.hpp"
#include "ui/theme.hpp"

namespace pilsar::main {

namespace {

struct Shell {
  std::string title;
  bool light = false;
};

enum class ShellMessage { Quit };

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

}  // namespace

std::string window_title(std::string_view app_id) {
  constexpr std::string_view prefix = "pilsar-";
  if (app_id.starts_with(prefix)) return "pilsar (" + std::string(app_id.substr(prefix.size())) + ")";
  return "pilsar";
}

GuiRunner window_runner() {
  return [](GuiSettings gui, store::BootRecord boot) -> std::expected<void, RunnerError> {
    ui::Settings settings = toolkit_settings(gui);
    settings.window.title = window_title(boot.app_id);
    ui::Program<Shell, ShellMessage> program;
    program.boot = [&boot] {
      auto shell = std::make_unique<Shell>();
      shell->title = window_title(boot.app_id);
      shell->light = boot.settings.theme == store::Theme::Light;
      return std::pair{std::move(shell), ui::Task::none()};
    };
    program.update = [](Shell&, ShellMessage) { return ui::Task::exit(); };
    program.view = [](const Shell& shell) {
      const ui::Palette& p = ui::palette_for(shell.light);
      ui::ContainerLook look;
      look.background = ui::Background{p.background};
      return ui::container(ui::space()).width(ui::Fill).height(ui::Fill).style(look).theme(ui::theme_for(p));
    };
    program.title = [](const Shell& shell) { return shell.title; };
    program.subscription = [](const Shell&) { return ui::Subscription::close_requests(ShellMessage::Quit); };
    auto ran = ui::run(settings, std::move(program));
    if (!ran) return std::unexpected(RunnerError{ran.error().stage, ran.error().detail});
    return {};
  };
}

}  // namespace pilsar::main
