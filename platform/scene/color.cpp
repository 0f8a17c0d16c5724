/*
 * Converts between packed 8-bit sRGB numbers and linear float components, applying the transfer
 * curve or its inverse to each channel separately.
 */
#include "platform/scene/color.h"

#include <algorithm>
#include <cmath>

namespace platform::scene {

float Color::srgbToLinear(float c) {
  return c < 0.04045f ? c * 0.0773993808f : std::pow(c * 0.9478672986f + 0.0521327014f, 2.4f);
}

float Color::linearToSrgb(float c) {
  return c < 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 0.41666f) - 0.055f;
}

Color Color::fromHex(std::uint32_t rgb) {
  auto channel = [&](int shift) { return srgbToLinear(float((rgb >> shift) & 0xFF) / 255.0f); };
  return {channel(16), channel(8), channel(0)};
}

std::uint32_t Color::hex() const {
  auto channel = [](float c) {
    // Clamping first limits bright components, so 1.5 gives 255; rounding rather than truncating
    // absorbs small float errors.
    return std::uint32_t(std::lround(std::clamp(linearToSrgb(std::clamp(c, 0.0f, 1.0f)), 0.0f, 1.0f) * 255.0f));
  };
  return (channel(r) << 16) | (channel(g) << 8) | channel(b);
}

}  // namespace platform::scene
