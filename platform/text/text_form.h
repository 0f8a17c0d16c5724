#pragma once

// The text form of a value, the same everywhere: null "null", booleans "true"/"false",
// integers in decimal, floats in shortest round-trip form with ".0" for whole values
// (2.0 -> "2.0", 1e21 -> "1e+21", 1e-7 -> "1e-7", NaN/Infinity/-Infinity), strings as they are,
// lists "[a, b]", maps "{k: v}".

#include "platform/text/json_fwd.h"

#include <QString>

#include <cstdint>
#include <exception>
#include <string>

namespace platform {

QString textForm(const ordered_json& value);
QString textForm(const QString& value);
QString textForm(const char* value);
QString textForm(bool value);
QString textForm(int value);
QString textForm(long value);
QString textForm(long long value);
QString textForm(unsigned long value);
QString textForm(unsigned long long value);
QString textForm(double value);

// Shortest round-trip text of a double as above, as std::string.
std::string doubleText(double value);

// An exception's text form: its message without a leading "Exception: ".
QString errorText(const std::exception& error);
QString errorText(const std::exception_ptr& error);

}  // namespace platform
