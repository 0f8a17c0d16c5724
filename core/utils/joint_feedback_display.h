#pragma once

// What of the joint feedback the joint page shows, as one string: the page redraws on feedback
// only when this string changes (a joint's position, or the velocity of a joint that is not on
// screen, changes nothing it shows).

#include "core/models/motor_state.h"

#include <QString>

#include <optional>

namespace core {

// "<count>:" + "<id>:<enable>;" per reported joint in ascending id + for each displayed joint
// (all six with the all-axes panel, else only the focused one) "<j>:<velocity 1 decimal>:
// <torque 1 decimal with the panel, else 2>;". A displayed joint without a state shows zeros.
//
//   jointFeedbackDisplaySignature(states, false, 1) == "2:1:true;2:false;1:0.0:-1.23;"
QString jointFeedbackDisplaySignature(const JointStates& states, bool showAllAxes, std::optional<int> focusedJoint);

}  // namespace core
