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

bool mix_voice_block(AudioShared& shared, Clock::time_point now, float* left, float* right) {
  bool heard = false;
  std::fill(left, left + kFrameSamples, 0.0F);
  std::fill(right, right + kFrameSamples, 0.0F);
  std::lock_guard peers_lock(shared.peers_mutex);
  std::lock_guard volumes_lock(shared.volumes_mutex);
  drop_idle(shared.peers, now);
  for (auto& [ssrc, peer] : shared.peers) {
    const float g = gain_of(shared.volumes, ssrc);
    const JitterPop p = peer.jitter.pop(now);
    if (p.kind == JitterPop::Kind::NotReady) continue;
    heard = true;
    if (p.kind == JitterPop::Kind::Decoded && g > 0.0F && frame_level_db(p.samples) > kActiveDb)
      peer.last_active = now;
    for (int i = 0; i < kFrameSamples; ++i) {
      left[i] += p.samples[static_cast<std::size_t>(i)] * g;
      right[i] += p.samples[static_cast<std::size_t>(i)] * g;
    }
  }
  std::lock_guard screen_lock(shared.screen_peers_mutex);
  drop_idle(shared.screen_peers, now);
  for (auto& [ssrc, peer] : shared.screen_peers) {
    const float g = gain_of(shared.volumes, ssrc);
    const JitterPop p = peer.jitter.pop(now);
    if (p.kind == JitterPop::Kind::NotReady) continue;
    heard = true;
    for (int i = 0; i < kFrameSamples; ++i) {
      left[i] += p.samples[2 * static_cast<std::size_t>(i)] * g;
      right[i] += p.samples[2 * static_cast<std::size_t>(i) + 1] * g;
    }
  }
  return heard;
}

SpeakerWriter::SpeakerWriter(std::uint16_t channels, std::uint32_t rate)
    : channels_(channels),
      passthrough_(rate == kVoiceRate),
      left_rs_(static_cast<double>(kVoiceRate) / static_cast<double>(rate)),
      right_rs_(static_cast<double>(kVoiceRate) / static_cast<double>(rate)) {
  out_left_.reserve(1920);
  out_right_.reserve(1920);
}

void SpeakerWriter::write(const float* left, const float* right, float gain, RingProducer& ring,
                          std::size_t max_frames) {
  const std::span<const float> l{left, static_cast<std::size_t>(kFrameSamples)};
  const std::span<const float> r{right, static_cast<std::size_t>(kFrameSamples)};
  if (passthrough_) {
    out_left_.assign(l.begin(), l.end());
    out_right_.assign(r.begin(), r.end());
  } else {
    left_rs_.process(l, out_left_);
    right_rs_.process(r, out_right_);
  }
  const std::size_t m = std::min({out_left_.size(), out_right_.size(), max_frames});
  for (std::size_t i = 0; i < m; ++i) {
    const float lv = std::clamp(out_left_[i] * gain, -1.0F, 1.0F);
    const float rv = std::clamp(out_right_[i] * gain, -1.0F, 1.0F);
    if (channels_ == 1) {
      ring.push((lv + rv) * 0.5F);
    } else {
      ring.push(lv);
      ring.push(rv);
      for (std::uint16_t c = 2; c < channels_; ++c) ring.push(0.0F);
    }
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
