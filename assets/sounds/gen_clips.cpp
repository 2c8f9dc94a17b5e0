// Synthesises the built-in sound cues and writes them, Opus-encoded in the clip
// format, as a C++ source of byte arrays. Run by the build; the output is embedded.
//
// Clip format: u16 LE pre-skip, then packets as u16 LE length + bytes. Every packet
// is one 20 ms CELT-only fullband mono frame (table-of-contents byte 0xF8).
#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 960;
constexpr int kPreSkip = 312;
constexpr double kPi = std::numbers::pi;

struct Note {
  double freq;   // Hz
  double start;  // s
  double dur;    // s, to the end of the decay
  double amp;
  double bright = 0.25;  // weight of the second harmonic
};

// A soft mallet-like tone: quick attack, exponential decay, a touch of harmonics.
void add_note(std::vector<float>& out, const Note& n) {
  const auto first = static_cast<std::size_t>(n.start * kRate);
  const auto len = static_cast<std::size_t>(n.dur * kRate);
  if (out.size() < first + len) out.resize(first + len, 0.0F);
  const double attack = 0.006;
  const double tau = n.dur / 5.0;
  for (std::size_t i = 0; i < len; ++i) {
    const double t = static_cast<double>(i) / kRate;
    double env = t < attack ? t / attack : std::exp(-(t - attack) / tau);
    const double tail = n.dur - t;  // fade the last 10 ms to zero
    if (tail < 0.01) env *= tail / 0.01;
    const double ph = 2.0 * kPi * n.freq * t;
    const double v = std::sin(ph) + n.bright * std::sin(2.0 * ph) + 0.08 * std::sin(3.0 * ph);
    out[first + i] += static_cast<float>(n.amp * env * v / (1.0 + n.bright + 0.08));
  }
}

std::vector<float> tones(std::initializer_list<Note> notes) {
  std::vector<float> out;
  for (const auto& n : notes) add_note(out, n);
  return out;
}

double midi(int m) { return 440.0 * std::pow(2.0, (m - 69) / 12.0); }

// One sound per cue, in cue order.
std::vector<std::vector<float>> cues() {
  const double a = 0.32;
  return {
      tones({{midi(72), 0.0, 0.35, a}, {midi(79), 0.12, 0.6, a}}),                              // VoiceJoin
      tones({{midi(79), 0.0, 0.35, a}, {midi(72), 0.12, 0.6, a}}),                              // VoiceLeave
      tones({{midi(76), 0.0, 0.25, a * 0.9, 0.1}, {midi(81), 0.09, 0.45, a * 0.9, 0.1}}),       // PersonJoin
      tones({{midi(81), 0.0, 0.25, a * 0.9, 0.1}, {midi(76), 0.09, 0.55, a * 0.9, 0.1}}),       // PersonLeave
      tones({{midi(69), 0.0, 0.2, a}, {midi(64), 0.07, 0.4, a}}),                               // Mute
      tones({{midi(64), 0.0, 0.2, a}, {midi(69), 0.07, 0.4, a}}),                               // Unmute
      tones({{midi(67), 0.0, 0.2, a}, {midi(62), 0.08, 0.2, a}, {midi(55), 0.16, 0.45, a}}),    // Deafen
      tones({{midi(55), 0.0, 0.2, a}, {midi(62), 0.08, 0.2, a}, {midi(67), 0.16, 0.45, a}}),    // Undeafen
      tones({{midi(81), 0.0, 0.12, a * 0.7, 0.05}}),                                            // PttDown
      tones({{midi(76), 0.0, 0.16, a * 0.7, 0.05}}),                                            // PttUp
      tones({{midi(88), 0.0, 0.6, a * 0.8, 0.4}, {midi(83), 0.0, 0.6, a * 0.5, 0.4}}),          // Message
      tones({{midi(72), 0.0, 0.2, a}, {midi(76), 0.07, 0.2, a}, {midi(79), 0.14, 0.2, a},
             {midi(84), 0.21, 0.5, a}}),                                                        // ShareStart
      tones({{midi(84), 0.0, 0.2, a}, {midi(79), 0.07, 0.2, a}, {midi(76), 0.14, 0.2, a},
             {midi(72), 0.21, 0.5, a}}),                                                        // ShareEnd
      tones({{midi(74), 0.0, 0.25, a}, {midi(70), 0.1, 0.25, a}, {midi(67), 0.2, 0.45, a}}),    // ConnectionLost
      tones({{midi(67), 0.0, 0.25, a}, {midi(71), 0.1, 0.25, a}, {midi(74), 0.2, 0.45, a}}),    // ConnectionBack
      tones({{midi(52), 0.0, 0.3, a, 0.5}, {midi(47), 0.15, 0.45, a, 0.5}}),                    // Removed
      tones({{midi(63), 0.0, 0.14, a, 0.6}, {midi(63), 0.17, 0.3, a, 0.6}}),                    // Error
  };
}

void put_u16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

bool encode(const std::vector<float>& pcm, std::vector<std::uint8_t>& clip) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
  if (err != OPUS_OK) return false;
  opus_encoder_ctl(enc, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));  // constant 160-byte packets
  opus_encoder_ctl(enc, OPUS_SET_VBR(0));
  opus_int32 lookahead = 0;
  opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead));

  // Lead with silence so that, after the encoder's own delay, exactly the pre-skip
  // lies before the sound; trail with enough to flush the delay.
  std::vector<float> in(static_cast<std::size_t>(kPreSkip - lookahead), 0.0F);
  in.insert(in.end(), pcm.begin(), pcm.end());
  in.resize(in.size() + static_cast<std::size_t>(lookahead), 0.0F);
  in.resize((in.size() + kFrame - 1) / kFrame * kFrame, 0.0F);

  clip.clear();
  put_u16(clip, kPreSkip);
  std::uint8_t packet[400];
  bool ok = true;
  for (std::size_t at = 0; at < in.size(); at += kFrame) {
    opus_int32 n = opus_encode_float(enc, in.data() + at, kFrame, packet, sizeof packet);
    if (n <= 0 || packet[0] != 0xF8) {
      ok = false;
      break;
    }
    put_u16(clip, static_cast<unsigned>(n));
    clip.insert(clip.end(), packet, packet + n);
  }
  opus_encoder_destroy(enc);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gen_clips OUTPUT.cpp\n");
    return 2;
  }
  std::string src = "// Generated by assets/sounds/gen_clips.cpp; do not edit.\n#include \"sounds/clips.hpp\"\n\n";
  src += "namespace pilsar::sounds {\nnamespace {\n";
  const auto all = cues();
  for (std::size_t c = 0; c < all.size(); ++c) {
    std::vector<std::uint8_t> clip;
    if (!encode(all[c], clip)) {
      std::fprintf(stderr, "gen_clips: cannot encode cue %zu\n", c);
      return 1;
    }
    src += "const std::uint8_t kClip" + std::to_string(c) + "[] = {";
    for (std::size_t i = 0; i < clip.size(); ++i) {
      if (i % 20 == 0) src += "\n ";
      src += " " + std::to_string(clip[i]) + ",";
    }
    src += "\n};\n";
  }
  src += "}  // namespace\n\nconst std::span<const std::uint8_t> kBuiltinClips[kCueCount] = {\n";
  for (std::size_t c = 0; c < all.size(); ++c) src += "    kClip" + std::to_string(c) + ",\n";
  src += "};\n\n}  // namespace pilsar::sounds\n";

  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(src.data(), 1, src.size(), f) != src.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "gen_clips: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
