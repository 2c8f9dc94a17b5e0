// Two people in the local channel's voice room, each client with sound devices
// of its own on a private sound server (tests/support/with-pulse.sh): a tone
// played into alice's microphone comes out of bob's speaker, the voice bar
// marks who speaks, mute and deafen stop the sound, push-to-talk lets it
// through only while the key is held, and the share picker says why nothing
// can be shared here; choosing another microphone or speaker on the Voice and
// audio page moves the sound there. Screenshots land in the build directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "audio/device.hpp"
#include "audio/sample.hpp"
#include "ui/theme.hpp"
#include "xwindow/desktop.hpp"
#include "xwindow/sound_meter.hpp"

namespace {

using namespace std::chrono_literals;
using pilsar::test::Client;
using pilsar::test::LocalServices;
using pilsar::test::sound_env;
using Clock = std::chrono::steady_clock;
namespace audio = pilsar::audio;

// Where things sit in the 1280 x 720 window (read off the screenshots).
// The "Voice" room in the panel: read off a build whose room list was still a
// plain list of names; check it against the screenshots once the room list lands.
constexpr int kVoiceRoomX = 59, kVoiceRoomY = 281;
constexpr int kBarY = 695;                          // the voice bar's middle
constexpr int kBarDotX = 20;                        // the bar's own speaking dot
constexpr int kFirstPersonDotX = 160;               // the dot of the first person in the bar (Alice)
constexpr int kScreenButtonX = 1120;                // the bar's screen button
constexpr int kSettingsButtonX = 1160;              // the bar's voice settings button
constexpr int kInputListX = 745, kInputListY = 393;  // the INPUT pick list in push-to-talk mode
constexpr int kPushToTalkX = 906, kPushToTalkY = 146;  // "Push to talk" on the Voice and audio page
// The device lists on the page in voice-activity mode, and the options chosen in their menus.
constexpr int kVaInputListX = 745, kVaInputListY = 370;
constexpr int kVaOutputListX = 745, kVaOutputListY = 445;
// Both menus open upward, scrolled to their end, where the four test devices are last.
constexpr int kRow = 31;
constexpr int kInputOptionY = kVaInputListY - 43 - 2 * kRow;  // "Test microphone E"
constexpr int kOutputOptionY = kVaOutputListY - 43;           // "Test speaker F"
constexpr int kMenuWheelY = 200;  // inside either menu: both open upward

// The speaking marks are small and antialiased: a looser match than the default.
constexpr double kMarkTolerance = 20;

// A helper program of the sound server, stopped by its own id.
struct Keeper {
  pid_t pid = -1;
  explicit Keeper(const std::string& sink) {
    pid = ::fork();
    if (pid == 0) {
      const std::string device = "--device=" + sink;
      std::freopen("/dev/zero", "r", stdin);
      std::freopen("/dev/null", "w", stdout);
      ::execlp("pacat", "pacat", "-p", "--latency-msec=10", device.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Keeper() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Two more null sinks, so that what a client plays never reaches a microphone:
// alice plays into voice_c, bob listens to the silent voice_d.
struct ExtraSinks {
  std::vector<std::unique_ptr<Keeper>> keepers;
  bool ok = true;
  explicit ExtraSinks(std::initializer_list<const char*> names = {"voice_c", "voice_d"}) {
    for (const char* name : names) {
      const std::string cmd = std::string("pactl load-module module-null-sink sink_name=") + name +
                              " rate=48000 channels=2";
      ok = ok && !pilsar::test::run_text(cmd).empty();
      keepers.push_back(std::make_unique<Keeper>(name));
    }
  }
};

// Plays a tone into one test device from this process; the meter measures bob's speaker.
class SoundProbe {
 public:
  explicit SoundProbe(std::string tone_device = "pilsar_a_out", std::string meter_device = "pilsar_b_in")
      : tone_device_(std::move(tone_device)), meter_(std::move(meter_device)) {}

  bool start() {
    auto host = audio::alsa_host();
    auto tc = host->default_config(tone_device_, audio::Direction::Output);
    if (!tc) return false;
    const audio::StreamConfig t = *tc;
    // 440 Hz in bursts of 300 ms with 200 ms between, like syllables, so that
    // neither the voice gate nor the noise suppressor takes it for a hum.
    auto player = host->build_output_stream(
        tone_device_, t,
        [this, t](std::byte* data, std::size_t frames) {
          const std::size_t w = audio::sample_bytes(t.format);
          for (std::size_t f = 0; f < frames; ++f, ++played_) {
            const bool on = (played_ % (t.sample_rate / 2)) < t.sample_rate * 3 / 10;
            const float v = on ? 0.4F * float(std::sin(2.0 * M_PI * 440.0 * double(played_) / t.sample_rate)) : 0.0F;
            for (std::uint16_t c = 0; c < t.channels; ++c) audio::write_float_sample(t.format, v, data + (f * t.channels + c) * w);
          }
        },
        {});
    if (!player) return false;
    player_ = std::move(*player);
    return meter_.start() && player_->start().has_value();
  }

  float loudest(std::chrono::milliseconds span) { return meter_.loudest(span); }
  bool wait_for(bool loud, std::chrono::milliseconds limit) { return meter_.wait_for(loud, limit); }

 private:
  std::string tone_device_;
  std::atomic<std::uint64_t> played_{0};
  pilsar::test::SoundMeter meter_;
  // Last, so it stops (and its thread ends) before what it reads goes.
  std::unique_ptr<audio::Stream> player_;
};

TEST(VoiceWindow, ATonePassesFromAliceToBobUntilMutedAndWithPushToTalk) {
  if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs a display and a sound server";
  const pilsar::ui::Palette& dark = pilsar::ui::dark_palette();
  ExtraSinks sinks;
  ASSERT_TRUE(sinks.ok);
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  Client alice(*services, {.profile = "alice", .env = sound_env("voice_c", "voice_a.monitor"), .rest = {700, 300}});
  Client bob(*services, {.profile = "bob", .env = sound_env("voice_b", "voice_d.monitor"), .rest = {700, 300}});
  ASSERT_TRUE(alice.ok() && bob.ok());
  ASSERT_TRUE(alice.sign_in("alice@example.org", "alice-secret"));
  ASSERT_TRUE(bob.sign_in("bob@example.org", "bob-secret"));
  ASSERT_TRUE(alice.wait_title("Local channel")) << alice.title();
  ASSERT_TRUE(bob.wait_title("Local channel")) << bob.title();
  alice.settle();
  bob.settle();

  SoundProbe probe;
  ASSERT_TRUE(probe.start());

  // Both join the voice room; the bar shows up under the main area.
  for (Client* c : {&bob, &alice}) {
    c->click(kVoiceRoomX, kVoiceRoomY);
    c->settle(1000ms);
  }
  alice.shot("voice-window-alice-joined");
  bob.shot("voice-window-bob-joined");
  EXPECT_TRUE(probe.wait_for(true, 10s)) << "bob hears alice: " << probe.loudest(1000ms);
  EXPECT_TRUE(alice.wait_colour(kBarDotX, kBarY, dark.accent, 5s, true, kMarkTolerance))
      << "alice's own speaking mark: " << pilsar::test::describe(alice.spot(kBarDotX, kBarY));
  EXPECT_TRUE(bob.wait_colour(kBarDotX, kBarY, dark.success, 2s, true, kMarkTolerance))
      << "bob is quiet: " << pilsar::test::describe(bob.spot(kBarDotX, kBarY));
  EXPECT_TRUE(bob.wait_colour(kFirstPersonDotX, kBarY, dark.accent, 3s, true, kMarkTolerance))
      << "bob sees alice speak: " << pilsar::test::describe(bob.spot(kFirstPersonDotX, kBarY));
  alice.shot("voice-window-alice-speaking");
  bob.shot("voice-window-bob-hears");

  // Mute (Ctrl+Shift+M) stops the sound; unmuting brings it back; deafen stops it again.
  alice.key("ctrl+shift+m");
  EXPECT_TRUE(probe.wait_for(false, 5s)) << "muted: " << probe.loudest(1000ms);
  alice.shot("voice-window-alice-muted");
  alice.key("ctrl+shift+m");
  EXPECT_TRUE(probe.wait_for(true, 5s)) << "unmuted: " << probe.loudest(1000ms);
  alice.key("ctrl+shift+d");
  EXPECT_TRUE(probe.wait_for(false, 5s)) << "deafened: " << probe.loudest(1000ms);
  alice.key("ctrl+shift+d");
  EXPECT_TRUE(probe.wait_for(true, 5s)) << "undeafened: " << probe.loudest(1000ms);

  // The screen button opens the picker, which says why nothing can be shared.
  alice.click(kScreenButtonX, kBarY);
  alice.settle();
  alice.shot("voice-window-share-picker");
  alice.key("Escape");
  alice.settle();

  // Push to talk on the Voice and audio page: silence until F9 is held.
  alice.click(kSettingsButtonX, kBarY);
  alice.settle(1000ms);
  alice.shot("voice-window-voice-page");
  alice.click(kPushToTalkX, kPushToTalkY);
  alice.settle();
  alice.shot("voice-window-push-to-talk");
  // The microphone's list holds the system default and the sound server's devices.
  alice.click(kInputListX, kInputListY);
  alice.settle();
  alice.shot("voice-window-input-devices");
  alice.key("Escape");  // the menu, or the whole settings screen with it
  alice.settle(300ms);
  alice.key("Escape");
  alice.settle();
  alice.shot("voice-window-hold-to-talk");
  EXPECT_TRUE(probe.wait_for(false, 5s)) << "push to talk, key up: " << probe.loudest(1000ms);
  pilsar::test::run_text("xdotool keydown F9");
  EXPECT_TRUE(probe.wait_for(true, 5s)) << "push to talk, key held: " << probe.loudest(1000ms);
  alice.shot("voice-window-transmitting");
  pilsar::test::run_text("xdotool keyup F9");
  EXPECT_TRUE(probe.wait_for(false, 5s)) << "push to talk, key released: " << probe.loudest(1000ms);

  EXPECT_EQ(alice.close(), 0);
  EXPECT_EQ(bob.close(), 0);
}

// ALSA names for more of the sound server's devices, read by one client from its
// own configuration directory; each shows in both lists under its description.
void write_device_names(const Client& c) {
  std::string text;
  auto pcm = [&text](const char* name, const char* device, const char* description) {
    text += std::string("pcm.") + name + " {\n  type pulse\n  device \"" + device +
            "\"\n  hint { show on description \"" + description + "\" }\n}\n";
  };
  pcm("pilsar_mic_a", "voice_a.monitor", "Test microphone A");
  pcm("pilsar_mic_e", "voice_e.monitor", "Test microphone E");
  pcm("pilsar_speaker_b", "voice_b", "Test speaker B");
  pcm("pilsar_speaker_f", "voice_f", "Test speaker F");
  const auto dir = c.home() / "config" / "alsa";
  std::filesystem::create_directories(dir);
  std::FILE* f = std::fopen((dir / "asoundrc").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

std::string settings_text(const Client& c, const std::string& profile) {
  std::ifstream in(c.home() / "config" / "pilsar" / ("profile-" + profile) / "settings.toml");
  return {std::istreambuf_iterator<char>(in), {}};
}

// Turns the wheel over an open device menu (above its list) until its last rows show.
void scroll_menu_down(Client& c, int x) {
  for (int i = 0; i < 8; ++i) c.click(x, kMenuWheelY, 5);
  c.settle(300ms);
}

// The Voice and audio page lists the sound server's devices, and choosing one
// while in the voice room moves the sound there at once: alice's new microphone
// carries the tone to bob, and bob's new speaker sounds it instead of the old one.
TEST(VoiceWindow, ChoosingAnotherDeviceMovesTheSound) {
  if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs a display and a sound server";
  ExtraSinks sinks({"voice_c", "voice_d", "voice_e", "voice_f"});
  ASSERT_TRUE(sinks.ok);
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  Client alice(*services, {.profile = "alice", .env = sound_env("voice_c", "voice_a.monitor"), .rest = {700, 300}});
  Client bob(*services, {.profile = "bob", .env = sound_env("voice_b", "voice_d.monitor"), .rest = {700, 300}});
  ASSERT_TRUE(alice.ok() && bob.ok());
  write_device_names(alice);
  write_device_names(bob);
  ASSERT_TRUE(alice.sign_in("alice@example.org", "alice-secret"));
  ASSERT_TRUE(bob.sign_in("bob@example.org", "bob-secret"));
  ASSERT_TRUE(alice.wait_title("Local channel")) << alice.title();
  ASSERT_TRUE(bob.wait_title("Local channel")) << bob.title();
  alice.settle();
  bob.settle();

  // The tone goes into voice_e, which nobody listens to yet; bob's speakers are
  // measured on both sinks.
  SoundProbe old_speaker("pulse:voice_e", "pilsar_b_in");
  pilsar::test::SoundMeter new_speaker("pulse:voice_f.monitor");
  ASSERT_TRUE(old_speaker.start());
  ASSERT_TRUE(new_speaker.start());
  for (Client* c : {&bob, &alice}) {
    c->click(kVoiceRoomX, kVoiceRoomY);
    c->settle(1000ms);
  }
  EXPECT_TRUE(old_speaker.wait_for(false, 5s)) << "alice's microphone hears no tone: " << old_speaker.loudest(1000ms);

  // Alice picks the microphone that hears the tone.
  alice.click(kSettingsButtonX, kBarY);
  alice.settle(1000ms);
  alice.shot("voice-devices-alice-page");
  alice.click(kVaInputListX, kVaInputListY);
  alice.settle();
  alice.shot("voice-devices-alice-inputs");
  scroll_menu_down(alice, kVaInputListX);
  alice.shot("voice-devices-alice-inputs-end");
  alice.click(kVaInputListX, kInputOptionY);
  alice.settle(1000ms);
  alice.shot("voice-devices-alice-chosen");
  EXPECT_TRUE(old_speaker.wait_for(true, 10s)) << "bob hears alice's new microphone: " << old_speaker.loudest(1000ms);
  EXPECT_TRUE(new_speaker.wait_for(false, 2s)) << "bob's other sink: " << new_speaker.loudest(1000ms);

  // Bob picks the other speaker: the sound moves from voice_b to voice_f.
  bob.click(kSettingsButtonX, kBarY);
  bob.settle(1000ms);
  bob.click(kVaOutputListX, kVaOutputListY);
  bob.settle();
  scroll_menu_down(bob, kVaOutputListX);
  bob.shot("voice-devices-bob-outputs");
  bob.click(kVaOutputListX, kOutputOptionY);
  bob.settle(1000ms);
  bob.shot("voice-devices-bob-chosen");
  EXPECT_TRUE(new_speaker.wait_for(true, 10s)) << "bob's new speaker: " << new_speaker.loudest(1000ms);
  EXPECT_TRUE(old_speaker.wait_for(false, 5s)) << "bob's old speaker: " << old_speaker.loudest(1000ms);

  EXPECT_EQ(alice.close(), 0);
  EXPECT_EQ(bob.close(), 0);
  // Both choices were kept.
  EXPECT_NE(settings_text(alice, "alice").find("\"alsa:pilsar_mic_e\""), std::string::npos);
  EXPECT_NE(settings_text(bob, "bob").find("\"alsa:pilsar_speaker_f\""), std::string::npos);
}

}  // namespace
