#pragma once

// A texture request: the view's logical size, its device pixel ratio, and whether it asks for a
// surface-producer target. Pixel sizes are the logical ones times the ratio, truncated.

namespace tessel_angle {

struct AngleOptions {
  int width = 0;
  int height = 0;
  double dpr = 1.0;
  bool useSurfaceProducer = false;

  int pixelWidth() const noexcept { return static_cast<int>(width * dpr); }
  int pixelHeight() const noexcept { return static_cast<int>(height * dpr); }
};

}  // namespace tessel_angle
