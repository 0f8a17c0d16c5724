#pragma once

// Hostile inputs for readers of outside input: JSON nested far deeper than any reader allows.

#include "platform/text/json_fwd.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace testing_support {

// `levels` lists around `innermost`: "[[[0]]]" for 3 levels.
inline std::string nestedJsonText(int levels, std::string_view innermost = "0") {
  std::string text(static_cast<std::size_t>(levels), '[');
  text += innermost;
  text.append(static_cast<std::size_t>(levels), ']');
  return text;
}

// The same as a value, built without recursion (destroying it does not recurse either).
inline platform::ordered_json nestedJsonValue(int levels) {
  platform::ordered_json value = 0;
  for (int i = 0; i < levels; ++i) {
    platform::ordered_json outer = platform::ordered_json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

// About the depth (48,000 levels, 96 KB) that overflows the stack of a recursive walk.
inline constexpr int kStackBreakingDepth = 48'000;

}  // namespace testing_support
