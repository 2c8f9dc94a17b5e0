#pragma once
// Per-user directories, the profile and the app id.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pilsar::store {

// The active profile: PILSAR_PROFILE when set (and valid UTF-8), else the part of the
// executable's name after "pilsar-client-"; 1 to 32 of [A-Za-z0-9-], lower-cased.
std::optional<std::string> profile_name();

// The same rule with its inputs given: the variable's value (none: unset or not UTF-8)
// and the executable's path (none: unknown).
std::optional<std::string> profile_from(const std::optional<std::string>& variable,
                                        const std::optional<std::filesystem::path>& executable);

// The last path component up to its last dot (a leading dot does not count).
std::string file_stem(std::string_view component);

struct Dirs {
  std::filesystem::path config;
  std::filesystem::path data;
  std::filesystem::path cache;
  std::string app_id;  // "pilsar" or "pilsar-{profile}"
};

// Where the environment puts the directories, for the given profile. The error is
// "no home directory".
std::expected<Dirs, std::string> resolve_dirs(const std::optional<std::string>& profile);

// The home directory: HOME when set and not empty, else the password database.
std::optional<std::filesystem::path> home_dir();

// Creates the configuration and then the data directory with their parents; the error
// names the directory and gives the system's message with its number.
std::expected<void, std::string> create_dirs(const Dirs& dirs);

}  // namespace pilsar::store
