#pragma once
// Exact conversions between device sample formats and the engine's floats.
#include <cmath>
#include <cstdint>

namespace pilsar::audio {

inline float s32_to_float(std::int32_t x) { return static_cast<float>(static_cast<double>(x) * 0x1p-31); }
inline float s16_to_float(std::int16_t x) { return static_cast<float>(x) * 0x1p-15F; }
inline float u16_to_float(std::uint16_t x) { return static_cast<float>(static_cast<int>(x) - 32768) * 0x1p-15F; }

inline std::int32_t float_to_s32(float s) {
  if (std::isnan(s)) return 0;
  const double v = static_cast<double>(s) * 2147483648.0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

// Full scale (1.0 x 32768) lies just outside the 16-bit range, so saturate.
inline std::int16_t float_to_s16(float s) {
  if (std::isnan(s)) return 0;
  float v = s * 32768.0F;
  if (v > 32767.0F) v = 32767.0F;
  if (v < -32768.0F) v = -32768.0F;
  return static_cast<std::int16_t>(v);
}

inline std::uint16_t float_to_u16(float s) {
  return static_cast<std::uint16_t>(static_cast<int>(float_to_s16(s)) + 32768);
}

}  // namespace pilsar::audio
