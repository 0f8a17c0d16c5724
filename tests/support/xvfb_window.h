#pragma once

// Runs one of our window programs under a virtual X server (xvfb-run, a 1024 × 768 × 24 screen)
// with the xcb platform, for tests that look at a real window's pixels.
//
//   const QString xvfbRun = QStandardPaths::findExecutable("xvfb-run");
//   if (xvfbRun.isEmpty()) GTEST_SKIP() << "xvfb-run is not installed";
//   const XvfbRun run = runUnderXvfb(xvfbRun, PROGRAM, {"--shot", file});
//   ASSERT_TRUE(run.finished);  ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace testing_support {

struct XvfbRun {
  bool finished = false;  // within the 90 s
  int exitCode = -1;
  QString output;  // standard output and error, merged
};

inline XvfbRun runUnderXvfb(const QString& xvfbRun, const QString& program, const QStringList& arguments) {
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  env.remove(QStringLiteral("EGL_PLATFORM"));
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(xvfbRun, QStringList{QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 1024x768x24"), program} +
                           arguments);
  XvfbRun run;
  run.finished = child.waitForFinished(90000);
  run.exitCode = child.exitCode();
  run.output = QString::fromLocal8Bit(child.readAll());
  return run;
}

}  // namespace testing_support
