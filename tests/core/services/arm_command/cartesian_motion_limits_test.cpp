/*
 * Checks that parsing Cartesian motion limits gives either all six limits, as floats in a fixed
 * key order, or an empty object when a single one is missing or unusable.
 */
#include "core/services/arm_command/cartesian_motion_limits.h"

#include "platform/text/json.h"

#include <gtest/gtest.h>

namespace core {
namespace {

using platform::ordered_json;

TEST(CartesianMotionLimitsTest, AllSixPositiveNumbersOrNothing) {
  const ordered_json complete = ordered_json::parse(
      R"({"max_beta": 6, "max_vel": 0.4, "max_acc": 1, "max_jerk": 2.5, "max_omega": 3, "max_alpha": 4, "extra": 9})");
  // Compared as dumped text, since JSON equality would take 1 and 1.0 as the same number.
  const ordered_json parsed = parseCartesianMotionLimits(complete);
  // Key order of the commands, integers read as floats, other keys dropped.
  EXPECT_EQ(parsed.dump(),
            R"({"max_vel":0.4,"max_acc":1.0,"max_jerk":2.5,"max_omega":3.0,"max_alpha":4.0,"max_beta":6.0})");

  struct Case {
    const char* name;
    ordered_json value;
  };
  auto edited = [&](const char* key, ordered_json v) {
    ordered_json copy = complete;
    // A discarded value marks the key for removal, because null would leave the key present.
    if (v.is_discarded()) {
      copy.erase(key);
    } else {
      copy[key] = std::move(v);
    }
    return copy;
  };
  // Each edited row spoils one key and leaves five good, so a partial result would fail.
  const Case empties[] = {
      {"not an object", ordered_json::array({0.4})},
      {"null", ordered_json()},
      {"max_beta missing", edited("max_beta", ordered_json(ordered_json::value_t::discarded))},
      {"max_omega zero", edited("max_omega", 0)},
      {"negative", edited("max_vel", -0.1)},
      {"text", edited("max_acc", "1")},
      {"bool", edited("max_jerk", true)},
  };
  for (const Case& c : empties) {
    EXPECT_EQ(parseCartesianMotionLimits(c.value), ordered_json::object()) << c.name;
  }
}

}  // namespace
}  // namespace core
