#pragma once

// The small readers that every hand-eye calibration record is built with. Each takes the raw
// JSON value of one member (none when the member is absent) and either gives the value, none, or
// fails with a platform::InvalidMemberException (a format error) carrying the caller's message
// and the member's name, which the operator's words name.

#include "platform/text/json_fwd.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace core {

// A text whose trimmed form is not empty gives that trimmed form; anything else none.
std::optional<QString> _optionalString(const platform::ordered_json* value);
QString _requireString(const platform::ordered_json* value, const char* key, const QString& message);

// An integer as itself; a real truncated toward zero when it is finite and within 64 bits
// (otherwise none, never an undefined conversion); a text parsed as a decimal integer
// (blanks around it allowed); anything else none.
std::optional<std::int64_t> _optionalInt(const platform::ordered_json* value);
std::int64_t _intOrZero(const platform::ordered_json* value);
std::int64_t _requireInt(const platform::ordered_json* value, const char* key, const QString& message);

// Any number as a real; a text parsed as a real (blanks around it allowed); anything else none.
std::optional<double> _optionalDouble(const platform::ordered_json* value);
double _requireDouble(const platform::ordered_json* value, const char* key, const QString& message);

// A JSON boolean; anything else fails with "sample 缺少 accepted" (the sample reader's only).
bool _requireBool(const platform::ordered_json* value);

// Not a list: empty. Otherwise each entry's text form, trimmed, blanks dropped.
QStringList _parseStringList(const platform::ordered_json* value);
// Not a list: empty. Otherwise each entry a number or a numeric text ("distCoeffs 格式错误").
std::vector<double> _parseDoubleList(const platform::ordered_json* value);
// 3 lists of 3 numbers or numeric texts ("cameraMatrix 必须是 3x3", "cameraMatrix 数值非法").
std::vector<std::vector<double>> _parseMatrix3x3(const platform::ordered_json* value);
// Null or absent: none; else 4 lists of 4 ("gripperToCameraMatrix 必须是 4x4" /
// "gripperToCameraMatrix 数值非法"); entries that are not finite count as unreadable.
std::optional<std::vector<std::vector<double>>> _optionalMatrix4x4(const platform::ordered_json* value);
// A non-blank text read as an ISO-8601 date, optional time and zone; anything else none.
std::optional<QDateTime> _parseDateTime(const platform::ordered_json* value);

// The member `key` of `object`, none when absent (or when `object` is no object).
const platform::ordered_json* _member(const platform::ordered_json& object, const char* key);

}  // namespace core
