/*
 * Waits are served by a nested event loop that a single-shot timer quits, and the artefact folder
 * is created when it is asked for.
 */
#include "platform/testing/test_support.h"

#include <QStandardPaths>

namespace testing_support {

void spinFor(std::chrono::milliseconds duration) {
  QEventLoop loop;
  QTimer::singleShot(duration, &loop, &QEventLoop::quit);
  loop.exec();
}

QDir artefactDir() {
  QString base = qEnvironmentVariable("PALOMET_TEST_OUTPUT");
  if (base.isEmpty()) base = QDir::temp().filePath(QStringLiteral("palomet-test-output"));
  QDir dir(base);
  dir.mkpath(QStringLiteral("."));
  return dir;
}

}  // namespace testing_support
