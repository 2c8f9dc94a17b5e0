// CPU cost of the voice send path per 20 ms frame and of mixing 32 talkers.
// The "core_pct" counter is the share of one core the work takes in real time
// (goals: send path with noise suppression under 3 %, 32-talker mix under 4 %), both
// at the engine's encoder settings (libopus's default complexity). BM_Decode32Talkers
// is the part of the mix that is libopus decoding alone. BM_SendPathComplexity
// sweeps the Opus complexity and reports what each does to the decoded voice.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <optional>
#include <random>
#include <numbers>

#include "audio/engine.hpp"
#include "pilsar/protocol/voice.hpp"
#include "pilsar/quic/datagram.hpp"

namespace pilsar::audio {
namespace {

class NullSender final : public quic::DatagramSender {
 public:
  bool send_datagram(std::span<const std::uint8_t> d) override {
    bytes += d.size();
    return true;
  }
  std::size_t bytes = 0;
};

// Runs the loop and reports each iteration's CPU time as a share of 20 ms of real time.
template <class F>
void per_frame(benchmark::State& state, F&& body) {
  const std::clock_t start = std::clock();
  for (auto _ : state) body();
  const double cpu = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  state.counters["core_pct"] = cpu / static_cast<double>(state.iterations()) / 0.02 * 100.0;
}

float speechy(std::uint64_t i, std::uint32_t rate, double base) {
  const double t = static_cast<double>(i) / rate;
  // A few harmonics with a slow swell, so the gate stays open and Opus has work.
  double v = 0;
  for (int h = 1; h <= 4; ++h) v += std::sin(2 * std::numbers::pi * base * h * t) / h;
  return static_cast<float>(0.3 * v * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3 * t)));
}

// A voice-like test signal: glottal pulses at a gliding pitch through three formant
// resonators, in 200 ms syllables that start with a short noisy consonant, with a
// pause after every fifth. Peak 0.5.
std::vector<float> speech_like(std::size_t n, std::uint32_t rate) {
  struct Vowel {
    double f[3];
  };
  const Vowel vowels[] = {{{730, 1090, 2440}}, {{270, 2290, 3010}}, {{530, 1840, 2480}},
                          {{300, 870, 2240}},  {{640, 1190, 2390}}, {{390, 1990, 2550}}};
  const double bw[3] = {80, 100, 120};
  const double fs = rate;
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 1.0);
  double y1[3] = {};
  double y2[3] = {};
  double phase = 0;
  double glottal = 0;
  double f1 = 0;
  double f2 = 0;
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / fs;
    const auto syllable = static_cast<std::size_t>(t / 0.2);
    const double within = t - 0.2 * static_cast<double>(syllable);
    const double pitch = 110 + 25 * std::sin(2 * std::numbers::pi * 0.7 * t) + 8.0 * static_cast<double>(syllable % 3);
    phase += pitch / fs;
    double pulse = 0;
    if (phase >= 1.0) {
      phase -= 1.0;
      pulse = 1.0;
    }
    glottal = 0.9 * glottal + pulse;  // a softened pulse train
    const double env = syllable % 6 == 5 ? 0.0 : std::pow(std::sin(std::numbers::pi * within / 0.2), 0.5);
    const bool fricative = within < 0.05;
    double e = fricative ? 0.0 : glottal * env;
    {
      // The consonant: noise through a broad resonance around 6 kHz.
      const double r = std::exp(-std::numbers::pi * 4000.0 / fs);
      const double a1 = -2 * r * std::cos(2 * std::numbers::pi * 6000.0 / fs);
      const double y = (fricative && env > 0 ? 0.002 * noise(rng) : 0.0) - a1 * f1 - r * r * f2;
      f2 = f1;
      f1 = y;
    }
    const Vowel& v = vowels[syllable % std::size(vowels)];
    for (int k = 0; k < 3; ++k) {
      const double r = std::exp(-std::numbers::pi * bw[k] / fs);
      const double a1 = -2 * r * std::cos(2 * std::numbers::pi * v.f[k] / fs);
      const double a2 = r * r;
      const double y = (1 - r) * e - a1 * y1[k] - a2 * y2[k];
      y2[k] = y1[k];
      y1[k] = y;
      e = y;
    }
    out[i] = static_cast<float>(e + f1);
  }
  float peak = 0;
  for (float v : out) peak = std::max(peak, std::abs(v));
  for (float& v : out) v *= 0.5F / peak;
  return out;
}

// A 4th-order Butterworth filter (two biquads), high- or low-pass, run over a whole signal.
std::vector<double> filtered(std::span<const float> x, double cutoff, bool high) {
  std::vector<double> y(x.begin(), x.end());
  for (double q : {0.5412, 1.3066}) {
    const double w = 2 * std::numbers::pi * cutoff / 48000.0;
    const double alpha = std::sin(w) / (2 * q);
    const double c = std::cos(w);
    const double b0 = high ? (1 + c) / 2 : (1 - c) / 2;
    const double b1 = high ? -(1 + c) : 1 - c;
    const double a0 = 1 + alpha;
    const double a1 = -2 * c;
    const double a2 = 1 - alpha;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : y) {
      const double out = (b0 * v + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2) / a0;
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = out;
      v = out;
    }
  }
  return y;
}

// What the engine's Opus stage does to the voice-like signal at one complexity: the
// signal goes through a VoiceEncoder (48 kHz, no denoiser, push to talk held so every
// frame is sent) and an Opus decoder, and the output is aligned by its best lag.
//   snr_db      whole-band SNR
//   seg_snr_db  mean SNR of the 20 ms frames with signal, each clamped to -10 ... 35 dB
//   lb_snr_db   SNR below 7 kHz (the band every Opus voice mode carries)
//   hf_db       output energy above 10 kHz relative to the input's (0 = all kept)
struct Quality {
  double snr_db = 0;
  double seg_snr_db = 0;
  double lb_snr_db = 0;
  double hf_db = 0;
};

class CaptureSender final : public quic::DatagramSender {
 public:
  bool send_datagram(std::span<const std::uint8_t> d) override {
    packets.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(protocol::VOICE_HEADER_LEN), d.end());
    return true;
  }
  std::vector<std::vector<std::uint8_t>> packets;
};

Quality opus_quality(std::optional<int> complexity) {
  const std::vector<float> in = speech_like(48000 * 6, 48000);
  auto sender = std::make_shared<CaptureSender>();
  VoiceTransport transport;
  transport.set_connection(sender);
  AudioShared shared;
  shared.mode = kPushToTalk;
  shared.ptt_held = true;
  auto enc = VoiceEncoder::make(48000, false, complexity);
  for (std::size_t at = 0; at + 960 <= in.size(); at += 960) enc->feed(std::span(in).subspan(at, 960), shared, transport);
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
  std::vector<float> out;
  std::vector<float> frame(960);
  for (const auto& p : sender->packets) {
    const int n = opus_decode_float(dec, p.data(), static_cast<opus_int32>(p.size()), frame.data(), 960, 0);
    out.insert(out.end(), frame.begin(), frame.begin() + std::max(n, 0));
  }
  opus_decoder_destroy(dec);

  // The codec's delay: the lag with the largest correlation.
  const std::size_t skip = 48000 / 2;  // let the codec settle
  const std::size_t len = std::min(in.size(), out.size()) - skip - 2000;
  std::size_t lag = 0;
  double best = -1e300;
  for (std::size_t l = 0; l < 2000; ++l) {
    double c = 0;
    for (std::size_t i = skip; i < skip + len; ++i) c += static_cast<double>(in[i]) * out[i + l];
    if (c > best) {
      best = c;
      lag = l;
    }
  }
  const std::span<const float> aligned = std::span<const float>(out).subspan(lag);
  auto snr = [&](std::span<const double> a, std::span<const double> b) {
    double s = 0;
    double e = 0;
    for (std::size_t i = skip; i < skip + len; ++i) {
      s += a[i] * a[i];
      e += (a[i] - b[i]) * (a[i] - b[i]);
    }
    return 10 * std::log10(s / e);
  };
  const std::vector<double> in_d(in.begin(), in.end());
  const std::vector<double> out_d(aligned.begin(), aligned.end());
  Quality q;
  q.snr_db = snr(in_d, out_d);
  double seg = 0;
  int segs = 0;
  for (std::size_t f = skip; f + 960 <= skip + len; f += 960) {
    double s = 0;
    double e = 0;
    for (std::size_t i = f; i < f + 960; ++i) {
      s += in_d[i] * in_d[i];
      e += (in_d[i] - out_d[i]) * (in_d[i] - out_d[i]);
    }
    if (s > 960 * 1e-6) {
      seg += std::clamp(10 * std::log10(s / std::max(e, 1e-20)), -10.0, 35.0);
      ++segs;
    }
  }
  q.seg_snr_db = segs > 0 ? seg / segs : 0;
  q.lb_snr_db = snr(filtered(in, 7000, false), filtered(aligned, 7000, false));
  const auto in_hf = filtered(in, 10000, true);
  const auto out_hf = filtered(aligned, 10000, true);
  double ei = 0;
  double eo = 0;
  for (std::size_t i = skip; i < skip + len; ++i) {
    ei += in_hf[i] * in_hf[i];
    eo += out_hf[i] * out_hf[i];
  }
  q.hf_db = 10 * std::log10(std::max(eo, 1e-30) / ei);
  return q;
}

// Resample (44.1 kHz microphone) + denoise + gate + Opus + datagram, per 20 ms frame.
void BM_SendPathFrame(benchmark::State& state) {
  const bool denoise = state.range(0) != 0;
  const std::uint32_t rate = static_cast<std::uint32_t>(state.range(1));
  auto sender = std::make_shared<NullSender>();
  VoiceTransport transport;
  transport.set_connection(sender);
  AudioShared shared;
  auto enc = VoiceEncoder::make(rate, denoise);
  const std::size_t block = rate / 50;
  std::vector<float> input(block * 50);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = speechy(i, rate, 180.0);
  std::size_t at = 0;
  per_frame(state, [&] {
    enc->feed(std::span(input).subspan(at, block), shared, transport);
    at = (at + block) % input.size();
  });
  state.counters["kbit_s"] = static_cast<double>(sender->bytes) * 8 / 1000 / (static_cast<double>(state.iterations()) * 0.02);
}
BENCHMARK(BM_SendPathFrame)->ArgsProduct({{0, 1}, {44100, 48000}})->ArgNames({"denoise", "rate"});

// The send path (48 kHz microphone, denoiser on, voice-like signal) at several Opus
// complexities, with the decoded quality of the Opus stage at that complexity.
void BM_SendPathComplexity(benchmark::State& state) {
  const int complexity = static_cast<int>(state.range(0));
  const bool denoise = state.range(1) != 0;
  static std::map<int, Quality> measured;
  if (!measured.contains(complexity)) measured[complexity] = opus_quality(complexity);
  auto sender = std::make_shared<NullSender>();
  VoiceTransport transport;
  transport.set_connection(sender);
  AudioShared shared;
  shared.threshold_db = -200.0F;  // every frame goes out
  auto enc = VoiceEncoder::make(48000, denoise, complexity);
  const std::vector<float> input = speech_like(48000 * 4, 48000);
  std::size_t at = 0;
  per_frame(state, [&] {
    enc->feed(std::span(input).subspan(at, 960), shared, transport);
    at = (at + 960) % input.size();
  });
  state.counters["snr_db"] = measured[complexity].snr_db;
  state.counters["seg_snr_db"] = measured[complexity].seg_snr_db;
  state.counters["lb_snr_db"] = measured[complexity].lb_snr_db;
  state.counters["hf_db"] = measured[complexity].hf_db;
  state.counters["kbit_s"] =
      static_cast<double>(sender->bytes) * 8 / 1000 / (static_cast<double>(state.iterations()) * 0.02);
}
BENCHMARK(BM_SendPathComplexity)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 10, 1), {1, 0}})
    ->ArgNames({"complexity", "denoise"});

// The Opus stage alone, for the breakdown of the send path.
void BM_OpusEncodeFrame(benchmark::State& state) {
  int err = 0;
  OpusEncoder* oe = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(oe, OPUS_SET_BITRATE(32000));
  opus_encoder_ctl(oe, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(oe, OPUS_SET_PACKET_LOSS_PERC(10));
  std::vector<float> input(960 * 50);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = speechy(i, 48000, 180.0);
  std::uint8_t out[1000];
  std::size_t at = 0;
  per_frame(state, [&] {
    benchmark::DoNotOptimize(opus_encode_float(oe, input.data() + at, 960, out, 1000));
    at = (at + 960) % input.size();
  });
  opus_encoder_destroy(oe);
}
BENCHMARK(BM_OpusEncodeFrame);

// Fifty packets of a voice-like signal as the engine sends them (hybrid full band).
std::vector<std::vector<std::uint8_t>> voice_packets() {
  int err = 0;
  OpusEncoder* oe = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(oe, OPUS_SET_BITRATE(32000));
  opus_encoder_ctl(oe, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(oe, OPUS_SET_PACKET_LOSS_PERC(10));
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<float> frame(960);
  for (int p = 0; p < 50; ++p) {
    for (int i = 0; i < 960; ++i) frame[static_cast<std::size_t>(i)] = speechy(static_cast<std::uint64_t>(p * 960 + i), 48000, 140.0);
    std::vector<std::uint8_t> out(1000);
    out.resize(static_cast<std::size_t>(opus_encode_float(oe, frame.data(), 960, out.data(), 1000)));
    packets.push_back(std::move(out));
  }
  opus_encoder_destroy(oe);
  return packets;
}

constexpr int kTalkers = 32;

// Receive 32 packets (one per talker) and mix one 20 ms block to a stereo 48 kHz speaker.
void BM_Mix32Talkers(benchmark::State& state) {
  const auto packets = voice_packets();
  AudioShared shared;
  auto [producer, consumer] = SpscRing::make(48000);
  SpeakerWriter writer(2, 48000);
  float left[960];
  float right[960];
  std::uint16_t seq = 0;
  auto feed = [&] {
    for (std::uint32_t t = 0; t < kTalkers; ++t) {
      receive_voice_datagram(shared, protocol::encode_relayed_voice_packet(1, t, seq, 0, packets[seq % packets.size()]));
    }
    ++seq;
  };
  for (int i = 0; i < 3; ++i) feed();
  per_frame(state, [&] {
    feed();
    mix_voice_block(shared, Clock::now(), left, right);
    writer.write(left, right, 1.0F, producer);
    // The speaker callback's part: it takes the ring's samples a chunk at a time.
    float chunk[256];
    while (consumer.pop_into(chunk, std::size(chunk)) > 0) {
    }
  });
}
BENCHMARK(BM_Mix32Talkers);

// The floor under the mix: libopus decoding the same 32 packets and nothing else.
void BM_Decode32Talkers(benchmark::State& state) {
  const auto packets = voice_packets();
  std::vector<OpusDecoder*> decoders;
  for (int t = 0; t < kTalkers; ++t) {
    int err = 0;
    decoders.push_back(opus_decoder_create(48000, 1, &err));
  }
  std::vector<float> out(960);
  std::size_t seq = 0;
  per_frame(state, [&] {
    const auto& p = packets[seq++ % packets.size()];
    for (OpusDecoder* d : decoders)
      benchmark::DoNotOptimize(opus_decode_float(d, p.data(), static_cast<opus_int32>(p.size()), out.data(), 960, 0));
  });
  for (OpusDecoder* d : decoders) opus_decoder_destroy(d);
}
BENCHMARK(BM_Decode32Talkers);

}  // namespace
}  // namespace pilsar::audio

BENCHMARK_MAIN();
