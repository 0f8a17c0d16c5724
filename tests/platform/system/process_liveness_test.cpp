#include "platform/system/process_liveness.h"

#include <QCoreApplication>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

TEST(ProcessLivenessTest, TellsRunningProcessesFromEndedOnes) {
  EXPECT_TRUE(platform::processRuns(QCoreApplication::applicationPid()));
  // The first process runs, though this user may not signal it.
  EXPECT_TRUE(platform::processRuns(1));
  EXPECT_FALSE(platform::processRuns(0));
  EXPECT_FALSE(platform::processRuns(-5));
  EXPECT_FALSE(platform::processRuns(qint64(1) << 40));

  // A child that has ended (and been reaped) no longer runs.
  QProcess child;
  child.start(QStringLiteral("true"), {});
  ASSERT_TRUE(child.waitForStarted());
  const qint64 pid = child.processId();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(child.waitForFinished());
  EXPECT_FALSE(platform::processRuns(pid));
}

}  // namespace
