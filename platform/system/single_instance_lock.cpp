#include "platform/system/single_instance_lock.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

namespace {

QString systemWords(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The process id written in the lock file, when it holds one.
std::optional<qint64> pidInFile(int fd) {
  char buffer[32] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return std::nullopt;
  bool ok = false;
  const qint64 pid = QByteArray(buffer, static_cast<qsizetype>(n)).trimmed().toLongLong(&ok);
  if (!ok || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

SingleInstanceLock::Attempt SingleInstanceLock::acquire(const QString& path) {
  Attempt attempt;
  const QByteArray name = QFile::encodeName(path);
  // Closed on exec: a program the application starts (a workstation plugin) must not keep the
  // lock after the application ends.
  int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    const int error = errno;
    // A folder in the file's place, or a file of another user: flock(2) takes either opened for
    // reading (never waiting on a named pipe without a writer).
    fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      attempt.error = QStringLiteral("Cannot open the lock file ") + path + QStringLiteral(": ") + systemWords(error);
      attempt.errorNumber = error;
      return attempt;
    }
    attempt.readOnly = true;
  }
  // flock(2) locks belong to the open file: the kernel releases them when the holder ends.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EWOULDBLOCK) {
      attempt.outcome = Outcome::heldByAnother;
      // A holder that could not write the file either left in it whatever was there before.
      if (!attempt.readOnly) attempt.holderPid = pidInFile(fd);
    } else {
      attempt.error = QStringLiteral("Cannot lock the lock file ") + path + QStringLiteral(": ") + systemWords(error);
      attempt.errorNumber = error;
    }
    ::close(fd);
    return attempt;
  }
  // Held: the file names this process (what an earlier holder wrote goes), when it can be written.
  if (!attempt.readOnly) {
    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid()) + '\n';
    if (::ftruncate(fd, 0) == 0) {
      const ssize_t written = ::pwrite(fd, pid.constData(), static_cast<std::size_t>(pid.size()), 0);
      Q_UNUSED(written);  // the lock holds without it; the id only names the holder
    }
  }
  attempt.outcome = Outcome::acquired;
  attempt.lock.reset(new SingleInstanceLock(path, fd));
  return attempt;
}

SingleInstanceLock::~SingleInstanceLock() {
  // The file stays (removing it would race with a start that just opened it); the lock goes.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
