#include "store/keyring.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

namespace pilsar::store::keyring {
namespace {

constexpr const char* SECRETS_NAME = "org.freedesktop.secrets";

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "org.pilsar.Secret";
    x.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

std::string take_error(GError* e) {
  std::string msg = e && e->message ? e->message : "unknown secret service error";
  if (e) g_error_free(e);
  return msg;
}

Failure failed(std::string text) { return {Failure::Kind::call_failed, std::move(text)}; }

// Set once, when the program ends: every later call fails at once.
std::atomic<bool> given_up{false};

Failure gave_up() { return failed("gave up waiting on the keyring"); }

// Asks the bus daemon whether anyone owns, or could be started to own, the secret
// service's name.
std::expected<bool, std::string> service_provided(GDBusConnection* bus) {
  auto ask = [bus](const char* method, GVariant* args, const char* type) -> std::expected<GVariant*, std::string> {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(type),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (!reply) return std::unexpected(take_error(err));
    return reply;
  };
  auto owned = ask("NameHasOwner", g_variant_new("(s)", SECRETS_NAME), "(b)");
  if (!owned) return std::unexpected(owned.error());
  gboolean has_owner = FALSE;
  g_variant_get(*owned, "(b)", &has_owner);
  g_variant_unref(*owned);
  if (has_owner) return true;
  auto names = ask("ListActivatableNames", nullptr, "(as)");
  if (!names) return std::unexpected(names.error());
  bool activatable = false;
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  g_variant_get(*names, "(as)", &iter);
  while (g_variant_iter_next(iter, "&s", &name))
    if (g_strcmp0(name, SECRETS_NAME) == 0) activatable = true;
  g_variant_iter_free(iter);
  g_variant_unref(*names);
  return activatable;
}

// The one connection attempt of the process; its failure is remembered. A missing bus
// or a bus without any secret service is told apart from a service that fails.
std::expected<SecretService*, Failure> connect() {
  static std::once_flag once;
  static SecretService* service = nullptr;
  static Failure failure;
  std::call_once(once, [] {
    // Without a bus the library would launch one of its own, and that bus a keyring
    // daemon asking the user for a new keyring's password.
    if (!session_bus_present()) {
      failure = {Failure::Kind::no_service, "no session bus"};
      return;
    }
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      failure = {Failure::Kind::no_service, "no session bus: " + take_error(err)};
      return;
    }
    auto provided = service_provided(bus);
    g_object_unref(bus);
    if (!provided) {
      failure = failed("cannot ask the session bus for the secret service: " + provided.error());
      return;
    }
    if (!*provided) {
      failure = {Failure::Kind::no_service, "no secret service on the session bus"};
      return;
    }
    // Kept for the whole process.
    service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (!service) failure = failed("cannot reach the secret service: " + take_error(err));
  });
  if (!service) return std::unexpected(failure);
  return service;
}

struct Attributes {
  GHashTable* table;
  Attributes(std::string_view service, std::string_view user) {
    const std::string s{service}, u{user};
    table = secret_attributes_build(schema(), "service", s.c_str(), "username", u.c_str(), nullptr);
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

struct Items {
  GList* list = nullptr;
  ~Items() { g_list_free_full(list, g_object_unref); }
};

// The matching items, unlocked where the service lets us (it may prompt the user).
std::expected<void, Failure> search(SecretService* service, std::string_view s, std::string_view u,
                                    SecretSearchFlags flags, Items& out) {
  Attributes attrs{s, u};
  GError* err = nullptr;
  out.list = secret_service_search_sync(service, schema(), attrs.table,
                                        static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_UNLOCK), nullptr, &err);
  if (err) return std::unexpected(failed(take_error(err)));
  for (GList* l = out.list; l; l = l->next)
    if (secret_item_get_locked(SECRET_ITEM(l->data))) return std::unexpected(failed("the keyring is locked"));
  return {};
}

}  // namespace

bool session_bus_present() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) return *address != '\0';
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st{};
  return ::stat((std::string{runtime} + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void give_up_waiting() { given_up = true; }

std::expected<std::optional<std::string>, Failure> get(std::string_view service, std::string_view user) {
  if (given_up) return std::unexpected(gave_up());
  auto c = connect();
  if (!c) return std::unexpected(c.error());
  // A plain password lookup answers "nothing" when the item is locked and the unlock
  // prompt is dismissed; searching items keeps that apart from a missing entry.
  Items items;
  if (auto found = search(*c, service, user, SECRET_SEARCH_LOAD_SECRETS, items); !found)
    return std::unexpected(found.error());
  if (!items.list) return std::optional<std::string>{};
  SecretValue* value = secret_item_get_secret(SECRET_ITEM(items.list->data));
  if (!value) return std::unexpected(failed("the secret service gave no secret for the entry"));
  gsize len = 0;
  const gchar* bytes = secret_value_get(value, &len);
  std::string out{bytes, len};
  secret_value_unref(value);
  return std::optional<std::string>{std::move(out)};
}

std::expected<void, Failure> set(std::string_view service, std::string_view user, std::string_view value) {
  if (given_up) return std::unexpected(gave_up());
  auto c = connect();
  if (!c) return std::unexpected(c.error());
  Attributes attrs{service, user};
  const std::string label = std::string{service} + ": " + std::string{user};
  SecretValue* v = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  GError* err = nullptr;
  const gboolean ok =
      secret_service_store_sync(*c, schema(), attrs.table, SECRET_COLLECTION_DEFAULT, label.c_str(), v, nullptr, &err);
  secret_value_unref(v);
  if (!ok || err) return std::unexpected(failed(take_error(err)));
  return {};
}

std::expected<void, Failure> remove(std::string_view service, std::string_view user) {
  if (given_up) return std::unexpected(gave_up());
  auto c = connect();
  if (!c) return std::unexpected(c.error());
  // Clearing by attributes reports a locked item as "nothing deleted"; each item is
  // deleted on its own instead so a locked one is a failure.
  Items items;
  if (auto found = search(*c, service, user, SECRET_SEARCH_ALL, items); !found) return std::unexpected(found.error());
  for (GList* l = items.list; l; l = l->next) {
    GError* err = nullptr;
    if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &err) || err)
      return std::unexpected(failed(take_error(err)));
  }
  return {};
}

}  // namespace pilsar::store::keyring
