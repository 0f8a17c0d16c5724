/*
 * Both error classes hand their message to std::runtime_error, which keeps its own copy; the
 * QString forms convert to UTF-8 first, so what() never points into the argument.
 */
#include "platform/text/errors.h"

#include <QString>

namespace platform {

FormatException::FormatException(const std::string& message) : std::runtime_error(message) {}
FormatException::FormatException(const char* message) : std::runtime_error(message) {}
FormatException::FormatException(const QString& message) : std::runtime_error(message.toStdString()) {}

TypeError::TypeError(const std::string& message) : std::runtime_error(message) {}
TypeError::TypeError(const char* message) : std::runtime_error(message) {}
TypeError::TypeError(const QString& message) : std::runtime_error(message.toStdString()) {}

}  // namespace platform
