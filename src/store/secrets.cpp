#include "store/secrets.hpp"

#include "store/log_target.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <thread>
#include <toml++/toml.h>

#include "log/log.hpp"
#include "store/files.hpp"
#include "store/keyring.hpp"
#include "store/settings.hpp"
#include "store/wipe.hpp"

namespace pilsar::store {
namespace {

constexpr std::size_t MAX_SECRETS_BYTES = 1u << 20;

std::filesystem::path secrets_path(const std::filesystem::path& data_dir) { return data_dir / "secrets.toml"; }

// Who may change the file: anyone, until the program's end hands it to one thread
// (keep_secrets_file_to_this_thread) while a call of another may still be waiting.
std::mutex file_mutex;
std::optional<std::thread::id> file_keeper;

// A turn at the file for one change; `mine` false: the file is kept by another thread.
struct FileTurn {
  std::lock_guard<std::mutex> lock{file_mutex};
  bool mine = !file_keeper || *file_keeper == std::this_thread::get_id();
};

constexpr std::string_view NOT_MINE = "the secrets file is kept by the program's end";

// A deletion the store could not make leaves this mark in the file, so the copy the store
// may still hold is never trusted again: a session signed out of would otherwise come
// back at the next start. A string value, so earlier versions still read the file.
std::string deleted_mark(std::string_view name) { return "deleted-" + std::string{name}; }
constexpr std::string_view MARK_TEXT = "not deleted from the keyring";

// Each mark's text is its own, so an answer (below) fits only the mark it was made for.
std::string new_mark_text() {
  std::random_device random;
  return fmt::format("{} ({:08x}{:08x})", MARK_TEXT, random(), random());
}

// Takes the mark out of the map; true when it was there.
bool drop_mark(std::map<std::string, std::string>& secrets, std::string_view name) {
  return secrets.erase(deleted_mark(name)) > 0;
}

// A save into the store after the deletion answers its mark. When the file cannot be
// rewritten without the mark, the answer is kept in the store itself, under the mark's
// name and with the mark's text: a mark so answered no longer makes the store's entry
// stale, else the next start would delete the new entry.
bool mark_answered(const SecretPlace& place, std::string_view name, const std::string& mark) {
  auto answer = keyring::get(place.app_id, deleted_mark(name));
  if (!answer || !*answer) return false;
  const bool same = **answer == mark;
  wipe(**answer);
  return same;
}

// The file's secrets, wiped from memory when the scope ends.
struct SecretsFile {
  std::map<std::string, std::string> secrets;
  explicit SecretsFile(const std::filesystem::path& data_dir) : secrets(read_secrets_file(data_dir)) {}
  ~SecretsFile() {
    for (auto& [name, value] : secrets) wipe(value);
  }
  SecretsFile(const SecretsFile&) = delete;
  SecretsFile& operator=(const SecretsFile&) = delete;
};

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
    std::string text = secrets_to_toml(secrets);
    WipeOnExit forget{text};
    done = replace_file(path, with_extension(path, "toml.tmp"), text, 0600, true);
    (void)::chmod(path.c_str(), 0600);
  }
  if (done) return done;
  auto text = fmt::format("writing {} failed: {}", path.string(), done.error());
  log::error(LOG_TARGET, "{}", text);
  return std::unexpected(std::move(text));
}

}  // namespace

std::string secrets_to_toml(const std::map<std::string, std::string>& secrets) {
  // Room for every byte escaped at worst, so the text never moves and leaves no
  // copy of a secret behind in memory it gave back.
  std::size_t most = 0;
  for (const auto& [name, value] : secrets) most += 6 * (name.size() + value.size()) + 8;
  std::string out;
  out.reserve(most);
  for (const auto& [name, value] : secrets) {
    append_toml_key(out, name);
    out += " = ";
    append_toml_string(out, value);
    out += '\n';
  }
  return out;
}

std::map<std::string, std::string> read_secrets_file(const std::filesystem::path& data_dir) {
  auto text = read_file(secrets_path(data_dir), MAX_SECRETS_BYTES);
  if (!text) return {};
  WipeOnExit forget{*text};
  toml::table root;
  try {
    root = toml::parse(*text);
  } catch (const toml::parse_error&) {
    return {};
  }
  std::map<std::string, std::string> out;
  bool only_strings = true;
  for (auto& [key, node] : root) {
    if (auto* s = node.as_string()) {
      out.emplace(std::string{key.str()}, s->get());
      wipe(s->get());
    } else {
      only_strings = false;
    }
  }
  if (only_strings) return out;
  for (auto& [name, value] : out) wipe(value);
  return {};
}

SecretLookup lookup_secret(const SecretPlace& place, std::string_view name) {
  SecretLookup out;
  SecretsFile file{place.data_dir};
  const auto mark = file.secrets.find(deleted_mark(name));
  bool stale = mark != file.secrets.end();
  if (stale && mark_answered(place, name, mark->second)) {
    // The store's entry was saved after the deletion: read it, and forget the mark where
    // the file now lets us.
    stale = false;
    if (const FileTurn turn; turn.mine) {
      SecretsFile now{place.data_dir};
      const auto still = now.secrets.find(deleted_mark(name));
      if (still != now.secrets.end() && still->second == mark->second) {
        now.secrets.erase(still);
        if (write_secrets_file(place.data_dir, now.secrets)) (void)keyring::remove(place.app_id, deleted_mark(name));
      }
    }
  }
  auto note_failure = [&](keyring::Failure failure) {
    out.store = failure.kind == keyring::Failure::Kind::no_service ? StoreState::missing : StoreState::failed;
    out.store_error = std::move(failure.text);
    log::debug(LOG_TARGET, "credential store unavailable ({}); using file", out.store_error);
  };
  if (stale) {
    // The store's copy outlived a deletion: it is deleted now if the store lets us, and
    // never read.
    if (auto removed = keyring::remove(place.app_id, name); !removed) {
      note_failure(std::move(removed.error()));
    } else if (const FileTurn turn; turn.mine) {
      SecretsFile now{place.data_dir};
      if (drop_mark(now.secrets, name) && write_secrets_file(place.data_dir, now.secrets))
        (void)keyring::remove(place.app_id, deleted_mark(name));  // an answer to an older mark
    }
  } else {
    auto stored = keyring::get(place.app_id, name);
    if (stored && *stored) {
      out.source = SecretSource::keyring;
      out.value = std::move(**stored);
      return out;
    }
    if (!stored) note_failure(std::move(stored.error()));
  }
  if (auto it = file.secrets.find(std::string{name}); it != file.secrets.end()) {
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
  const FileTurn turn;
  if (!turn.mine) return std::unexpected(std::string{NOT_MINE});
  SecretsFile file{place.data_dir};
  const std::string key{name};
  if (done) {
    // A stale copy left in the file is harmless: the store's entry is read first. The
    // store's entry is the new value, so a deletion's mark goes too.
    std::optional<std::string> mark;
    if (auto it = file.secrets.find(deleted_mark(name)); it != file.secrets.end()) mark = it->second;
    bool changed = drop_mark(file.secrets, name);
    if (auto it = file.secrets.find(key); it != file.secrets.end()) {
      wipe(it->second);
      file.secrets.erase(it);
      changed = true;
    }
    if (!changed) return SecretSource::keyring;
    auto written = write_secrets_file(place.data_dir, file.secrets);
    if (!mark) return SecretSource::keyring;
    if (written) {
      (void)keyring::remove(place.app_id, deleted_mark(name));  // an answer to an older mark
      return SecretSource::keyring;
    }
    // The mark stayed in the file and would delete the new entry at the next start.
    if (auto answered = keyring::set(place.app_id, deleted_mark(name), *mark); !answered) {
      log::warn(LOG_TARGET, "credential store failed ({}); {} will not outlast this run", answered.error().text,
                name);
      return std::unexpected(written.error());
    }
    return SecretSource::keyring;
  }
  log::warn(LOG_TARGET, "credential store unavailable ({}); storing {} in a local file", done.error().text, name);
  std::string& slot = file.secrets[key];
  wipe(slot);
  slot = value;
  if (auto written = write_secrets_file(place.data_dir, file.secrets); !written)
    return std::unexpected(written.error());
  return SecretSource::file;
}

std::expected<void, std::string> delete_secret(const SecretPlace& place, std::string_view name) {
  auto done = keyring::remove(place.app_id, name);
  const FileTurn turn;
  if (!turn.mine) return std::unexpected(std::string{NOT_MINE});
  SecretsFile file{place.data_dir};
  const auto it = file.secrets.find(std::string{name});
  const bool in_file = it != file.secrets.end();
  if (in_file) {
    wipe(it->second);
    file.secrets.erase(it);
  }
  std::expected<void, std::string> result;
  bool marked = false;
  if (!done && done.error().kind == keyring::Failure::Kind::call_failed) {
    // The entry may still be there; the mark keeps it from coming back at the next start.
    log::warn(LOG_TARGET, "credential store failed ({}); {} may remain in it", done.error().text, name);
    result = std::unexpected(done.error().text);
    file.secrets[deleted_mark(name)] = new_mark_text();  // an answer to an older mark does not fit it
  } else if (done) {
    marked = drop_mark(file.secrets, name);
    if (marked) (void)keyring::remove(place.app_id, deleted_mark(name));
  }
  // With the store failing the file is always rewritten, so a damaged one goes too.
  if (in_file || marked || !done) {
    if (auto written = write_secrets_file(place.data_dir, file.secrets); !written && result)
      result = std::unexpected(written.error());
  }
  return result;
}

void keep_secrets_file_to_this_thread() {
  std::lock_guard lock(file_mutex);
  file_keeper = std::this_thread::get_id();
}

void save_secret(const SecretPlace& place, std::string_view name, const std::optional<std::string>& value) {
  if (value)
    (void)store_secret(place, name, *value);
  else
    (void)delete_secret(place, name);
}

}  // namespace pilsar::store
