// CPU cost of the voice send path per 20 ms frame and of mixing 32 talkers.
// The "core_pct" counter is the share of one core the work takes in real time
// (goals: send path at most 1 %, 32-talker mix at most 5 %).
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <cmath>
#include <ctime>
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

// Receive 32 packets (one per talker) and mix one 20 ms block to a stereo 48 kHz speaker.
void BM_Mix32Talkers(benchmark::State& state) {
  constexpr int kTalkers = 32;
  constexpr int kPackets = 50;
  int err = 0;
  OpusEncoder* oe = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(oe, OPUS_SET_BITRATE(32000));
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<float> frame(960);
  for (int p = 0; p < kPackets; ++p) {
    for (int i = 0; i < 960; ++i) frame[static_cast<std::size_t>(i)] = speechy(static_cast<std::uint64_t>(p * 960 + i), 48000, 140.0);
    std::vector<std::uint8_t> out(1000);
    out.resize(static_cast<std::size_t>(opus_encode_float(oe, frame.data(), 960, out.data(), 1000)));
    packets.push_back(std::move(out));
  }
  opus_encoder_destroy(oe);

  AudioShared shared;
  auto [producer, consumer] = SpscRing::make(48000);
  SpeakerWriter writer(2, 48000);
  float left[960];
  float right[960];
  std::uint16_t seq = 0;
  auto feed = [&] {
    for (std::uint32_t t = 0; t < kTalkers; ++t) {
      receive_voice_datagram(shared, protocol::encode_relayed_voice_packet(1, t, seq, 0, packets[seq % kPackets]));
    }
    ++seq;
  };
  for (int i = 0; i < 3; ++i) feed();
  per_frame(state, [&] {
    feed();
    mix_voice_block(shared, Clock::now(), left, right);
    writer.write(left, right, 1.0F, producer);
    while (consumer.pop()) {
    }
  });
}
BENCHMARK(BM_Mix32Talkers);

}  // namespace
}  // namespace pilsar::audio

BENCHMARK_MAIN();
