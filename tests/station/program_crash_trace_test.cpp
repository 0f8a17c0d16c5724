// What the end-to-end harness keeps of a program that dies by a signal: a shell that kills itself
// with SIGSEGV leaves its core file in its folder below the artefact folder, and the report names
// the signal and holds the stack gdb read from the core; a program that ends by itself leaves
// nothing (its folder goes).

#include "platform/testing/test_support.h"
#include "tests/support/json_files.h"
#include "tests/support/program_crash_trace.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <csignal>

namespace {

using testing_support::ProgramCrashTrace;

TEST(ProgramCrashTraceTest, AProgramDeadBySignalLeavesItsCoreAndItsStack) {
  const QString pattern =
      QString::fromLatin1(testing_support::readFileBytes(QStringLiteral("/proc/sys/kernel/core_pattern"))).trimmed();
  if (pattern.startsWith(u'|') || pattern.startsWith(u'/')) {
    GTEST_SKIP() << "the kernel's core_pattern \"" << pattern.toStdString() << "\" sends cores elsewhere";
  }
  if (QStandardPaths::findExecutable(QStringLiteral("gdb")).isEmpty()) GTEST_SKIP() << "needs gdb";
  const QString shell = QStandardPaths::findExecutable(QStringLiteral("sh"));

  QString kept;
  {
    ProgramCrashTrace trace(QStringLiteral("ProgramCrashTraceTest.crash"));
    QProcess process;
    trace.prepare(process);
    process.start(shell, {QStringLiteral("-c"), QStringLiteral("kill -SEGV $$")});
    ASSERT_TRUE(process.waitForFinished(30000));
    const std::optional<QString> report = trace.collect(process, shell);
    ASSERT_TRUE(report.has_value());
    const std::string text = report->toStdString();
    EXPECT_TRUE(report->contains(QStringLiteral("died by signal %1").arg(SIGSEGV))) << text;
    EXPECT_TRUE(report->contains(QStringLiteral("core file kept: ") + trace.folder())) << text;
    // gdb's first frame of the thread that died.
    EXPECT_TRUE(report->contains(QStringLiteral("#0 "))) << text;
    kept = trace.folder();
  }
  EXPECT_TRUE(QFileInfo::exists(QDir(kept).filePath(QStringLiteral("stack.txt"))));
  QDir(kept).removeRecursively();

  QString removed;
  {
    ProgramCrashTrace trace(QStringLiteral("ProgramCrashTraceTest.clean"));
    QProcess process;
    trace.prepare(process);
    process.start(shell, {QStringLiteral("-c"), QStringLiteral("exit 3")});
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_FALSE(trace.collect(process, shell).has_value());
    removed = trace.folder();
  }
  EXPECT_FALSE(QFileInfo::exists(removed));
}

}  // namespace
