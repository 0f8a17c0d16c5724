// One running copy per folder: the lock file, held by this process, by another object of it, and
// by another process that then dies (SIGKILL) without a word, leaving its lock file behind; a lock
// file that cannot be opened for writing (a folder, another user's file) still keeps one holder.

#include "platform/system/single_instance_lock.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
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

// What a lock file that this process cannot open for writing is.
enum class Unwritable { folder, readableFile, privateFile };

struct UnwritableRow {
  const char* name;
  Unwritable kind;
};

// The checks of one row, in a process of its own that ends with 0 when they hold (the reason on
// standard error otherwise). Run as root, it first becomes another user: root may write any file,
// the operator whose lock file a copy started with sudo left may not.
[[noreturn]] void lockAsAnotherUser(const QString& path, Unwritable kind, const QByteArray& bytes) {
  const auto fail = [](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::_Exit(1);
  };
  if (::geteuid() == 0) {
    const uid_t nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) {
      fail("cannot become another user");
    }
  }
  // What it held (a file nobody here may read, by its size).
  const auto untouched = [&] {
    const QFileInfo info(path);
    if (kind == Unwritable::folder) return info.isDir();
    return info.isFile() && info.size() == bytes.size() && (kind == Unwritable::privateFile || fileBytes(path) == bytes);
  };
  if (::open(QFile::encodeName(path).constData(), O_RDWR) >= 0) fail("the lock file opens for writing: the row shows nothing");
  SingleInstanceLock::Attempt first = SingleInstanceLock::acquire(path);
  if (kind == Unwritable::privateFile) {
    if (first.outcome != SingleInstanceLock::Outcome::unavailable) fail("a file that cannot be read was locked");
    if (first.errorNumber != EACCES || !first.error.contains(path)) fail("the reason is not the refused open");
    if (!untouched()) fail("the file changed");
    std::_Exit(0);
  }
  if (first.outcome != SingleInstanceLock::Outcome::acquired || first.lock == nullptr) fail("the lock was not taken");
  if (!first.readOnly) fail("the lock was not taken on a descriptor opened for reading");
  if (!untouched()) fail("the lock file changed");
  // A second start is refused and names no holder: the file holds no process id of its.
  SingleInstanceLock::Attempt second = SingleInstanceLock::acquire(path);
  if (second.outcome != SingleInstanceLock::Outcome::heldByAnother) fail("a second holder was let in");
  if (second.holderPid.has_value()) fail("a holder was named from what another user left in the file");
  first.lock.reset();
  if (SingleInstanceLock::acquire(path).outcome != SingleInstanceLock::Outcome::acquired) fail("the lock was not let go");
  if (!untouched()) fail("the lock file changed");
  std::_Exit(0);
}

// Mended: a lock file that could only be opened for reading left every start without a lock, and
// two copies ran on one folder.
TEST(SingleInstanceLockTest, ALockFileThatCannotBeWrittenStillKeepsOneHolder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const UnwritableRow rows[] = {
      {"a folder in its place", Unwritable::folder},
      {"another user's file that others may read", Unwritable::readableFile},
      {"another user's file that others may not read", Unwritable::privateFile},
  };
  for (const UnwritableRow& row : rows) {
    SCOPED_TRACE(row.name);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);  // the other user's way in
    const QString path = dir.filePath(QStringLiteral("instance.lock"));
    const QByteArray bytes = "4242\n";  // a process id of the run that left it
    if (row.kind == Unwritable::folder) {
      ASSERT_TRUE(QDir().mkpath(path));
    } else {
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(bytes);
      file.close();
      // Not run as root, the test's own file without write permission shows the same.
      ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), row.kind == Unwritable::readableFile ? 0444 : 0000), 0);
    }
    EXPECT_EXIT(lockAsAnotherUser(path, row.kind, bytes), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
