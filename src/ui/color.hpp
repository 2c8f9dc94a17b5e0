#pragma once
// Colours as four floats in 0..1, straight (not premultiplied) alpha.
#include <cstdint>

namespace pilsar::ui {

struct Color {
  float r = 0, g = 0, b = 0, a = 1;

  static constexpr Color rgb8(std::uint8_t r, std::uint8_t g, std::uint8_t b, float a = 1.0f) {
    return {r / 255.0f, g / 255.0f, b / 255.0f, a};
  }
  // 0xRRGGBB
  static constexpr Color hex(std::uint32_t v, float a = 1.0f) {
    return rgb8(std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v), a);
  }
  constexpr Color with_alpha(float alpha) const { return {r, g, b, alpha}; }
  friend constexpr bool operator==(const Color&, const Color&) = default;
};

inline constexpr Color BLACK{0, 0, 0, 1};
inline constexpr Color WHITE{1, 1, 1, 1};
inline constexpr Color TRANSPARENT{0, 0, 0, 0};

// Moves r, g and b of a by t toward b on the stored values; the result is opaque.
constexpr Color mix(Color a, Color b, float t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, 1.0f};
}

}  // namespace pilsar::ui
