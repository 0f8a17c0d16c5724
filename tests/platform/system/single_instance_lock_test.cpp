// One running copy per folder: the lock file, held by this process, by another object of it, and
// by another process that then dies (SIGKILL) without a word, leaving its lock file behind.

#include "platform/system/single_instance_lock.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::SingleInstanceLock;

QByteArray fileBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(SingleInstanceLockTest, OneHolderAtATimeAndTheHolderIsNamed) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("instance.lock"));
  SingleInstanceLock::Attempt first = SingleInstanceLock::acquire(path);
  ASSERT_EQ(first.outcome, SingleInstanceLock::Outcome::acquired) << first.error.toStdString();
  ASSERT_NE(first.lock, nullptr);
  EXPECT_EQ(first.lock->path(), path);
  EXPECT_EQ(fileBytes(path), QByteArray::number(QCoreApplication::applicationPid()) + '\n');

  // A second start (here another object of this process) is refused and changes nothing.
  const QDateTime modified = QFileInfo(path).lastModified();
  SingleInstanceLock::Attempt second = SingleInstanceLock::acquire(path);
  EXPECT_EQ(second.outcome, SingleInstanceLock::Outcome::heldByAnother);
  EXPECT_EQ(second.lock, nullptr);
  EXPECT_EQ(second.holderPid, QCoreApplication::applicationPid());
  EXPECT_EQ(QFileInfo(path).lastModified(), modified);

  first.lock.reset();
  SingleInstanceLock::Attempt third = SingleInstanceLock::acquire(path);
  EXPECT_EQ(third.outcome, SingleInstanceLock::Outcome::acquired);
}

// A holder killed outright leaves its file (with its process id in it): that never blocks the
// next start, and no time has to pass first.
TEST(SingleInstanceLockTest, AHolderThatDiedLeavesNoLockBehind) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("instance.lock"));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const QByteArray name = QFile::encodeName(path);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: the child of a threaded process.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(2);
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(::getpid()));
    if (::write(fd, text, static_cast<std::size_t>(length)) != length) ::_exit(3);
    if (::write(ready[1], "r", 1) != 1) ::_exit(4);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child did not take the lock";
  ::close(ready[0]);

  SingleInstanceLock::Attempt refused = SingleInstanceLock::acquire(path);
  EXPECT_EQ(refused.outcome, SingleInstanceLock::Outcome::heldByAnother);
  EXPECT_EQ(refused.holderPid, static_cast<qint64>(child));

  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  ASSERT_EQ(fileBytes(path), QByteArray::number(child) + '\n');  // left behind
  SingleInstanceLock::Attempt taken = SingleInstanceLock::acquire(path);
  ASSERT_EQ(taken.outcome, SingleInstanceLock::Outcome::acquired) << taken.error.toStdString();
  EXPECT_EQ(fileBytes(path), QByteArray::number(QCoreApplication::applicationPid()) + '\n');
}

TEST(SingleInstanceLockTest, AFolderThatIsNotThereIsUnavailable) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("missing/instance.lock"));
  SingleInstanceLock::Attempt attempt = SingleInstanceLock::acquire(path);
  EXPECT_EQ(attempt.outcome, SingleInstanceLock::Outcome::unavailable);
  EXPECT_EQ(attempt.lock, nullptr);
  EXPECT_TRUE(attempt.error.contains(path)) << attempt.error.toStdString();
  EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("missing"))));
}

}  // namespace
