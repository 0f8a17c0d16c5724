/*
 * Generates straight and circular paths and gives every sample a time and speeds. Both generators
 * validate the constraints and their own configuration, derive a sample count from the path
 * length, place the samples evenly and hand them to TimeParameterization::parameterize. That
 * treats each segment as a move of its own, timed by a trapezoidal velocity profile, and adds the
 * times up. Validation has to come first, because the later steps divide by the limits.
 */
#include "core/trajectory/path_generators.h"

#include "core/communication/io_errors.h"
#include "core/utils/quaternion_interpolation.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

namespace core {

namespace {

void requireFinite(const char* name, double value) {
  if (!std::isfinite(value)) {
    throw ArgumentError(QString::fromLatin1(name), QStringLiteral("must be finite"), platform::textForm(value));
  }
}

// The number of samples of a path `length` long, as a double: a finite but huge length gives a
// huge count here rather than an overflowing integer. Refused above the cap.
int pointCount(double length, double maxLinearVelocity) {
  // One sample more than there are intervals, so both ends are included: 0.5 m at 0.25 m/s takes 2
  // s, which is 100 intervals and 101 samples. A path of no length still gets 2, which keeps count
  // - 1 from being zero in the generators.
  const double n = std::ceil(length / maxLinearVelocity * kTrajectorySampleRate);
  const double count = std::max(n + 1.0, 2.0);
  // Negated so that NaN, which fails every comparison, is refused as well.
  if (!(count <= kMaxTrajectoryPoints)) {
    // Below 2 to the power 53 a whole double is exact and fits the 64-bit integer, so it is
    // printed as one. Larger or infinite counts must not be cast and go through their text form.
    const QString value = std::abs(count) < 9007199254740992.0 ? QString::number(static_cast<std::int64_t>(count))
                                                               : platform::textForm(count);
    throw ArgumentError(QStringLiteral("numPoints"),
                        QStringLiteral("must not exceed ") + QString::number(kMaxTrajectoryPoints), value);
  }
  return static_cast<int>(count);
}

}  // namespace

void VelocityConstraints::validate() const {
  const std::pair<const char*, double> limits[] = {{"maxLinearVelocity", maxLinearVelocity},
                                                   {"maxLinearAcceleration", maxLinearAcceleration},
                                                   {"maxAngularVelocity", maxAngularVelocity},
                                                   {"maxAngularAcceleration", maxAngularAcceleration}};
  // Zero is refused as well as negatives: pointCount divides by maxLinearVelocity, and a zero
  // limit would make TrapezoidalProfile::compute return its default profile. The first bad limit
  // in the list is the one reported.
  for (const auto& [name, value] : limits) {
    if (!std::isfinite(value) || !(value > 0)) {
      throw ArgumentError(QString::fromLatin1(name), QStringLiteral("must be finite and greater than zero"),
                          platform::textForm(value));
    }
  }
}

double LineGeneratorConfig::length() const {
  const double dx = end.x - start.x;
  const double dy = end.y - start.y;
  const double dz = end.z - start.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The angles are in radians and the direction does not matter: 0 to -1.5 at radius 0.2 gives 0.3.
double CircleGeneratorConfig::arcLength() const { return radius * std::abs(endAngle - startAngle); }

// Returns unit vectors u and v that span the circle's plane, with u x v pointing along the normal,
// so growing angles turn counter-clockwise seen from the normal's tip. A normal of (0, 0, 1) gives
// u = (1, 0, 0) and v = (0, 1, 0).
std::pair<Vector3D, Vector3D> circlePlaneBasis(const Vector3D& normal) {
  const Vector3D n = normal.normalized();
  if (n.length() <= 1e-10) throw ArgumentError(QStringLiteral("normal"), QStringLiteral("must not be zero"), normal.toString());
  // The x axis serves as reference unless the normal lies close to it, where too little would
  // remain after removing the part along the normal. A normal of (1, 0, 0) therefore starts from
  // the y axis.
  Vector3D reference = std::abs(n.x) >= 0.9 ? Vector3D{0, 1, 0} : Vector3D{1, 0, 0};
  Vector3D uRaw = reference - n * reference.dot(n);
  if (uRaw.length() <= 1e-10) {
    reference = std::abs(n.y) >= 0.9 ? Vector3D{0, 0, 1} : Vector3D{0, 1, 0};
    uRaw = reference - n * reference.dot(n);
  }
  const Vector3D u = uRaw.normalized();
  const Vector3D v = n.cross(u).normalized();
  // Negated so that NaN lengths are refused too.
  if (!(u.length() > 1e-10 && v.length() > 1e-10)) {
    throw ArgumentError(QStringLiteral("无法为圆轨迹建立有效平面坐标系"));
  }
  return {u, v};
}

Trajectory LineGenerator::generate(const VelocityConstraints& constraints) const {
  constraints.validate();
  const LineGeneratorConfig& c = config_;
  const std::pair<const char*, double> fields[] = {
      {"start.x", c.start.x}, {"start.y", c.start.y}, {"start.z", c.start.z}, {"end.x", c.end.x},
      {"end.y", c.end.y},     {"end.z", c.end.z},     {"startQw", c.qw},      {"startQx", c.qx},
      {"startQy", c.qy},      {"startQz", c.qz},      {"endQw", c.qw},        {"endQx", c.qx},
      {"endQy", c.qy},        {"endQz", c.qz},        {"sampleRate", c.sampleRate}};
  // Done before any length is computed, so the error names the offending field and not a bad
  // sample count.
  for (const auto& [name, value] : fields) requireFinite(name, value);

  const double length = c.length();
  const int count = pointCount(length, constraints.maxLinearVelocity);
  // Both ends carry the one orientation, so the interpolation gives every sample the same value:
  // that orientation normalised (or the identity). It is computed once.
  const QuaternionValue orientation{c.qw, c.qx, c.qy, c.qz};
  const QuaternionValue q = interpolateQuaternionShortestPath(orientation, orientation, 0.0);
  std::vector<PathPoint> path;
  path.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // The cast keeps this from being an integer division. t runs from exactly 0 to exactly 1; with
    // 101 samples, i = 25 gives 0.25.
    const double t = static_cast<double>(i) / (count - 1);
    path.push_back(PathPoint{c.start.x + (c.end.x - c.start.x) * t, c.start.y + (c.end.y - c.start.y) * t,
                             c.start.z + (c.end.z - c.start.z) * t, q.qw, q.qx, q.qy, q.qz});
  }
  std::vector<TrajectoryPoint> points = TimeParameterization::parameterize(constraints, path);
  // The length is in metres, so 0.5 gives "Line_500mm".
  const QString name = QStringLiteral("Line_") + platform::toFixed(length * 1000.0, 0) + QStringLiteral("mm");
  return Trajectory(name, std::move(points), TrajectoryType::line);
}

Trajectory CircleGenerator::generate(const VelocityConstraints& constraints) const {
  constraints.validate();
  const CircleGeneratorConfig& c = config_;
  const std::pair<const char*, double> fields[] = {
      {"center.x", c.center.x}, {"center.y", c.center.y},     {"center.z", c.center.z}, {"radius", c.radius},
      {"normal.x", c.normal.x}, {"normal.y", c.normal.y},     {"normal.z", c.normal.z}, {"startAngle", c.startAngle},
      {"endAngle", c.endAngle}, {"sampleRate", c.sampleRate}};
  for (const auto& [name, value] : fields) requireFinite(name, value);
  if (!(c.radius > 0)) {
    throw ArgumentError(QStringLiteral("radius"), QStringLiteral("must be positive"), platform::textForm(c.radius));
  }
  // The angles are compared as given, not modulo a turn, so 0 to 2 pi is accepted as a full
  // circle.
  if (!(std::abs(c.endAngle - c.startAngle) > 1e-12)) throw ArgumentError(QStringLiteral("圆轨迹的起止角度不能相同"));
  const auto [u, v] = circlePlaneBasis(c.normal);

  const int count = pointCount(c.arcLength(), constraints.maxLinearVelocity);
  // One orientation serves all samples: the tool does not turn with the circle.
  const QuaternionValue q = normalizeQuaternion(QuaternionValue{c.qw, c.qx, c.qy, c.qz});
  const Vector3D center{c.center.x, c.center.y, c.center.z};
  std::vector<PathPoint> path;
  path.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // The step carries the sign of the sweep, so an end angle below the start angle runs the
    // circle the other way. From 0 to pi, 5 samples lie pi / 4 apart.
    const double theta = (c.endAngle - c.startAngle) / (count - 1) * i + c.startAngle;
    // Angle 0 lies on u and a quarter turn on v, so circlePlaneBasis decides where the circle
    // starts.
    const Vector3D p = center + u * (c.radius * std::cos(theta)) + v * (c.radius * std::sin(theta));
    path.push_back(PathPoint{p.x, p.y, p.z, q.qw, q.qx, q.qy, q.qz});
  }
  std::vector<TrajectoryPoint> points = TimeParameterization::parameterize(constraints, path);
  const QString name = QStringLiteral("Circle_") + platform::toFixed(c.radius, 2) + QStringLiteral("m");
  return Trajectory(name, std::move(points), TrajectoryType::circle);
}

// Times a move that starts and ends at rest. With a limit of 0.5 and an acceleration of 1, the
// switch distance is 0.25: a distance of 1 ramps for 0.5 s, cruises for 1.5 s and ramps down for
// 0.5 s.
TrapezoidalProfile TrapezoidalProfile::compute(double distance, double acceleration, double maxVelocity) {
  // A NaN distance passes this test and comes out as a NaN cruise time, which parameterize looks
  // for.
  if (distance <= 0 || maxVelocity <= 0 || acceleration <= 0) return TrapezoidalProfile{};
  // Distance needed to reach maxVelocity and stop again.
  const double switchDistance = maxVelocity * maxVelocity / (2 * acceleration) * 2;
  // Too short to reach maxVelocity, so there is no cruise: distance 0.04 at acceleration 1 ramps
  // 0.2 s up and 0.2 s down. Huge limits can overflow to infinity divided by infinity, and that
  // NaN is sent here too.
  if (distance < switchDistance || std::isnan(switchDistance)) {
    const double ramp = std::sqrt(distance * acceleration) / acceleration;
    return TrapezoidalProfile{ramp, 0, ramp};
  }
  const double ramp = maxVelocity / acceleration;
  return TrapezoidalProfile{ramp, (distance - switchDistance) / maxVelocity, ramp};
}

std::vector<TrajectoryPoint> TimeParameterization::parameterize(const VelocityConstraints& constraints,
                                                                const std::vector<PathPoint>& path) {
  constraints.validate();
  std::vector<TrajectoryPoint> out;
  if (path.empty()) return out;
  out.reserve(path.size());
  const PathPoint& first = path.front();
  // The first point anchors the path at time 0 with zero speeds; every later point closes a
  // segment.
  out.push_back(TrajectoryPoint{first.x, first.y, first.z, first.qw, first.qx, first.qy, first.qz, 0, 0, 0});
  double time = 0;
  // The generators hold one orientation along the whole path: a segment between the same two
  // orientations as the segment before has its angle and rotation time already.
  std::optional<std::pair<QuaternionValue, QuaternionValue>> turned;
  double angle = 0;
  double angularTime = 0;
  for (std::size_t i = 1; i < path.size(); ++i) {
    const PathPoint& a = path[i - 1];
    const PathPoint& b = path[i];
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double dz = b.z - a.z;
    const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
    const QuaternionValue from{a.qw, a.qx, a.qy, a.qz};
    const QuaternionValue to{b.qw, b.qx, b.qy, b.qz};
    if (!turned || turned->first != from || turned->second != to) {
      angle = a.angularDistanceTo(b);
      angularTime =
          TrapezoidalProfile::compute(angle, constraints.maxAngularAcceleration, constraints.maxAngularVelocity).totalTime();
      // Remembers the pair that angle and angularTime now belong to; all three must change
      // together.
      turned.emplace(from, to);
    }
    const double linearTime =
        TrapezoidalProfile::compute(distance, constraints.maxLinearAcceleration, constraints.maxLinearVelocity).totalTime();
    // The slower of the two motions sets the segment's time: 0.4 s of travel with 0.1 s of turning
    // takes 0.4 s. NaN is tested for explicitly, because std::max would keep or drop it depending
    // on the argument order.
    const double segment =
        std::isnan(linearTime) || std::isnan(angularTime) ? std::nan("") : std::max(linearTime, angularTime);
    // False for a repeated pose, where the speeds would be 0 / 0, and for a NaN time, so both get
    // zero speeds.
    const bool moving = segment > 0;
    time += segment;
    // The speeds are averages over the segment, not peaks: 0.04 m in 0.4 s is stored as 0.1 m/s,
    // although the profile peaks at 0.2.
    out.push_back(TrajectoryPoint{b.x, b.y, b.z, b.qw, b.qx, b.qy, b.qz, time, moving ? distance / segment : 0.0,
                                  moving ? angle / segment : 0.0});
  }
  return out;
}

}  // namespace core
