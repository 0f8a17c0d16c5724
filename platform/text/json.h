#pragma once

// Strict JSON readers shared by every model reader.
//
// Conventions:
//  - require*: the key must be present and non-null, else FormatException("missing " + key);
//    a value of the wrong kind also fails with FormatException("missing " + key), which is what
//    the model readers want ("must be a text, else missing key").
//  - cast*: the value must have the asked kind, else TypeError (absent and null included); use it
//    where a reader distinguishes a type error from a format error.
//  - opt*: absent, null or of another kind gives no value; never throws.
// Integers are told from floats: is_number_integer() (unsigned included) is an integer, 5.0 is not.

#include "platform/text/errors.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

using ordered_json = nlohmann::ordered_json;

// The value under `key` of an object, or nullptr when `object` is not an object or lacks the key.
const ordered_json* findKey(const ordered_json& object, std::string_view key);

bool isInteger(const ordered_json& value);  // signed or unsigned JSON integer
bool isNumber(const ordered_json& value);   // integer or float

// An integer JSON value as int64; unsigned values above INT64_MAX fail with TypeError.
std::int64_t toInt64(const ordered_json& value);

// Present and not null, else FormatException("missing " + key).
const ordered_json& requireKey(const ordered_json& object, std::string_view key);
QString requireString(const ordered_json& object, std::string_view key);
// A text that is not empty after trimming (returned trimmed when `trim` is set).
QString requireNonEmptyString(const ordered_json& object, std::string_view key, bool trim = true);
std::int64_t requireInt(const ordered_json& object, std::string_view key);
double requireNumber(const ordered_json& object, std::string_view key);
bool requireBool(const ordered_json& object, std::string_view key);
const ordered_json& requireObject(const ordered_json& object, std::string_view key);
const ordered_json& requireArray(const ordered_json& object, std::string_view key);

QString castString(const ordered_json& object, std::string_view key);
std::int64_t castInt(const ordered_json& object, std::string_view key);
double castNumber(const ordered_json& object, std::string_view key);
bool castBool(const ordered_json& object, std::string_view key);

std::optional<QString> optString(const ordered_json& object, std::string_view key);
std::optional<std::int64_t> optInt(const ordered_json& object, std::string_view key);
std::optional<double> optNumber(const ordered_json& object, std::string_view key);
std::optional<bool> optBool(const ordered_json& object, std::string_view key);

// The name of a value's kind as a cast failure names it ("Null", "int", "double", "String",
// "bool", "List", "Map").
const char* kindName(const ordered_json& value);

// Value equality: numbers by value (1 == 1.0, unsigned vs signed), a string never equals a
// number, lists element-wise in order, maps by key set regardless of key order.
bool jsonEquals(const ordered_json& a, const ordered_json& b);

// An object of `members` in their order, built in time linear in their number: assigning
// members one by one (`object[name] = value`) searches the ordered map member by member, which
// is quadratic for an object of many thousand members. Of a name given more than once the first
// one's place and the last one's value stay, as with assignment by name.
ordered_json jsonObjectOf(std::vector<std::pair<std::string, ordered_json>> members);

// An empty object with room for `members` members. The ordered map is a vector whose members
// cannot be moved (their names are const): each time it grows, every member in it is copied,
// nested values and all. Assigning up to `members` members by name then copies none.
ordered_json jsonObjectWithRoom(std::size_t members);

// Conversions between QString and JSON strings (UTF-8).
ordered_json toJsonString(const QString& text);
QString fromJsonString(const ordered_json& value);  // value must be a JSON string
// UTF-8 text (a JSON string or an object's key) as QString, a leading U+FEFF kept (QString's own
// conversion drops it, so that two different keys could become one).
QString fromUtf8Text(std::string_view utf8);

}  // namespace platform
