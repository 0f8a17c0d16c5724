/*
 * Blends two orientations linearly and rescales the result to unit length, with a fallback at each
 * normalisation.
 */
#include "core/utils/quaternion_interpolation.h"

#include <cmath>

namespace core {

double quaternionDot(const QuaternionValue& a, const QuaternionValue& b) {
  return a.qw * b.qw + a.qx * b.qx + a.qy * b.qy + a.qz * b.qz;
}

QuaternionValue normalizeQuaternion(const QuaternionValue& q, const QuaternionValue& fallback) {
  const double s = quaternionDot(q, q);
  // 1e-24 is a squared length, so vectors of length 1e-12 or shorter take the fallback.
  if (!std::isfinite(s) || !(s > 1e-24)) return fallback;
  const double k = 1.0 / std::sqrt(s);
  return QuaternionValue{q.qw * k, q.qx * k, q.qy * k, q.qz * k};
}

QuaternionValue interpolateQuaternionShortestPath(const QuaternionValue& a, const QuaternionValue& b, double t) {
  const QuaternionValue from = normalizeQuaternion(a);
  QuaternionValue to = normalizeQuaternion(b, from);
  // q and −q are the same rotation; with a dot product of at least 0 the blend cannot pass through
  // zero for t in 0..1.
  if (quaternionDot(from, to) < 0) to = QuaternionValue{-to.qw, -to.qx, -to.qy, -to.qz};
  const QuaternionValue blend{from.qw + (to.qw - from.qw) * t, from.qx + (to.qx - from.qx) * t,
                              from.qy + (to.qy - from.qy) * t, from.qz + (to.qz - from.qz) * t};
  return normalizeQuaternion(blend, from);
}

}  // namespace core
