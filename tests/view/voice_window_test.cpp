// Two people in the local channel's voice room, each client with sound devices
// of its own on a private sound server (tests/support/with-pulse.sh): a tone
// played into alice's microphone comes out of bob's speaker, the voice bar
// marks who speaks, mute and deafen stop the sound, push-to-talk lets it
// through only while the key is held, and the share picker says why nothing
// can be shared here. Screenshots land in the build directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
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
constexpr int kInputListX = 745, kInputListY = 369;  // the INPUT pick list there
constexpr int kPushToTalkX = 906, kPushToTalkY = 146;  // "Push to talk" on the Voice and audio page

bool near(const std::optional<std::array<double, 3>>& got, pilsar::ui::Color want, double tolerance = 20) {
  if (!got) return false;
  const double w[3] = {want.r * 255.0, want.g * 255.0, want.b * 255.0};
  for (std::size_t i = 0; i < 3; ++i)
    if (std::abs((*got)[i] - w[i]) > tolerance) return false;
  return true;
}

std::string describe(const std::optional<std::array<double, 3>>& c) {
  if (!c) return "none";
  return std::to_string(int((*c)[0])) + "," + std::to_string(int((*c)[1])) + "," + std::to_string(int((*c)[2]));
}

// The colour around a point, with the window in front (a covered part reads black).
std::optional<std::array<double, 3>> spot(Client& c, int x, int y) {
  c.move(700, 300);
  std::this_thread::sleep_for(150ms);
  return c.window().average(x - 1, y - 1, 3, 3);
}

bool wait_colour(Client& c, int x, int y, pilsar::ui::Color want, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (near(spot(c, x, y), want)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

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
  ExtraSinks() {
    for (const char* name : {"voice_c", "voice_d"}) {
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
  bool start() {
    auto host = audio::alsa_host();
    auto tc = host->default_config("pilsar_a_out", audio::Direction::Output);
    if (!tc) return false;
    const audio::StreamConfig t = *tc;
    // 440 Hz in bursts of 300 ms with 200 ms between, like syllables, so that
    // neither the voice gate nor the noise suppressor takes it for a hum.
    auto player = host->build_output_stream(
        "pilsar_a_out", t,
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
  std::atomic<std::uint64_t> played_{0};
  pilsar::test::SoundMeter meter_{"pilsar_b_in"};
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
  Client alice(*services, {.profile = "alice", .env = sound_env("voice_c", "voice_a.monitor")});
  Client bob(*services, {.profile = "bob", .env = sound_env("voice_b", "voice_d.monitor")});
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
  EXPECT_TRUE(wait_colour(alice, kBarDotX, kBarY, dark.accent, 5s))
      << "alice's own speaking mark: " << describe(spot(alice, kBarDotX, kBarY));
  EXPECT_TRUE(wait_colour(bob, kBarDotX, kBarY, dark.success, 2s))
      << "bob is quiet: " << describe(spot(bob, kBarDotX, kBarY));
  EXPECT_TRUE(wait_colour(bob, kFirstPersonDotX, kBarY, dark.accent, 3s))
      << "bob sees alice speak: " << describe(spot(bob, kFirstPersonDotX, kBarY));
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

}  // namespace
