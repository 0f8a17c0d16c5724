#pragma once

// The one JSON decoder for outside input (frames, replies, state files, log lines). Copying,
// comparing, dumping or printing a JSON value recurses once per nesting level, so a value nested
// a few ten thousand levels deep overflows the stack in any of them; the decoder refuses such a
// value before anything can walk it. It also refuses what the JSON library would otherwise let
// through or report with an error class of its own:
//  - a NUL byte anywhere (the library stops reading at one, so "{}" NUL "junk" would pass);
//  - a number beyond a double ("1e999");
//  - every syntax error, trailing text included.
// Every refusal is one FormatException. Objects keep their member order; of duplicate keys the
// first position and the last value stay. Decoding is linear in the input, also for objects with
// very many members.

#include "platform/text/json_fwd.h"

#include <optional>
#include <string>
#include <string_view>

class QByteArray;
class QString;

namespace platform {

// Nesting levels a decoded value may have: the outermost array or object is level 1. Far above
// anything a controller or a state file holds, far below what the stack can take.
inline constexpr int kJsonMaxDepth = 128;
// For callers whose every walk of the result cuts nesting itself (the diagnostics redaction).
inline constexpr int kJsonNoDepthLimit = -1;

// The value of the UTF-8 text `utf8`, or FormatException with the reason.
ordered_json decodeJson(std::string_view utf8, int maxDepth = kJsonMaxDepth);
ordered_json decodeJson(const QByteArray& utf8, int maxDepth = kJsonMaxDepth);
ordered_json decodeJson(const QString& text, int maxDepth = kJsonMaxDepth);

// The same without failing: no value when decodeJson would fail; the reason goes to `error`
// when given.
std::optional<ordered_json> tryDecodeJson(std::string_view utf8, int maxDepth = kJsonMaxDepth,
                                          std::string* error = nullptr);

// A JSON object, or no value for anything else (not JSON, or JSON of another kind).
std::optional<ordered_json> tryDecodeJsonObject(std::string_view utf8, int maxDepth = kJsonMaxDepth);

}  // namespace platform
