/*
 * Picks the first limit above the round trip, so the tests must stay in ascending order: 50 gives
 * "稳定".
 */
#include "core/communication/robot_latency.h"

namespace core {

RobotLatency robotLatencyFor(qint64 latencyMs) {
  if (latencyMs < 50) return {latencyMs, QStringLiteral("非常稳定"), 0xFF2EB85C};
  if (latencyMs < 200) return {latencyMs, QStringLiteral("稳定"), 0xFF8BD16A};
  if (latencyMs < 500) return {latencyMs, QStringLiteral("一般"), 0xFFF59E0B};
  return {latencyMs, QStringLiteral("不稳定"), 0xFFE5484D};
}

}  // namespace core
