/*
 * Tests the folder rules: a profile name chosen from a variable or the executable's name, the stem
 * of a file name, base folders from the XDG variables with a fallback to the home folder, the home
 * folder itself, and making the folders. The fixture saves the four environment variables before
 * each test and restores them after, because setenv changes them for the whole process and later
 * tests would see the values set here.
 */
#include "store/dirs.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "support/local/temp_dir.hpp"

namespace pilsar::store {
namespace {

using test::TempDir;
using test::write_text;
using Opt = std::optional<std::string>;

// The variable is lower-cased and takes letters, digits and hyphens up to 32 characters. When it
// is present it decides alone, even when it is empty or bad. Otherwise the profile is the
// executable's stem after the case-sensitive prefix "pilsar-client-". "x.y.z" keeps a dot in its
// stem and is refused.
TEST(Profile, Rules) {
  struct Case {
    Opt variable;
    std::optional<std::filesystem::path> exe;
    Opt want;
  };
  const Case cases[] = {
      {"Work-1", std::nullopt, "work-1"},
      {"", "/x/pilsar-client-beta", std::nullopt},  // the variable wins even when bad
      {std::string(33, 'a'), std::nullopt, std::nullopt},
      {std::string(32, 'A'), std::nullopt, std::string(32, 'a')},
      {"a_b", std::nullopt, std::nullopt},
      {"a.b", std::nullopt, std::nullopt},
      {std::nullopt, "/opt/pilsar-client-beta.AppImage", "beta"},
      {std::nullopt, "/opt/pilsar-client-", std::nullopt},
      {std::nullopt, "/opt/pilsar-client-x.y.z", std::nullopt},
      {std::nullopt, "/opt/pilsar-client-QA", "qa"},
      {std::nullopt, "/usr/bin/pilsar-client", std::nullopt},
      {std::nullopt, "/usr/bin/Pilsar-client-x", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  // Prints the variable, or "-" when it is unset, to name the failing case.
  for (const auto& c : cases) EXPECT_EQ(profile_from(c.variable, c.exe), c.want) << c.variable.value_or("-");
}

// Only the last extension is dropped. Names that start with a dot, and "..", stay whole. A
// trailing dot goes, so "x." gives "x".
TEST(Profile, FileStem) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.b.c", "a.b"}, {"plain", "plain"}, {".hidden", ".hidden"}, {"..", ".."}, {"x.", "x"}, {"", ""}};
  for (auto [in, out] : cases) EXPECT_EQ(file_stem(in), out) << in;
}

class DirsTest : public ::testing::Test {
 protected:
  // Records each variable's value, or that it was unset, so TearDown can tell the two apart.
  void SetUp() override {
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
      if (const char* s = std::getenv(v)) saved_.emplace_back(v, s);
      else saved_.emplace_back(v, std::nullopt);
  }
  // Unsets the variables that were absent instead of setting them empty, because an empty HOME is
  // handled differently from an unset one.
  void TearDown() override {
    for (const auto& [k, v] : saved_)
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A relative XDG_CONFIG_HOME and an empty XDG_CACHE_HOME are both ignored and fall back under
// HOME. The absolute XDG_DATA_HOME is used as given.
TEST_F(DirsTest, XdgAndProfileRules) {
  ::setenv("HOME", "/home/u", 1);
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
  ::setenv("XDG_CACHE_HOME", "", 1);
  auto d = resolve_dirs(std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->config, "/home/u/.config/pilsar");
  EXPECT_EQ(d->data, "/xdg/data/pilsar");
  EXPECT_EQ(d->cache, "/home/u/.cache/pilsar");
  EXPECT_EQ(d->app_id, "pilsar");

  ::unsetenv("XDG_DATA_HOME");
  // A profile adds "profile-<name>" under each base folder and "-<name>" to the app id. Data falls
  // back to ~/.local/share once XDG_DATA_HOME is unset.
  d = resolve_dirs("work-1");
  EXPECT_EQ(d->config, "/home/u/.config/pilsar/profile-work-1");
  EXPECT_EQ(d->data, "/home/u/.local/share/pilsar/profile-work-1");
  EXPECT_EQ(d->cache, "/home/u/.cache/pilsar/profile-work-1");
  EXPECT_EQ(d->app_id, "pilsar-work-1");
}

// With HOME empty, home_dir takes the password entry's folder, or gives nothing when that entry is
// missing or empty. A relative HOME that is not empty is returned as it stands.
TEST_F(DirsTest, EmptyHomeAsksThePasswordDatabase) {
  ::setenv("HOME", "", 1);
  const struct passwd* pw = ::getpwuid(::getuid());
  auto home = home_dir();
  if (pw && pw->pw_dir && *pw->pw_dir) EXPECT_EQ(home, std::filesystem::path{pw->pw_dir});
  else EXPECT_FALSE(home);
  ::setenv("HOME", "not/absolute", 1);
  EXPECT_EQ(home_dir(), std::filesystem::path{"not/absolute"});
}

TEST_F(DirsTest, CreationFailsOnAFileInTheWay) {
  TempDir t;
  // The fields run in the order config, data, cache, app id.
  Dirs d{t.path / "a/b/config", t.path / "a/data", t.path / "cache", "pilsar"};
  // Missing parents such as a/b are made along with the config folder.
  ASSERT_TRUE(create_dirs(d));
  EXPECT_TRUE(std::filesystem::is_directory(d.config));
  EXPECT_TRUE(std::filesystem::is_directory(d.data));
  EXPECT_FALSE(std::filesystem::exists(d.cache));  // made later, by the caches
  ASSERT_TRUE(create_dirs(d));                      // existing ones are accepted
  write_text(t.path / "file", "x");
  auto err = create_dirs({t.path / "file", t.path / "d2", t.path / "c2", "pilsar"});
  ASSERT_FALSE(err);
  // A regular file at the config path can give EEXIST (17) or ENOTDIR (20), depending on the step
  // that meets it.
  EXPECT_TRUE(err.error().ends_with("(os error 17)") || err.error().ends_with("(os error 20)")) << err.error();
  EXPECT_TRUE(err.error().starts_with("cannot make the folder " + (t.path / "file").string() + ": ")) << err.error();
  // The data folder is not made, so creation stops at the first folder that cannot be made.
  EXPECT_FALSE(std::filesystem::exists(t.path / "d2"));
}

}  // namespace
}  // namespace pilsar::store
