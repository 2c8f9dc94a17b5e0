// Booting the application: language, device key, session, first tasks.
#include <gtest/gtest.h>

#include <fstream>

#include "app_driver/app_driver.hpp"
#include "i18n/i18n.hpp"
#include "local/temp_dir.hpp"
#include "store/boot.hpp"
#include "store/secrets.hpp"

namespace pilsar::test {
namespace {

using namespace std::chrono_literals;
using app::Message;
namespace msg = app::msg;
using Type = ui::Task::Type;

// The boot has no session but one saved server. It must make and store a device key, create no
// channel entries, and return exactly three boot tasks in a fixed order: sign-in focus, cache
// prune, then a delayed update check.
TEST(Boot, SignedOutBootMakesKeyFocusesSignInAndSchedulesTheUpdateCheck) {
  DriverOptions o;
  o.settings.servers = {saved_server(7, "Lounge")};
  AppDriver d(o);
  // The device key went to the fallback file (no keyring in tests) and is the one in use.
  const auto secrets = store::read_secrets_file(d.data_dir());
  ASSERT_TRUE(secrets.contains("device-key"));
  EXPECT_EQ(secrets.at("device-key"), d.app().device_key.seed_text());
  EXPECT_FALSE(d.app().session);
  EXPECT_TRUE(d.app().channels.empty()) << "saved channels wait for a session";

  const auto& actions = d.boot_actions();
  // ASSERT rather than EXPECT, because the lines below index actions[0] to actions[2] and would
  // read out of range on any other count.
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0].type, Type::Focus);
  EXPECT_EQ(actions[0].text, "auth-first");
  EXPECT_EQ(actions[1].type, Type::Perform) << "the cache prune";
  ASSERT_EQ(actions[2].type, Type::After);
  EXPECT_EQ(actions[2].delay, std::chrono::seconds(5));
  // The After task holds a nested task in `then`. Its first action must wrap a CheckForUpdates
  // message, and manual false marks it as the automatic check.
  const auto* check = message_of(actions[2].then->actions().at(0));
  ASSERT_TRUE(check && check->is<msg::CheckForUpdates>());
  EXPECT_FALSE(check->as<msg::CheckForUpdates>()->manual);

  // A second start keeps the key.
  const auto seed = d.app().device_key.seed_text();
  // boot is handed a filled record each time; the death test below shows that boot stops when the
  // optional is empty. So this second start needs its own record, pointing at the same config and
  // data directories.
  std::optional<store::BootRecord> again = store::BootRecord{};
  again->config_dir = d.config_dir();
  again->data_dir = d.data_dir();
  again->cache_dir = d.home() / "cache";
  again->app_id = "pilsar-driver-test";
  app::Services sv;
  // Reading the same data directory, the second boot must reuse the stored key rather than make a
  // new one, so the seed texts match.
  auto [second, task] = app::App::boot(again, std::move(sv));
  EXPECT_EQ(second->device_key.seed_text(), seed);
}

// A restored session gives every saved server an entry, in saved order. last_server 9 chooses the
// viewed channel. run_performs false leaves perform tasks unrun, so no entry goes past Connecting.
TEST(Boot, RestoredSessionConnectsSavedChannelsAndChoosesTheView) {
  DriverOptions o;
  o.session_json = kSession;
  o.settings.servers = {saved_server(7, "Lounge"), saved_server(9, "Den")};
  o.settings.last_server = 9;
  o.run_performs = false;
  AppDriver d(o);
  ASSERT_TRUE(d.app().session);
  EXPECT_EQ(d.app().session->session_token, "tok");
  ASSERT_TRUE(d.app().credentials);
  ASSERT_EQ(d.app().channels.size(), 2u);
  EXPECT_EQ(d.app().channels[0].server.id, 7u);
  EXPECT_TRUE(d.app().channels[0].flags.saved);
  EXPECT_EQ(d.app().view_channel, std::optional<std::uint64_t>(9));
  // With a session, the first boot task is not the sign-in focus.
  EXPECT_NE(d.boot_actions().at(0).type, Type::Focus);
}

// last_server 99 names no saved server, so the view falls back to the first saved one, id 7.
TEST(Boot, LastServerNoLongerSavedSelectsTheFirst) {
  DriverOptions o;
  o.session_json = kSession;
  o.settings.servers = {saved_server(7, "Lounge")};
  o.settings.last_server = 99;
  o.run_performs = false;
  AppDriver d(o);
  EXPECT_EQ(d.app().view_channel, std::optional<std::uint64_t>(7));
}

TEST(Boot, UnreadableSessionStartsSignedOutAndKeepsTheEntry) {
  DriverOptions o;
  // The trailing " x" after the JSON makes the whole entry unreadable. Boot stays signed out but
  // leaves the "session" secret in the file.
  o.session_json = R"({"session_token":"t","user":{}} x)";
  AppDriver d(o);
  EXPECT_FALSE(d.app().session);
  EXPECT_TRUE(store::read_secrets_file(d.data_dir()).contains("session"));
}

// A settings file that was there but not understood leaves the saved channels
// out of this run: the first screen says so instead of showing them lost.
TEST(Boot, SettingsThatCouldNotBeReadAreSaid) {
  using store::UnreadableSettings;
  // Each unreadable state is paired with the ending its notice must have. None pairs with an empty
  // ending, which means no notice at all.
  const std::pair<UnreadableSettings, std::string_view> cases[] = {
      {UnreadableSettings::None, ""},
      {UnreadableSettings::KeptAside, "; the file is kept as settings.toml.bad"},
      {UnreadableSettings::LeftInPlace, "; the file stays as it is and won't be overwritten"},
  };
  // A fresh driver per case, since the unreadable state only takes effect at boot.
  for (const auto& [unreadable, end] : cases) {
    DriverOptions o;
    o.unreadable_settings = unreadable;
    AppDriver d(o);
    const std::string path = (d.config_dir() / "settings.toml").string();
    // value_or("") turns "no notice" into an empty string for the None case. The path sits between
    // U+2068 and U+2069 directional isolates, as in the expected text.
    EXPECT_EQ(d.app().notice.text.value_or(""),
              end.empty() ? std::string()
                          : "Your settings in \u2068" + path +
                                "\u2069 couldn't be read, so the defaults are in use" + std::string(end));
  }
}

// Two notices at start, about the settings and about what the last quit kept,
// are both said, one after the other: the second used to replace the first.
TEST(Boot, TheStartsNoticesAreSaidInTurn) {
  // A temporary data directory lets the test plant the marker file before boot reads it.
  TempDir data;
  // An empty file is enough; its presence alone brings the second notice.
  std::ofstream(data.path / "unsent-at-quit").flush();
  DriverOptions o;
  o.unreadable_settings = store::UnreadableSettings::KeptAside;
  o.data_dir = data.path;
  AppDriver d(o);
  EXPECT_TRUE(d.app().notice.text.value_or("").starts_with("Your settings in ")) << d.app().notice.text.value_or("");
  // The ticks around a ten-second clock advance let the first notice run its time, so the queued
  // one takes its place instead of being lost.
  d.send(msg::NoticeTick{});
  d.advance(10s);
  d.send(msg::NoticeTick{});
  d.send(msg::NoticeTick{});
  EXPECT_TRUE(d.app().notice.text.value_or("").starts_with("What you hadn't sent when you last quit is saved in "))
      << d.app().notice.text.value_or("");
  // Boot removes the marker file once its notice is queued, so the notice comes on one start only.
  EXPECT_FALSE(std::filesystem::exists(data.path / "unsent-at-quit")) << "said once";
}

// The cases show an explicit setting wins over the environment. An empty LANGUAGE is skipped, and
// codes match regardless of case ("ES"). A single letter "e" matches nothing and gives the default
// 0.
TEST(Boot, InterfaceLanguageFromSettingOrLocale) {
  struct Case {
    std::optional<store::Language> setting;
    std::map<std::string, std::string> env;
    // 0 is English and 1 Spanish, as the two cases with an explicit setting show.
    std::uint8_t want;
  };
  const Case cases[] = {
      {std::nullopt, {{"LANG", "es_MX.UTF-8"}}, 1},
      {std::nullopt, {{"LANG", "ES"}}, 1},
      {std::nullopt, {{"LANGUAGE", "es:en"}, {"LANG", "en_US.UTF-8"}}, 1},
      {std::nullopt, {{"LC_ALL", "en_US.UTF-8"}, {"LANG", "es_ES.UTF-8"}}, 0},
      {std::nullopt, {{"LANG", "e"}}, 0},
      {std::nullopt, {{"LANGUAGE", ""}, {"LC_MESSAGES", "es@euro"}}, 1},
      {std::nullopt, {}, 0},
      {store::Language::English, {{"LANG", "es_ES.UTF-8"}}, 0},
      {store::Language::Spanish, {}, 1},
  };
  for (const auto& c : cases) {
    store::Settings s;
    s.language = c.setting;
    // The lookup answers from the case's map and gives nullopt for names not in it, so no process
    // environment is read or changed.
    auto env = [&](const char* name) -> std::optional<std::string> {
      if (auto it = c.env.find(name); it != c.env.end()) return it->second;
      return std::nullopt;
    };
    // std::map orders by name, so the message shows the value of the alphabetically first
    // variable.
    EXPECT_EQ(app::interface_language(s, env), c.want) << (c.env.empty() ? "" : c.env.begin()->second);
  }
}

// An empty optional stands for a record already taken by a boot; boot must abort with "application
// boots once" rather than start twice.
TEST(BootDeathTest, SecondBootOfOneRecordStops) {
  std::optional<store::BootRecord> slot;  // already taken
  EXPECT_DEATH((void)app::App::boot(slot, app::Services{}), "application boots once");
}

}  // namespace
}  // namespace pilsar::test
