#pragma once

// Format errors that tell more than their message: where a text stopped being JSON, a text that
// is no number, a member a model reader did not find. Each is a FormatException whose what() is
// the message the plain one had (for the log); what they carry besides is for the operator's
// words (core/communication/error_kind_text.h).

#include "platform/text/errors.h"

#include <string>

namespace platform {

// A text that is no JSON value (every refusal of decodeJson), with the place where reading it
// stopped: the line (1 for the first) and the column in characters within that line (1 for the
// first), both 0 when the place is unknown.
class JsonSyntaxException : public FormatException {
 public:
  enum class Problem {
    syntax,         // not JSON text (also a NUL byte or a number beyond a double)
    nestedTooDeep,  // JSON, but nested deeper than the reader allows
    cutShort,       // the text ends before its value does (a file cut short, empty text)
  };
  JsonSyntaxException(const std::string& message, int line, int column, Problem problem = Problem::syntax);
  int line() const { return line_; }
  int column() const { return column_; }
  Problem problem() const { return problem_; }

 private:
  int line_;
  int column_;
  Problem problem_;
};

// A text that is no number where one was required ("Invalid double", "Invalid radix-10 number").
class NumberFormatException : public FormatException {
 public:
  using FormatException::FormatException;
};

// A model reader found no member `key` ("missing " + key).
class MissingKeyException : public FormatException {
 public:
  explicit MissingKeyException(const std::string& key);
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// A model reader refused the member `key`: absent, or not of the kind or shape it needs. what()
// is the reader's own message, which need not name the key the way the operator's words do.
class InvalidMemberException : public FormatException {
 public:
  InvalidMemberException(const std::string& key, const QString& message);
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

}  // namespace platform
