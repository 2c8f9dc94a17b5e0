// Creating the application: language, device key, saved session, clients,
// caches, the sound thread and the hotkey service, and the first tasks.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/core.hpp"
#include "cache/disk_cache.hpp"
#include "i18n/i18n.hpp"
#include "preview/fetch.hpp"
#include "store/boot.hpp"
#include "store/secrets.hpp"

namespace pilsar::app {
namespace {

using namespace std::chrono_literals;

// Byte limits of the two disk caches: 32 MiB for avatars and 200 MiB for media.
constexpr std::uint64_t kAvatarCacheBytes = 33554432;
constexpr std::uint64_t kMediaCacheBytes = 209715200;

// Boot cannot go on without its HTTP clients, so it prints the error and exits with status 1.
[[noreturn]] void fatal_http(const std::string& error) {
  std::fprintf(stderr, "Error: http client: %s\n", error.c_str());
  std::exit(1);
}

// Every trailing slash goes, so "base//" becomes "base"; a string of only slashes becomes empty.
std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Checks LANGUAGE, LC_ALL, LC_MESSAGES and LANG in that order, and splits each on colons. Text
// from the first '.' or '@' is dropped and underscores become hyphens, so "es_MX.UTF-8:en" gives
// "es-MX". Entries left empty are skipped. A null env gives nullopt.
std::optional<std::string> preferred_locale(const std::function<std::optional<std::string>(const char*)>& env) {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto value = env ? env(name) : std::nullopt;
    if (!value || value->empty()) continue;
    std::string_view rest = *value;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      std::string entry(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
      entry = entry.substr(0, entry.find_first_of(".@"));
      for (char& c : entry)
        if (c == '_') c = '-';
      if (!entry.empty()) return entry;
    }
  }
  return std::nullopt;
}

std::uint8_t interface_language(const store::Settings& settings,
                                const std::function<std::optional<std::string>(const char*)>& env) {
  // A language saved in the settings wins: 1 for Spanish, 0 for anything else.
  if (settings.language) return *settings.language == store::Language::Spanish ? 1 : 0;
  const auto locale = preferred_locale(env);
  // Only the first two letters count, without regard to case: "ES" or "es-AR" give 1, while
  // "en-US", "e" or no locale give 0.
  if (!locale || locale->size() < 2) return 0;
  const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  return lower((*locale)[0]) == 'e' && lower((*locale)[1]) == 's' ? 1 : 0;
}

std::pair<std::unique_ptr<App>, Task> App::boot(std::optional<store::BootRecord>& slot, Services services) {
  // The record is taken out of the slot.
  store::BootRecord record = store::take_boot_record(slot);
  auto app = std::make_unique<App>();
  app->services = std::move(services);
  Services& sv = app->services;

  // The language is set before any tr or trf call below, so the start-up notices come out in it.
  UI_LANGUAGE.store(interface_language(record.settings, sv.env));

  app->app_id = record.app_id;
  app->data_dir = record.data_dir;
  // Secrets already loaded into the record are used; otherwise they are read now from the same
  // place.
  store::BootSecrets secrets = record.secrets ? std::move(*record.secrets)
                                              : store::load_boot_secrets({record.app_id, record.data_dir});
  app->device_key = std::move(secrets.device_key.key);
  // A keyring that failed keeps its key; this run signs with a key of its own, and says so.
  if (secrets.device_key.temporary)
    set_notice(*app, tr("Your keyring could not be read; this device uses a temporary key until it can",
                        "No se pudo leer tu llavero; este dispositivo usa una clave temporal hasta que se pueda"));

  // Saved channels gone at start would look lost: the notice says why, and where the file is.
  // The start's notices about the user's files wait their turn rather than replace each other.
  const auto kept = [&](std::string text) { show_notice(*app, NoticeText{std::move(text), NoticeWeight::Kept}); };
  const std::string settings_file = isolate((record.config_dir / "settings.toml").string());
  if (record.unreadable_settings == store::UnreadableSettings::KeptAside)
    kept(trf("Your settings in {} couldn't be read, so the defaults are in use; the file is kept as "
             "settings.toml.bad",
             "No se pudieron leer tus ajustes de {}, así que se usan los valores por defecto; el archivo "
             "se guarda como settings.toml.bad",
             settings_file));
  else if (record.unreadable_settings == store::UnreadableSettings::LeftInPlace)
    kept(trf("Your settings in {} couldn't be read, so the defaults are in use; the file stays as it is "
             "and won't be overwritten",
             "No se pudieron leer tus ajustes de {}, así que se usan los valores por defecto; el archivo "
             "se queda como está y no se sobrescribirá",
             settings_file));

  if (auto unsent = take_unsent_at_quit(record.data_dir))
    kept(trf("What you hadn't sent when you last quit is saved in {}",
             "Lo que no habías enviado al salir la última vez está guardado en {}", isolate(unsent->string())));

  std::optional<account::Session> session;
  // A saved session whose JSON does not parse counts as none, and the sign-in screen opens.
  if (secrets.session)
    if (auto parsed = account::read_session_json(*secrets.session)) session = std::move(*parsed);

  const std::string avatar_base = trim_slashes(record.avatar_url);
  http::ClientOptions gallery_http{.user_agent = std::string(account::AccountClient::kUserAgent),
                                   .timeout = 20s};
  gallery_http.ca_file = sv.ca_file;
  auto gallery_client = http::Client::make(gallery_http);
  if (!gallery_client) fatal_http(gallery_client.error());

  auto avatars = cache::DiskCache::open(record.cache_dir / "avatars", kAvatarCacheBytes);
  auto media = cache::DiskCache::open(record.cache_dir / "media", kMediaCacheBytes);
  // Pruning both caches runs as a background task whose only message is a Noop.
  Task prune = Task::perform([avatars, media]() -> ui::Msg {
    cache::prune_cache_task(avatars, media);
    return Message(msg::Noop{});
  });

  app->palette = palette_of(record.settings.theme);

  http::ClientOptions account_extra;
  account_extra.ca_file = sv.ca_file;
  auto account_client = account::AccountClient::make(record.auth_url, record.web_url, account_extra);
  if (!account_client) fatal_http(account_client.error());
  // The account client is shared, so tasks can copy it while the app keeps it.
  app->account = std::make_shared<account::AccountClient>(std::move(*account_client));

  preview::PreviewClientSettings preview_settings;
  preview_settings.ca_file = sv.ca_file;
  auto preview_client = preview::make_preview_http_client(preview_settings);
  if (!preview_client) fatal_http(preview_client.error());
  app->preview_http = std::move(*preview_client);

  app->last_device_check = sv.now();
  // Hotkeys and sounds start only when the services provide them.
  if (sv.start_hotkeys) app->hotkey_manager = sv.start_hotkeys();
  app->animation_start = sv.now();
  if (sv.start_sounds) app->sound_queue = sv.start_sounds();
  app->update_state.install = update::detect_install_kind();
  if (sv.release_key) app->update_state.release_key = sv.release_key;

  app->settings = std::move(record.settings);
  app->config_dir = std::move(record.config_dir);
  app->cache_dir = std::move(record.cache_dir);
  app->read_marks = std::move(record.read_marks);
  // The marks just loaded are what is on disk, so they start out not dirty.
  app->read_marks.dirty = false;
  app->gallery = std::make_unique<gallery::Gallery>(
      gallery::Gallery::make(avatar_base, std::move(*gallery_client), std::move(avatars), std::move(media)));

  // Update leftovers are removed from the cache directory at every start.
  update::remove_update_leftovers(app->cache_dir, app->update_state.install);

  // The first update check waits five seconds after start.
  Task check = Task::after(5s, Task::done(Message(msg::CheckForUpdates{false})));
  // With a saved session the saved channels connect at once; otherwise focus goes to the sign-in
  // screen's first field.
  Task first = session ? connect_saved_channels(*app, std::move(*session)) : Task::focus("auth-first");
  return {std::move(app), Task::batch({std::move(first), std::move(prune), std::move(check)})};
}

}  // namespace pilsar::app
