#pragma once

// A failed shader compilation or program link. Text form: the message, " GLES error ", the code
// in decimal and one blank.

#include <QString>

#include <exception>
#include <stdexcept>
#include <string>

namespace tessel_angle {

class OpenGLException : public std::exception {
 public:
  OpenGLException(QString message, int errorCode);
  const QString& message() const noexcept { return message_; }
  int errorCode() const noexcept { return errorCode_; }
  QString toString() const;
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  QString message_;
  int errorCode_;
  std::string text_;
};

// getParameter was asked for a key outside its list. what() is exactly the refusal text,
// " OpenGL getParameter key: 3314 is not support " (blanks at both ends included).
class UnsupportedParameterError : public std::invalid_argument {
 public:
  explicit UnsupportedParameterError(std::uint32_t key);
};

}  // namespace tessel_angle
