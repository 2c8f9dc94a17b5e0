#pragma once
// Engine internals shared by the thread bodies, the tests and the benchmarks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/mod.hpp"
#include "audio/resample.hpp"
#include "audio/ring.hpp"

namespace pilsar::audio {

// Linux keeps 15 bytes of a thread name; longer names are cut there.
void set_thread_name(const char* name);

// The encode thread's per-frame work, kept apart from the thread so benchmarks can drive it.
class VoiceEncoder {
 public:
  // Fails only when libopus cannot make its encoder. The complexity stays at the
  // library's default unless a benchmark asks for another.
  static std::unique_ptr<VoiceEncoder> make(std::uint32_t mic_rate, bool noise_suppression,
                                            std::optional<int> complexity = std::nullopt);
  ~VoiceEncoder();
  VoiceEncoder(const VoiceEncoder&) = delete;
  VoiceEncoder& operator=(const VoiceEncoder&) = delete;

  // Resamples one drained block and handles every complete frame; sends through transport.
  void feed(std::span<const float> block, AudioShared& shared, const VoiceTransport& transport);

  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  TransmitGate gate;

 private:
  VoiceEncoder() = default;
  void frame(float* samples, AudioShared& shared, const VoiceTransport& transport);

  struct Opus;
  struct Denoise;
  Opus* opus_ = nullptr;
  Denoise* denoise_ = nullptr;
  LinearResampler resampler_;
  std::vector<float> buffer48_;
  std::vector<std::uint8_t> packet_;
};

// One 20 ms block of the mix thread: pops every sender, mixes into left/right
// (960 each, cleared first), drops idle senders. False when no sender had a frame
// to play, so the block is silence.
bool mix_voice_block(AudioShared& shared, Clock::time_point now, float* left, float* right);

// Whether a decoded frame counts for speaking: its level above -60 dB.
bool audible(std::span<const float> samples);

// Output stage: rate conversion, gain, clamping and channel layout into the speaker ring.
class SpeakerWriter {
 public:
  SpeakerWriter(std::uint16_t channels, std::uint32_t rate);
  // Pushes at most max_frames frames of the block; the rest is dropped.
  void write(const float* left, const float* right, float gain, RingProducer& ring,
             std::size_t max_frames = SIZE_MAX);

 private:
  static constexpr std::size_t kChunk = 512;  // floats laid out per move into the ring

  std::uint16_t channels_;
  bool passthrough_;
  LinearResampler left_rs_;
  LinearResampler right_rs_;
  std::vector<float> out_left_;
  std::vector<float> out_right_;
};

void audio_encode_thread_main(std::shared_ptr<AudioShared> shared, RingConsumer mic, VoiceTransport transport,
                              std::uint32_t mic_rate, bool noise_suppression);
void audio_mix_thread_main(std::shared_ptr<AudioShared> shared, RingProducer speaker, std::uint16_t channels,
                           std::uint32_t rate);

}  // namespace pilsar::audio
