#include "core/trajectory/cartesian_trajectory.h"

#include "platform/text/iso_time.h"
#include "platform/text/json.h"

namespace core {

QString trajectoryTypeName(TrajectoryType type) {
  return type == TrajectoryType::circle ? QStringLiteral("circle") : QStringLiteral("line");
}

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

platform::ordered_json Trajectory::toJson() const {
  platform::ordered_json list = platform::ordered_json::array();
  for (const TrajectoryPoint& p : points) list.push_back(p.toJson());
  return platform::ordered_json{{"points", std::move(list)},
                                {"type", trajectoryTypeName(type).toStdString()},
                                {"sample_rate", sampleRate},
                                {"name", name.toStdString()},
                                {"created_at", platform::isoLocal(createdAtEpochMicros).toStdString()}};
}

}  // namespace core
