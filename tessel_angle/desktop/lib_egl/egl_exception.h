#pragma once

// A failed EGL step: an explanatory message and the EGL error read right after the failure.
// The error keeps its raw code, so that a code outside the known table (a driver's own, such as
// Mesa's 0x322B) still reaches the caller inside this exception instead of replacing it.

#include "tessel_angle/desktop/lib_egl/egl_types.h"

#include <QString>

#include <exception>
#include <optional>
#include <string>

namespace tessel_angle {

class EglException : public std::exception {
 public:
  EglException(QString message, std::int32_t code);
  EglException(QString message, EglError error) : EglException(std::move(message), eglErrorCode(error)) {}

  const QString& message() const noexcept { return message_; }
  // The error as a named value; empty for a code outside the table.
  std::optional<EglError> error() const noexcept;
  std::int32_t code() const noexcept { return code_; }

  // The message, then (unless the error is success) " EGL error EglError.badSurface (12301)";
  // an unknown code reads " EGL error unknown (12843)".
  QString toString() const;
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  QString message_;
  std::int32_t code_;
  std::string text_;
};

}  // namespace tessel_angle
