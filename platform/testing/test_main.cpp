// GoogleTest main for every test executable: one offscreen Qt application for the whole run.

#include "platform/async/detached_tasks.h"
#include "platform/ui/guarded_application.h"

#include <QCoreApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("TESSEL_TEST", "1");
  // Tests never touch the user's real application-support folder.
  QStandardPaths::setTestModeEnabled(true);
  platform::GuardedApplication application(argc, argv);
  // Shards of one executable run side by side: each keeps its own application-support folder.
  if (const QByteArray shard = qgetenv("GTEST_SHARD_INDEX"); !shard.isEmpty()) {
    QCoreApplication::setOrganizationName(QStringLiteral("shard-") + QString::fromLatin1(shard));
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // What the last test's pages and links started as they went (a request's end, a view's GPU
  // release) ends before the process does.
  platform::drainDetachedTasks(std::chrono::seconds(5));
  return result;
}
