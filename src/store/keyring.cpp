#include "store/keyring.hpp"

#include <libsecret/secret.h>

#include <mutex>

namespace pilsar::store::keyring {
namespace {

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

// The one connection attempt of the process; its failure is remembered.
std::expected<void, std::string> connect() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* err = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (!service) failure = "cannot reach the secret service: " + take_error(err);
    // The library keeps its own reference to the shared service for later calls.
  });
  if (!failure.empty()) return std::unexpected(failure);
  return {};
}

}  // namespace

std::expected<std::optional<std::string>, std::string> get(std::string_view service, std::string_view user) {
  if (auto c = connect(); !c) return std::unexpected(c.error());
  const std::string s{service}, u{user};
  GError* err = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &err, "service", s.c_str(), "username", u.c_str(),
                                             nullptr);
  if (err) return std::unexpected(take_error(err));
  if (!value) return std::optional<std::string>{};
  std::string out{value};
  secret_password_free(value);
  return std::optional<std::string>{std::move(out)};
}

std::expected<void, std::string> set(std::string_view service, std::string_view user, std::string_view value) {
  if (auto c = connect(); !c) return std::unexpected(c.error());
  const std::string s{service}, u{user}, v{value};
  const std::string label = s + ": " + u;
  GError* err = nullptr;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr,
                                                 &err, "service", s.c_str(), "username", u.c_str(), nullptr);
  if (!ok || err) return std::unexpected(take_error(err));
  return {};
}

std::expected<void, std::string> remove(std::string_view service, std::string_view user) {
  if (auto c = connect(); !c) return std::unexpected(c.error());
  const std::string s{service}, u{user};
  GError* err = nullptr;
  secret_password_clear_sync(schema(), nullptr, &err, "service", s.c_str(), "username", u.c_str(), nullptr);
  if (err) return std::unexpected(take_error(err));
  return {};
}

}  // namespace pilsar::store::keyring
