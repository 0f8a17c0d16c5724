#pragma once

#include <map>
#include <utility>

namespace core {

// Range of each joint slider in radians, by joint id 1..6: ±180°, ±125°, ±125°, ±180° converted
// with 0.017453292519943295 rad/°, and the wrist joints 5 and 6 at the fixed ±1.570796.
inline const std::map<int, std::pair<double, double>>& kJointSliderLimitsRad() {
  static const std::map<int, std::pair<double, double>> limits = [] {
    constexpr double kDegToRad = 0.017453292519943295;
    std::map<int, std::pair<double, double>> m;
    const double degrees[] = {180, 125, 125, 180};
    for (int joint = 1; joint <= 4; ++joint) {
      const double r = degrees[joint - 1] * kDegToRad;
      m[joint] = {-r, r};
    }
    m[5] = {-1.570796, 1.570796};
    m[6] = {-1.570796, 1.570796};
    return m;
  }();
  return limits;
}

}  // namespace core
