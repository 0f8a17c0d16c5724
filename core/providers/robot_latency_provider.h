#pragma once

// Link latency per arm key (the controller's address), written by the link's heartbeat and
// shown by the status bar.

// std::hash<QString> must be visible wherever the family is used, or translation units would
// disagree on how the family indexes its members.
#include <QHashFunctions>
#include <QString>

#include "platform/providers/family.h"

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

// Keyed by the arm key; starts at latency 0, "检测中", grey.
extern const platform::StateProviderFamily<RobotLatency, QString> robotLatencyProvider;

}  // namespace core
