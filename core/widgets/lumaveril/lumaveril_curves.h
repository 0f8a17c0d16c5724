#pragma once

// Easing curves of the design system's motion (value 0..1 in, 0..1 out).

#include <algorithm>

namespace lumaveril_curves {

inline double clampUnit(double t) { return std::clamp(t, 0.0, 1.0); }

inline double easeOutQuart(double t) {
  const double u = 1.0 - clampUnit(t);
  return 1.0 - u * u * u * u;
}

inline double easeOutCubic(double t) {
  const double u = 1.0 - clampUnit(t);
  return 1.0 - u * u * u;
}

}  // namespace lumaveril_curves
