#include "core/communication/bounded_file_io.h"

#include "core/communication/io_errors.h"
#include "platform/text/errors.h"
#include "platform/text/utf.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringEncoder>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core {
namespace {

std::atomic<quint64> atomicWriteCounter{0};

QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

}  // namespace

FileSizeLimitException::FileSizeLimitException(QString path, qint64 limit)
    : std::runtime_error(
          (path + QStringLiteral(" exceeds the ") + QString::number(limit) + QStringLiteral(" byte limit"))
              .toStdString()),
      path_(std::move(path)),
      limit_(limit) {}

void replaceFileAtomically(const QString& file, const QByteArray& bytes) {
  const QFileInfo target(file);
  const QString folder = target.absolutePath();
  if (!QDir().mkpath(folder)) {
    throw FileSystemException(QStringLiteral("Cannot create folder"), folder);
  }
  // The wall clock is read directly: this may run on a worker, away from the loop's clock.
  const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const QString tempPath = target.absoluteFilePath() + QStringLiteral(".tmp.") +
                           QString::number(QCoreApplication::applicationPid()) + QStringLiteral(".") +
                           QString::number(micros) + QStringLiteral(".") +
                           QString::number(atomicWriteCounter.fetch_add(1));
  QFile temp(tempPath);
  try {
    if (!temp.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
      throw FileSystemException(QStringLiteral("Cannot create file: ") + temp.errorString(), tempPath);
    }
    if (temp.write(bytes) != bytes.size() || !temp.flush()) {
      throw FileSystemException(QStringLiteral("Cannot write file: ") + temp.errorString(), tempPath);
    }
    if (::fsync(temp.handle()) != 0) {
      throw FileSystemException(QStringLiteral("Cannot flush file: ") + errnoText(), tempPath);
    }
    temp.close();
    // rename(2) replaces the target in one step; QFile::rename refuses an existing target.
    if (std::rename(QFile::encodeName(tempPath).constData(),
                    QFile::encodeName(target.absoluteFilePath()).constData()) != 0) {
      throw FileSystemException(QStringLiteral("Cannot rename file: ") + errnoText(), target.absoluteFilePath());
    }
  } catch (...) {
    temp.close();
    QFile::remove(tempPath);
    throw;
  }
  if (QFile::exists(tempPath)) QFile::remove(tempPath);
}

QCoro::Task<void> writeStringAtomically(QString file, QString text, QStringConverter::Encoding encoding) {
  QStringEncoder encoder(encoding);
  const QByteArray bytes = encoder.encode(text);
  replaceFileAtomically(file, bytes);
  co_return;
}

std::unique_ptr<QFile> openRegularFileForReading(const QString& file) {
  const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw FileSystemException(QStringLiteral("Cannot open file: ") + errnoText(), file);
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const QString error = errnoText();
    ::close(fd);
    throw FileSystemException(QStringLiteral("Cannot open file: ") + error, file);
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    throw FileSystemException(QStringLiteral("Cannot open file: Not a regular file"), file);
  }
  // Reads of a regular file never wait anyway; the flag goes so that none reports EAGAIN.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  auto input = std::make_unique<QFile>();
  if (!input->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    throw FileSystemException(QStringLiteral("Cannot open file: ") + input->errorString(), file);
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
    throw FileSystemException(QStringLiteral("Cannot seek: ") + input->errorString(), file);
  }
  tail.bytes = input->read(length - tail.start);
  if (tail.bytes.size() != length - tail.start && input->error() != QFileDevice::NoError) {
    throw FileSystemException(QStringLiteral("Cannot read file: ") + input->errorString(), file);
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
        throw FileSystemException(QStringLiteral("Cannot read file: ") + input.errorString(), file);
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
  if (!text) throw platform::FormatException(QStringLiteral("Invalid UTF-8 data in ") + file);
  return *text;
}

QCoro::Task<QString> readStringWithLimit(QString file, qint64 maxBytes) {
  co_return readFileStringWithLimit(file, maxBytes);
}

}  // namespace core
