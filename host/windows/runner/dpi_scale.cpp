/*
 * Turns a logical window rectangle into physical pixels, using one factor for all four values.
 */
#include "dpi_scale.h"

namespace runner {

double ScaleForDpi(unsigned dpi) { return static_cast<double>(dpi) / kReferenceDpi; }

int Scale(int logical, double scale) { return static_cast<int>(logical * scale); }

WindowPlacement ScaleWindowPlacement(int x, int y, int width, int height, unsigned dpi) {
  const double scale = ScaleForDpi(dpi);
  // At 120 DPI the factor is 1.25: x = 10 gives 12.5 and becomes 12, and width 1280 becomes 1600.
  return {Scale(x, scale), Scale(y, scale), Scale(width, scale), Scale(height, scale)};
}

}  // namespace runner
