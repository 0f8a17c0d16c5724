/*
 * Scans a text frame character by character for NUL bytes and nesting, and gives it to the JSON
 * parser only when the scan passes, so no tree deeper than the limit is ever built.
 */
#include "tools/arm_sim/incoming_frame.h"

namespace arm_sim {

int jsonNestingDepth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (c == '\0') return -1;
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // `[{"a":"]"}]` gives 2: the bracket inside the string is skipped.
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      // Stray closers may take the depth below zero. That does not matter here, as the parser
      // refuses such text anyway.
      --depth;
    }
  }
  return deepest;
}

std::optional<platform::ordered_json> readIncomingObject(std::string_view text, int maxDepth, std::string* details) {
  auto refuse = [&](const char* why) {
    if (details != nullptr) *details = why;
    return std::nullopt;
  };
  const int depth = jsonNestingDepth(text, maxDepth);
  if (depth < 0) return refuse("NUL byte in the frame");
  if (depth > maxDepth) return refuse("nesting too deep");
  platform::ordered_json value;
  try {
    value = platform::ordered_json::parse(text);
  } catch (const std::exception&) {  // malformed JSON and numbers beyond a double alike
    return refuse("not JSON");
  }
  if (!value.is_object()) return refuse("not a JSON object");
  return value;
}

}  // namespace arm_sim
