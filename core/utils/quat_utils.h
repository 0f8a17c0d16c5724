#pragma once

// A small quaternion with its vector part first (x, y, z, w), for pose arithmetic that reads and
// writes that order (the trajectory executor's targets, the VR teleoperation's poses).

#include "platform/text/json_fwd.h"

namespace core {

struct Quat {
  double x = 0;
  double y = 0;
  double z = 0;
  double w = 1;

  // The Hamilton product this × q.
  Quat operator*(const Quat& q) const;
  // The conjugate (−x, −y, −z, w), not divided by the norm: the inverse of a unit quaternion only.
  Quat inverse() const;

  bool operator==(const Quat&) const = default;
};

// A Quat from a map's "qx", "qy", "qz" and "qw": each may be absent or null (then 0, and 1 for
// "qw") or a number; anything else fails with platform::TypeError. Not normalised. A value that
// is no map fails the same way.
Quat quatFromMap(const platform::ordered_json& map);

}  // namespace core
