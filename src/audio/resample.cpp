/*
 * Interpolates between the samples either side of the fractional position pos, then steps pos by
 * ratio; index 0 blends from the previous block's last sample.
 */
#include "audio/resample.hpp"

#include <cmath>
#include <cstddef>

namespace pilsar::audio {

void LinearResampler::process(std::span<const float> input, std::vector<float>& output) {
  if (ratio == 1.0) {
    output.insert(output.end(), input.begin(), input.end());
    return;
  }
  const auto n = static_cast<double>(input.size());
  while (pos < n) {
    const double f = std::floor(pos);
    const auto i = static_cast<std::size_t>(f);
    const float prev = f < 1.0 ? last : input[i - 1];
    const float cur = input[i];
    output.push_back(prev + (cur - prev) * static_cast<float>(pos - f));
    pos += ratio;
  }
  pos -= n;
  if (!input.empty()) last = input.back();
}

}  // namespace pilsar::audio
