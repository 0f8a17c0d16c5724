/*
 * Formats the texts of GL failures once, at construction, so what() can return a stored string.
 */
#include "tessel_angle/desktop/wrapper/opengl_exception.h"

namespace tessel_angle {

// text_ is declared last, so toString() already finds message_ and errorCode_ set.
OpenGLException::OpenGLException(QString message, int errorCode)
    : message_(std::move(message)), errorCode_(errorCode), text_(toString().toStdString()) {}

QString OpenGLException::toString() const {
  return message_ + QStringLiteral(" GLES error ") + QString::number(errorCode_) + QLatin1Char(' ');
}

UnsupportedParameterError::UnsupportedParameterError(std::uint32_t key)
    : std::invalid_argument(" OpenGL getParameter key: " + std::to_string(key) + " is not support ") {}

}  // namespace tessel_angle
