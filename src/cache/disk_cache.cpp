/*
 * Keeps each cache entry as one file named by its key, with no index. Reads bump the file's
 * modification time, and writes go to a temporary file that is then renamed over the entry.
 * Pruning lists the directory, sorts by modification time and deletes by age and total size.
 * Writer threads and the start-up prune run this blocking work off the caller's thread.
 */
#include "cache/disk_cache.hpp"

#include "log/log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

namespace pilsar::cache {
namespace {

constexpr std::string_view TARGET = "pilsar_client::cache";

std::chrono::system_clock::time_point to_time_point(const struct timespec& ts) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// Accepts only a regular file and reads until end of file, retrying reads interrupted by signals.
// The stat size only sizes the reservation.
std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// Writes every byte to a new or truncated file; the error text on failure.
std::optional<std::string> write_whole(const std::filesystem::path& path,
                                       std::span<const std::uint8_t> bytes) {
  // Loops because write may store fewer bytes than asked, and a failing close is reported too. The
  // 0666 mode is narrowed by the process umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::strerror(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string err = std::strerror(errno);
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::strerror(errno);
  return std::nullopt;
}

}  // namespace

bool is_valid_cache_key(std::string_view key) {
  // For example, "a1.png" passes, while ".a1" and any 161-byte key fail. The leading-dot rule also
  // excludes "." and "..".
  if (key.empty() || key.size() > 160 || key.front() == '.') return false;
  return std::ranges::all_of(key, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           c == '-' || c == '.' || c == '_';
  });
}

std::optional<std::vector<CacheFile>> list_cache_files(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<CacheFile> files;
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // Entries that vanish between listing and stat are skipped. Because links are not followed, a
    // symbolic link is not a regular file and is skipped too.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    files.push_back({to_time_point(st.st_mtim), static_cast<std::uint64_t>(st.st_size), dir / name});
  }
  ::closedir(d);
  return files;
}

DiskCache DiskCache::open(const std::filesystem::path& dir, std::uint64_t limit) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The cache is returned either way, and later reads then miss.
  if (ec) log::warn(TARGET, "cannot create {}: {}", dir.string(), ec.message());
  DiskCache cache;
  cache.dir = dir;
  cache.limit = limit;
  return cache;
}

std::optional<std::vector<std::uint8_t>> DiskCache::read(std::string_view key) const {
  if (!is_valid_cache_key(key)) return std::nullopt;
  const auto path = dir / key;
  auto bytes = read_whole(path);
  if (!bytes) return std::nullopt;
  // Mark as used: only the modification time moves, the access time stays.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    (void)::futimens(fd, times);
    ::close(fd);
  }
  return bytes;
}

void DiskCache::write(std::string_view key, std::span<const std::uint8_t> bytes) const {
  if (!is_valid_cache_key(key)) return;
  const auto final_path = dir / key;
  // The leading dot means no valid key can name the temporary file.
  const auto temp_path = dir / fmt::format(".{}.tmp", key);
  std::optional<std::string> err = write_whole(temp_path, bytes);
  // rename replaces any existing entry in one step, so a reader sees either the old bytes or the
  // new ones, never a partial file.
  if (!err && ::rename(temp_path.c_str(), final_path.c_str()) != 0) err = std::strerror(errno);
  if (err) {
    log::debug(TARGET, "caching {} failed: {}", key, *err);
    ::unlink(temp_path.c_str());
  }
}

void DiskCache::prune() const {
  const auto now = std::chrono::system_clock::now();
  auto files = list_cache_files(dir);
  if (!files) return;
  // Sorts newest first and keeps listing order among equal times, so the size budget goes to the
  // most recently used files.
  std::ranges::stable_sort(*files, std::greater<>{}, &CacheFile::modified);
  std::uint64_t total = 0;
  for (const CacheFile& f : *files) {
    // A modification time in the future never counts as too old. An oversized file is skipped, not
    // stopped at. With limit 100 and sizes 60, 50 and 30 newest first, 60 stays, 50 is deleted
    // (110 > 100) and 30 stays (total 90).
    const bool too_old = f.modified <= now && (now - f.modified) > max_age;
    if (too_old || total + f.size > limit) {
      ::unlink(f.path.c_str());
      continue;
    }
    total += f.size;
  }
}

void cache_writer_thread_main(DiskCache cache, std::string key, std::vector<std::uint8_t> bytes) {
  cache.write(key, bytes);
}

void spawn_cache_writer(DiskCache cache, std::string key, std::vector<std::uint8_t> bytes) {
  try {
    // The arguments are moved into the thread, which then owns them. A refused thread throws
    // system_error, which is caught below.
    std::thread(cache_writer_thread_main, std::move(cache), std::move(key), std::move(bytes)).detach();
  } catch (const std::system_error& e) {
    log::debug(TARGET, "cannot start a cache writer: {}", e.what());
  }
}

void prune_cache_task(DiskCache avatars, DiskCache media) {
  avatars.prune();
  media.prune();
}

}  // namespace pilsar::cache
