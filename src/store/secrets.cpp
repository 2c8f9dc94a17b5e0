#include "store/secrets.hpp"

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

constexpr std::string_view TARGET = "pilsar_client::store";
constexpr std::size_t MAX_SECRETS_BYTES = 1u << 20;

std::filesystem::path secrets_path(const std::filesystem::path& data_dir) { return data_dir / "secrets.toml"; }

void write_secrets_file(const std::filesystem::path& data_dir, const std::map<std::string, std::string>& secrets) {
  const auto path = secrets_path(data_dir);
  if (secrets.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      log::error(TARGET, "writing {} failed: {}", path.string(), os_error_text(errno));
    return;
  }
  // Through a temporary file created owner-only: the secrets are never readable by
  // others, and a crash mid-write leaves the previous complete file.
  auto done = replace_file(path, with_extension(path, "toml.tmp"), secrets_to_toml(secrets), 0600, true);
  if (!done) log::error(TARGET, "writing {} failed: {}", path.string(), done.error());
  (void)::chmod(path.c_str(), 0600);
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

std::optional<std::string> load_secret(const SecretPlace& place, std::string_view name) {
  auto stored = keyring::get(place.app_id, name);
  if (stored && *stored) return **stored;
  if (!stored) log::debug(TARGET, "credential store unavailable ({}); using file", stored.error());
  auto file = read_secrets_file(place.data_dir);
  if (auto it = file.find(std::string{name}); it != file.end()) return it->second;
  return std::nullopt;
}

void save_secret(const SecretPlace& place, std::string_view name, const std::optional<std::string>& value) {
  auto done = value ? keyring::set(place.app_id, name, *value) : keyring::remove(place.app_id, name);
  auto file = read_secrets_file(place.data_dir);
  const std::string key{name};
  if (done) {
    if (file.erase(key)) write_secrets_file(place.data_dir, file);
    return;
  }
  if (value) {
    log::warn(TARGET, "credential store unavailable ({}); storing {} in a local file", done.error(), name);
    file[key] = *value;
  } else {
    file.erase(key);
  }
  write_secrets_file(place.data_dir, file);
}

}  // namespace pilsar::store
