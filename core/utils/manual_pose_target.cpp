/*
 * Resolves a requested pose, absolute or relative to the current one, into a single checked target
 * and writes that as JSON fields. Quaternions are normalized before use, a relative request is
 * then composed with the current pose, and the position is checked last, once it is final.
 * Failures leave by exception, so a returned target has passed the checks on its path.
 */
#include "core/utils/manual_pose_target.h"

#include "platform/text/errors.h"
#include "platform/text/json.h"

#include <QString>

#include <array>
#include <cmath>

namespace core {

namespace {

using Wxyz = std::array<double, 4>;

// The quaternion divided by its norm; refused (with the label before the message) when the norm
// is infinite, not a number or not above 1e-9.
Wxyz _normalizeQuaternion(const char* label, double w, double x, double y, double z) {
  const double norm = std::sqrt(w * w + x * x + y * y + z * z);
  // Finite components can still fail here: 1e200 squared overflows, which makes the norm infinite.
  if (!std::isfinite(norm) || !(norm > 1e-9)) {
    throw platform::FormatException(QString::fromUtf8(label) + QStringLiteral("四元数必须是有限的非零向量"));
  }
  return {w / norm, x / norm, y / norm, z / norm};
}

void requireFinitePosition(const char* axis, double value) {
  if (!std::isfinite(value)) throw platform::FormatException(QString::fromLatin1(axis) + QStringLiteral(" 位置必须是有限数值"));
}

}  // namespace

platform::ordered_json ResolvedManualPoseTarget::toWireFields() const {
  return platform::ordered_json{{"mode", "absolute"}, {"x", x},   {"y", y},   {"z", z},
                                {"qw", qw},           {"qx", qx}, {"qy", qy}, {"qz", qz}};
}

ResolvedManualPoseTarget resolveManualPoseTarget(bool relative, double requestedQw, double requestedQx,
                                                 double requestedQy, double requestedQz, double currentQw,
                                                 double currentQx, double currentQy, double currentQz, double currentX,
                                                 double currentY, double currentZ, double requestedX, double requestedY,
                                                 double requestedZ) {
  const Wxyz r =
      _normalizeQuaternion(relative ? "相对旋转" : "目标姿态", requestedQw, requestedQx, requestedQy, requestedQz);
  ResolvedManualPoseTarget out;
  Wxyz q = r;
  if (relative) {
    // Read only here, so an absolute request succeeds even when the current pose is unusable. Two
    // quarter turns about z, each (0.707, 0, 0, 0.707), compose to w = 0.5 - 0.5 = 0 and z = 0.5 +
    // 0.5 = 1, a half turn.
    const Wxyz c = _normalizeQuaternion("当前姿态", currentQw, currentQx, currentQy, currentQz);
    // current × requested: the requested rotation turns about the tool's own axes.
    q = _normalizeQuaternion("目标姿态",  //
                             c[0] * r[0] - c[1] * r[1] - c[2] * r[2] - c[3] * r[3],
                             c[0] * r[1] + c[1] * r[0] + c[2] * r[3] - c[3] * r[2],
                             c[0] * r[2] - c[1] * r[3] + c[2] * r[0] + c[3] * r[1],
                             c[0] * r[3] + c[1] * r[2] - c[2] * r[1] + c[3] * r[0]);
    // The offset is in the base frame, not rotated into the tool's.
    out.x = currentX + requestedX;
    out.y = currentY + requestedY;
    out.z = currentZ + requestedZ;
  } else {
    out.x = requestedX;
    out.y = requestedY;
    out.z = requestedZ;
  }
  // Checked after the sum, so this also catches a non-finite current position and two finite
  // values whose sum overflows.
  requireFinitePosition("X", out.x);
  requireFinitePosition("Y", out.y);
  requireFinitePosition("Z", out.z);
  out.qw = q[0];
  out.qx = q[1];
  out.qy = q[2];
  out.qz = q[3];
  return out;
}

}  // namespace core
