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
  VirtualXServer(const QString& xvfb, const QString& screen) {
    process_.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                          QStringLiteral("0"), screen, QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    // It prints the display it took.
    QString printed;
    if (waitUntil([&] {
          printed += QString::fromLatin1(process_.readAllStandardOutput());
          return printed.contains(QLatin1Char('\n'));
        }, std::chrono::seconds(20))) {
      display_ = QLatin1Char(':') + printed.trimmed();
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

 private:
  QProcess process_;
  QString display_;
};

}  // namespace testing_support
