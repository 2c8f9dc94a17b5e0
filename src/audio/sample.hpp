/*
 * Converts between the engine's floats and the device formats F32, S32, S16 and U16, scaling so
 * that full scale maps to ±1.0. The byte-level read and write helpers dispatch on SampleFormat and
 * copy through memcpy, so the pointers need no alignment. Other reads as 0.0 and writes nothing.
 */
#pragma once
// Exact conversions between device sample formats and the engine's floats.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pilsar::audio {

enum class SampleFormat : std::uint8_t { F32, S32, S16, U16, Other };

// Other is the one format with no size and gives 0.
inline std::size_t sample_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32:
    case SampleFormat::S32:
      return 4;
    case SampleFormat::S16:
    case SampleFormat::U16:
      return 2;
    case SampleFormat::Other:
      break;
  }
  return 0;
}


// Each signed input is scaled by a power of two, so -32768 gives exactly -1.0 and 32767 gives just
// under 1.0. S32 is multiplied in double because a float cannot hold every 32-bit value.
inline float s32_to_float(std::int32_t x) { return static_cast<float>(static_cast<double>(x) * 0x1p-31); }
inline float s16_to_float(std::int16_t x) { return static_cast<float>(x) * 0x1p-15F; }
// The value is offset by 32768 first, so 0 maps to -1.0 and 32768 maps to 0.0.
inline float u16_to_float(std::uint16_t x) { return static_cast<float>(static_cast<int>(x) - 32768) * 0x1p-15F; }

// NaN gives 0, and anything at or beyond ±1.0 saturates, so 1.0 yields INT32_MAX instead of
// overflowing the cast.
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

// Offsets the saturated signed value, so -1.0 gives 0 and 1.0 gives 65535.
inline std::uint16_t float_to_u16(float s) {
  return static_cast<std::uint16_t>(static_cast<int>(float_to_s16(s)) + 32768);
}

// One sample of any accepted format, for code off the callback path.
inline void write_float_sample(SampleFormat f, float v, std::byte* p) {
  switch (f) {
    case SampleFormat::F32: std::memcpy(p, &v, 4); break;
    case SampleFormat::S32: {
      const std::int32_t x = float_to_s32(v);
      std::memcpy(p, &x, 4);
      break;
    }
    case SampleFormat::S16: {
      const std::int16_t x = float_to_s16(v);
      std::memcpy(p, &x, 2);
      break;
    }
    case SampleFormat::U16: {
      const std::uint16_t x = float_to_u16(v);
      std::memcpy(p, &x, 2);
      break;
    }
    case SampleFormat::Other: break;
  }
}

// Other returns 0.0 without reading p.
inline float read_float_sample(SampleFormat f, const std::byte* p) {
  switch (f) {
    case SampleFormat::F32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case SampleFormat::S32: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return s32_to_float(v);
    }
    case SampleFormat::S16: {
      std::int16_t v;
      std::memcpy(&v, p, 2);
      return s16_to_float(v);
    }
    case SampleFormat::U16: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return u16_to_float(v);
    }
    case SampleFormat::Other: break;
  }
  return 0.0F;
}

}  // namespace pilsar::audio
