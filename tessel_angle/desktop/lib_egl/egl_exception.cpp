/*
 * Builds an exception's text once, at construction, and turns the raw EGL code into a named error
 * only when that code is known.
 */
#include "tessel_angle/desktop/lib_egl/egl_exception.h"

namespace tessel_angle {

EglException::EglException(QString message, std::int32_t code) : message_(std::move(message)), code_(code) {
  // Stored because what() returns a pointer into it, which must outlive the call.
  text_ = toString().toStdString();
}

std::optional<EglError> EglException::error() const noexcept {
  if (!isKnownEglError(code_)) return std::nullopt;
  return static_cast<EglError>(code_);
}

QString EglException::toString() const {
  if (code_ == eglErrorCode(EglError::success)) return message_;
  const QString name = isKnownEglError(code_) ? tessel_angle::toString(static_cast<EglError>(code_)) : QStringLiteral("unknown");
  return message_ + QStringLiteral(" EGL error ") + name + QStringLiteral(" (") + QString::number(code_) + QLatin1Char(')');
}

}  // namespace tessel_angle
