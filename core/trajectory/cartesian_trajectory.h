#pragma once

// A timed Cartesian path (made by the line and circle generators, played by the adaptive
// trajectory executor) and its JSON and text forms; the trajectory editor's diagnostics record
// the first and last point.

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
  // "TrajectoryPoint(x: 0.300, y: 0.000, z: 0.200, t: 0.198s)", numbers fixed to 3 decimals.
  QString toString() const;
  bool operator==(const TrajectoryPoint&) const = default;
};

// Rate at which the generators sample a path, in Hz.
inline constexpr double kTrajectorySampleRate = 50.0;

struct Trajectory {
  Trajectory() = default;
  // A generated trajectory: sampled at 50 Hz, created now (the current clock's wall time).
  Trajectory(QString name, std::vector<TrajectoryPoint> points, TrajectoryType type);
  // Every field given (a trajectory read back or made by a test).
  Trajectory(std::vector<TrajectoryPoint> points, TrajectoryType type, double sampleRate, QString name,
             std::int64_t createdAtEpochMicros);

  std::vector<TrajectoryPoint> points;
  TrajectoryType type = TrajectoryType::line;
  double sampleRate = kTrajectorySampleRate;
  QString name;
  std::int64_t createdAtEpochMicros = 0;

  // Keys in order "points", "type", "sample_rate", "name", "created_at" (local ISO-8601 time).
  platform::ordered_json toJson() const;
  // "Trajectory(type: line, points: 25, duration: 4.76s, rate: 50.0Hz)".
  QString toString() const;
  // Seconds from the first point to the last; 0 without points.
  double totalDuration() const { return points.empty() ? 0.0 : points.back().timeFromStart; }
  bool operator==(const Trajectory&) const = default;
};

}  // namespace core
