#include "core/services/bounded_json.h"

namespace core {
namespace {

// Whether the brackets outside strings never nest deeper than `limit` (a linear scan; the text
// need not be valid JSON, the parser decides that).
bool nestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::optional<platform::ordered_json> parseBoundedJson(std::string_view utf8, int maxNesting) {
  if (!nestingWithin(utf8, maxNesting)) return std::nullopt;
  try {
    platform::ordered_json value =
        platform::ordered_json::parse(utf8.data(), utf8.data() + utf8.size(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const platform::ordered_json::exception&) {
    return std::nullopt;  // a number beyond a double and the like
  }
}

}  // namespace core
