/*
 * Maps errno values to file failure kinds and builds exceptions that carry a kind, path, reason or
 * operator text beside the logged message.
 */
#include "core/communication/io_failures.h"

#include <cerrno>
#include <utility>

namespace core {

// The fallback lets the caller name the step that failed: EIO with readFailed as `otherwise` gives
// readFailed, while ENOSPC gives noSpace whatever was passed.
FileFailure fileFailureOfErrno(int error, FileFailure otherwise) {
  switch (error) {
    case ENOENT:
    // A path component that is not a folder counts as a missing file.
    case ENOTDIR: return FileFailure::notFound;
    case EISDIR: return FileFailure::notRegularFile;
    case EACCES:
    case EPERM: return FileFailure::permissionDenied;
    case ENOSPC:
    case EDQUOT: return FileFailure::noSpace;
    case EROFS: return FileFailure::readOnly;
    case ENAMETOOLONG: return FileFailure::nameTooLong;
    default: return otherwise;
  }
}

FileFailureException::FileFailureException(const QString& message, const QString& path, FileFailure failure)
    : FileSystemException(message, path), failure_(failure) {}

// The base copies the path into its message before the member takes it by move.
FileNotUtf8Exception::FileNotUtf8Exception(QString path)
    : platform::FormatException(QStringLiteral("Invalid UTF-8 data in ") + path), path_(std::move(path)) {}

OperatorWordsStateError::OperatorWordsStateError(const QString& message, QString operatorText)
    : StateError(message), operatorText_(std::move(operatorText)) {}

UnexpectedReplyError::UnexpectedReplyError(const QString& message, std::optional<QString> peerReason)
    : StateError(message), peerReason_(std::move(peerReason)) {}

ReasonCodeStateError::ReasonCodeStateError(const QString& message, QString reason)
    : StateError(message), reason_(std::move(reason)) {}

}  // namespace core
