#pragma once

// A link's measured round trip with the level and colour the status bar shows for it.

#include <QString>

namespace core {

struct RobotLatency {
  qint64 latency = 0;                        // round trip in milliseconds
  QString level = QStringLiteral("检测中");  // measuring
  quint32 color = 0xFF9E9E9E;               // ARGB (QColor::fromRgba); grey while measuring

  bool operator==(const RobotLatency&) const = default;
};

// Level and colour of a measured round trip: below 50 ms "非常稳定" (green), below 200 "稳定"
// (light green), below 500 "一般" (orange), else "不稳定" (red).
RobotLatency robotLatencyFor(qint64 latencyMs);

}  // namespace core
