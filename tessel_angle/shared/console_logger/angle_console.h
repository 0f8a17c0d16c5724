#pragma once

// The GPU package's developer console: low-level notes (incomplete framebuffers, surface
// failures) that never reach the user or the application log. It writes to the logging
// category "tessel_angle.console" with a time of day and the time since start; tests can
// catch the lines.

#include <QLoggingCategory>
#include <QString>

#include <functional>

namespace tessel_angle {

Q_DECLARE_LOGGING_CATEGORY(angleConsoleCategory)

class AngleConsole {
 public:
  // Writes "⚠️ " + message at error level. Never throws.
  void error(const QString& message) noexcept;

  // Receives every message as written (without time stamps) instead of the logging category;
  // an empty sink restores it. Returns the previous sink.
  using Sink = std::function<void(const QString&)>;
  Sink setSinkForTesting(Sink sink);

 private:
  Sink sink_;
};

// The process's console, made on first use.
AngleConsole& angleConsole();

}  // namespace tessel_angle
