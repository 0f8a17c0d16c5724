#pragma once

// The simulated controller's reader of one incoming text frame: a JSON object, or a refusal
// decided before anything deep is built (NUL bytes, nesting beyond a bound, malformed JSON,
// numbers beyond a double, a value that is not an object).

#include "platform/text/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace arm_sim {

// Depth of the deepest list or map of a JSON text (strings skipped), counting stops as soon
// as it passes `limit`. A NUL byte anywhere gives -1.
int jsonNestingDepth(std::string_view text, int limit);

// The frame as a JSON object, or nothing with the reason in `details`.
std::optional<platform::ordered_json> readIncomingObject(std::string_view text, int maxDepth, std::string* details);

}  // namespace arm_sim
