// The Sounds and notices page in the real client's window, with the client's
// sound going to a null sink of a private sound server (tests/support/with-pulse.sh)
// whose monitor this test measures: a group's Play button and turning a group
// on are heard at once, turning it off is not, and the volume slider is heard
// only when it is let go, not while it is dragged.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "xwindow/desktop.hpp"
#include "xwindow/sound_meter.hpp"

namespace {

using namespace std::chrono_literals;
using pilsar::test::Client;
using pilsar::test::LocalServices;
using pilsar::test::sign_in_all;
using pilsar::test::SoundMeter;

// Places in the 1280 x 720 window (read off the screenshots).
constexpr int kGearX = 1248, kGearY = 22;
constexpr int kSidebarX = 270, kSoundsY = 236;
constexpr int kSliderY = 216, kSliderFromX = 894, kSliderToX = 662;  // from 80% (its knob) to 40%
constexpr int kVoicePlayX = 1003, kVoiceToggleX = 1052, kVoiceRowY = 298;

// A cue at 40% volume peaks near 0.025 in 20 ms windows; the null sink is
// otherwise all zeros.
constexpr float kHeard = 0.01F;

std::string settings_text(const Client& c) {
  std::ifstream in(c.home() / "config" / "pilsar" / "profile-sounds" / "settings.toml");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void mouse(const std::string& what) { pilsar::test::run_text("xdotool " + what); }

TEST(SoundsWindow, GroupsAndVolumeAreHeardWhenTheyShouldBe) {
  if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs a display and a sound server";
  auto services = LocalServices::start();
  ASSERT_TRUE(services);
  // The client plays into voice_b, whose monitor the meter reads as "pilsar_b_in".
  auto people = sign_in_all(
      *services, {{"alice", {.profile = "sounds", .env = pilsar::test::sound_env("voice_b", "voice_a.monitor")}}});
  ASSERT_TRUE(people) << people.error();
  Client& c = *people->at(0);
  c.settle();

  SoundMeter meter("pilsar_b_in");
  ASSERT_TRUE(meter.start());
  c.click(kGearX, kGearY);
  c.settle();
  c.click(kSidebarX, kSoundsY);
  c.settle();
  c.shot("sounds-window-page");
  ASSERT_TRUE(meter.wait_for(false, 5s)) << "quiet before anything is played: " << meter.loudest(1000ms);

  // The voice group's Play button: its cue is heard.
  auto at = SoundMeter::Clock::now();
  c.click(kVoicePlayX, kVoiceRowY);
  EXPECT_TRUE(meter.heard_since(at, 1500ms, kHeard)) << "Play: " << meter.loudest_since(at);

  // Turned off: nothing plays. Turned on again: its sample is heard within a second.
  ASSERT_TRUE(meter.wait_for(false, 5s));
  at = SoundMeter::Clock::now();
  c.click(kVoiceToggleX, kVoiceRowY);
  std::this_thread::sleep_for(1200ms);
  EXPECT_LT(meter.loudest_since(at), SoundMeter::kQuiet) << "turning a group off plays nothing";
  c.shot("sounds-window-voice-off");
  EXPECT_NE(settings_text(c).find("off = [\n    \"ptt\",\n    \"voice\",\n]"), std::string::npos) << settings_text(c);
  at = SoundMeter::Clock::now();
  c.click(kVoiceToggleX, kVoiceRowY);
  EXPECT_TRUE(meter.heard_since(at, 1000ms, kHeard)) << "turning a group on plays its sample: " << meter.loudest_since(at);
  c.shot("sounds-window-voice-on");

  // The volume slider: silent while held and dragged, heard once let go.
  ASSERT_TRUE(meter.wait_for(false, 5s));
  at = SoundMeter::Clock::now();
  c.move(kSliderFromX, kSliderY);
  mouse("mousedown 1");
  for (int x = kSliderFromX; x >= kSliderToX; x -= 29) {
    c.move(x, kSliderY);
    std::this_thread::sleep_for(150ms);
  }
  std::this_thread::sleep_for(500ms);
  c.shot("sounds-window-dragging");
  EXPECT_LT(meter.loudest_since(at), SoundMeter::kQuiet) << "nothing plays while the slider is held";
  at = SoundMeter::Clock::now();
  mouse("mouseup 1");
  EXPECT_TRUE(meter.heard_since(at, 1000ms, kHeard)) << "releasing the slider plays a cue: " << meter.loudest_since(at);
  c.settle();
  c.shot("sounds-window-released");
  EXPECT_NE(settings_text(c).find("volume = 0.4"), std::string::npos) << settings_text(c);

  EXPECT_EQ(c.close(), 0);
}

}  // namespace
