#pragma once

// Keeps the same native diagnostic (same layer, code and bus id) from being announced more than
// once within a window, counted from the last announcement. The shell holds one for the whole
// application.

#include "core/models/robot_diagnostic_event.h"

#include <QString>

#include <chrono>
#include <functional>
#include <map>

namespace core {

class RobotDiagnosticDeduper {
 public:
  // Wall-clock microseconds since the epoch; the process clock when none is given.
  using WallClock = std::function<qint64()>;
  static constexpr std::chrono::seconds kDefaultWindow{5};

  explicit RobotDiagnosticDeduper(std::chrono::microseconds window = kDefaultWindow, WallClock clock = {});

  // True, and the announcement recorded, unless the event's key was announced less than the
  // window ago. A clock that went backwards never suppresses.
  bool shouldNotify(const RobotDiagnosticEvent& event);

  std::chrono::microseconds window() const { return window_; }
  // Keys remembered now.
  std::size_t size() const { return lastNotified_.size(); }

 private:
  std::chrono::microseconds window_;
  WallClock clock_;
  static constexpr std::size_t kMinSweepSize = 64;
  std::map<QString, qint64> lastNotified_;
  std::size_t sweepAt_ = kMinSweepSize;
};

}  // namespace core
