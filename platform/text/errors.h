#pragma once

// The two failure classes of model readers. A format error says that a value is missing or
// malformed ("missing " + key and the like); a type error says that a value had the wrong JSON
// kind where a reader casts without checking first. what() is exactly the message.

#include <stdexcept>
#include <string>

class QString;

namespace platform {

class FormatException : public std::runtime_error {
 public:
  explicit FormatException(const std::string& message);
  explicit FormatException(const char* message);
  explicit FormatException(const QString& message);
};

class TypeError : public std::runtime_error {
 public:
  explicit TypeError(const std::string& message);
  explicit TypeError(const char* message);
  explicit TypeError(const QString& message);
};

}  // namespace platform
