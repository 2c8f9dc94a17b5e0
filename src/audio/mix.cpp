#include <algorithm>
#include <thread>

#include "audio/engine.hpp"

namespace pilsar::audio {

namespace {
constexpr auto kIdleAfter = std::chrono::seconds(30);
constexpr float kActiveDb = -60.0F;

float gain_of(const std::map<std::uint32_t, float>& volumes, std::uint32_t ssrc) {
  auto it = volumes.find(ssrc);
  return it == volumes.end() ? 1.0F : it->second;
}

// Whole seconds since the last datagram; an arrival in the future keeps the peer.
void drop_idle(std::map<std::uint32_t, VoicePeer>& peers, Clock::time_point now) {
  std::erase_if(peers, [now](const auto& kv) {
    const auto last = kv.second.jitter.last_arrival;
    return now > last && std::chrono::duration_cast<std::chrono::seconds>(now - last) >= kIdleAfter;
  });
}
}  // namespace

// Whether a decoded frame is above -60 dB. Squares of samples only add up, so once
// the running sum (taken in the same order as the full level) is well past the
// line, the full level is too, and most frames of speech are settled in a few
// dozen samples. Anything close to the line gets the full level.
bool audible(std::span<const float> x) {
  const float settled = 2e-6F * static_cast<float>(x.size());  // a mean square of 2e-6 is -57 dB
  float sum = 0.0F;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sum += x[i] * x[i];
    if ((i & 31U) == 31U && sum > settled) return true;
  }
  return frame_level_db(x) > kActiveDb;
}

namespace {
void add_scaled(float* __restrict to, const float* __restrict from, float g) {
  for (int i = 0; i < kFrameSamples; ++i) to[i] += from[i] * g;
}
}  // namespace

bool mix_voice_block(AudioShared& shared, Clock::time_point now, float* left, float* right) {
  bool heard = false;
  // Voice is one channel, added to both sides alike: it is summed once, in the
  // same order, and the right side starts as a copy of the left.
  std::fill(left, left + kFrameSamples, 0.0F);
  std::lock_guard peers_lock(shared.peers_mutex);
  std::lock_guard volumes_lock(shared.volumes_mutex);
  drop_idle(shared.peers, now);
  for (auto& [ssrc, peer] : shared.peers) {
    const float g = gain_of(shared.volumes, ssrc);
    const JitterPop p = peer.jitter.pop(now);
    if (p.kind == JitterPop::Kind::NotReady) continue;
    heard = true;
    if (p.kind == JitterPop::Kind::Decoded && g > 0.0F && audible(p.samples)) peer.last_active = now;
    add_scaled(left, p.samples.data(), g);
  }
  std::copy(left, left + kFrameSamples, right);
  std::lock_guard screen_lock(shared.screen_peers_mutex);
  drop_idle(shared.screen_peers, now);
  for (auto& [ssrc, peer] : shared.screen_peers) {
    const float g = gain_of(shared.volumes, ssrc);
    const JitterPop p = peer.jitter.pop(now);
    if (p.kind == JitterPop::Kind::NotReady) continue;
    heard = true;
    const float* s = p.samples.data();
    for (int i = 0; i < kFrameSamples; ++i) {
      left[i] += s[2 * i] * g;
      right[i] += s[2 * i + 1] * g;
    }
  }
  return heard;
}

SpeakerWriter::SpeakerWriter(std::uint16_t channels, std::uint32_t rate)
    : channels_(std::clamp<std::uint16_t>(channels, 1, kChunk)),
      passthrough_(rate == kVoiceRate),
      left_rs_(static_cast<double>(kVoiceRate) / static_cast<double>(rate)),
      right_rs_(static_cast<double>(kVoiceRate) / static_cast<double>(rate)) {
  out_left_.reserve(1920);
  out_right_.reserve(1920);
}

void SpeakerWriter::write(const float* left, const float* right, float gain, RingProducer& ring,
                          std::size_t max_frames) {
  const float* l = left;
  const float* r = right;
  std::size_t m = kFrameSamples;
  if (!passthrough_) {
    left_rs_.process({left, static_cast<std::size_t>(kFrameSamples)}, out_left_);
    right_rs_.process({right, static_cast<std::size_t>(kFrameSamples)}, out_right_);
    l = out_left_.data();
    r = out_right_.data();
    m = std::min(out_left_.size(), out_right_.size());
  }
  m = std::min(m, max_frames);
  // Laid out a chunk at a time and handed to the ring in one move per chunk.
  float chunk[kChunk];
  const std::size_t frames_per_chunk = kChunk / std::max<std::size_t>(channels_, 1);
  for (std::size_t at = 0; at < m; at += frames_per_chunk) {
    const std::size_t end = std::min(m, at + frames_per_chunk);
    std::size_t k = 0;
    for (std::size_t i = at; i < end; ++i) {
      const float lv = std::clamp(l[i] * gain, -1.0F, 1.0F);
      const float rv = std::clamp(r[i] * gain, -1.0F, 1.0F);
      if (channels_ == 1) {
        chunk[k++] = (lv + rv) * 0.5F;
      } else {
        chunk[k++] = lv;
        chunk[k++] = rv;
        for (std::uint16_t c = 2; c < channels_; ++c) chunk[k++] = 0.0F;
      }
    }
    ring.push_all(chunk, k);
  }
  out_left_.clear();
  out_right_.clear();
}

void audio_mix_thread_main(std::shared_ptr<AudioShared> shared, RingProducer speaker, std::uint16_t channels,
                           std::uint32_t rate) {
  set_thread_name("pilsar-audio-mix");
  const std::size_t fill_target = static_cast<std::size_t>(rate) * channels / 25;
  float left[kFrameSamples];
  float right[kFrameSamples];
  SpeakerWriter writer(channels, rate);
  while (!shared->stop.load(std::memory_order_relaxed)) {
    const std::size_t queued = speaker.queued();
    if (queued >= fill_target) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      continue;
    }
    const bool heard = mix_voice_block(*shared, Clock::now(), left, right);
    const float gain =
        shared->deafened.load(std::memory_order_relaxed) ? 0.0F : shared->output_volume.load(std::memory_order_relaxed);
    // Silence only tops the ring up to the fill target: a whole block of it would
    // queue up to 20 ms more ahead of the next voice that starts.
    const std::size_t limit = heard ? SIZE_MAX : (fill_target - queued + channels - 1) / channels;
    writer.write(left, right, gain, speaker, limit);
  }
}

}  // namespace pilsar::audio
