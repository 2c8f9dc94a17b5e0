/*
 * Works out the active profile, the per-user directories and the app id from the environment and
 * the executable's name, and creates the configuration and data directories. The profile comes
 * from PILSAR_PROFILE, or else from the executable's stem after its prefix. resolve_dirs joins
 * absolute XDG bases, or defaults under the home directory, with "pilsar" and an optional
 * "profile-{name}".
 */
#include "store/dirs.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "store/env.hpp"
#include "store/files.hpp"

namespace pilsar::store {
namespace {

constexpr std::string_view EXE_PREFIX = "pilsar-client-";

// The /proc/self/exe link points at the running binary; if it cannot be read, the result is none.
std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

// Values that are unset or not absolute are ignored, and the home default is used instead.
std::optional<std::filesystem::path> xdg_base(const char* var) {
  const char* v = std::getenv(var);
  if (!v || v[0] != '/') return std::nullopt;
  return std::filesystem::path{v};
}

}  // namespace

// ".." is kept whole and a name starting with a dot has no extension: ".bashrc" stays as it is and
// "a.b.c" gives "a.b".
std::string file_stem(std::string_view component) {
  if (component == "..") return std::string{component};
  const auto dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string{component};
  return std::string{component.substr(0, dot)};
}

// "/usr/bin/pilsar-client-Work.bin" gives the stem "pilsar-client-Work", then "Work", then "work".
// A variable that is set but invalid never falls back to the executable's name. A bare
// "pilsar-client-" leaves an empty name and gives none.
std::optional<std::string> profile_from(const std::optional<std::string>& variable,
                                        const std::optional<std::filesystem::path>& executable) {
  std::string candidate;
  if (variable) {
    candidate = *variable;
  } else {
    if (!executable) return std::nullopt;
    const std::string stem = file_stem(executable->filename().string());
    if (!valid_utf8(stem) || !stem.starts_with(EXE_PREFIX)) return std::nullopt;
    candidate = stem.substr(EXE_PREFIX.size());
  }
  if (candidate.empty() || candidate.size() > 32) return std::nullopt;
  for (char& c : candidate) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  }
  return candidate;
}

std::optional<std::string> profile_name() {
  auto variable = env_text("PILSAR_PROFILE");
  // The executable's path is read only when the variable gave nothing.
  return profile_from(variable, variable ? std::nullopt : executable_path());
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path{h};
  // sysconf returns -1 when no limit is known; 512 is used then. If the buffer is too small,
  // getpwuid_r fails and the result is none.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size < 0) size = 512;
  std::vector<char> buf(static_cast<std::size_t>(size));
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir || !*pw.pw_dir)
    return std::nullopt;
  return std::filesystem::path{pw.pw_dir};
}

std::expected<Dirs, std::string> resolve_dirs(const std::optional<std::string>& profile) {
  const auto home = home_dir();
  if (!home) return std::unexpected(std::string{"no home directory"});
  Dirs d;
  // With no XDG variables, HOME set to /home/a and the profile "work", config is
  // /home/a/.config/pilsar/profile-work and the app id is "pilsar-work".
  d.cache = xdg_base("XDG_CACHE_HOME").value_or(*home / ".cache") / "pilsar";
  d.config = xdg_base("XDG_CONFIG_HOME").value_or(*home / ".config") / "pilsar";
  d.data = xdg_base("XDG_DATA_HOME").value_or(*home / ".local/share") / "pilsar";
  d.app_id = "pilsar";
  if (profile) {
    const std::string part = "profile-" + *profile;
    d.config /= part;
    d.data /= part;
    d.cache /= part;
    d.app_id += "-" + *profile;
  }
  return d;
}

namespace {

bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: the error of the first directory that cannot be made, 0 on success.
int make_dir_all(const std::filesystem::path& p) {
  // An empty path counts as done.
  if (p.empty() || ::mkdir(p.c_str(), 0777) == 0) return 0;
  const int err = errno;
  // Only a missing parent leads to recursion, and the recursion stops at the root, whose parent is
  // itself. For /a/b with /a missing, b fails, /a is made, then b is made. The is_dir check
  // accepts a directory another process made in between. Anything in the way that is not a
  // directory is an error.
  if (err == ENOENT && p.has_relative_path() && p.parent_path() != p) {
    if (const int e = make_dir_all(p.parent_path())) return e;
    if (::mkdir(p.c_str(), 0777) == 0 || is_dir(p)) return 0;
    return errno;
  }
  return is_dir(p) ? 0 : err;
}

}  // namespace

// The cache directory is not made here.
std::expected<void, std::string> create_dirs(const Dirs& dirs) {
  // The path is named: the user has to find what is in the way.
  for (const auto* p : {&dirs.config, &dirs.data})
    if (const int err = make_dir_all(*p))
      return std::unexpected(fmt::format("cannot make the folder {}: {}", p->string(), os_error_text(err)));
  return {};
}

}  // namespace pilsar::store
