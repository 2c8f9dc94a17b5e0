// The match of a recording to what was played, on made-up recordings of two mixed
// cues: those a starved device leaves pass; sound missing and sound that was not
// played fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "sounds/clips.hpp"
#include "sounds/recording.hpp"
#include "sounds/sounds.hpp"

using namespace pilsar;
using namespace pilsar::sounds;
using pilsar::sounds::testing::match_recording;

namespace {

constexpr std::size_t kRate = 48000;

std::vector<float> clip(SoundCue cue) {
  auto c = decode_clip(kBuiltinClips[static_cast<int>(cue)]);
  return c ? *c : std::vector<float>{};
}

// Two cues at 0.9, the second 5 ms after the first, between 0.1 s of silence: what
// the player hands the device.
std::vector<float> mix(SoundCue a, SoundCue b) {
  const auto ca = clip(a), cb = clip(b);
  const std::size_t lead = kRate / 10, late = kRate / 200;
  std::vector<float> out(lead + std::max(ca.size(), cb.size() + late) + kRate / 10, 0.0F);
  for (std::size_t i = 0; i < ca.size(); ++i) out[lead + i] += 0.9F * ca[i];
  for (std::size_t i = 0; i < cb.size(); ++i) out[lead + late + i] += 0.9F * cb[i];
  for (auto& v : out) v = std::clamp(v, -1.0F, 1.0F);
  return out;
}

// A recording made up piece by piece.
struct Rec {
  const std::vector<float>& played;
  std::vector<float> out;

  Rec& quiet(double seconds) {
    out.resize(out.size() + static_cast<std::size_t>(seconds * kRate), 0.0F);
    return *this;
  }
  // The played samples from one fraction of their length to another.
  Rec& take(double from, double to) {
    const auto n = static_cast<double>(played.size());
    out.insert(out.end(), played.begin() + static_cast<long>(from * n), played.begin() + static_cast<long>(to * n));
    return *this;
  }
  Rec& all() { return take(0, 1); }
  Rec& noise(double seconds, float level) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> d(-level, level);
    for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * kRate); ++i) out.push_back(d(gen));
    return *this;
  }
};

struct Case {
  const char* name;
  bool carried;
  std::function<void(Rec&)> make;
};

TEST(RecordingMatch, StarvedDevicePassesAndOtherSoundFails) {
  const auto played = mix(SoundCue::VoiceJoin, SoundCue::Message);
  ASSERT_GT(played.size(), kRate / 2);
  const auto wrong = mix(SoundCue::ConnectionLost, SoundCue::Message);
  const Case cases[] = {
      {"as played", true, [](Rec& r) { r.quiet(0.3).all().quiet(0.5); }},
      {"as played, in 16 bits", true,
       [](Rec& r) {
         r.quiet(0.3).all().quiet(0.5);
         for (auto& v : r.out) v = std::round(v * 32767.0F) / 32767.0F;
       }},
      {"an underrun, then an overrun", true,
       [](Rec& r) { r.quiet(0.3).take(0, 1 / 3.0).quiet(0.03).take(1 / 3.0, 2 / 3.0).take(0.68, 1).quiet(0.5); }},
      {"a stall of 0.6 s", true, [](Rec& r) { r.quiet(0.3).take(0, 0.5).quiet(0.6).take(0.5, 1).quiet(0.3); }},
      {"three underruns and an overrun", true,
       [](Rec& r) {
         r.quiet(0.3).take(0, 0.2).quiet(0.03).take(0.2, 0.4).quiet(0.05).take(0.4, 0.6).take(0.61, 0.8);
         r.quiet(0.02).take(0.8, 1).quiet(0.3);
       }},
      {"nothing", false, [](Rec& r) { r.quiet(2); }},
      {"the cues recorded twice", false, [](Rec& r) { r.quiet(0.3).all().quiet(0.2).all().quiet(0.2); }},
      {"0.5 s of loud noise after the cues", false, [](Rec& r) { r.quiet(0.3).all().noise(0.5, 0.5F).quiet(0.2); }},
      {"noise all through", false,
       [](Rec& r) {
         r.quiet(0.3).all().quiet(0.5);
         std::mt19937 gen(3);
         std::uniform_real_distribution<float> d(-0.2F, 0.2F);
         for (auto& v : r.out) v += d(gen);
       }},
      {"another cue", false,
       [&wrong](Rec& r) {
         r.quiet(0.3);
         r.out.insert(r.out.end(), wrong.begin(), wrong.end());
         r.quiet(0.5);
       }},
      {"at half the volume", false,
       [](Rec& r) {
         r.quiet(0.3).all().quiet(0.5);
         for (auto& v : r.out) v *= 0.5F;
       }},
      {"a loud stretch of 0.2 s lost", false, [](Rec& r) { r.quiet(0.3).take(0, 0.2).take(0.42, 1).quiet(0.5); }},
      // Silence between whole pieces is when the sound came, which a busy machine
      // decides; a loaded run had seven gaps in half a second. Silence in place of
      // sound is sound lost.
      {"fifteen gaps of 30 ms between whole pieces", true,
       [](Rec& r) {
         r.quiet(0.3);
         for (int i = 0; i < 16; ++i) r.quiet(i > 0 ? 0.03 : 0).take(i / 16.0, (i + 1) / 16.0);
         r.quiet(0.3);
       }},
      {"fifteen dropouts of 10 ms", false,
       [](Rec& r) {
         r.quiet(0.3);
         for (int i = 0; i < 16; ++i) r.take(i / 16.0 + (i > 0 ? 0.0107 : 0), (i + 1) / 16.0).quiet(i < 15 ? 0.01 : 0);
         r.quiet(0.3);
       }},
  };
  for (const auto& c : cases) {
    Rec rec{played, {}};
    c.make(rec);
    const auto m = match_recording(rec.out, played, kRate);
    EXPECT_EQ(m.carried(), c.carried) << c.name << ": of the played energy " << m.missing / m.energy
                                      << " missing, " << m.extra / m.energy << " more; " << m.moves << " moves";
  }
}

}  // namespace
