#pragma once

// Parsing JSON text from outside (a line of a log file, a frame inside a frame) with a bound on
// its nesting, so that copying, comparing or printing the value later cannot exhaust the stack.

#include "platform/text/json.h"

#include <optional>
#include <string_view>

namespace core {

inline constexpr int kMaxJsonNesting = 64;

// The value of `utf8`, or none when it is not one complete JSON value (trailing junk and NUL
// bytes included) or nests arrays and objects deeper than `maxNesting`.
std::optional<platform::ordered_json> parseBoundedJson(std::string_view utf8, int maxNesting = kMaxJsonNesting);

}  // namespace core
