#pragma once

// Colours of the scene graph are linear RGB (components may exceed 1 for light panels).
// 24-bit numbers such as the theme's 0x16191D are sRGB: `fromHex` decodes them to linear, `hex`
// encodes back, so a colour round-trips exactly.

#include <cstdint>

namespace platform::scene {

struct Color {
  float r = 1, g = 1, b = 1;

  constexpr Color() = default;
  constexpr Color(float r, float g, float b) : r(r), g(g), b(b) {}
  bool operator==(const Color&) const = default;

  // Linear components given as they are.
  static constexpr Color linear(float r, float g, float b) { return {r, g, b}; }
  // An sRGB 0xRRGGBB number.
  static Color fromHex(std::uint32_t rgb);
  // The sRGB 0xRRGGBB number of the colour (components clamped to 0..1).
  std::uint32_t hex() const;

  Color operator*(float s) const { return {r * s, g * s, b * s}; }

  static float srgbToLinear(float c);
  static float linearToSrgb(float c);
};

}  // namespace platform::scene
