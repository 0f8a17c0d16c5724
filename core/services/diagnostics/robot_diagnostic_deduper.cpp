#include "core/services/diagnostics/robot_diagnostic_deduper.h"

#include "platform/async/clock.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace core {

RobotDiagnosticDeduper::RobotDiagnosticDeduper(std::chrono::microseconds window, WallClock clock)
    : window_(window), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return platform::clock().wallMicros(); };
}

bool RobotDiagnosticDeduper::shouldNotify(const RobotDiagnosticEvent& event) {
  const qint64 now = clock_();
  const QString key = event.dedupeKey();
  if (const auto it = lastNotified_.find(key); it != lastNotified_.end()) {
    const qint64 since = now - it->second;
    if (since >= 0 && since < window_.count()) return false;
  }
  lastNotified_[key] = now;
  // A key outside its window answers as an unknown one does: such keys are dropped once the map
  // has doubled since the last sweep, so a controller that keeps naming new codes cannot grow it
  // without end.
  if (lastNotified_.size() > sweepAt_) {
    for (auto it = lastNotified_.begin(); it != lastNotified_.end();) {
      const qint64 since = now - it->second;
      it = since >= 0 && since < window_.count() ? std::next(it) : lastNotified_.erase(it);
    }
    sweepAt_ = std::max(kMinSweepSize, 2 * lastNotified_.size());
  }
  return true;
}

}  // namespace core
