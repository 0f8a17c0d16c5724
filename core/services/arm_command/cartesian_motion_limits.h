#pragma once

// The Cartesian motion limits a controller advertises in its session hello.

#include "platform/text/json_fwd.h"

#include <array>
#include <string_view>

namespace core {

// The motion-limit keys, in the order commands carry them.
inline constexpr std::array<std::string_view, 6> kTfLimitKeys{"max_vel",   "max_acc",   "max_jerk",
                                                              "max_omega", "max_alpha", "max_beta"};

// The six limits of `value` as floats in key order when `value` is an object holding every key
// with a finite number above 0; otherwise an empty object (never a partial set).
platform::ordered_json parseCartesianMotionLimits(const platform::ordered_json& value);

}  // namespace core
