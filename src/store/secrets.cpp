#include "store/secrets.hpp"

#include "store/log_target.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <toml++/toml.h>

#include "log/log.hpp"
#include "store/files.hpp"
#include "store/keyring.hpp"
#include "store/settings.hpp"

namespace pilsar::store {
namespace {

constexpr std::size_t MAX_SECRETS_BYTES = 1u << 20;

std::filesystem::path secrets_path(const std::filesystem::path& data_dir) { return data_dir / "secrets.toml"; }

// Errors are logged and returned as logged.
std::expected<void, std::string> write_secrets_file(const std::filesystem::path& data_dir,
                                                    const std::map<std::string, std::string>& secrets) {
  const auto path = secrets_path(data_dir);
  std::expected<void, std::string> done;
  if (secrets.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) done = std::unexpected(os_error_text(errno));
  } else {
    // Through a temporary file created owner-only: the secrets are never readable by
    // others, and a crash mid-write leaves the previous complete file.
    done = replace_file(path, with_extension(path, "toml.tmp"), secrets_to_toml(secrets), 0600, true);
    (void)::chmod(path.c_str(), 0600);
  }
  if (done) return done;
  auto text = fmt::format("writing {} failed: {}", path.string(), done.error());
  log::error(LOG_TARGET, "{}", text);
  return std::unexpected(std::move(text));
}

}  // namespace

std::string secrets_to_toml(const std::map<std::string, std::string>& secrets) {
  std::string out;
  for (const auto& [name, value] : secrets) out += toml_key(name) + " = " + toml_string(value) + "\n";
  return out;
}

std::map<std::string, std::string> read_secrets_file(const std::filesystem::path& data_dir) {
  auto text = read_file(secrets_path(data_dir), MAX_SECRETS_BYTES);
  if (!text) return {};
  std::map<std::string, std::string> out;
  try {
    const toml::table root = toml::parse(*text);
    for (const auto& [key, node] : root) {
      const auto* s = node.as_string();
      if (!s) return {};
      out.emplace(std::string{key.str()}, s->get());
    }
  } catch (const toml::parse_error&) {
    return {};
  }
  return out;
}

SecretLookup lookup_secret(const SecretPlace& place, std::string_view name) {
  SecretLookup out;
  auto stored = keyring::get(place.app_id, name);
  if (stored && *stored) {
    out.source = SecretSource::keyring;
    out.value = std::move(**stored);
    return out;
  }
  if (!stored) {
    out.store = stored.error().kind == keyring::Failure::Kind::no_service ? StoreState::missing : StoreState::failed;
    out.store_error = std::move(stored.error().text);
    log::debug(LOG_TARGET, "credential store unavailable ({}); using file", out.store_error);
  }
  auto file = read_secrets_file(place.data_dir);
  if (auto it = file.find(std::string{name}); it != file.end()) {
    out.source = SecretSource::file;
    out.value = std::move(it->second);
  }
  return out;
}

std::optional<std::string> load_secret(const SecretPlace& place, std::string_view name) {
  auto found = lookup_secret(place, name);
  if (found.source == SecretSource::none) return std::nullopt;
  return std::move(found.value);
}

std::expected<SecretSource, std::string> store_secret(const SecretPlace& place, std::string_view name,
                                                      std::string_view value) {
  auto done = keyring::set(place.app_id, name, value);
  auto file = read_secrets_file(place.data_dir);
  const std::string key{name};
  if (done) {
    // A stale copy left in the file is harmless: the store's entry is read first.
    if (file.erase(key)) (void)write_secrets_file(place.data_dir, file);
    return SecretSource::keyring;
  }
  log::warn(LOG_TARGET, "credential store unavailable ({}); storing {} in a local file", done.error().text, name);
  file[key] = std::string{value};
  if (auto written = write_secrets_file(place.data_dir, file); !written) return std::unexpected(written.error());
  return SecretSource::file;
}

std::expected<void, std::string> delete_secret(const SecretPlace& place, std::string_view name) {
  auto done = keyring::remove(place.app_id, name);
  auto file = read_secrets_file(place.data_dir);
  const bool in_file = file.erase(std::string{name}) > 0;
  std::expected<void, std::string> result;
  if (!done && done.error().kind == keyring::Failure::Kind::call_failed) {
    // The entry may still be there and would come back at the next start.
    log::warn(LOG_TARGET, "credential store failed ({}); {} may remain in it", done.error().text, name);
    result = std::unexpected(done.error().text);
  }
  // With the store failing the file is always rewritten, so a damaged one goes too.
  if (in_file || !done) {
    if (auto written = write_secrets_file(place.data_dir, file); !written && result)
      result = std::unexpected(written.error());
  }
  return result;
}

void save_secret(const SecretPlace& place, std::string_view name, const std::optional<std::string>& value) {
  if (value)
    (void)store_secret(place, name, *value);
  else
    (void)delete_secret(place, name);
}

}  // namespace pilsar::store
