// Preferences reach the settings file one by one, and the self-update runs end
// to end: the delayed check against a signed manifest on a local HTTPS server,
// the verified download, the swap of an AppImage in a temporary folder, the
// start of the new image and the clean-up at the next start.
#include <gtest/gtest.h>
#include <pilsar/protocol/helpers.hpp>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "app_driver/app_driver.hpp"
#include "fake_account/test_http_server.hpp"
#include "http/http.hpp"
#include "i18n/i18n.hpp"

namespace pilsar::test {
namespace {

using namespace std::chrono_literals;
namespace msg = app::msg;
namespace fs = std::filesystem;
using app::UpdateStatus;
using pilsar::testing::RecordedRequest;
using pilsar::testing::Reply;
using Type = ui::Task::Type;

// ---------------------------------------------------------------------------
// Preferences

struct PrefCase {
  const char* name;
  app::Message message;
  // A predicate run on the settings loaded back from the file, so it checks what reached the disk
  // rather than what the app holds in memory.
  std::function<bool(const store::Settings&)> stored;
};

// Each case gets a fresh driver and deletes the file first, so the file existing afterwards shows
// that this one message wrote it.
TEST(Preferences, EachMessageAloneWritesTheFile) {
  using store::SoundKind;
  // The group cases show that one group can cover several sound kinds: switching group 0 off on
  // default settings must leave exactly Ptt and Voice in the off list, and switching group 3 on
  // leaves that list empty. Language 1 is expected to be stored as Spanish.
  const std::vector<PrefCase> cases{
      {"theme", msg::ThemeChanged{store::Theme::Light}, [](auto& s) { return s.theme == store::Theme::Light; }},
      {"previews off", msg::ShowLinkPreviewsToggled{false}, [](auto& s) { return s.hide_link_previews; }},
      {"typing off", msg::ShowTypingToggled{false}, [](auto& s) { return s.hide_typing; }},
      {"notifications", msg::NotificationLevelChanged{store::NotificationLevel::Off},
       [](auto& s) { return s.notifications == store::NotificationLevel::Off; }},
      {"language", msg::LanguageChanged{1}, [](auto& s) { return s.language == store::Language::Spanish; }},
      {"sounds off", msg::SoundsToggled{false}, [](auto& s) { return !s.sounds.enabled; }},
      {"volume", msg::SoundVolumeChanged{0.35f}, [](auto& s) { return std::abs(s.sounds.volume - 0.35f) < 1e-6; }},
      {"group on", msg::SoundGroupToggled{true, 3}, [](auto& s) { return s.sounds.off.empty(); }},
      {"group off", msg::SoundGroupToggled{false, 0},
       [](auto& s) { return s.sounds.off == std::vector<SoundKind>{SoundKind::Ptt, SoundKind::Voice}; }},
      {"manual updates", msg::ManualUpdatesToggled{true}, [](auto& s) { return s.manual_updates; }},
  };
  for (const auto& c : cases) {
    AppDriver d;
    const fs::path file = d.config_dir() / "settings.toml";
    fs::remove(file);
    d.send(c.message);
    ASSERT_TRUE(fs::exists(file)) << c.name;
    const store::Settings read = store::load_settings(d.config_dir());
    EXPECT_TRUE(c.stored(read)) << c.name << "\n" << file_text(file);
    // Comparing the reloaded settings with the app's own settings catches any field that the write
    // or the read drops.
    EXPECT_EQ(read, d.app().settings) << c.name;
    // The save goes through settings.toml.tmp, which must be gone once the save succeeds.
    EXPECT_FALSE(fs::exists(d.config_dir() / "settings.toml.tmp")) << c.name;
    // UI_LANGUAGE is process-wide and the language case may have changed it, so it is set back to
    // English before the next case or test.
    UI_LANGUAGE = 0;
  }
}

// A folder that cannot be written used to lose every change at the next start,
// with only the first failure said. Tests run as root, whom permissions do not
// stop: a folder in the place of the temporary file (or of the folder's parent)
// makes the writes fail instead.
TEST(Preferences, EveryChangeThatCannotBeSavedIsSaidAndWrittenOnceItCan) {
  struct Case {
    const char* name;
    app::Message change;
  };
  const Case cases[] = {
      {"theme", msg::ThemeChanged{store::Theme::Light}},
      {"typing", msg::ShowTypingToggled{false}},
      {"notifications", msg::NotificationLevelChanged{store::NotificationLevel::All}},
      {"sounds", msg::SoundsToggled{false}},
      {"a settings page closed", msg::CloseSettings{}},
  };
  // One driver serves every case, so the failed changes pile up in memory and the final save has
  // to write all of them together.
  AppDriver d;
  const fs::path tmp = d.config_dir() / "settings.toml.tmp";
  // A directory with the temporary file's name makes creating that file fail, even for root.
  fs::create_directory(tmp);
  // U+2068 and U+2069 are the Unicode first-strong and pop directional isolates. They keep the
  // path's text direction separate from the sentence around it.
  const std::string said = "Couldn't save your settings in \u2068" + d.config_dir().string() +
                           "\u2069: a folder is in the way of the file. This change lasts until you quit.";
  for (const Case& c : cases) {
    // Dismissing first means the notice checked below can only come from this change, not from one
    // left over by an earlier case.
    d.send(msg::DismissNotice{});
    // Closing a settings page only counts as a change if a page is open, so page 0 is opened
    // first.
    if (c.change.is<msg::CloseSettings>()) d.send(msg::OpenSettings{0});
    d.send(c.change);
    EXPECT_EQ(d.app().notice.text.value_or(""), said) << c.name;
  }
  EXPECT_FALSE(fs::exists(d.config_dir() / "settings.toml"));

  // The notice is written in the interface language in force when the save fails, so the language
  // is switched only around this one change.
  UI_LANGUAGE = 1;
  d.send(msg::ShowLinkPreviewsToggled{false});
  UI_LANGUAGE = 0;
  EXPECT_EQ(d.app().notice.text.value_or(""), "No se pudieron guardar tus ajustes en \u2068" + d.config_dir().string() +
                                                  "\u2069: una carpeta ocupa el lugar del archivo. Este cambio dura "
                                                  "hasta que cierres la aplicación.");

  // The next change after the folder is writable again writes every value kept.
  fs::remove(tmp);
  // Once the blocker is gone, any further change saves the full settings: theme, typing, previews,
  // sounds and this toggle all reach the file together.
  d.send(msg::ManualUpdatesToggled{true});
  const store::Settings read = store::load_settings(d.config_dir());
  EXPECT_EQ(read, d.app().settings);
  EXPECT_EQ(read.theme, store::Theme::Light);
  EXPECT_TRUE(read.hide_typing && read.hide_link_previews && read.manual_updates && !read.sounds.enabled);
  // The first save that works after failures says so once. The next working save, after the
  // dismiss, says nothing.
  EXPECT_EQ(d.app().notice.text.value_or(""), "Your settings are saved again");
  d.send(msg::DismissNotice{});
  d.send(msg::ThemeChanged{store::Theme::Dark});
  EXPECT_FALSE(d.app().notice.text) << "a save that works says nothing";
}

// A change that could not be written is written by the quit, once the folder
// can be written; the reason is in plain words whatever stops the write.
TEST(Preferences, QuitWritesTheChangesAFailedSaveHeld) {
  AppDriver d;
  const fs::path good = d.app().config_dir;
  // A regular file used as a parent folder makes creating the config folder under it fail. The
  // notice names this differently from the folder-in-place-of-file case above.
  const fs::path blocker = d.data_dir() / "not-a-folder";
  std::ofstream(blocker) << "x";
  d.app().config_dir = blocker / "config";
  d.send(msg::ThemeChanged{store::Theme::Light});
  EXPECT_EQ(d.app().notice.text.value_or(""), "Couldn't save your settings in \u2068" + (blocker / "config").string() +
                                                  "\u2069: a file is in the way of a folder. This change lasts "
                                                  "until you quit.");
  // The config folder is pointed back at a writable place only after the failure, so the change is
  // still held in memory when Quit runs.
  d.app().config_dir = good;
  d.send(msg::Quit{});
  EXPECT_EQ(store::load_settings(good).theme, store::Theme::Light);
}

TEST(Preferences, GroupSwitchedOnPlaysItsSampleAndOffPlaysNothing) {
  using sounds::SoundCue;
  // Indexed by group number: switching group g on is expected to play samples[g] once.
  const SoundCue samples[8] = {SoundCue::VoiceJoin, SoundCue::PersonJoin, SoundCue::Mute,
                               SoundCue::PttDown,   SoundCue::Message,    SoundCue::ShareStart,
                               SoundCue::ConnectionLost, SoundCue::Error};
  AppDriver d;
  d.app().settings.sounds.volume = 0.4f;
  for (std::uint8_t g = 0; g < 8; ++g) {
    // Switching off first makes the following switch-on a real change; switching off must play
    // nothing.
    d.send(msg::SoundGroupToggled{false, g});
    EXPECT_TRUE(d.take_sounds().empty()) << int(g);
    d.send(msg::SoundGroupToggled{true, g});
    const auto played = d.take_sounds();
    ASSERT_EQ(played.size(), 1u) << int(g);
    EXPECT_EQ(played[0].cue, static_cast<std::uint8_t>(samples[g])) << int(g);
  }
  // The volume slider's release plays the join cue even with its group off.
  d.send(msg::SoundGroupToggled{false, 0});
  d.send(msg::SoundVolumeChanged{0.6f});
  // The slider's release is sent directly as PlayCue, which plays even though group 0 was just
  // switched off.
  d.send(msg::PlayCue{static_cast<std::uint32_t>(SoundCue::VoiceJoin)});
  const auto played = d.take_sounds();
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].cue, static_cast<std::uint8_t>(SoundCue::VoiceJoin));
}

// ---------------------------------------------------------------------------
// Self-update

// The private half of the test release key kept with the update fixtures.
struct TestKey {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  TestKey() {
    // sodium_init returns 0 on first use, 1 if already initialised and -1 on failure, hence the
    // check for at least zero.
    EXPECT_GE(sodium_init(), 0);
    std::ifstream in(std::string(std::getenv("PILSAR_SOURCE_DIR")) + "/tests/update/fixtures/release-test-key.txt");
    std::string seed_text;
    in >> seed_text;
    // The file holds a base64 seed that must decode to 32 bytes. crypto_sign_seed_keypair derives
    // the same Ed25519 key pair from it each time, so pk matches the fixtures.
    auto seed = protocol::base64_decode(seed_text);
    EXPECT_TRUE(seed && seed->size() == 32);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed->data());
  }
  // Gives a detached Ed25519 signature over exactly these bytes, base64-encoded with a trailing
  // newline in the form of a .sig file. Any change to the text, even one space, gives a different
  // signature.
  std::string sign(const std::string& text) const {
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                         sk.data());
    return protocol::base64_encode(sig) + "\n";
  }
};

// Lowercase hex of the SHA-256 digest; the buffer holds 64 hex characters plus the terminating NUL
// that sodium_bin2hex writes.
std::string sha256_hex(const std::string& bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, d.data(), d.size());
  return hex;
}

// Sets an environment variable for one scope.
struct EnvVar {
  std::string name;
  // setenv's third argument of 1 overwrites any existing value.
  EnvVar(std::string n, const std::string& value) : name(std::move(n)) { ::setenv(name.c_str(), value.c_str(), 1); }
  // The destructor unsets the variable rather than restoring a value it had before the scope.
  ~EnvVar() { ::unsetenv(name.c_str()); }
};

// The update service on 127.0.0.1 over HTTPS: files by path, 404 for the rest.
struct UpdateService {
  TempDir dir;
  // Members are initialised in declaration order, and that order is needed here: the CA lives in
  // dir, the server uses the CA's certificate and the files map, and url reads the server's base
  // URL.
  pilsar::testing::TestCa ca = pilsar::testing::make_test_ca(dir.path);
  std::mutex mutex;
  std::map<std::string, std::string> files;
  // The handler and put both lock the mutex, since requests may be answered on the server's thread
  // while the test changes the files.
  pilsar::testing::TestHttpServer server{[this](const RecordedRequest& r) {
                                           std::lock_guard lock(mutex);
                                           auto it = files.find(r.path());
                                           // Any path not put yet answers 404; the "no manifest"
                                           // case depends on this.
                                           if (it == files.end()) return Reply::empty(404);
                                           Reply reply;
                                           reply.body = it->second;
                                           return reply;
                                         },
                                         ca.server};
  TestKey key;
  // The updater reads its manifest address from this variable for as long as the service lives.
  EnvVar url{"PILSAR_UPDATE_URL", server.base_url() + "/client/latest.json"};

  UpdateService() {
    http::ClientOptions options;
    options.user_agent = update::UPDATE_USER_AGENT;
    options.timeout = 20s;
    options.ca_file = ca.ca_file;
    // Replaces the updater's HTTP client with one that trusts the test CA and sends the updater's
    // own User-Agent.
    update::set_update_http_client_for_tests(*http::Client::make(options));
  }
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex);
    files[path] = std::move(body);
  }
  // Publishes a release whose AppImage package is `image`, signed with the test key.
  void publish(const std::string& version, const std::string& image, std::uint64_t size_shown = 0) {
    const std::string manifest = fmt::format(
        R"({{"version":"{}","files":{{"linux-appimage":{{"url":"{}/files/pilsar-x86_64.AppImage","sha256":"{}","size":{}}}}}}})",
        version, server.base_url(), sha256_hex(image), size_shown ? size_shown : image.size());
    put("/client/latest.json", manifest);
    // The signature covers the exact manifest text stored one line above, so the two must be put
    // from the same string.
    put("/client/latest.json.sig", key.sign(manifest));
    put("/files/pilsar-x86_64.AppImage", image);
  }
  DriverOptions options() const {
    DriverOptions o;
    // The driver is given the test public key, so it accepts only manifests signed with the key
    // that signs here.
    o.release_key = key.pk;
    return o;
  }
};

template <class S>
const S* status_as(AppDriver& d) {
  // Null whenever the update status holds any other alternative.
  return std::get_if<S>(&d.app().update_state.status.value);
}

bool wait_for_file(const fs::path& p, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Polls every 20 ms until the file exists and is non-empty; the shell redirect creates the
    // file before echo writes into it.
    if (fs::exists(p) && fs::file_size(p) > 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(SelfUpdate, DelayedCheckDownloadsInstallsRestartsAndTheNextStartCleansUp) {
  UpdateService service;
  TempDir install;
  TempDir caches;
  const fs::path image = install.path / "pilsar-x86_64.AppImage";
  const fs::path marker = install.path / "started";
  write_text(image, "#!/bin/sh\necho old image\n");
  fs::permissions(image, static_cast<fs::perms>(0755));
  // The new image says it started by writing a marker beside itself.
  const std::string next = "#!/bin/sh\necho \"$APPIMAGE\" > '" + marker.string() + "'\n";
  service.publish("0.4.0", next);
  // APPIMAGE makes the driver see an AppImage install, which is checked just below.
  EnvVar appimage("APPIMAGE", image.string());

  DriverOptions options = service.options();
  options.cache_dir = caches.path;
  auto d = std::make_unique<AppDriver>(options);
  EXPECT_TRUE(std::holds_alternative<update::InstallKind::AppImage>(d->app().update_state.install.value));
  ASSERT_TRUE(status_as<UpdateStatus::Idle>(*d));

  // The start schedules the first check five seconds out; its time comes.
  const ui::Task::Action* delayed = nullptr;
  // Looks through the startup tasks for a delayed task whose first action is CheckForUpdates.
  for (const auto& a : d->boot_actions())
    if (a.type == Type::After && a.then && !a.then->actions().empty() && message_of(a.then->actions()[0]) &&
        message_of(a.then->actions()[0])->is<msg::CheckForUpdates>())
      delayed = &a;
  ASSERT_TRUE(delayed);
  EXPECT_EQ(delayed->delay, 5000ms);
  EXPECT_TRUE(service.server.requests().empty()) << "nothing is fetched before then";
  // Running the delayed task performs the check. The download follows from it with no further
  // message, because manual updates are off by default.
  d->run(*delayed->then);  // the check, then the download that follows by itself
  const auto* downloaded = status_as<UpdateStatus::Downloaded>(*d);
  // On failure, the Failed status's error text is printed to explain why.
  ASSERT_TRUE(downloaded) << (status_as<UpdateStatus::Failed>(*d) ? status_as<UpdateStatus::Failed>(*d)->error : "");
  EXPECT_EQ(downloaded->update.version, "0.4.0");
  EXPECT_EQ(downloaded->update.path, caches.path / "updates" / "pilsar-x86_64.AppImage");
  EXPECT_EQ(file_text(downloaded->update.path), next);
  // The download is written to a .part file that must no longer exist once the download is
  // complete.
  EXPECT_FALSE(fs::exists(caches.path / "updates" / "pilsar-x86_64.AppImage.part"));
  EXPECT_FALSE(d->app().notice.text) << "an automatic check says nothing";
  for (const auto& r : service.server.requests()) {
    const std::string* agent = r.header("User-Agent");
    ASSERT_TRUE(agent);
    // Every request, both manifest and download, carries the updater's User-Agent with the running
    // version.
    EXPECT_EQ(*agent, "pilsar/0.3.10");
  }

  // A manual check while a downloaded update waits leaves the status at Downloaded.
  d->send(msg::CheckForUpdates{true});
  EXPECT_TRUE(status_as<UpdateStatus::Downloaded>(*d)) << "no new check while an update waits";

  app::ChannelEntry lounge;  // a draft in the box as the update quits
  lounge.server.id = 7;
  lounge.server.name = "Lounge";
  lounge.composer = "typed before the update";
  d->app().channels.push_back(std::move(lounge));
  // Clears the effects queued so far, so the effects taken after the install come only from
  // InstallUpdate.
  d->take_effects();
  d->send(msg::InstallUpdate{});
  EXPECT_NE(file_text(d->data_dir() / "unsent-messages.txt").find("\ntyped before the update\n"), std::string::npos)
      << "the draft is kept as the update quits";
  // Swapped in one rename: the image is the new file, executable, the old one kept.
  EXPECT_EQ(file_text(image), next);
  // Only the permission bits are compared, masked with perms::all.
  EXPECT_EQ(fs::status(image).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(file_text(install.path / "pilsar-x86_64.old"), "#!/bin/sh\necho old image\n");
  EXPECT_FALSE(fs::exists(install.path / "pilsar-x86_64.new"));
  // The new image runs as a separate process, so the test waits up to ten seconds for its marker.
  EXPECT_TRUE(wait_for_file(marker, 10s)) << "the new image was started";
  EXPECT_EQ(file_text(marker), image.string() + "\n");
  bool exits = false;
  const auto effects = d->take_effects();
  // The quit is a task delayed by 150 ms whose first action is Exit.
  for (const auto* a : flatten(effects))
    if (a->type == Type::After && a->delay == 150ms && a->then && !a->then->actions().empty() &&
        a->then->actions()[0].type == Type::Exit)
      exits = true;
  EXPECT_TRUE(exits) << "the program quits after starting the new image";

  // The new image's own start removes the previous image and the download.
  d.reset();
  AppDriver second(options);
  EXPECT_FALSE(fs::exists(install.path / "pilsar-x86_64.old"));
  EXPECT_FALSE(fs::exists(caches.path / "updates"));
  EXPECT_EQ(file_text(image), next);
}

struct CheckFailure {
  const char* name;
  std::function<void(UpdateService&)> setup;
  // For example, "manifest: …" is trimmed to "manifest: " and matched as a prefix.
  const char* error;  // the status text, or its beginning when it ends with "…"
};

// Each failure of a check by hand: the status text and the notice in both languages.
TEST(SelfUpdate, CheckFailuresByHandShowTheirTextInBothLanguages) {
  const std::vector<CheckFailure> cases{
      {"forged signature",
       [](UpdateService& s) {
         const std::string manifest = R"({"version":"0.4.0","files":{}})";
         s.put("/client/latest.json", manifest);
         // The signature covers the manifest plus a trailing space, so it is valid but does not
         // match the bytes served.
         s.put("/client/latest.json.sig", s.key.sign(manifest + " "));
       },
       "the update manifest's signature doesn't match"},
      {"no manifest", [](UpdateService&) {}, "manifest: …"},
      {"no signature", [](UpdateService& s) { s.put("/client/latest.json", "{}"); }, "signature: …"},
      {"short signature",
       [](UpdateService& s) {
         s.put("/client/latest.json", "{}");
         // Four base64 characters decode to far fewer than the 64 bytes of an Ed25519 signature.
         s.put("/client/latest.json.sig", "AAAA");
       },
       "signature length: …"},
      {"signed but not JSON",
       [](UpdateService& s) {
         // The signature is valid, so the failure comes from parsing, after verification.
         s.put("/client/latest.json", "version 0.4.0");
         s.put("/client/latest.json.sig", s.key.sign("version 0.4.0"));
       },
       "manifest: …"},
  };
  for (const auto& c : cases) {
    for (std::uint8_t lang : {0, 1}) {
      // Each language gets a fresh service and driver, so no status carries over between runs.
      UpdateService service;
      c.setup(service);
      AppDriver d(service.options());
      UI_LANGUAGE = lang;
      d.send(msg::CheckForUpdates{true});
      const auto* failed = status_as<UpdateStatus::Failed>(d);
      ASSERT_TRUE(failed) << c.name;
      std::string want = c.error;
      if (want.ends_with("…")) {
        // "…" is three bytes in UTF-8; removing them leaves the prefix the error must start with.
        want.resize(want.size() - std::string("…").size());
        EXPECT_TRUE(failed->error.starts_with(want)) << c.name << ": " << failed->error;
      } else {
        EXPECT_EQ(failed->error, want) << c.name;
      }
      ASSERT_TRUE(d.app().notice.text) << c.name;
      // Only the notice's prefix follows the interface language; the error text after it is the
      // same in both.
      EXPECT_EQ(*d.app().notice.text, (lang ? "No se pudo buscar actualizaciones: " : "Couldn't check for updates: ") +
                                          failed->error)
          << c.name;
      UI_LANGUAGE = 0;

      // The same failure found by the scheduled check shows no notice.
      d.app().notice.text.reset();
      // A check sent with false is the scheduled kind: it sets the same Failed status but leaves
      // the notice empty.
      d.send(msg::CheckForUpdates{false});
      EXPECT_TRUE(status_as<UpdateStatus::Failed>(d)) << c.name;
      EXPECT_FALSE(d.app().notice.text) << c.name;
    }
  }
}

TEST(SelfUpdate, NoNewerReleaseAndTheManualSetting) {
  UpdateService service;
  TempDir install;
  EnvVar appimage("APPIMAGE", (install.path / "pilsar.AppImage").string());
  // Version 0.3.10 equals the running version shown in the User-Agent, so the check ends UpToDate.
  service.publish("0.3.10", "same");
  AppDriver d(service.options());
  d.send(msg::CheckForUpdates{false});
  EXPECT_TRUE(status_as<UpdateStatus::UpToDate>(d));

  service.publish("0.3.11", "newer");
  // With manual updates on, a newer release only moves the status to Available, with its package,
  // until DownloadUpdate is sent.
  d.send(msg::ManualUpdatesToggled{true});
  d.send(msg::CheckForUpdates{true});
  const auto* available = status_as<UpdateStatus::Available>(d);
  ASSERT_TRUE(available) << "with automatic downloads off it only tells";
  EXPECT_EQ(available->update.version, "0.3.11");
  ASSERT_TRUE(available->update.package);
  EXPECT_FALSE(d.app().notice.text);
  d.send(msg::DownloadUpdate{});
  EXPECT_TRUE(status_as<UpdateStatus::Downloaded>(d));
}

// Download failures set the status without a notice; install failures keep the
// download and say why in the interface language.
TEST(SelfUpdate, DownloadAndInstallFailures) {
  {
    UpdateService service;
    TempDir install;
    EnvVar appimage("APPIMAGE", (install.path / "pilsar.AppImage").string());
    // 12 bytes arrive against an announced 11, so the download stops as too big and leaves neither
    // the file nor its .part behind.
    service.publish("0.4.0", "twelve bytes", 11);
    AppDriver d(service.options());
    d.send(msg::CheckForUpdates{true});
    const auto* failed = status_as<UpdateStatus::Failed>(d);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, "the update is bigger than announced");
    EXPECT_FALSE(d.app().notice.text);
    EXPECT_FALSE(fs::exists(d.home() / "cache" / "updates" / "pilsar-x86_64.AppImage"));
    EXPECT_FALSE(fs::exists(d.home() / "cache" / "updates" / "pilsar-x86_64.AppImage.part"));

    // Announcing 13 bytes lets all 12 arrive, and the test expects the checksum error instead.
    service.publish("0.4.0", "twelve bytes", 13);
    d.send(msg::CheckForUpdates{false});
    failed = status_as<UpdateStatus::Failed>(d);
    ASSERT_TRUE(failed) << "a check may start again after a failure";
    EXPECT_EQ(failed->error, "the downloaded update doesn't match its signed checksum");
  }
  for (std::uint8_t lang : {0, 1}) {
    UpdateService service;
    TempDir install;
    // The image's folder is gone: nothing can be written next to it.
    const fs::path image = install.path / "gone" / "pilsar.AppImage";
    EnvVar appimage("APPIMAGE", image.string());
    service.publish("0.4.0", "new image");
    AppDriver d(service.options());
    d.send(msg::CheckForUpdates{false});
    ASSERT_TRUE(status_as<UpdateStatus::Downloaded>(d));
    UI_LANGUAGE = lang;
    // Earlier effects are dropped, so the check for a quit below only sees what InstallUpdate
    // produced.
    d.take_effects();
    d.send(msg::InstallUpdate{});
    ASSERT_TRUE(d.app().notice.text);
    const std::string prefix = lang ? "No se pudo instalar la actualización: couldn't write next to the AppImage: "
                                    : "Couldn't install the update: couldn't write next to the AppImage: ";
    EXPECT_TRUE(d.app().notice.text->starts_with(prefix)) << *d.app().notice.text;
    // The failed install keeps the downloaded update and its status, so the user can run
    // InstallUpdate again.
    EXPECT_TRUE(status_as<UpdateStatus::Downloaded>(d)) << "the user may try again";
    const auto effects = d.take_effects();
    // An After effect would be the delayed exit, so none may appear when the install fails.
    for (const auto* a : flatten(effects)) EXPECT_NE(a->type, Type::After) << "no quit";
    UI_LANGUAGE = 0;
  }
  {
    // A copy that is not an AppImage never installs.
    AppDriver d;
    // No APPIMAGE is set in this scope, so the install kind is not AppImage and a downloaded
    // update is refused with the by-hand message.
    update::DownloadedUpdate ready{"0.4.0", d.home() / "x", {}};
    d.app().update_state.status.value = UpdateStatus::Downloaded{ready};
    d.send(msg::InstallUpdate{});
    ASSERT_TRUE(d.app().notice.text);
    EXPECT_EQ(*d.app().notice.text, "Couldn't install the update: this copy of pilsar is updated by hand");
  }
}

}  // namespace
}  // namespace pilsar::test
