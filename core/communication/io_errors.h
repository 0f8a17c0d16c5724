#pragma once

// Error kinds raised by the controller link and the bounded file/HTTP helpers.
//
// Time-outs are platform::TimeoutError (platform/async), format errors platform::FormatException
// (platform/text); the kinds below cover what those layers do not.

#include "platform/async/errors.h"

#include <QString>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace core {

enum class NetworkFailure;  // network_failure_text.h

// A call whose argument breaks a rule. Text form: "Invalid argument(s) (name): message", or with a
// reported value "Invalid argument (name): message: value".
class ArgumentError : public std::invalid_argument {
 public:
  ArgumentError(QString name, QString message, std::optional<QString> reportedValue = std::nullopt);
  explicit ArgumentError(QString message);

  const QString& name() const { return name_; }
  const QString& message() const { return message_; }
  const std::optional<QString>& reportedValue() const { return reportedValue_; }

 private:
  QString name_;
  QString message_;
  std::optional<QString> reportedValue_;
};

// An operation that the object's current state does not allow (a disposed link, a closed writer).
// Its text form is the message itself.
class StateError : public std::logic_error {
 public:
  explicit StateError(const QString& message);
  QString message() const { return QString::fromUtf8(what()); }
};

// A file-system operation failed (folder creation, open, write, flush, rename).
class FileSystemException : public std::runtime_error {
 public:
  FileSystemException(const QString& message, const QString& path);
  const QString& path() const { return path_; }

 private:
  QString path_;
};

// The HTTP transport failed (connection refused or reset, protocol error) before a complete body.
// The message is the stack's own text (for the log); `networkFailure` the kind of failure, where
// the stack told it, for the operator's text (network_failure_text.h).
class HttpTransportException : public std::runtime_error {
 public:
  explicit HttpTransportException(const QString& message, std::optional<NetworkFailure> networkFailure = std::nullopt);
  std::optional<NetworkFailure> networkFailure() const { return networkFailure_; }

 private:
  std::optional<NetworkFailure> networkFailure_;
};

// Where a WebSocket failed: the socket itself (the peer could not be reached, or an open link
// broke), the peer's answer to the upgrade request (refused, or not an upgrade), or the peer
// closing the connection before its HTTP answer to the upgrade was complete.
enum class WebSocketFailure { socket, upgradeRefused, httpResponseIncomplete };

// The WebSocket of a link failed (connection refused or reset, upgrade refused, closed before it
// was ready). The message is the socket's own error text.
class WebSocketException : public std::runtime_error {
 public:
  explicit WebSocketException(const QString& message, WebSocketFailure failure = WebSocketFailure::socket,
                              std::optional<NetworkFailure> networkFailure = std::nullopt);
  WebSocketFailure failure() const { return failure_; }
  // The socket's kind of failure, where it told one (network_failure_text.h).
  std::optional<NetworkFailure> networkFailure() const { return networkFailure_; }

 private:
  WebSocketFailure failure_;
  std::optional<NetworkFailure> networkFailure_;
};

// A time-out with its own message ("WebSocket connection timed out", "HTTP response body timed
// out") and the duration that passed. It is a platform::TimeoutError, so callers that only tell
// time-outs from other failures catch it as one; its text form is the message alone.
class MessageTimeoutError : public platform::TimeoutError {
 public:
  MessageTimeoutError(const QString& message, std::chrono::milliseconds after);
  const char* what() const noexcept override { return message_.c_str(); }
  QString message() const { return QString::fromStdString(message_); }

 private:
  std::string message_;
};

[[noreturn]] void throwTimeoutError(const QString& message, std::chrono::milliseconds after);

}  // namespace core
