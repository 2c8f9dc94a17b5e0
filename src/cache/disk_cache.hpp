#pragma once
// A directory of files named by their keys: no index, recency in modification
// times, atomic writes through a hidden temporary file, one prune per run.
// Every operation is blocking file-system work (blocking pool or its own thread).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pilsar::cache {

inline constexpr std::uint64_t AVATARS_LIMIT = 33554432;  // 32 MiB
inline constexpr std::uint64_t MEDIA_LIMIT = 209715200;   // 200 MiB

// 1 to 160 bytes of [A-Za-z0-9._-], not starting with '.': temporary files
// (".{}.tmp") can never be named by a key.
bool is_valid_cache_key(std::string_view key);

struct CacheFile {
  std::chrono::system_clock::time_point modified;
  std::uint64_t size = 0;
  std::filesystem::path path;
};

// The regular files of a directory (symbolic links not followed), in listing
// order; none when the directory cannot be listed.
std::optional<std::vector<CacheFile>> list_cache_files(const std::filesystem::path& dir);

struct DiskCache {
  std::filesystem::path dir;
  std::chrono::nanoseconds max_age = std::chrono::seconds(2592000);
  std::uint64_t limit = 0;

  // Creates the directory (a failure is logged; the cache still works as a miss).
  static DiskCache open(const std::filesystem::path& dir, std::uint64_t limit);

  // The entry's bytes, marking it as recently used; none on any failure.
  std::optional<std::vector<std::uint8_t>> read(std::string_view key) const;
  // Stores the bytes under the key atomically; failures are only logged.
  void write(std::string_view key, std::span<const std::uint8_t> bytes) const;
  // Deletes files older than max_age, then the least recent beyond limit.
  void prune() const;
};

// Body of a cache-writer thread.
void cache_writer_thread_main(DiskCache cache, std::string key, std::vector<std::uint8_t> bytes);

// Starts a detached, unnamed thread running cache_writer_thread_main; when the
// system refuses a thread the entry is simply not stored (logged at DEBUG).
void spawn_cache_writer(DiskCache cache, std::string key, std::vector<std::uint8_t> bytes);

// The start-up prune of both caches, avatars first: the blocking body the
// application runs once on its blocking pool, discarding the outcome.
void prune_cache_task(DiskCache avatars, DiskCache media);

}  // namespace pilsar::cache
