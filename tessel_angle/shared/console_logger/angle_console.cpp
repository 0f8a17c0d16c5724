/*
 * Builds one warning line per error and gives it to the installed sink, or else to the logging
 * category behind a time stamp. angleConsole() also starts the shared clock, so elapsed seconds
 * count from the console's first use, not from its first error.
 */
#include "tessel_angle/shared/console_logger/angle_console.h"

#include <QElapsedTimer>
#include <QTime>

namespace tessel_angle {

Q_LOGGING_CATEGORY(angleConsoleCategory, "tessel_angle.console")

namespace {
QElapsedTimer& sinceStart() {
  static QElapsedTimer timer = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return timer;
}
}  // namespace

void AngleConsole::error(const QString& message) noexcept {
  try {
    const QString line = QStringLiteral("⚠️ ") + message;
    if (sink_) {
      sink_(line);
      return;
    }
    // Milliseconds become seconds with three decimals: 1234 ms prints as (+1.234s).
    const QString stamp = QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")) + QStringLiteral(" (+") +
                          QString::number(double(sinceStart().elapsed()) / 1000.0, 'f', 3) + QStringLiteral("s)");
    qCCritical(angleConsoleCategory).noquote() << stamp << line;
  } catch (...) {
    // The console never fails its caller.
  }
}

AngleConsole::Sink AngleConsole::setSinkForTesting(Sink sink) { return std::exchange(sink_, std::move(sink)); }

AngleConsole& angleConsole() {
  static AngleConsole console;
  sinceStart();
  return console;
}

}  // namespace tessel_angle
