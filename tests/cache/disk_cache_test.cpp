/*
 * Tests the on-disk cache: which keys are accepted, how writes replace entries, how reads refresh
 * a file's modification time, what happens when the directory cannot be created, and how pruning
 * removes files by total size and by age. A TempDir gives each test its own directory and deletes
 * it afterwards. put_file creates files of a chosen size with backdated times, so the prune cases
 * can be set up exactly. Each case opens a DiskCache on that directory, then checks which files
 * are present by name.
 */
#include "cache/disk_cache.hpp"

#include "log/log.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <fstream>
#include <random>

namespace fs = std::filesystem;
using pilsar::cache::DiskCache;

namespace {

// Each test gets a fresh directory under the system temp path, named with a random number, and the
// directory is removed with everything in it when the object goes out of scope.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("pilsar-cache-" + std::to_string(std::random_device{}()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing inside the destructor.
    fs::remove_all(path, ec);
  }
};

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Writes `size` bytes of 'x' and sets both access and modification time to `age_seconds` before
// now. A negative age puts the times in the future, as the prune case with -3600 does.
void put_file(const fs::path& p, std::size_t size, std::int64_t age_seconds) {
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto when = std::chrono::duration_cast<std::chrono::seconds>(now).count() - age_seconds;
  const struct timespec t[2] = {{when, 0}, {when, 0}};
  // Flags 0 makes utimensat follow a symlink to its target. The ASSERT stops the calling test if
  // the times cannot be set.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

// The struct is zero-initialised and the result of ::stat is ignored, so a missing file yields
// all-zero times rather than an error.
struct stat stat_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st;
}

// Names are sorted so the expected vectors do not depend on directory iteration order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

}  // namespace

// Each case pins one rule: at most 160 characters, non-empty, no leading dot, and no slash, space
// or non-ASCII byte (the UTF-8 é). Letters, digits, '-', '_' and inner dots are allowed.
TEST(CacheKey, Validity) {
  struct Case { std::string key; bool valid; };
  const Case cases[] = {
      {"a", true},
      {std::string(160, 'k'), true},
      {std::string(161, 'k'), false},
      {"", false},
      {".hidden", false},
      {"Abc-12_x.y.png", true},
      {"a/b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {"..", false},
  };
  // The key is streamed on failure so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(pilsar::cache::is_valid_cache_key(c.key), c.valid) << c.key;
}

TEST(DiskCacheTest, WriteThenReadLeavesOneFileAndReplaces) {
  TempDir tmp;
  const auto cache = DiskCache::open(tmp.path / "media", 1000);
  cache.write("k1.png", bytes_of("first"));
  cache.write("k1.png", bytes_of("second"));
  // Two writes to the same key leave one file and no leftover temporary file.
  EXPECT_EQ(names_in(cache.dir), std::vector<std::string>{"k1.png"});
  EXPECT_EQ(cache.read("k1.png"), bytes_of("second"));
  EXPECT_EQ(cache.read("missing"), std::nullopt);
  // A read of a missing key creates no file.
  EXPECT_EQ(names_in(cache.dir), std::vector<std::string>{"k1.png"});
}

TEST(DiskCacheTest, InvalidKeysNeitherWriteNorRead) {
  TempDir tmp;
  const auto cache = DiskCache::open(tmp.path, 1000);
  // A pre-existing temporary-looking file must survive, since ".x.tmp" is not a valid key and
  // cannot be overwritten through the cache.
  std::ofstream(tmp.path / ".x.tmp") << "partial";
  cache.write("../escape", bytes_of("no"));
  cache.write("", bytes_of("no"));
  cache.write(".x.tmp", bytes_of("no"));
  EXPECT_EQ(cache.read(".x.tmp"), std::nullopt);
  EXPECT_EQ(cache.read("../escape"), std::nullopt);
  EXPECT_EQ(names_in(tmp.path), std::vector<std::string>{".x.tmp"});
  // Checks that "../escape" did not land one level above the cache directory.
  EXPECT_FALSE(fs::exists(tmp.path.parent_path() / "escape"));
}

TEST(DiskCacheTest, ReadRefreshesModificationTimeOnly) {
  TempDir tmp;
  const auto cache = DiskCache::open(tmp.path, 1000);
  put_file(tmp.path / "old", 3, 5000);
  // An access time in the future, so the kernel's own relatime rule leaves it alone.
  const struct timespec t[2] = {{stat_of(tmp.path / "old").st_mtim.tv_sec + 9000, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp.path / "old").c_str(), t, 0), 0);
  const auto before = stat_of(tmp.path / "old");
  ASSERT_TRUE(cache.read("old"));
  const auto after = stat_of(tmp.path / "old");
  // The file started 5000 s old, so a refreshed mtime near now is more than 4000 s later than
  // before.
  EXPECT_GT(after.st_mtim.tv_sec, before.st_mtim.tv_sec + 4000);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
}

TEST(DiskCacheTest, DirectoryThatCannotBeMadeWarnsAndMisses) {
  TempDir tmp;
  std::ofstream(tmp.path / "file") << "x";
  // Logging is installed before open so that its warning reaches the captured stdout.
  pilsar::log::install(std::nullopt, "1");
  testing::internal::CaptureStdout();
  // The path lies under a regular file, so the directory cannot be created. The cache still opens,
  // and the following write and read both miss.
  const auto cache = DiskCache::open(tmp.path / "file" / "avatars", 1000);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WARN pilsar_client::cache: cannot create " + (tmp.path / "file" / "avatars").string() + ": "),
            std::string::npos)
      << out;
  cache.write("k", bytes_of("v"));
  EXPECT_EQ(cache.read("k"), std::nullopt);
}

// Within each case, files are kept from newest to oldest while the running total stays within the
// limit; a file that would overflow it is removed, and later files are still counted. In the first
// case a (60) totals 60, b would make 110 and goes, and c makes 90 and stays. Any file older than
// 30 days goes regardless of size.
TEST(DiskCachePrune, SizeAndAge) {
  struct File { std::string name; std::size_t size; std::int64_t age; bool kept; };
  struct Case { const char* what; std::uint64_t limit; std::vector<File> files; };
  constexpr std::int64_t day = 86400;
  const Case cases[] = {
      {"a large file is skipped, older small ones still fit", 100,
       {{"a", 60, 10, true}, {"b", 50, 20, false}, {"c", 30, 30, true}}},
      {"too old although it fits", 1 << 20, {{"fresh", 10, 10, true}, {"old", 1, 31 * day, false}}},
      {"exactly the limit is kept", 100, {{"a", 40, 1, true}, {"b", 60, 2, true}, {"c", 1, 3, false}}},
      {"future time is never too old and counts first", 50,
       {{"future", 40, -3600, true}, {"now", 20, 1, false}, {"later", 10, 2, true}}},
      {"leftover temporary file is pruned like any file", 1 << 20,
       {{".k.tmp", 5, 40 * day, false}, {"k", 5, 1, true}}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    for (const auto& f : c.files) put_file(tmp.path / f.name, f.size, f.age);
    DiskCache::open(tmp.path, c.limit).prune();
    for (const auto& f : c.files) EXPECT_EQ(fs::exists(tmp.path / f.name), f.kept) << c.what << ": " << f.name;
  }
}

TEST(DiskCachePrune, ThirtyDaysExactlyIsKept) {
  TempDir tmp;
  // A few seconds under the limit so the test does not depend on its own speed.
  put_file(tmp.path / "edge", 1, 2592000 - 5);
  put_file(tmp.path / "over", 1, 2592000 + 5);
  DiskCache::open(tmp.path, 100).prune();
  EXPECT_TRUE(fs::exists(tmp.path / "edge"));
  EXPECT_FALSE(fs::exists(tmp.path / "over"));
}

TEST(DiskCachePrune, LeavesDirectoriesAndLinksAlone) {
  TempDir tmp;
  fs::create_directory(tmp.path / "sub");
  put_file(tmp.path / "sub" / "inner", 500, 40 * 86400);
  fs::create_symlink(tmp.path / "sub" / "inner", tmp.path / "link");
  put_file(tmp.path / "entry", 10, 1);
  // The limit of 10 is exactly entry's size, so entry stays only if the 500-byte file inside sub
  // is not counted.
  DiskCache::open(tmp.path, 10).prune();
  EXPECT_TRUE(fs::exists(tmp.path / "sub" / "inner"));
  EXPECT_TRUE(fs::is_symlink(tmp.path / "link"));
  EXPECT_TRUE(fs::exists(tmp.path / "entry"));  // links and folders do not count
}

TEST(DiskCachePrune, EqualTimesKeepListingOrder) {
  TempDir tmp;
  for (const char* n : {"p", "q", "r", "s"}) put_file(tmp.path / n, 10, 100);
  const auto listed = pilsar::cache::list_cache_files(tmp.path);
  ASSERT_TRUE(listed && listed->size() == 4);
  // All four files share one mtime and the limit fits two of them, so the first two in
  // list_cache_files order are expected to survive.
  DiskCache::open(tmp.path, 20).prune();
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(fs::exists((*listed)[i].path), i < 2) << (*listed)[i].path;
}

TEST(DiskCacheTest, WriterThreadStoresEntry) {
  TempDir tmp;
  const auto cache = DiskCache::open(tmp.path, 1000);
  // The write happens on another thread, so the test polls for the file for up to 400 × 5 ms = 2 s
  // before reading it.
  pilsar::cache::spawn_cache_writer(cache, "bg", bytes_of("later"));
  for (int i = 0; i < 400 && !fs::exists(tmp.path / "bg"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(cache.read("bg"), bytes_of("later"));
}
