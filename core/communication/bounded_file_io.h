#pragma once

// Bounded file reads and atomic file replacement: the only way the application reads or
// replaces its state files.

#include <QByteArray>
#include <QString>
#include <QStringConverter>

#include <QCoro/QCoroTask>

#include <stdexcept>

namespace core {

// A file is larger than the caller allows. Text form: path + " exceeds the " + limit + " byte limit".
class FileSizeLimitException : public std::runtime_error {
 public:
  FileSizeLimitException(QString path, qint64 limit);
  const QString& path() const { return path_; }
  qint64 limit() const { return limit_; }

 private:
  QString path_;
  qint64 limit_;
};

// Writes `text` to a temporary file beside `file` (flushed to disk) and renames it over `file`, so
// readers see either the old or the new content. Missing parent folders are created. On failure
// the temporary file is removed and the target keeps its previous content.
QCoro::Task<void> writeStringAtomically(QString file, QString text,
                                        QStringConverter::Encoding encoding = QStringConverter::Utf8);

// Reads the whole file, failing with FileSizeLimitException as soon as more than `maxBytes` bytes
// have been read (at most maxBytes + 1 bytes are read). `maxBytes` below 1 is an ArgumentError.
QCoro::Task<QByteArray> readBytesWithLimit(QString file, qint64 maxBytes);

// readBytesWithLimit, then strict UTF-8 decoding (malformed bytes are a format error).
QCoro::Task<QString> readStringWithLimit(QString file, qint64 maxBytes);

}  // namespace core
