#pragma once

// A virtual X server (Xvfb) of a test's own, on the display it picks itself; stopped when the
// object goes. `display()` is empty when it did not start in time.
//
//   testing_support::VirtualXServer server(xvfb, QStringLiteral("1600x1000x24"));
//   ASSERT_FALSE(server.display().isEmpty()) << "Xvfb did not start";

#include "platform/testing/test_support.h"

#include <QProcess>
#include <QString>

#include <chrono>

namespace testing_support {

class VirtualXServer {
 public:
  // Waits for the display while Xvfb is still starting. Its start (the keymap compiled by a child
  // program, the fonts) takes seconds on a busy machine: 14 s measured with twelve starting at once
  // beside sixteen busy loops. A server that ends before it printed its display fails at once;
  // what it said is then in `failure()`.
  VirtualXServer(const QString& xvfb, const QString& screen) {
    process_.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                          QStringLiteral("0"), screen, QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    // It prints the display it took.
    QString printed;
    const bool shown = waitUntil([&] {
      printed += QString::fromLatin1(process_.readAllStandardOutput());
      return printed.contains(QLatin1Char('\n')) || process_.state() == QProcess::NotRunning;
    }, std::chrono::seconds(120));
    if (shown && printed.contains(QLatin1Char('\n'))) {
      display_ = QLatin1Char(':') + printed.trimmed();
    } else {
      failure_ = (process_.state() == QProcess::NotRunning ? QStringLiteral("Xvfb ended: ")
                                                           : QStringLiteral("Xvfb printed no display in 120 s: ")) +
                 QString::fromLocal8Bit(process_.readAllStandardError()).right(2000);
    }
  }
  ~VirtualXServer() {
    process_.terminate();
    if (!process_.waitForFinished(5000)) process_.kill();
    process_.waitForFinished(5000);
  }
  VirtualXServer(const VirtualXServer&) = delete;
  VirtualXServer& operator=(const VirtualXServer&) = delete;

  // ":<n>", or empty.
  const QString& display() const { return display_; }
  // Why there is no display.
  const QString& failure() const { return failure_; }

 private:
  QProcess process_;
  QString display_;
  QString failure_;
};

}  // namespace testing_support
