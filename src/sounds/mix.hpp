#pragma once
// The playing cues of an open output and the mix that fills the device's buffers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace pilsar::sounds {

struct ActiveClip {
  std::shared_ptr<const std::vector<float>> samples;  // resampled to the output's rate
  std::size_t len = 0;
  std::size_t pos = 0;
  float gain = 1.0F;
};

// Shared between the sounds thread (appends, tests for empty) and the data callback.
struct ActiveList {
  std::mutex mu;
  std::vector<ActiveClip> clips;
};

// Fills `frames` interleaved frames: the clamped sum of every playing clip on
// channels 0 and 1, silence on the others; then drops the finished clips.
// Allocates nothing.
template <class Sample, class Convert>
void mix_into(ActiveList& list, Sample* out, std::size_t frames, std::uint16_t channels, Sample silence,
              Convert convert) {
  std::lock_guard lock(list.mu);
  auto& clips = list.clips;
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0F;
    for (auto& c : clips) {
      if (c.pos < c.len) sum += c.gain * (*c.samples)[c.pos++];
    }
    sum = std::clamp(sum, -1.0F, 1.0F);
    Sample* frame = out + f * channels;
    const Sample v = convert(sum);
    for (std::uint16_t ch = 0; ch < channels; ++ch) frame[ch] = ch < 2 ? v : silence;
  }
  std::erase_if(clips, [](const ActiveClip& c) { return c.pos >= c.len; });
}

}  // namespace pilsar::sounds
