#pragma once

// The line and circle generators: a straight line or a circular arc with one fixed tool
// orientation, sampled at a spacing of the linear velocity limit over 50 Hz and timed segment by
// segment with a rest-to-rest trapezoidal (or triangular) profile, once for the translation and
// once for the rotation, the slower of the two deciding.
//
//   const Trajectory t = LineGenerator(config).generate(constraints);   // ArgumentError on refusal
//
// Everything is synchronous and pure; a trajectory has at most 100,000 points, which bounds the
// cost of a generation on the UI thread. Every refusal is an ArgumentError raised before any
// point is made, in a fixed checking order (the first failing check decides).

#include "core/trajectory/cartesian_trajectory.h"
#include "core/trajectory/path_geometry.h"

#include <utility>
#include <vector>

namespace core {

// Most points one generated trajectory may have.
inline constexpr int kMaxTrajectoryPoints = 100000;

struct VelocityConstraints {
  double maxLinearVelocity = 0;       // m/s
  double maxLinearAcceleration = 0;   // m/s²
  double maxAngularVelocity = 0;      // rad/s
  double maxAngularAcceleration = 0;  // rad/s²

  // Each limit, in field order, finite and above zero; else ArgumentError(field name, "must be
  // finite and greater than zero", value).
  void validate() const;
};

struct LineGeneratorConfig {
  Point3D start;
  Point3D end;
  // The one tool orientation: the line's start and end orientation alike.
  double qw = 1;
  double qx = 0;
  double qy = 0;
  double qz = 0;
  double sampleRate = kTrajectorySampleRate;

  double length() const;
};

struct CircleGeneratorConfig {
  Point3D center;
  double radius = 0;
  Vector3D normal;  // axis of the circle's plane, any non-zero length
  // Radians in the plane, from the first basis vector towards the second.
  double startAngle = 0;
  double endAngle = 0;
  double qw = 1;
  double qx = 0;
  double qy = 0;
  double qz = 0;
  double sampleRate = kTrajectorySampleRate;

  double arcLength() const;
};

// The circle's in-plane axes for a normal: (u, v) with u × v along the normal; for the normal
// (0, 0, 1) u = (1, 0, 0) and v = (0, 1, 0). Refuses a zero normal ("normal", "must not be zero")
// and a basis that cannot be built.
std::pair<Vector3D, Vector3D> circlePlaneBasis(const Vector3D& normal);

class LineGenerator {
 public:
  explicit LineGenerator(LineGeneratorConfig config) : config_(std::move(config)) {}
  // A trajectory of type line named "Line_<length in mm, no decimals>mm".
  Trajectory generate(const VelocityConstraints& constraints) const;
  const LineGeneratorConfig& config() const { return config_; }

 private:
  LineGeneratorConfig config_;
};

class CircleGenerator {
 public:
  explicit CircleGenerator(CircleGeneratorConfig config) : config_(std::move(config)) {}
  // A trajectory of type circle named "Circle_<radius, 2 decimals>m".
  Trajectory generate(const VelocityConstraints& constraints) const;
  const CircleGeneratorConfig& config() const { return config_; }

 private:
  CircleGeneratorConfig config_;
};

// The phase durations of one rest-to-rest move, in seconds.
struct TrapezoidalProfile {
  double accelTime = 0;
  double cruiseTime = 0;
  double decelTime = 0;

  double totalTime() const { return accelTime + cruiseTime + decelTime; }
  // (0, 0, 0) for a distance, acceleration or velocity not above zero; triangular when the
  // distance is shorter than reaching `maxVelocity` and stopping again takes. Never raises.
  static TrapezoidalProfile compute(double distance, double acceleration, double maxVelocity);

  bool operator==(const TrapezoidalProfile&) const = default;
};

class TimeParameterization {
 public:
  // Times the path: the first point at 0 with zero speeds, then each segment as its own
  // rest-to-rest move lasting the longer of its linear and angular profiles, with its mean
  // speeds. Validates the constraints first.
  static std::vector<TrajectoryPoint> parameterize(const VelocityConstraints& constraints,
                                                   const std::vector<PathPoint>& path);
};

}  // namespace core
