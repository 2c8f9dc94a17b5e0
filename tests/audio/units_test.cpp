// Pure pieces of the voice engine: resampler, sample conversions, rings, sequence
// extension, jitter buffer, gate, level, packet layout, receive filtering, output stage.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <limits>
#include <thread>

#include "audio/engine.hpp"
#include "audio/settings.hpp"
#include "audio/fake_device.hpp"
#include "audio/pacing.hpp"
#include "audio/sample.hpp"
#include "helpers.hpp"

namespace pilsar::audio {
namespace {

using namespace std::chrono_literals;
using testing::rms;

TEST(Resampler, FollowsTheLinearRule) {
  // 44.1 kHz to 48 kHz: the converter runs one input sample behind.
  LinearResampler r(44100.0 / 48000.0);
  std::vector<float> in(441);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i + 1) / 441.0F;
  std::vector<float> out;
  r.process(in, out);
  // 441 in give 480 out, give or take the rounding of the running position.
  ASSERT_NEAR(static_cast<double>(out.size()), 480.0, 1.0);
  EXPECT_EQ(out[0], 0.0F);
  EXPECT_FLOAT_EQ(out[1], 0.91875F * in[0]);
  EXPECT_GT(out[2], in[0]);
  EXPECT_LT(out[2], in[1]);

  // Unit ratio passes blocks through untouched; an empty block changes nothing.
  LinearResampler same(1.0);
  out.clear();
  same.process(in, out);
  EXPECT_EQ(out, in);
  const LinearResampler before = r;
  r.process({}, out);
  EXPECT_EQ(r.pos, before.pos);
  EXPECT_EQ(r.last, before.last);

  // Over a second the count is exact: nothing drifts.
  LinearResampler second(44100.0 / 48000.0);
  out.clear();
  for (int block = 0; block < 100; ++block) second.process(in, out);
  EXPECT_NEAR(static_cast<double>(out.size()), 48000.0, 1.0);
}

TEST(Resampler, BlockBoundariesNeitherLoseNorRepeat) {
  for (double ratio : {0.91875, 2.0, 48000.0 / 44100.0, 0.5}) {
    std::vector<float> in(5000);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(static_cast<float>(i) * 0.01F);
    LinearResampler whole(ratio);
    std::vector<float> a;
    whole.process(in, a);
    LinearResampler pieces(ratio);
    std::vector<float> b;
    std::size_t at = 0;
    for (std::size_t step = 1; at < in.size(); step = step * 3 % 997 + 1) {
      const std::size_t n = std::min(step, in.size() - at);
      pieces.process(std::span(in).subspan(at, n), b);
      at += n;
    }
    ASSERT_EQ(a.size(), b.size()) << ratio;
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-6) << ratio << " at " << i;
  }
}

TEST(Samples, ConversionTable) {
  EXPECT_EQ(float_to_s32(1.0F), INT32_MAX);
  EXPECT_EQ(float_to_s32(-1.0F), INT32_MIN);
  EXPECT_EQ(float_to_s32(std::nanf("")), 0);
  EXPECT_EQ(float_to_s32(0.5F), 1073741824);
  EXPECT_EQ(float_to_s16(1.0F), 32767);  // 32768 would wrap to the most negative value
  EXPECT_EQ(float_to_s16(2.0F), 32767);
  EXPECT_EQ(float_to_s16(-1.0F), -32768);
  EXPECT_EQ(float_to_s16(-0.99999F), -32767);  // toward zero
  EXPECT_EQ(float_to_s16(std::nanf("")), 0);
  EXPECT_EQ(float_to_u16(1.0F), 65535);
  EXPECT_EQ(float_to_u16(-1.0F), 0);
  EXPECT_EQ(float_to_u16(0.0F), 32768);
  EXPECT_EQ(u16_to_float(0), -1.0F);
  EXPECT_EQ(u16_to_float(32768), 0.0F);
  EXPECT_EQ(s16_to_float(16384), 0.5F);
  EXPECT_EQ(s32_to_float(INT32_MIN), -1.0F);
}

TEST(Ring, EverySlotUsableAndFullKeepsOldSamples) {
  auto [p, c] = SpscRing::make(4);
  for (int round = 0; round < 5; ++round) {  // positions wrap several times
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(p.push(static_cast<float>(round * 10 + i)));
    EXPECT_FALSE(p.push(99.0F));
    EXPECT_EQ(p.queued(), 4U);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c.pop(), static_cast<float>(round * 10 + i));
    EXPECT_EQ(c.pop(), std::nullopt);
    EXPECT_EQ(p.queued(), 0U);
  }
}

// Block moves keep the single-sample rules: in order across the wrap, a full ring
// takes what fits and keeps what it holds, an empty one gives nothing.
TEST(Ring, BlockMovesWrapAndStopAtFullAndEmpty) {
  auto [p, c] = SpscRing::make(5);
  const float a[] = {1, 2, 3};
  const float b[] = {4, 5, 6, 7, 8, 9};
  float out[10] = {};
  EXPECT_EQ(p.push_all(a, 3), 3U);
  EXPECT_EQ(c.pop_into(out, 2), 2U);
  EXPECT_EQ(p.push_all(b, 6), 4U);  // 4 of 6 fit; 8 and 9 are lost
  EXPECT_EQ(p.queued(), 5U);
  EXPECT_FALSE(p.push(99.0F));
  EXPECT_EQ(c.pop_into(out, 10), 5U);
  EXPECT_EQ(std::vector<float>(out, out + 5), (std::vector<float>{3, 4, 5, 6, 7}));
  EXPECT_EQ(c.pop_into(out, 10), 0U);
  EXPECT_EQ(c.pop(), std::nullopt);
}

TEST(Ring, CrossThreadOrder) {
  auto [p, c] = SpscRing::make(64);
  constexpr int kCount = 200000;
  std::thread producer([&p] {
    for (int i = 0; i < kCount;) {
      if (p.push(static_cast<float>(i))) ++i;
    }
  });
  int expected = 0;
  while (expected < kCount) {
    if (auto v = c.pop()) {
      ASSERT_EQ(*v, static_cast<float>(expected));
      ++expected;
    }
  }
  producer.join();
}

// The encode thread sleeps on the microphone ring: samples already waiting end the
// wait at once, a wake from the producer ends it early, and otherwise the limit does.
TEST(Ring, ConsumerSleepsUntilTheProducerWakesIt) {
  auto [p, c] = SpscRing::make(64);
  auto waited = [&c](std::chrono::milliseconds limit) {
    const auto t0 = Clock::now();
    c.wait_for(limit);
    return Clock::now() - t0;
  };
  EXPECT_GE(waited(30ms), 30ms);  // nothing comes

  p.push(1.0F);
  EXPECT_LT(waited(10s), 5s);  // already there, no wake needed
  EXPECT_EQ(c.pop(), 1.0F);

  std::thread producer([&p] {
    std::this_thread::sleep_for(20ms);
    p.push(2.0F);
    p.wake();
  });
  EXPECT_LT(waited(10s), 5s);
  producer.join();
  EXPECT_EQ(c.pop(), 2.0F);
}

// A device worker moving 240 frames (5 ms at 48 kHz) per transfer, on a made-up clock.
TEST(Pacer, HoldsAnInstantDeviceToTheClockAndNeverAnHonestOne) {
  using PClock = DevicePacer::Clock;
  const auto t0 = PClock::time_point{} + 1h;
  const auto cost = 0.95s / 48000.0;
  const auto ahead = 5ms * DevicePacer::kAheadPeriods;

  // Transfers that return at once: the worker's time moves only by the pacer's sleeps.
  DevicePacer instant(48000, 240);
  std::size_t frames = 0;
  for (auto now = t0; now < t0 + 1s; frames += 240) now = instant.advance(240, now);
  EXPECT_NEAR(static_cast<double>(frames), (1s + ahead) / cost, 240.0);

  // A device whose clock runs 2 % fast is never held back.
  DevicePacer fast(48000, 240);
  for (int k = 0; k < 2000; ++k) {
    const auto now = t0 + k * 4900us;
    ASSERT_EQ(fast.advance(240, now), now) << k;
  }

  // A device that stalled earns no burst beyond the allowance once it returns at once.
  DevicePacer stalled(48000, 240);
  stalled.advance(240, t0);
  int at_once = 0;
  while (stalled.advance(240, t0 + 1s) == t0 + 1s) ++at_once;
  EXPECT_EQ(at_once, static_cast<int>(ahead / (240 * cost)));

  // Rounds that move nothing pause from the second in a row on.
  DevicePacer idle(48000, 240);
  EXPECT_EQ(idle.idle_pause(), PClock::duration::zero());
  EXPECT_EQ(idle.idle_pause(), 2500us);
  EXPECT_EQ(idle.idle_pause(), 2500us);
  idle.advance(240, t0);
  EXPECT_EQ(idle.idle_pause(), PClock::duration::zero());
}

TEST(Sequence, ExtensionTable) {
  struct Case {
    std::optional<std::uint64_t> highest;
    std::uint16_t seq;
    std::uint64_t extended;
    std::uint64_t highest_after;
  };
  const Case cases[] = {
      {std::nullopt, 5, 65541, 65541},  // first packet
      {65541, 4, 65540, 65541},         // slightly out of order before it
      {131071, 0, 131072, 131072},      // 65535 -> 0 keeps counting upward
      {131072, 65535, 131071, 131072},  // and back across the wrap
      {65536, 32767, 98303, 98303},     // largest forward step
      {98304, 0, 65536, 98304},         // largest backward step
  };
  for (const auto& c : cases) {
    auto h = c.highest;
    EXPECT_EQ(extend_sequence(h, c.seq), c.extended) << c.seq;
    EXPECT_EQ(h, c.highest_after) << c.seq;
  }
}

// Real Opus packets of a 440 Hz tone.
std::vector<std::vector<std::uint8_t>> tone_packets(int count) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<float> frame(960);
  for (int p = 0; p < count; ++p) {
    for (int i = 0; i < 960; ++i) frame[static_cast<std::size_t>(i)] = testing::tone(static_cast<std::uint64_t>(p * 960 + i), 48000, 0.5F);
    std::vector<std::uint8_t> bytes(1000);
    const int n = opus_encode_float(enc, frame.data(), 960, bytes.data(), 1000);
    bytes.resize(static_cast<std::size_t>(n));
    out.push_back(bytes);
  }
  opus_encoder_destroy(enc);
  return out;
}

using Kind = JitterPop::Kind;

TEST(Jitter, WaitsForThreePacketsThenPlaysInOrder) {
  const auto t0 = Clock::now();
  const auto pk = tone_packets(4);
  JitterBuffer j(1, t0);
  j.push(10, pk[0], t0);
  EXPECT_EQ(j.pop(t0).kind, Kind::NotReady);
  j.push(12, pk[2], t0);
  EXPECT_EQ(j.pop(t0).kind, Kind::NotReady);
  j.push(11, pk[1], t0);
  const auto first = j.pop(t0);
  EXPECT_EQ(first.kind, Kind::Decoded);
  EXPECT_EQ(first.samples.size(), 960U);
  EXPECT_EQ(j.next, 65536U + 11);
  EXPECT_EQ(j.pop(t0).kind, Kind::Decoded);
  EXPECT_EQ(j.pop(t0).kind, Kind::Decoded);
  EXPECT_TRUE(j.queue.empty());
}

// However many packets come between two pops (none come while the speaker takes no
// sound), the queue stays bounded and the pop keeps the newest three.
TEST(Jitter, OverlongQueueKeepsTheNewestThree) {
  const auto t0 = Clock::now();
  const auto pk = tone_packets(1);
  for (std::uint16_t count : {13, 500}) {
    JitterBuffer j(1, t0);
    for (std::uint16_t s = 0; s < count; ++s) j.push(s, pk[0], t0);
    EXPECT_EQ(j.queue.size(), 13U) << count;
    EXPECT_EQ(j.pop(t0).kind, Kind::Decoded);  // plays the oldest of the three left
    EXPECT_EQ(j.next, 65536U + count - 2) << count;
    EXPECT_EQ(j.queue.size(), 2U);
    EXPECT_EQ(j.queue.begin()->first, 65536U + count - 2) << count;
  }
}

TEST(Jitter, GapsConcealAndSilenceResets) {
  const auto t0 = Clock::now();
  const auto pk = tone_packets(1);
  JitterBuffer j(1, t0);
  for (std::uint16_t s : {0, 2, 3}) j.push(s, pk[0], t0);
  EXPECT_EQ(j.pop(t0).kind, Kind::Decoded);    // 0
  EXPECT_EQ(j.pop(t0).kind, Kind::Concealed);  // 1 is missing, later ones wait
  EXPECT_EQ(j.pop(t0).kind, Kind::Decoded);    // 2
  EXPECT_EQ(j.pop(t0).kind, Kind::Decoded);    // 3
  EXPECT_EQ(j.pop(t0 + 120ms).kind, Kind::Concealed);  // dry, but not for long
  EXPECT_EQ(j.pop(t0 - 1s).kind, Kind::Concealed);     // an arrival in the future counts as now
  EXPECT_EQ(j.pop(t0 + 121ms).kind, Kind::NotReady);   // reset
  EXPECT_FALSE(j.started);
  EXPECT_FALSE(j.next.has_value());

  // A late packet is dropped but still counts as an arrival.
  JitterBuffer late(1, t0);
  for (std::uint16_t s : {5, 6, 7}) late.push(s, pk[0], t0);
  late.pop(t0);
  late.push(4, pk[0], t0 + 5s);
  EXPECT_EQ(late.queue.size(), 2U);
  EXPECT_EQ(late.last_arrival, t0 + 5s);

  // The same number twice: the second copy wins; an empty packet is queued too.
  JitterBuffer dup(1, t0);
  dup.push(1, pk[0], t0);
  dup.push(1, {}, t0);
  ASSERT_EQ(dup.queue.size(), 1U);
  EXPECT_TRUE(dup.queue.begin()->second.empty());
}

TEST(Level, Values) {
  std::vector<float> f(960, 0.0F);
  EXPECT_FLOAT_EQ(frame_level_db(f), -100.0F);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = i % 2 ? 1.0F : -1.0F;
  EXPECT_FLOAT_EQ(frame_level_db(f), 0.0F);
  std::fill(f.begin(), f.end(), 0.5F);
  EXPECT_NEAR(frame_level_db(f), -6.0206F, 1e-3F);
}

TEST(Gate, VoiceActivityHangAndPushToTalk) {
  // One loud frame then silence sends exactly 15 frames.
  TransmitGate g;
  int sent = 0;
  sent += g.decide(kVoiceActivity, -10.0F, -50.0F, false);
  for (int i = 0; i < 30; ++i) sent += g.decide(kVoiceActivity, -100.0F, -50.0F, false);
  EXPECT_EQ(sent, 15);

  struct Step {
    std::uint8_t mode;
    float level;
    bool ptt;
    bool send;
    std::uint32_t hang;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Step steps[] = {
      {kVoiceActivity, -50.0F, false, false, 0},  // exactly at the threshold does not open
      {kVoiceActivity, nan, false, false, 0},     // nor does a level that is not a number
      {kVoiceActivity, -49.0F, false, true, 15},
      {kVoiceActivity, -80.0F, false, true, 14},
      {kPushToTalk, -10.0F, false, false, 14},  // push to talk leaves the counter alone
      {kPushToTalk, -100.0F, true, true, 14},
      {kVoiceActivity, -80.0F, false, true, 13},  // and voice activity resumes from it
  };
  TransmitGate h;
  for (const auto& s : steps) {
    EXPECT_EQ(h.decide(s.mode, s.level, -50.0F, s.ptt), s.send);
    EXPECT_EQ(h.hang, s.hang);
  }
}

TEST(Encoder, SequenceAndTimestampRules) {
  auto sender = std::make_shared<testing::RelaySender>(1);
  VoiceTransport transport;
  transport.set_connection(sender);
  AudioShared shared;
  shared.threshold_db = -50.0F;
  auto enc = VoiceEncoder::make(48000, false);
  ASSERT_TRUE(enc);
  std::vector<float> loud(960);
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = testing::tone(i, 48000, 0.5F);
  const std::vector<float> quiet(960, 0.0F);

  enc->gate.hang = 0;
  for (int i = 0; i < 20; ++i) enc->feed(quiet, shared, transport);  // gated: no packets
  EXPECT_TRUE(sender->sent().empty());
  EXPECT_FLOAT_EQ(shared.level_db.load(), -100.0F);
  enc->feed(loud, shared, transport);
  shared.muted = true;
  enc->feed(loud, shared, transport);  // muted: time moves, sequence does not
  shared.muted = false;
  enc->sequence = 65535;
  enc->feed(loud, shared, transport);
  enc->feed(loud, shared, transport);

  const auto sent = sender->sent();
  ASSERT_EQ(sent.size(), 3U);
  auto seq = [](const std::vector<std::uint8_t>& d) { return (d[1] << 8) | d[2]; };
  auto ts = [](const std::vector<std::uint8_t>& d) {
    return (std::uint32_t{d[3]} << 24) | (std::uint32_t{d[4]} << 16) | (std::uint32_t{d[5]} << 8) | d[6];
  };
  EXPECT_EQ(seq(sent[0]), 0);
  EXPECT_EQ(ts(sent[0]), 21U * 960);
  EXPECT_EQ(seq(sent[1]), 65535);
  EXPECT_EQ(ts(sent[1]), 23U * 960);
  EXPECT_EQ(seq(sent[2]), 0);
  for (const auto& d : sent) EXPECT_LE(d.size(), 1007U);
  EXPECT_TRUE(AudioEngine::speaking(shared).self);

  // Without a connection the frame still counts as sent.
  transport.set_connection(nullptr);
  enc->feed(loud, shared, transport);
  EXPECT_EQ(enc->sequence, 2);
  EXPECT_EQ(sender->sent().size(), 3U);

  // Timestamps wrap modulo 2^32.
  enc->timestamp = 0xFFFFFFFFU - 100;
  enc->feed(quiet, shared, transport);
  EXPECT_EQ(enc->timestamp, 859U);
}

TEST(Encoder, DenoiserRunsInTheSixteenBitRange) {
  // Speech-level input keeps its level through the suppressor; a scale missed on the
  // way in or out would put it near -100 dB or far above 0 dB.
  AudioShared shared;
  VoiceTransport transport;
  auto enc = VoiceEncoder::make(48000, true);
  ASSERT_TRUE(enc);
  std::vector<float> frame(960);
  for (int f = 0; f < 3; ++f) {
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = testing::tone(f * 960 + i, 48000, 0.5F, 300.0);
    enc->feed(frame, shared, transport);
    EXPECT_GT(shared.level_db.load(), -20.0F) << f;
    EXPECT_LT(shared.level_db.load(), -3.0F) << f;
  }
}

// A Leave while the thread works through a long round (ten seconds of microphone
// here) ends the round after the frame in hand.
TEST(Encoder, StopEndsARoundBetweenFrames) {
  auto shared = std::make_shared<AudioShared>();
  shared->mode = kPushToTalk;
  shared->ptt_held = true;
  class StopOnFirst final : public quic::DatagramSender {
   public:
    explicit StopOnFirst(AudioShared& s) : shared_(s) {}
    bool send_datagram(std::span<const std::uint8_t>) override {
      ++sent;
      shared_.stop = true;
      return true;
    }
    int sent = 0;

   private:
    AudioShared& shared_;
  };
  auto sender = std::make_shared<StopOnFirst>(*shared);
  VoiceTransport transport;
  transport.set_connection(sender);
  auto [p, c] = SpscRing::make(480000);
  const std::vector<float> ten_seconds(480000, 0.25F);
  ASSERT_EQ(p.push_all(ten_seconds.data(), ten_seconds.size()), ten_seconds.size());
  audio_encode_thread_main(shared, std::move(c), transport, 48000, false);
  EXPECT_EQ(sender->sent, 1);
}

TEST(Receive, FiltersAndFilesDatagrams) {
  AudioShared shared;
  const auto t0 = Clock::now();
  auto datagram = [](std::uint8_t kind, std::uint32_t ssrc, std::size_t payload) {
    std::vector<std::uint8_t> d{kind, static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
                                static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc), 0, 7, 0, 0, 0, 0};
    d.resize(11 + payload, 0xAA);
    return d;
  };
  const auto short_one = datagram(1, 5, 0);
  receive_voice_datagram(shared, std::span(short_one).first(10), t0);  // 10 bytes
  receive_voice_datagram(shared, datagram(1, 5, 1001), t0);                    // 1012 bytes
  receive_voice_datagram(shared, datagram(3, 5, 10), t0);                      // unknown kind
  receive_voice_datagram(shared, datagram(0, 5, 10), t0);
  EXPECT_TRUE(shared.peers.empty());
  EXPECT_TRUE(shared.screen_peers.empty());

  receive_voice_datagram(shared, datagram(1, 0x01020304, 0), t0);  // 11 bytes: an empty packet
  receive_voice_datagram(shared, datagram(2, 0x01020304, 1000), t0);
  ASSERT_EQ(shared.peers.size(), 1U);
  ASSERT_EQ(shared.screen_peers.size(), 1U);
  const auto& voice = shared.peers.at(0x01020304).jitter;
  EXPECT_EQ(voice.channels, 1);
  EXPECT_EQ(voice.queue.begin()->first, 65536U + 7);
  EXPECT_TRUE(voice.queue.begin()->second.empty());
  EXPECT_EQ(shared.screen_peers.at(0x01020304).jitter.channels, 2);
  EXPECT_EQ(shared.screen_peers.at(0x01020304).jitter.queue.begin()->second.size(), 1000U);
}

// The server names the ssrcs: one that makes up a new sender per datagram gets
// a bounded number of decoders. Senders already known keep being heard, and a
// new one takes the place of a sender that has been silent for a second.
TEST(Receive, SendersPerKindAreBounded) {
  for (const std::uint8_t kind : {protocol::VOICE_KIND, std::uint8_t{2}}) {
    AudioShared shared;
    auto& peers = kind == protocol::VOICE_KIND ? shared.peers : shared.screen_peers;
    const auto t0 = Clock::now();
    const std::vector<std::uint8_t> opus(20, 0xAA);
    auto receive = [&](std::uint32_t ssrc, std::uint16_t seq, Clock::time_point at) {
      receive_voice_datagram(shared, protocol::encode_relayed_voice_packet(kind, ssrc, seq, 0, opus), at);
    };
    for (std::uint32_t ssrc = 1; ssrc <= 1000; ++ssrc) receive(ssrc, 0, t0);
    ASSERT_EQ(peers.size(), kMaxVoicePeers);
    EXPECT_TRUE(peers.contains(1) && peers.contains(kMaxVoicePeers)) << "the first senders keep their places";

    // Everyone but sender 1 speaks on; a newcomer waits while all were heard within the second.
    for (std::uint32_t ssrc = 2; ssrc <= kMaxVoicePeers; ++ssrc) receive(ssrc, 1, t0 + 900ms);
    receive(500000, 0, t0 + 999ms);
    EXPECT_FALSE(peers.contains(500000));
    EXPECT_EQ(peers.at(2).jitter.queue.size(), 2U) << "known senders are still filed";
    // Sender 1 has been silent for a second: the newcomer takes its place, and
    // the next one finds no silent sender.
    receive(500000, 0, t0 + 1s);
    receive(500001, 0, t0 + 1s);
    EXPECT_TRUE(peers.contains(500000));
    EXPECT_FALSE(peers.contains(1));
    EXPECT_FALSE(peers.contains(500001));
    EXPECT_EQ(peers.size(), kMaxVoicePeers);
  }
}

TEST(Mix, GainsActivityAndIdleRemoval) {
  AudioShared shared;
  const auto t0 = Clock::now();
  const auto pk = tone_packets(3);
  auto feed = [&](std::uint32_t ssrc) {
    for (std::uint16_t s = 0; s < 3; ++s) {
      std::vector<std::uint8_t> d{1, 0, 0, 0, static_cast<std::uint8_t>(ssrc), 0, static_cast<std::uint8_t>(s), 0, 0, 0, 0};
      d.insert(d.end(), pk[s].begin(), pk[s].end());
      receive_voice_datagram(shared, d, t0);
    }
  };
  feed(1);
  feed(2);
  feed(3);
  set_user_volumes(shared, {{2, 0.0F}, {3, 0.5F}});
  float l[960];
  float r[960];
  for (int block = 0; block < 3; ++block) mix_voice_block(shared, t0, l, r);
  // Sender 2 is muted by its gain and never counts as speaking.
  const auto s = AudioEngine::speaking(shared, t0 + 100ms);
  EXPECT_EQ(s.ssrcs, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_FALSE(s.self);
  EXPECT_TRUE(AudioEngine::speaking(shared, t0 + 300ms).ssrcs.empty());
  // Last block: 1.0 x tone + 0.5 x tone, the same on both sides.
  EXPECT_NEAR(rms(l), 1.5F * 0.5F / std::sqrt(2.0F), 0.06F);
  EXPECT_EQ(std::vector<float>(l, l + 960), std::vector<float>(r, r + 960));

  mix_voice_block(shared, t0 + 29s, l, r);
  EXPECT_EQ(shared.peers.size(), 3U);
  mix_voice_block(shared, t0 + 30s, l, r);
  EXPECT_TRUE(shared.peers.empty());
}

// The block is each sender's decoded frame times its gain, summed in the maps'
// order: voice alike on both sides, screen audio by its own channels.
TEST(Mix, BlockIsTheGainedSumOfTheDecodedFrames) {
  AudioShared shared;
  const auto t0 = Clock::now();
  const auto pk = tone_packets(4);
  std::vector<std::uint8_t> stereo_packet(1000);
  {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    std::vector<float> frame(1920);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = testing::tone(i / 2, 48000, i % 2 ? 0.2F : 0.4F, 300.0);
    stereo_packet.resize(static_cast<std::size_t>(opus_encode_float(enc, frame.data(), 960, stereo_packet.data(), 1000)));
    opus_encoder_destroy(enc);
  }
  auto datagram = [](std::uint8_t kind, std::uint8_t ssrc, std::uint8_t seq, const std::vector<std::uint8_t>& p) {
    std::vector<std::uint8_t> d{kind, 0, 0, 0, ssrc, 0, seq, 0, 0, 0, 0};
    d.insert(d.end(), p.begin(), p.end());
    return d;
  };
  for (std::uint8_t seq = 0; seq < 3; ++seq) {
    receive_voice_datagram(shared, datagram(1, 1, seq, pk[seq]), t0);
    receive_voice_datagram(shared, datagram(1, 2, seq, pk[seq + 1]), t0);
    receive_voice_datagram(shared, datagram(2, 3, seq, stereo_packet), t0);
  }
  set_user_volumes(shared, {{1, 0.7F}, {2, 1.3F}, {3, 0.5F}});

  // The same packets through decoders of their own.
  auto decode = [](int channels, const std::vector<std::uint8_t>& p) {
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, channels, &err);
    std::vector<float> out(960 * static_cast<std::size_t>(channels));
    EXPECT_EQ(opus_decode_float(dec, p.data(), static_cast<opus_int32>(p.size()), out.data(), 960, 0), 960);
    opus_decoder_destroy(dec);
    return out;
  };
  const auto a = decode(1, pk[0]);
  const auto b = decode(1, pk[1]);
  const auto st = decode(2, stereo_packet);
  std::vector<float> want_l(960);
  std::vector<float> want_r(960);
  for (std::size_t i = 0; i < 960; ++i) {
    const float voice = 0.0F + a[i] * 0.7F + b[i] * 1.3F;
    want_l[i] = voice + st[2 * i] * 0.5F;
    want_r[i] = voice + st[2 * i + 1] * 0.5F;
  }
  float l[960];
  float r[960];
  EXPECT_TRUE(mix_voice_block(shared, t0, l, r));
  EXPECT_EQ(std::vector<float>(l, l + 960), want_l);
  EXPECT_EQ(std::vector<float>(r, r + 960), want_r);
}

// A sender counts as speaking when its frame is above -60 dB: the early answer for
// a loud frame never differs from the full level, near the line or anywhere else.
TEST(Mix, AudibleAgreesWithTheLevel) {
  std::vector<std::vector<float>> frames;
  for (float a : {0.0F, 0.5e-3F, 0.999e-3F, 1e-3F, 1.001e-3F, 1.414e-3F, 1.415e-3F, 0.1F}) {
    frames.emplace_back(960, a);
  }
  std::vector<float> burst(960, 0.0F);
  std::fill(burst.begin(), burst.begin() + 32, 0.1F);  // settled at the first check
  frames.push_back(burst);
  std::vector<float> late(960, 0.0F);
  late.back() = 0.04F;  // only the last sample: just above the line
  frames.push_back(late);
  late.back() = 0.03F;  // just below it
  frames.push_back(late);
  for (const auto& f : frames) {
    const float level = frame_level_db(f);
    EXPECT_EQ(audible(f), level > -60.0F) << "level " << level << " first sample " << f.front();
  }
  EXPECT_TRUE(audible(burst));
  EXPECT_FALSE(audible(frames[0]));
}

TEST(Mix, SpeakerLayoutsAndRates) {
  std::vector<float> left(960, 1.0F);
  std::vector<float> right(960, 0.5F);
  struct Case {
    std::uint16_t channels;
    float gain;
    std::vector<float> first_frame;
  };
  const Case cases[] = {
      {1, 1.0F, {0.75F}},
      {1, 4.0F, {1.0F}},  // each side clamps before the average
      {2, 1.0F, {1.0F, 0.5F}},
      {6, 1.0F, {1.0F, 0.5F, 0.0F, 0.0F, 0.0F, 0.0F}},
      {2, 0.0F, {0.0F, 0.0F}},
  };
  for (const auto& c : cases) {
    auto [p, cons] = SpscRing::make(48000 * c.channels);
    SpeakerWriter w(c.channels, 48000);
    w.write(left.data(), right.data(), c.gain, p);
    EXPECT_EQ(p.queued(), 960U * c.channels);
    for (float want : c.first_frame) EXPECT_FLOAT_EQ(cons.pop().value(), want) << c.channels;
  }
  // 44.1 kHz gets 882 samples per channel per block on average.
  auto [p, cons] = SpscRing::make(200000);
  SpeakerWriter w(2, 44100);
  for (int i = 0; i < 50; ++i) w.write(left.data(), right.data(), 1.0F, p);
  EXPECT_NEAR(static_cast<double>(p.queued()) / 2.0, 50 * 882.0, 1.0);
}

// With nobody to hear, the mix thread tops the speaker ring up to its 40 ms fill and
// no further, so a voice that starts is queued behind no more than that; a block
// that carries voice goes in whole.
TEST(Mix, SilenceOnlyTopsTheSpeakerRingUp) {
  auto shared = std::make_shared<AudioShared>();
  auto [producer, consumer] = SpscRing::make(48000);
  constexpr std::size_t kFill = 48000 * 2 / 25;  // 40 ms of stereo
  std::thread mixer(audio_mix_thread_main, shared, std::move(producer), std::uint16_t{2}, std::uint32_t{48000});
  // Where the count comes to rest (a block goes in sample by sample).
  auto settles_at = [&](std::size_t want) {
    for (int i = 0; i < 300 && consumer.queued() != want; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(30ms);
    return consumer.queued();
  };
  EXPECT_EQ(settles_at(kFill), kFill);
  for (int i = 0; i < 100; ++i) consumer.pop();
  EXPECT_EQ(settles_at(kFill), kFill);  // 100 samples back, not a whole block

  // Three packets start a sender; the next round mixes a whole 20 ms block of it.
  const auto pk = tone_packets(3);
  for (std::uint16_t s = 0; s < 3; ++s) {
    std::vector<std::uint8_t> d{1, 0, 0, 0, 9, 0, static_cast<std::uint8_t>(s), 0, 0, 0, 0};
    d.insert(d.end(), pk[s].begin(), pk[s].end());
    receive_voice_datagram(*shared, d, Clock::now());
  }
  consumer.pop();
  consumer.pop();
  EXPECT_EQ(settles_at(kFill - 2 + 1920), kFill - 2 + 1920);
  shared->stop = true;
  mixer.join();
}

TEST(Settings, RestartRuleAndLiveValues) {
  const store::VoiceSettings base{.input_device = "alsa:a", .output_device = std::nullopt};
  struct Case {
    store::VoiceSettings after;
    bool restart;
  };
  auto with = [&](auto f) {
    store::VoiceSettings e = base;
    f(e);
    return e;
  };
  const Case cases[] = {
      {base, false},
      {with([](store::VoiceSettings& e) { e.threshold_db = -20.0F; }), false},
      {with([](store::VoiceSettings& e) { e.mode = store::VoiceMode::PushToTalk; }), false},
      {with([](store::VoiceSettings& e) { e.output_volume = 0.3F; }), false},
      {with([](store::VoiceSettings& e) { e.noise_suppression = false; }), true},
      {with([](store::VoiceSettings& e) { e.input_device = "alsa:b"; }), true},
      {with([](store::VoiceSettings& e) { e.input_device.reset(); }), true},
      {with([](store::VoiceSettings& e) { e.output_device = "alsa:a"; }), true},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_restart_needed(base, c.after), c.restart);

  AudioShared shared;
  apply_live_settings(shared, with([](store::VoiceSettings& e) {
                        e.mode = store::VoiceMode::PushToTalk;
                        e.threshold_db = -30.0F;
                        e.output_volume = 0.25F;
                      }));
  EXPECT_EQ(shared.mode, kPushToTalk);
  EXPECT_EQ(shared.threshold_db.load(), -30.0F);
  EXPECT_EQ(shared.output_volume.load(), 0.25F);
}

TEST(Devices, ChoiceFallsBackToTheDefault) {
  FakeHost host;
  host.device_list.push_back({{"usb", "USB headset\nfront"}, fake_config(1, 44100), true, false});
  struct Case {
    std::optional<std::string> setting;
    Direction dir;
    std::string chosen;
  };
  const Case cases[] = {
      {std::nullopt, Direction::Input, "default"},   {"alsa:default", Direction::Input, "default"},
      {"not a device", Direction::Input, "default"}, {"alsa:unplugged", Direction::Input, "default"},
      {"pulse:usb", Direction::Input, "default"},    {"alsa:usb", Direction::Input, "usb"},
      {"alsa:usb", Direction::Output, "default"},  // capture only
  };
  for (const auto& c : cases) EXPECT_EQ(choose_device(host, c.setting, c.dir), c.chosen) << c.setting.value_or("-");
  EXPECT_EQ(device_identifier("usb"), "alsa:usb");
}

}  // namespace
}  // namespace pilsar::audio
