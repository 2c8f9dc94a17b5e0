// The self-update flow: checks, downloads and installing.
#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "log/log.hpp"

namespace pilsar::app {
namespace {

// The product's download page, opened from the update notice.
constexpr const char* kDownloadPage = "https://pilsar.example/download";

// True when the update status variant currently holds the alternative S.
template <class S>
bool status_is(const App& app) {
  return std::holds_alternative<S>(app.update_state.status.value);
}

// Ignored while a check is running or a package is downloading or already downloaded, so a
// repeated request cannot discard a download in progress or one waiting to install. The install
// kind, release key and manual flag are captured by value because the check runs as a background
// task that returns only a message.
Task on(App& app, msg::CheckForUpdates m) {
  if (status_is<UpdateStatus::Checking>(app) || status_is<UpdateStatus::Downloading>(app) ||
      status_is<UpdateStatus::Downloaded>(app))
    return Task::none();
  app.update_state.status.value = UpdateStatus::Checking{};
  return perform([kind = app.update_state.install, key = app.update_state.release_key, manual = m.manual]() -> Message {
    return msg::UpdateChecked{update::check_for_update(update::fetch_bytes, update::manifest_url(), kind, key), manual};
  });
}

// Routes the check result. No update means UpToDate. An available update is stored and, when
// automatic updates are on and the release carries a package, the download starts at once through
// app.update. Anything else is the error string, which is always logged and shown as a notice only
// when the user asked for the check.
Task on(App& app, msg::UpdateChecked m) {
  if (std::holds_alternative<update::NoUpdate>(m.result)) {
    app.update_state.status.value = UpdateStatus::UpToDate{};
    return Task::none();
  }
  if (auto* available = std::get_if<update::AvailableUpdate>(&m.result)) {
    const bool download = !app.settings.manual_updates && available->package.has_value();
    app.update_state.status.value = UpdateStatus::Available{std::move(*available)};
    return download ? app.update(msg::DownloadUpdate{}) : Task::none();
  }
  const std::string& error = std::get<std::string>(m.result);
  log::warn(kTarget, "update check failed: {}", error);
  if (m.manual) set_notice(app, trf("Couldn't check for updates: {}", "No se pudo buscar actualizaciones: {}", error));
  app.update_state.status.value = UpdateStatus::Failed{error};
  return Task::none();
}

// Acts only while an update with a package is Available. The update is copied first because
// assigning Downloading destroys the Available alternative that `available` points into.
Task on(App& app, msg::DownloadUpdate) {
  auto* available = std::get_if<UpdateStatus::Available>(&app.update_state.status.value);
  if (!available || !available->update.package) return Task::none();
  update::AvailableUpdate wanted = available->update;
  app.update_state.status.value = UpdateStatus::Downloading{wanted.version};
  return perform([cache = app.cache_dir, version = wanted.version, package = *wanted.package]() -> Message {
    return msg::UpdateDownloaded{update::download_update_task(version, package, cache)};
  });
}

// On success the downloaded update moves into Downloaded, where InstallUpdate finds its path. A
// failure is logged and recorded as Failed without a notice.
Task on(App& app, msg::UpdateDownloaded m) {
  if (m.result) {
    app.update_state.status.value = UpdateStatus::Downloaded{std::move(*m.result)};
    return Task::none();
  }
  log::warn(kTarget, "update download failed: {}", m.result.error());
  app.update_state.status.value = UpdateStatus::Failed{m.result.error()};
  return Task::none();
}

// Quits after a successful install. On failure the status stays Downloaded, so a later
// InstallUpdate tries the same package again.
Task on(App& app, msg::InstallUpdate) {
  auto* downloaded = std::get_if<UpdateStatus::Downloaded>(&app.update_state.status.value);
  if (!downloaded) return Task::none();
  if (auto applied = update::apply_update(downloaded->update.path, app.update_state.install); !applied) {
    set_notice(app, trf("Couldn't install the update: {}", "No se pudo instalar la actualización: {}",
                        applied.error()));
    return Task::none();
  }
  return app.update(msg::Quit{});
}

Task on(App& app, msg::OpenDownloadPage) {
  return open_in_browser(app, kDownloadPage);
}

}  // namespace

// Sends each updates message to its matching on overload by visiting the variant.
Task update_updates(App& app, UpdatesMessage m) {
  return std::visit([&](auto&& one) { return on(app, std::move(one)); }, std::move(m));
}

}  // namespace pilsar::app
