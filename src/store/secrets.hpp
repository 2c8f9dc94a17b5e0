#pragma once
// Named secrets (the device key, the session) in the desktop secret store, with
// "secrets.toml" in the data directory as the fallback when the store fails.
#include <expected>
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

// How the desktop secret store answered a call.
enum class StoreState {
  working,  // it answered (found, or no such entry)
  missing,  // this machine has no secret service (no session bus, no provider): the file is the home
  failed,   // the service exists but the call failed (locked, prompt dismissed, D-Bus error)
};

enum class SecretSource { none, keyring, file };

struct SecretLookup {
  SecretSource source = SecretSource::none;
  std::string value;  // when source is not none
  StoreState store = StoreState::working;
  std::string store_error;  // the store's failure description when store is not working
};

// The secret from the store, else from the file, with how the store answered. When the
// store failed, "not in the file" says nothing about the store. After a deletion the store
// failed (see delete_secret) the store's copy is not read: it is deleted, and once that
// succeeds the file forgets the deletion.
SecretLookup lookup_secret(const SecretPlace& place, std::string_view name);

// The secret from the store, else from the file.
std::optional<std::string> load_secret(const SecretPlace& place, std::string_view name);

// Stores the secret in the store, or in the file when the store fails; a success takes
// the name, and the mark of a failed deletion, out of the file. The answer says where it
// went; an error means it is in neither place (the file could not be written). Failures
// are logged.
std::expected<SecretSource, std::string> store_secret(const SecretPlace& place, std::string_view name,
                                                      std::string_view value);

// Deletes the secret from both the store and the file. An error (logged) says a copy may
// remain: the store exists but failed, or the file could not be rewritten. When the store
// fails the file keeps a mark ("deleted-" and the name) so that copy is never read again;
// a later successful deletion or store takes the mark away.
std::expected<void, std::string> delete_secret(const SecretPlace& place, std::string_view name);

// For the program's end, when a call on another thread may still be waiting on the
// store: from now on only this thread changes the fallback file.
void keep_secrets_file_to_this_thread();

// Stores (value) or deletes (no value) the secret; a secret lives in exactly one place.
// Failures are logged.
void save_secret(const SecretPlace& place, std::string_view name, const std::optional<std::string>& value);

// The fallback file's secrets; empty when it is absent, unreadable or not a table of
// strings.
std::map<std::string, std::string> read_secrets_file(const std::filesystem::path& data_dir);

// The fallback file's text for a set of secrets, keys in byte order.
std::string secrets_to_toml(const std::map<std::string, std::string>& secrets);

}  // namespace pilsar::store
