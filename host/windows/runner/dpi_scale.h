#ifndef RUNNER_DPI_SCALE_H_
#define RUNNER_DPI_SCALE_H_

// The window's place at a monitor's density: logical pixels at the reference density of 96 DPI,
// scaled by DPI / 96, each product truncated toward zero.

namespace runner {

inline constexpr unsigned kReferenceDpi = 96;

struct WindowPlacement {
  int x = 0;
  int y = 0;
  int width = 0;   // outer size, frame included
  int height = 0;

  bool operator==(const WindowPlacement&) const = default;
};

double ScaleForDpi(unsigned dpi);
int Scale(int logical, double scale);
WindowPlacement ScaleWindowPlacement(int x, int y, int width, int height, unsigned dpi);

}  // namespace runner

#endif  // RUNNER_DPI_SCALE_H_
