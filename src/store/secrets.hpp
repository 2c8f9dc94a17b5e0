#pragma once
// Named secrets (the device key, the session) in the desktop secret store, with
// "secrets.toml" in the data directory as the fallback when the store fails.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pilsar::store {

// Where a profile's secrets live: the store service is the app id.
struct SecretPlace {
  std::string app_id;
  std::filesystem::path data_dir;
};

// The secret from the store, else from the file.
std::optional<std::string> load_secret(const SecretPlace& place, std::string_view name);

// Stores (value) or deletes (no value) the secret; a secret lives in exactly one place.
// Failures are logged.
void save_secret(const SecretPlace& place, std::string_view name, const std::optional<std::string>& value);

// The fallback file's secrets; empty when it is absent, unreadable or not a table of
// strings.
std::map<std::string, std::string> read_secrets_file(const std::filesystem::path& data_dir);

// The fallback file's text for a set of secrets, keys in byte order.
std::string secrets_to_toml(const std::map<std::string, std::string>& secrets);

}  // namespace pilsar::store
