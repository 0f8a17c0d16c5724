#pragma once

// Failures of files, peers and addresses that carry their kind beside their message: the message
// is the system's own text (for the log), the kind is for the operator's words
// (error_kind_text.h). Each is one of the classes of io_errors.h (or a format error), so callers
// that catch those catch these too.

#include "core/communication/io_errors.h"
#include "platform/text/errors.h"

#include <QString>

#include <optional>

namespace core {

// What went wrong with a file, as far as the system told it.
enum class FileFailure {
  other,             // no more is known; the message says what
  notFound,          // the file (or a folder on its way) does not exist
  notRegularFile,    // a folder, a pipe, a device
  permissionDenied,
  noSpace,           // the disk (or the user's quota) is full
  readOnly,          // the file system is mounted read-only
  nameTooLong,
  folderNotCreated,  // the folder to hold it could not be made
  folderMissing,     // the folder to hold it is gone
  readFailed,        // an input/output error while reading
  writeFailed,       // an input/output error while writing
};

// The kind of an errno value; `otherwise` for a value without a kind of its own.
FileFailure fileFailureOfErrno(int error, FileFailure otherwise);

// A FileSystemException with its kind. `path` is the file the caller named (the target of an
// atomic replacement, never its temporary file).
class FileFailureException : public FileSystemException {
 public:
  FileFailureException(const QString& message, const QString& path, FileFailure failure);
  FileFailure failure() const { return failure_; }

 private:
  FileFailure failure_;
};

// A file read as text is not strict UTF-8 (a format error). Text form: "Invalid UTF-8 data in " + path.
class FileNotUtf8Exception : public platform::FormatException {
 public:
  explicit FileNotUtf8Exception(QString path);
  const QString& path() const { return path_; }

 private:
  QString path_;
};

// A state error with the operator's words beside its own message.
class OperatorWordsStateError : public StateError {
 public:
  OperatorWordsStateError(const QString& message, QString operatorText);
  const QString& operatorText() const { return operatorText_; }

 private:
  QString operatorText_;
};

// A peer answered, but not with what the exchange expects: a reply of another type, or a refusal
// that carries the peer's own reason code (`peerReason`, described through the reason table of
// the arm commands where the operator reads it). A state error.
class UnexpectedReplyError : public StateError {
 public:
  explicit UnexpectedReplyError(const QString& message, std::optional<QString> peerReason = std::nullopt);
  const std::optional<QString>& peerReason() const { return peerReason_; }

 private:
  std::optional<QString> peerReason_;
};

// A state error whose message is a reason code of the arm's vocabulary ("runtime_running",
// "end_effector_runtime_unknown"): a check of our own or the controller's refusal. The operator
// reads it through the reason table of the arm commands; the message stays for the log.
class ReasonCodeStateError : public StateError {
 public:
  ReasonCodeStateError(const QString& message, QString reason);
  const QString& reason() const { return reason_; }

 private:
  QString reason_;
};

// An address a peer is reached at is empty or no host ("Robot host must not be empty"). A format
// error.
class InvalidAddressException : public platform::FormatException {
 public:
  using platform::FormatException::FormatException;
};

}  // namespace core
