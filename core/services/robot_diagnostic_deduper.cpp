/*
 * Holds back a diagnostic event whose key was already let through within the window.
 */
#include "core/services/robot_diagnostic_deduper.h"

#include "platform/async/clock.h"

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
    // Negative once the wall clock is set back; the event then passes instead of staying muted
    // until the clock catches up.
    const qint64 since = now - it->second;
    if (since >= 0 && since < window_.count()) return false;
  }
  // Held-back events leave this time alone, so steady repeats still pass once the window ends.
  lastNotified_[key] = now;
  return true;
}

}  // namespace core
