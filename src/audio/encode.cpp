/*
 * Turns microphone samples into Opus voice packets. The encode thread drains the microphone ring
 * in blocks, and the encoder resamples each block to 48 kHz and cuts it into 960-sample frames.
 * Each frame is optionally denoised, then measured, gated and encoded before going out through the
 * transport. Every frame reads mode, threshold, push-to-talk, mute and deafen from the shared
 * state and writes back the level and the last-transmit time.
 */
#include <opus/opus.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "audio/engine.hpp"
#include "audio/sample.hpp"
#include "log/log.hpp"
#include "pilsar/protocol/voice.hpp"

namespace pilsar::audio {

namespace {
constexpr std::size_t kMaxPacket = protocol::MAX_OPUS_PACKET;
// Half of a 960-sample frame: each frame goes through the denoiser as two runs.
constexpr int kDenoiseFrame = 480;
constexpr std::uint32_t kHangFrames = 15;
}  // namespace

struct VoiceEncoder::Opus {
  OpusEncoder* enc = nullptr;
};
struct VoiceEncoder::Denoise {
  SpeexPreprocessState* st = nullptr;
  std::int16_t pcm[kDenoiseFrame] = {};
};

float frame_level_db(std::span<const float> samples) {
  float sum = 0.0F;
  for (float s : samples) sum += s * s;
  const float mean = samples.empty() ? 0.0F : sum / static_cast<float>(samples.size());
  // The floor keeps log10 away from zero, so an empty or silent frame reads -100 dB and a
  // full-scale square wave reads 0 dB.
  return 10.0F * std::log10(std::max(mean, 1e-10F));
}

// Push-to-talk follows the key alone and leaves the hang count untouched. Otherwise a frame above
// the threshold (equal does not count) sets the hang to 15 and each quieter frame counts it down,
// so 14 quiet frames still go out after the last loud one.
bool TransmitGate::decide(std::uint8_t mode, float level_db, float threshold_db, bool ptt_held) {
  if (mode == kPushToTalk) return ptt_held;
  if (level_db > threshold_db) {
    hang = kHangFrames;
  } else if (hang > 0) {
    --hang;
  }
  return hang != 0;
}

std::unique_ptr<VoiceEncoder> VoiceEncoder::make(std::uint32_t mic_rate, bool noise_suppression,
                                                 std::optional<int> complexity) {
  std::unique_ptr<VoiceEncoder> e(new VoiceEncoder());
  int err = 0;
  // Mono at the voice rate; a null encoder or an error code gives up with nullptr.
  OpusEncoder* enc = opus_encoder_create(static_cast<opus_int32>(kVoiceRate), 1, OPUS_APPLICATION_VOIP, &err);
  if (enc == nullptr || err != OPUS_OK) {
    log::error(kLogTarget, "opus encoder: {}", opus_strerror(err));
    return nullptr;
  }
  // 32 kb/s with in-band forward error correction, tuned for an expected 10 % packet loss.
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(10));
  if (complexity) opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(*complexity));
  e->opus_ = new Opus{enc};
  if (noise_suppression) {
    e->denoise_ = new Denoise{};
    e->denoise_->st = speex_preprocess_state_init(kDenoiseFrame, static_cast<int>(kVoiceRate));
    int on = 1;
    int off = 0;
    speex_preprocess_ctl(e->denoise_->st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(e->denoise_->st, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(e->denoise_->st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    // Its voice detection is off from the start; setting it only prints a warning.
  }
  // Microphone rate over voice rate, e.g. 44100 / 48000 = 0.91875.
  e->resampler_ = LinearResampler(static_cast<double>(mic_rate) / static_cast<double>(kVoiceRate));
  e->buffer48_.reserve(3840);
  e->packet_.resize(kMaxPacket);
  return e;
}

VoiceEncoder::~VoiceEncoder() {
  // The library states are freed first, while the holders that point at them still exist.
  if (opus_ != nullptr) opus_encoder_destroy(opus_->enc);
  if (denoise_ != nullptr) speex_preprocess_state_destroy(denoise_->st);
  delete opus_;
  delete denoise_;
}

void VoiceEncoder::feed(std::span<const float> block, AudioShared& shared, const VoiceTransport& transport) {
  resampler_.process(block, buffer48_);
  std::size_t off = 0;
  // A stop ends the round between frames; what is left goes with the thread.
  while (buffer48_.size() - off >= static_cast<std::size_t>(kFrameSamples) &&
         !shared.stop.load(std::memory_order_relaxed)) {
    frame(buffer48_.data() + off, shared, transport);
    off += kFrameSamples;
  }
  // Only the frames handled are removed; a partial frame, or every frame left after a stop, stays
  // in buffer48_.
  buffer48_.erase(buffer48_.begin(), buffer48_.begin() + static_cast<std::ptrdiff_t>(off));
}

void VoiceEncoder::frame(float* x, AudioShared& shared, const VoiceTransport& transport) {
  if (denoise_ != nullptr) {
    // Speex works on 16-bit integers, so each half is converted down, denoised in place and scaled
    // back by 2^-15.
    for (int half = 0; half < 2; ++half) {
      float* h = x + half * kDenoiseFrame;
      for (int i = 0; i < kDenoiseFrame; ++i) denoise_->pcm[i] = float_to_s16(h[i]);
      speex_preprocess_run(denoise_->st, denoise_->pcm);
      for (int i = 0; i < kDenoiseFrame; ++i) h[i] = static_cast<float>(denoise_->pcm[i]) * 0x1p-15F;
    }
  }
  const float level = frame_level_db({x, static_cast<std::size_t>(kFrameSamples)});
  shared.level_db.store(level, std::memory_order_relaxed);

  bool send = false;
  {
    std::lock_guard lock(shared.mode_mutex);
    send = gate.decide(shared.mode, level, shared.threshold_db.load(std::memory_order_relaxed),
                       shared.ptt_held.load(std::memory_order_relaxed));
  }
  // The timestamp advances for every frame, gated ones included, so the receiver sees silence as a
  // time gap; the sequence counts only packets sent.
  timestamp += static_cast<std::uint32_t>(kFrameSamples);
  if (!send || shared.muted.load(std::memory_order_relaxed) || shared.deafened.load(std::memory_order_relaxed))
    return;

  const opus_int32 n = opus_encode_float(opus_->enc, x, kFrameSamples, packet_.data(),
                                         static_cast<opus_int32>(packet_.size()));
  // An encoder error drops the frame without using up a sequence number.
  if (n < 0) return;
  transport.send(protocol::encode_voice_packet({packet_.data(), static_cast<std::size_t>(n)}, sequence, timestamp));
  {
    std::lock_guard lock(shared.last_transmit_mutex);
    shared.last_transmit = Clock::now();
  }
  ++sequence;
}

void audio_encode_thread_main(std::shared_ptr<AudioShared> shared, RingConsumer mic, VoiceTransport transport,
                              std::uint32_t mic_rate, bool noise_suppression) {
  set_thread_name("pilsar-audio-encode");
  // A failed encoder ends the thread at once, and the ring is then never drained.
  auto encoder = VoiceEncoder::make(mic_rate, noise_suppression);
  if (!encoder) return;
  // One round takes at most a ring's worth: a microphone that delivers faster than
  // the frames are encoded would otherwise never let the round end, and the block
  // (and the resampled copy of it) would grow without bound.
  std::vector<float> drained(mic.capacity());
  while (!shared->stop.load(std::memory_order_relaxed)) {
    const std::size_t n = mic.pop_into(drained.data(), drained.size());
    if (n == 0) {
      // The microphone callback wakes this at once; the limit keeps the stop check going.
      mic.wait_for(std::chrono::milliseconds(5));
      continue;
    }
    encoder->feed({drained.data(), n}, *shared, transport);
  }
}

}  // namespace pilsar::audio
