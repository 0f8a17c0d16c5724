#include "core/providers/pose.h"

#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/numbers.h"

#include <cmath>
#include <numbers>

namespace core {

namespace {

double readFinitePoseNumber(const platform::ordered_json& json, const char* key) {
  const platform::ordered_json* value = platform::findKey(json, key);
  if (value == nullptr || !platform::isNumber(*value)) {
    throw platform::FormatException(std::string("End-effector pose field ") + key + " must be finite");
  }
  const double number = value->get<double>();
  if (!std::isfinite(number)) {
    throw platform::FormatException(std::string("End-effector pose field ") + key + " must be finite");
  }
  return number;
}

}  // namespace

std::map<std::string, double> EulerZYX::toMap() const { return {{"rx", rx}, {"ry", ry}, {"rz", rz}}; }

EulerZYX quaternionToEulerZYX(double qw, double qx, double qy, double qz) {
  double n = std::sqrt(qw * qw + qx * qx + qy * qy + qz * qz);
  if (std::isnan(n) || !(n > 1e-9)) n = 1.0;
  const double w = qw / n;
  const double x = qx / n;
  const double y = qy / n;
  const double z = qz / n;
  const double s = 2.0 * (w * y - z * x);
  EulerZYX out;
  out.ry = std::abs(s) >= 1.0 ? std::copysign(std::numbers::pi / 2.0, s) : std::asin(s);
  out.rx = std::atan2(2.0 * (w * x + y * z), 1.0 - 2.0 * (x * x + y * y));
  out.rz = std::atan2(2.0 * (w * z + x * y), 1.0 - 2.0 * (z * z + y * y));
  return out;
}

Pose Pose::fromJson(const platform::ordered_json& json) {
  const double x = readFinitePoseNumber(json, "x");
  const double y = readFinitePoseNumber(json, "y");
  const double z = readFinitePoseNumber(json, "z");
  const double qw = readFinitePoseNumber(json, "qw");
  const double qx = readFinitePoseNumber(json, "qx");
  const double qy = readFinitePoseNumber(json, "qy");
  const double qz = readFinitePoseNumber(json, "qz");
  return fromComponents(x, y, z, qw, qx, qy, qz);
}

Pose Pose::fromComponents(double x, double y, double z, double qw, double qx, double qy, double qz) {
  for (const double component : {x, y, z}) {
    if (!std::isfinite(component)) throw platform::FormatException("End-effector pose must be finite");
  }
  const double n = std::sqrt(qw * qw + qx * qx + qy * qy + qz * qz);
  if (!std::isfinite(n) || !(n > 1e-9)) {
    throw platform::FormatException("End-effector quaternion must be a finite non-zero vector");
  }
  return Pose{x, y, z, qw / n, qx / n, qy / n, qz / n};
}

QuaternionWXYZ eulerZYXToQuaternion(double roll, double pitch, double yaw) {
  const double cr = std::cos(roll / 2), sr = std::sin(roll / 2);
  const double cp = std::cos(pitch / 2), sp = std::sin(pitch / 2);
  const double cy = std::cos(yaw / 2), sy = std::sin(yaw / 2);
  return QuaternionWXYZ{cr * cp * cy + sr * sp * sy, sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy,
                        cr * cp * sy - sr * sp * cy};
}

EulerZYX Pose::eulerZYX() const { return quaternionToEulerZYX(qw, qx, qy, qz); }

QString Pose::toString() const {
  const EulerZYX e = eulerZYX();
  return QStringLiteral("Pose(x: %1, y: %2, z: %3, roll: %4, pitch: %5, yaw: %6 rad)")
      .arg(platform::toFixed(x, 3), platform::toFixed(y, 3), platform::toFixed(z, 3),
           platform::toFixed(e.rx, 3), platform::toFixed(e.ry, 3), platform::toFixed(e.rz, 3));
}

}  // namespace core
