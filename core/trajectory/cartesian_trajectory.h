#pragma once

// A timed Cartesian path (made by the line and circle generators) and its JSON form, which the
// trajectory editor's diagnostics record for the first and last point.

#include "platform/text/json_fwd.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace core {

enum class TrajectoryType { line, circle };

// "line" or "circle".
QString trajectoryTypeName(TrajectoryType type);

// One timed pose: position in metres, orientation as a unit quaternion, seconds from the start,
// speeds in m/s and rad/s.
struct TrajectoryPoint {
  double x = 0;
  double y = 0;
  double z = 0;
  double qw = 1;
  double qx = 0;
  double qy = 0;
  double qz = 0;
  double timeFromStart = 0;
  double linearVelocity = 0;
  double angularVelocity = 0;

  // Keys in order "x", "y", "z", "qw", "qx", "qy", "qz", "time_from_start", "linear_velocity",
  // "angular_velocity"; all numbers.
  platform::ordered_json toJson() const;
  bool operator==(const TrajectoryPoint&) const = default;
};

struct Trajectory {
  std::vector<TrajectoryPoint> points;
  TrajectoryType type = TrajectoryType::line;
  double sampleRate = 50;
  QString name;
  std::int64_t createdAtEpochMicros = 0;

  // Keys in order "points", "type", "sample_rate", "name", "created_at" (local ISO-8601 time).
  platform::ordered_json toJson() const;
  bool operator==(const Trajectory&) const = default;
};

}  // namespace core
