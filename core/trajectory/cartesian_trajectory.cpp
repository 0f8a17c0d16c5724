/*
 * Constructs timed Cartesian paths and renders them as JSON or as a one-line text. The JSON of a
 * trajectory nests that of its points and carries the numbers unrounded, while its text gives only
 * type, point count, duration and rate.
 */
#include "core/trajectory/cartesian_trajectory.h"

#include "platform/async/clock.h"
#include "platform/text/iso_time.h"
#include "platform/text/json.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"

#include <utility>

namespace core {

// Every value other than circle reads as "line".
QString trajectoryTypeName(TrajectoryType type) {
  return type == TrajectoryType::circle ? QStringLiteral("circle") : QStringLiteral("line");
}

// The order of this list is the key order of the output, because ordered_json keeps insertion
// order.
platform::ordered_json TrajectoryPoint::toJson() const {
  return platform::ordered_json{{"x", x},
                                {"y", y},
                                {"z", z},
                                {"qw", qw},
                                {"qx", qx},
                                {"qy", qy},
                                {"qz", qz},
                                {"time_from_start", timeFromStart},
                                {"linear_velocity", linearVelocity},
                                {"angular_velocity", angularVelocity}};
}

// Orientation and speeds are left out, so two different points can give the same text.
QString TrajectoryPoint::toString() const {
  return QStringLiteral("TrajectoryPoint(x: ") + platform::toFixed(x, 3) + QStringLiteral(", y: ") +
         platform::toFixed(y, 3) + QStringLiteral(", z: ") + platform::toFixed(z, 3) + QStringLiteral(", t: ") +
         platform::toFixed(timeFromStart, 3) + QStringLiteral("s)");
}

// The creation time takes part in operator==, so two trajectories made from the same points at
// different moments compare unequal.
Trajectory::Trajectory(QString name, std::vector<TrajectoryPoint> points, TrajectoryType type)
    : Trajectory(std::move(points), type, kTrajectorySampleRate, std::move(name), platform::clock().wallMicros()) {}

// The parameters share the members' names: inside the parentheses each name means the parameter,
// outside it the member.
Trajectory::Trajectory(std::vector<TrajectoryPoint> points, TrajectoryType type, double sampleRate, QString name,
                       std::int64_t createdAtEpochMicros)
    : points(std::move(points)),
      type(type),
      sampleRate(sampleRate),
      name(std::move(name)),
      createdAtEpochMicros(createdAtEpochMicros) {}

QString Trajectory::toString() const {
  return QStringLiteral("Trajectory(type: ") + trajectoryTypeName(type) + QStringLiteral(", points: ") +
         QString::number(points.size()) + QStringLiteral(", duration: ") + platform::toFixed(totalDuration(), 2) +
         QStringLiteral("s, rate: ") + platform::textForm(sampleRate) + QStringLiteral("Hz)");
}

platform::ordered_json Trajectory::toJson() const {
  platform::ordered_json list = platform::ordered_json::array();
  for (const TrajectoryPoint& p : points) list.push_back(p.toJson());
  // The list is moved in, so the points are not copied a second time.
  return platform::ordered_json{{"points", std::move(list)},
                                {"type", trajectoryTypeName(type).toStdString()},
                                {"sample_rate", sampleRate},
                                {"name", name.toStdString()},
                                {"created_at", platform::isoLocal(createdAtEpochMicros).toStdString()}};
}

}  // namespace core
