/*
 * Each constructor gives the complete message to its base and keeps the key or position
 * separately, so callers can read those without parsing what().
 */
#include "platform/text/format_errors.h"

namespace platform {

JsonSyntaxException::JsonSyntaxException(const std::string& message, int line, int column, Problem problem)
    : FormatException(message), line_(line), column_(column), problem_(problem) {}

MissingKeyException::MissingKeyException(const std::string& key) : FormatException("missing " + key), key_(key) {}

InvalidMemberException::InvalidMemberException(const std::string& key, const QString& message)
    : FormatException(message), key_(key) {}

}  // namespace platform
