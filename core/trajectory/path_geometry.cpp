/*
 * Measures vectors and orientations for the path types and writes them as text. Normalising
 * divides by the same length() callers see, and both toString methods share one formatter.
 */
#include "core/trajectory/path_geometry.h"

#include "core/utils/quaternion_interpolation.h"
#include "platform/text/numbers.h"

#include <algorithm>
#include <cmath>

namespace core {

namespace {

QString triple(const char* kind, double x, double y, double z) {
  return QString::fromLatin1(kind) + QLatin1Char('(') + platform::toFixed(x, 3) + QStringLiteral(", ") +
         platform::toFixed(y, 3) + QStringLiteral(", ") + platform::toFixed(z, 3) + QLatin1Char(')');
}

}  // namespace

double Vector3D::length() const { return std::sqrt(x * x + y * y + z * z); }

Vector3D Vector3D::normalized() const {
  const double l = length();
  if (l < 1e-10) return Vector3D{};
  return Vector3D{x / l, y / l, z / l};
}

QString Vector3D::toString() const { return triple("Vector3D", x, y, z); }

QString Point3D::toString() const { return triple("Point3D", x, y, z); }

double PathPoint::angularDistanceTo(const PathPoint& other) const {
  const QuaternionValue a = normalizeQuaternion(QuaternionValue{qw, qx, qy, qz});
  const QuaternionValue b = normalizeQuaternion(QuaternionValue{other.qw, other.qx, other.qy, other.qz});
  // The clamp keeps a dot product rounded just past 1 from making acos return NaN. The absolute
  // value merges q with −q and caps acos at π/2. A quarter turn gives 0.7071, so 2 · π/4 = π/2.
  const double d = std::abs(std::clamp(quaternionDot(a, b), -1.0, 1.0));
  return 2.0 * std::acos(d);
}

}  // namespace core
