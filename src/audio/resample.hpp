#pragma once
// Linear-interpolation rate converter. It runs one input sample behind so the
// fractional position carries across blocks without losing or repeating output.
#include <span>
#include <vector>

namespace pilsar::audio {

struct LinearResampler {
  double ratio = 1.0;  // input samples per output sample
  double pos = 0.0;
  float last = 0.0F;

  LinearResampler() = default;
  explicit LinearResampler(double r) : ratio(r) {}

  void process(std::span<const float> input, std::vector<float>& output);
};

}  // namespace pilsar::audio
