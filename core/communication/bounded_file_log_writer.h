#pragma once

// Append-only log file that never grows past a byte cap: content beyond the cap is replaced by
// one truncation notice.

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>

class QFile;

namespace core {

class BoundedFileLogWriter {
 public:
  using ErrorCallback = std::function<void(std::exception_ptr)>;

  static constexpr qint64 kDefaultMaxBytes = 10'485'760;
  static QByteArray truncationNotice();

  // Creates or empties `file`. A failure to open it is the writer's first error: the callback
  // hears of it and every later chunk is ignored. `maxBytes` not larger than the notice is an
  // ArgumentError. A callback that throws here or in add() is reported to the uncaught-error
  // sink; neither the constructor nor add() fails for it.
  BoundedFileLogWriter(const QString& file, ErrorCallback onError, qint64 maxBytes = kDefaultMaxBytes);
  ~BoundedFileLogWriter();
  BoundedFileLogWriter(const BoundedFileLogWriter&) = delete;
  BoundedFileLogWriter& operator=(const BoundedFileLogWriter&) = delete;

  qint64 maxBytes() const { return maxBytes_; }

  // Appends a chunk; after close a StateError "Log writer is closed".
  void add(const QByteArray& bytes);
  // False once add() keeps nothing more: the notice is written, an error is recorded, or the
  // writer is closed. A chunk that exactly fills the room leaves it true (the notice is still due).
  bool takesMore() const { return !closed_ && !firstError_ && !truncated_; }

  // Flushes and closes the file. Every call gives the same outcome; a failure of the error
  // callback during the flush is rethrown here after the file has been closed.
  QCoro::Task<void> close();

 private:
  enum class CallbackFailure { report, propagate };
  void recordError(std::exception_ptr error, CallbackFailure callbackFailure = CallbackFailure::report);
  void write(const QByteArray& bytes);

  qint64 maxBytes_;
  ErrorCallback onError_;
  std::unique_ptr<QFile> sink_;
  std::exception_ptr firstError_;
  std::exception_ptr closeOutcome_;
  qint64 written_ = 0;
  bool truncated_ = false;
  bool closed_ = false;
};

}  // namespace core
