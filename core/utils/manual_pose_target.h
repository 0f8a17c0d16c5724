#pragma once

// What the operator set on the pose page, turned into one absolute Cartesian target for the
// arm's end effector. A relative request is composed with the current pose: its rotation about
// the tool's own axes, its offset in the base frame. Holds no state and sends nothing; a
// refusal is a platform::FormatException whose message is the Chinese text the page shows.

#include "platform/text/json_fwd.h"

namespace core {

// An absolute target: position in metres in the arm's base frame, unit quaternion scalar first.
// All seven numbers are finite.
struct ResolvedManualPoseTarget {
  double x = 0;
  double y = 0;
  double z = 0;
  double qw = 1;
  double qx = 0;
  double qy = 0;
  double qz = 0;

  // Exactly "mode" = "absolute", "x", "y", "z", "qw", "qx", "qy", "qz", in this order (also for a
  // target that came from a relative request).
  platform::ordered_json toWireFields() const;

  bool operator==(const ResolvedManualPoseTarget&) const = default;
};

// The requested orientation (for a relative request: the rotation to add), the current pose
// (read only when `relative`), and the requested position (for a relative request: the offset
// to add). The first failing check decides the message: the requested quaternion ("相对旋转" or
// "目标姿态" + "四元数必须是有限的非零向量"), the current one ("当前姿态…"), the composed one
// ("目标姿态…"), then each position axis in turn ("X 位置必须是有限数值", then Y, then Z).
ResolvedManualPoseTarget resolveManualPoseTarget(bool relative, double requestedQw, double requestedQx,
                                                 double requestedQy, double requestedQz, double currentQw,
                                                 double currentQx, double currentQy, double currentQz, double currentX,
                                                 double currentY, double currentZ, double requestedX, double requestedY,
                                                 double requestedZ);

}  // namespace core
