/*
 * Chunks pass from add() through a private write step into a QFile, with the notice's bytes set
 * aside from the start so that it still fits at the cap. The first failure is kept and passed to
 * the callback, and from then on nothing more is written. close() flushes what QFile still
 * buffers, so a disk failure may show only there.
 */
#include "core/communication/bounded_file_log_writer.h"

#include "core/communication/io_errors.h"
#include "platform/async/uncaught_error.h"

#include <QFile>

namespace core {

QByteArray BoundedFileLogWriter::truncationNotice() {
  return QByteArrayLiteral("\n[Kestrix GUI: plugin log truncated]\n");
}

BoundedFileLogWriter::BoundedFileLogWriter(const QString& file, ErrorCallback onError, qint64 maxBytes)
    : maxBytes_(maxBytes), onError_(std::move(onError)) {
  // Checked before the file is opened: a limit too small leaves an existing file's content
  // untouched.
  if (truncationNotice().size() >= maxBytes_) {
    throw ArgumentError(QStringLiteral("maxBytes"), QStringLiteral("must be larger than the truncation notice"));
  }
  sink_ = std::make_unique<QFile>(file);
  if (!sink_->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    recordError(std::make_exception_ptr(
        FileSystemException(QStringLiteral("Cannot open log file: ") + sink_->errorString(), file)));
  }
}

BoundedFileLogWriter::~BoundedFileLogWriter() = default;

void BoundedFileLogWriter::recordError(std::exception_ptr error, CallbackFailure callbackFailure) {
  if (firstError_) return;
  // Stored before the callback runs, so a callback that calls add() finds the error set and
  // returns at once.
  firstError_ = error;
  if (!onError_) return;
  if (callbackFailure == CallbackFailure::propagate) {
    onError_(error);
    return;
  }
  // The constructor and add() never fail for the sink: a failing callback has no caller to go
  // to and ends up where every error that nobody awaits goes.
  try {
    onError_(error);
  } catch (...) {
    platform::reportUncaughtError(QStringLiteral("log writer error callback"), std::current_exception());
  }
}

void BoundedFileLogWriter::write(const QByteArray& bytes) {
  if (firstError_) return;
  if (sink_->write(bytes) != bytes.size()) {
    recordError(std::make_exception_ptr(
        FileSystemException(QStringLiteral("Cannot write log file: ") + sink_->errorString(), sink_->fileName())));
  }
}

void BoundedFileLogWriter::add(const QByteArray& bytes) {
  if (closed_) throw StateError(QStringLiteral("Log writer is closed"));
  if (firstError_ || truncated_ || bytes.isEmpty()) return;
  const QByteArray notice = truncationNotice();
  // Content may use the cap less the 37 bytes of the notice. With maxBytes_ 100 and written_ 60
  // the room is 3: a chunk of 10 leaves 3 bytes and the notice, exactly 100 in all.
  const qint64 room = maxBytes_ - notice.size() - written_;
  if (bytes.size() > room) {
    if (room > 0) {
      write(bytes.left(room));
      written_ += room;
    }
    write(notice);
    truncated_ = true;
  } else {
    write(bytes);
    written_ += bytes.size();
  }
}

QCoro::Task<void> BoundedFileLogWriter::close() {
  if (!closed_) {
    closed_ = true;
    if (!firstError_ && sink_->isOpen()) {
      try {
        if (!sink_->flush()) {
          recordError(std::make_exception_ptr(FileSystemException(
                          QStringLiteral("Cannot flush log file: ") + sink_->errorString(), sink_->fileName())),
                      CallbackFailure::propagate);
        }
      } catch (...) {
        // The error callback itself failed: still close the file, then report that failure.
        closeOutcome_ = std::current_exception();
      }
    }
    sink_->close();
  }
  // Kept in a member so that a repeated close() rethrows the same failure.
  if (closeOutcome_) std::rethrow_exception(closeOutcome_);
  co_return;
}

}  // namespace core
