#include "core/communication/bounded_file_io.h"

#include "core/communication/io_errors.h"
#include "core/communication/io_failures.h"
#include "platform/system/process_liveness.h"
#include "platform/text/errors.h"
#include "platform/text/utf.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringEncoder>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core {
namespace {

std::atomic<quint64> atomicWriteCounter{0};

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Why a folder could not be made: only what the operator can act on has a kind of its own (a
// file in the folder's place, a missing parent and the like are all "not created").
FileFailure folderFailureOfErrno(int error) {
  const FileFailure kind = fileFailureOfErrno(error, FileFailure::folderNotCreated);
  const bool actionable = kind == FileFailure::permissionDenied || kind == FileFailure::noSpace ||
                          kind == FileFailure::readOnly || kind == FileFailure::nameTooLong;
  return actionable ? kind : FileFailure::folderNotCreated;
}

// The most bytes a file name may have (NAME_MAX of Linux file systems).
constexpr qsizetype kFileNameMaxBytes = 255;

// Removes the files of `folder` named "<base>.tmp.<pid>.<micros>.<n>" whose process no longer runs
// (or is this one, with `includeThisProcess`) and whose base and suffix `belongs` accepts.
int removeStaleTemporariesMatching(const QString& folder, bool includeThisProcess,
                           const std::function<bool(const QString& base, const QString& suffix)>& belongs) {
  static const QRegularExpression shape(QStringLiteral("\\A(.+)(\\.tmp\\.(\\d{1,10})\\.\\d{1,20}\\.\\d{1,20})\\z"),
                                        QRegularExpression::DotMatchesEverythingOption);
  const qint64 self = QCoreApplication::applicationPid();
  int removed = 0;
  QDirIterator entries(folder, QDir::Files | QDir::Hidden | QDir::System);
  while (entries.hasNext()) {
    entries.next();
    const QFileInfo info = entries.fileInfo();
    if (info.isSymLink()) continue;
    const QRegularExpressionMatch match = shape.match(info.fileName());
    if (!match.hasMatch() || !belongs(match.captured(1), match.captured(2))) continue;
    const qint64 pid = match.captured(3).toLongLong();
    // Another process's write may be in flight, and so may this one's own.
    if (pid == self ? !includeThisProcess : platform::processRuns(pid)) continue;
    if (::unlink(QFile::encodeName(info.absoluteFilePath()).constData()) == 0) ++removed;
  }
  return removed;
}

}  // namespace

FileSizeLimitException::FileSizeLimitException(QString path, qint64 limit)
    : std::runtime_error(
          (path + QStringLiteral(" exceeds the ") + QString::number(limit) + QStringLiteral(" byte limit"))
              .toStdString()),
      path_(std::move(path)),
      limit_(limit) {}

QString temporaryFileName(const QString& fileName, const QString& suffix) {
  const qsizetype room = kFileNameMaxBytes - QFile::encodeName(suffix).size();
  if (QFile::encodeName(fileName).size() <= room) return fileName + suffix;
  // Whole characters (never half a surrogate pair) as long as their bytes fit.
  QString kept;
  qsizetype bytes = 0;
  for (qsizetype i = 0; i < fileName.size();) {
    const qsizetype length = fileName.at(i).isHighSurrogate() && i + 1 < fileName.size() ? 2 : 1;
    const qsizetype size = QFile::encodeName(fileName.mid(i, length)).size();
    if (bytes + size > room) break;
    kept += fileName.mid(i, length);
    bytes += size;
    i += length;
  }
  return kept + suffix;
}

int removeStaleTemporaryFiles(const QString& file, bool includeThisProcess) {
  const QFileInfo target(file);
  const QString name = target.fileName();
  return removeStaleTemporariesMatching(target.absolutePath(), includeThisProcess,
                                [&name](const QString& base, const QString& suffix) {
                                  return temporaryFileName(name, suffix) == base + suffix;
                                });
}

int removeStaleTemporaryFilesIn(const QString& folder, bool includeThisProcess) {
  return removeStaleTemporariesMatching(folder, includeThisProcess, [](const QString&, const QString&) { return true; });
}

void replaceFileAtomically(const QString& file, const QByteArray& bytes, MissingFolder missingFolder) {
  const QFileInfo target(file);
  const QString targetPath = target.absoluteFilePath();
  const QString folder = target.absolutePath();
  if (missingFolder == MissingFolder::refuse) {
    // The folder the operator chose must still be there: none is made for this file.
    if (!QFileInfo(folder).isDir()) {
      throw FileFailureException(QStringLiteral("Cannot create file: No such folder ") + folder, targetPath,
                                FileFailure::folderMissing);
    }
  } else {
    errno = 0;
    if (!QDir().mkpath(folder)) {
      const int error = errno;
      throw FileFailureException(QStringLiteral("Cannot create folder ") + folder +
                                    (error != 0 ? QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error)) : QString()),
                                targetPath, folderFailureOfErrno(error));
    }
  }
  // What earlier writers ended mid-write left beside the file goes first.
  removeStaleTemporaryFiles(targetPath);
  // The wall clock is read directly: this may run on a worker, away from the loop's clock.
  const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const QString suffix = QStringLiteral(".tmp.") + QString::number(QCoreApplication::applicationPid()) +
                         QStringLiteral(".") + QString::number(micros) + QStringLiteral(".") +
                         QString::number(atomicWriteCounter.fetch_add(1));
  const QString tempPath = QDir(folder).filePath(temporaryFileName(target.fileName(), suffix));
  const QByteArray tempName = QFile::encodeName(tempPath);
  // The failures name the target (the file the caller knows) and, for the log, the temporary
  // file and the system's own words; the kind comes from errno, read at once.
  const auto fail = [&](const char* step, int error, FileFailure otherwise) {
    // The folder was just made: a missing one has gone since (or a link in the path leads nowhere).
    const FileFailure kind = fileFailureOfErrno(error, otherwise);
    throw FileFailureException(QString::fromLatin1(step) + QString::fromLocal8Bit(std::strerror(error)) +
                                  QStringLiteral(" (temporary file '") + tempPath + QStringLiteral("')"),
                              targetPath, kind == FileFailure::notFound ? FileFailure::folderMissing : kind);
  };
  const int fd = ::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) fail("Cannot create file: ", errno, FileFailure::writeFailed);
  try {
    qint64 written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.constData() + written, static_cast<std::size_t>(bytes.size() - written));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("Cannot write file: ", n < 0 ? errno : EIO, FileFailure::writeFailed);
      written += n;
    }
    if (::fsync(fd) != 0) fail("Cannot flush file: ", errno, FileFailure::writeFailed);
    const int closed = ::close(fd);
    if (closed != 0 && errno != EINTR) {
      const int error = errno;
      ::unlink(tempName.constData());
      fail("Cannot write file: ", error, FileFailure::writeFailed);
    }
  } catch (...) {
    ::close(fd);
    ::unlink(tempName.constData());
    throw;
  }
  // rename(2) replaces the target in one step; QFile::rename refuses an existing target.
  if (std::rename(tempName.constData(), QFile::encodeName(targetPath).constData()) != 0) {
    const int error = errno;
    ::unlink(tempName.constData());
    fail("Cannot rename file: ", error, FileFailure::writeFailed);
  }
}

QCoro::Task<void> writeStringAtomically(QString file, QString text, QStringConverter::Encoding encoding,
                                        MissingFolder missingFolder) {
  QStringEncoder encoder(encoding);
  const QByteArray bytes = encoder.encode(text);
  replaceFileAtomically(file, bytes, missingFolder);
  co_return;
}

std::unique_ptr<QFile> openRegularFileForReading(const QString& file) {
  const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    throw FileFailureException(QStringLiteral("Cannot open file: ") + errnoText(error), file,
                              fileFailureOfErrno(error, FileFailure::readFailed));
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    throw FileFailureException(QStringLiteral("Cannot open file: ") + errnoText(error), file,
                              fileFailureOfErrno(error, FileFailure::readFailed));
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    throw FileFailureException(QStringLiteral("Cannot open file: Not a regular file"), file, FileFailure::notRegularFile);
  }
  // Reads of a regular file never wait anyway; the flag goes so that none reports EAGAIN.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  auto input = std::make_unique<QFile>();
  if (!input->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    throw FileFailureException(QStringLiteral("Cannot open file: ") + input->errorString(), file, FileFailure::readFailed);
  }
  return input;
}

FileTail readFileTail(const QString& file, qint64 maxBytes) {
  if (maxBytes < 1) throw ArgumentError(QStringLiteral("maxBytes"), QStringLiteral("must be positive"));
  const std::unique_ptr<QFile> input = openRegularFileForReading(file);
  FileTail tail;
  const qint64 length = input->size();
  tail.start = length <= maxBytes ? 0 : length - maxBytes;
  if (!input->seek(tail.start)) {
    throw FileFailureException(QStringLiteral("Cannot seek: ") + input->errorString(), file, FileFailure::readFailed);
  }
  tail.bytes = input->read(length - tail.start);
  if (tail.bytes.size() != length - tail.start && input->error() != QFileDevice::NoError) {
    throw FileFailureException(QStringLiteral("Cannot read file: ") + input->errorString(), file, FileFailure::readFailed);
  }
  return tail;
}

QByteArray readFileBytesWithLimit(const QString& file, qint64 maxBytes) {
  if (maxBytes < 1) throw ArgumentError(QStringLiteral("maxBytes"), QStringLiteral("must be positive"));
  const std::unique_ptr<QFile> opened = openRegularFileForReading(file);
  QFile& input = *opened;
  constexpr qint64 kChunk = 1024 * 1024;
  QByteArray result;
  // The size the file has now (it may still grow or shrink): one allocation in the usual case.
  const qint64 expected = input.size();
  if (expected > 0) result.reserve(qsizetype(std::min(expected, maxBytes)) + 1);
  qint64 total = 0;
  while (true) {
    // Never ask for more than one byte past the limit (and never compute past 64 bits: the
    // limit may be the largest integer).
    const qint64 room = maxBytes - total;
    qint64 want = room >= kChunk ? kChunk : room + 1;
    // Within the reserved room while there is some, so that the buffer is never copied.
    const qint64 spare = qint64(result.capacity()) - total;
    if (spare > 0) want = std::min(want, spare);
    result.resize(qsizetype(total + want));
    const qint64 got = input.read(result.data() + total, want);
    if (got <= 0) {
      result.resize(qsizetype(total));
      if (got < 0 || input.error() != QFileDevice::NoError) {
        throw FileFailureException(QStringLiteral("Cannot read file: ") + input.errorString(), file, FileFailure::readFailed);
      }
      break;
    }
    total += got;
    if (total > maxBytes) throw FileSizeLimitException(file, maxBytes);
  }
  result.resize(qsizetype(total));
  return result;
}

QCoro::Task<QByteArray> readBytesWithLimit(QString file, qint64 maxBytes) {
  co_return readFileBytesWithLimit(file, maxBytes);
}

QString readFileStringWithLimit(const QString& file, qint64 maxBytes) {
  const QByteArray bytes = readFileBytesWithLimit(file, maxBytes);
  std::optional<QString> text = platform::decodeUtf8Strict(bytes);
  if (!text) throw FileNotUtf8Exception(file);
  return *text;
}

QCoro::Task<QString> readStringWithLimit(QString file, qint64 maxBytes) {
  co_return readFileStringWithLimit(file, maxBytes);
}

}  // namespace core
