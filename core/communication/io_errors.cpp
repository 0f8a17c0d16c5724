/*
 * Builds the text and stored details of the core exceptions. Each constructor passes its finished
 * message to a standard or platform base class, so what() works for callers that catch only the
 * base, while typed fields keep the path, failure kind or argument for callers that need them.
 */
#include "core/communication/io_errors.h"

namespace core {
namespace {

std::string argumentText(const QString& name, const QString& message,
                         const std::optional<QString>& value) {
  QString text = value ? QStringLiteral("Invalid argument") : QStringLiteral("Invalid argument(s)");
  // The name goes through arg() alone; the message and value are appended afterwards, so a "%1"
  // inside them stays literal. Name "port", message "out of range" and value "70000" give "Invalid
  // argument (port): out of range: 70000".
  if (!name.isEmpty()) text += QStringLiteral(" (%1)").arg(name);
  text += QStringLiteral(": ") + message;
  if (value) text += QStringLiteral(": ") + *value;
  return text.toStdString();
}

}  // namespace

// The base is initialised before the members, so argumentText reads the parameters before they are
// moved from.
ArgumentError::ArgumentError(QString name, QString message, std::optional<QString> reportedValue)
    : std::invalid_argument(argumentText(name, message, reportedValue)),
      name_(std::move(name)),
      message_(std::move(message)),
      reportedValue_(std::move(reportedValue)) {}

ArgumentError::ArgumentError(QString message) : ArgumentError(QString(), std::move(message)) {}

StateError::StateError(const QString& message) : std::logic_error(message.toStdString()) {}

FileSystemException::FileSystemException(const QString& message, const QString& path)
    : std::runtime_error((message + QStringLiteral(", path = '") + path + QStringLiteral("'")).toStdString()),
      path_(path) {}

HttpTransportException::HttpTransportException(const QString& message, std::optional<NetworkFailure> networkFailure)
    : std::runtime_error(message.toStdString()), networkFailure_(networkFailure) {}

WebSocketException::WebSocketException(const QString& message, WebSocketFailure failure,
                                       std::optional<NetworkFailure> networkFailure)
    : std::runtime_error(message.toStdString()), failure_(failure), networkFailure_(networkFailure) {}

// The message is stored again as bytes because what() returns a pointer into it, which must
// outlive the call.
MessageTimeoutError::MessageTimeoutError(const QString& message, std::chrono::milliseconds after)
    : platform::TimeoutError(after, message.toStdString()), message_(message.toStdString()) {}

void throwTimeoutError(const QString& message, std::chrono::milliseconds after) {
  throw MessageTimeoutError(message, after);
}

}  // namespace core
