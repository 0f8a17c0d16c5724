#include "core/communication/bounded_file_io.h"

#include "core/communication/io_errors.h"
#include "platform/async/clock.h"
#include "platform/text/errors.h"
#include "platform/text/utf.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringEncoder>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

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

QCoro::Task<void> writeStringAtomically(QString file, QString text, QStringConverter::Encoding encoding) {
  const QFileInfo target(file);
  const QString folder = target.absolutePath();
  if (!QDir().mkpath(folder)) {
    throw FileSystemException(QStringLiteral("Cannot create folder"), folder);
  }
  const QString tempPath = target.absoluteFilePath() + QStringLiteral(".tmp.") +
                           QString::number(QCoreApplication::applicationPid()) + QStringLiteral(".") +
                           QString::number(platform::clock().wallMicros()) + QStringLiteral(".") +
                           QString::number(atomicWriteCounter.fetch_add(1));
  QFile temp(tempPath);
  try {
    QStringEncoder encoder(encoding);
    const QByteArray bytes = encoder.encode(text);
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
  co_return;
}

QCoro::Task<QByteArray> readBytesWithLimit(QString file, qint64 maxBytes) {
  if (maxBytes < 1) throw ArgumentError(QStringLiteral("maxBytes"), QStringLiteral("must be positive"));
  QFile input(file);
  if (!input.open(QIODevice::ReadOnly)) {
    throw FileSystemException(QStringLiteral("Cannot open file: ") + input.errorString(), file);
  }
  constexpr qint64 kChunk = 64 * 1024;
  QByteArray result;
  qint64 total = 0;
  while (true) {
    // Never ask for more than one byte past the limit (and never compute past 64 bits: the
    // limit may be the largest integer).
    const qint64 room = maxBytes - total;
    const qint64 want = room >= kChunk ? kChunk : room + 1;
    QByteArray chunk = input.read(want);
    if (chunk.isEmpty()) {
      if (input.error() != QFileDevice::NoError) {
        throw FileSystemException(QStringLiteral("Cannot read file: ") + input.errorString(), file);
      }
      break;
    }
    total += chunk.size();
    if (total > maxBytes) throw FileSizeLimitException(file, maxBytes);
    result.append(chunk);
  }
  co_return result;
}

QCoro::Task<QString> readStringWithLimit(QString file, qint64 maxBytes) {
  const QByteArray bytes = co_await readBytesWithLimit(file, maxBytes);
  std::optional<QString> text = platform::decodeUtf8Strict(bytes);
  if (!text) throw platform::FormatException(QStringLiteral("Invalid UTF-8 data in ") + file);
  co_return *text;
}

}  // namespace core
