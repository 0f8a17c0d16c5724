#pragma once

// The joint ranges of the arm in degrees, both ends included. They bound block program
// parameters, joint trajectory frames and joint targets; values are compared in radians.

#include <array>
#include <cstddef>

namespace core {

struct JointLimitDeg {
  double min;
  double max;
};

inline constexpr std::array<JointLimitDeg, 6> kJointLimitsDeg = {{
    {-180, 180},  // J1
    {-125, 125},  // J2
    {-125, 125},  // J3
    {-180, 180},  // J4
    {-90, 90},    // J5
    {-90, 90},    // J6
}};

// Degrees to radians, as every joint limit check converts.
inline constexpr double kDegToRad = 0.017453292519943295;

// Whether `radians` lies within the range of joint `index` (0..5). NaN never does.
inline bool withinJointLimit(int index, double radians) {
  const JointLimitDeg& limit = kJointLimitsDeg[static_cast<std::size_t>(index)];
  return radians >= limit.min * kDegToRad && radians <= limit.max * kDegToRad;
}

}  // namespace core
