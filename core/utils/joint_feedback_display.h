#pragma once

// What of the joint feedback the joint page shows, as one string: the page redraws on feedback
// only when this string changes (a joint's position, or the velocity of a joint that is not on
// screen, changes nothing it shows).

#include "core/models/motor_state.h"

#include <QString>

#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

namespace core {

// "<count>:" + "<id>:<enable>;" per reported joint in ascending id + for each displayed joint
// (all six with the all-axes panel, else only the focused one) "<j>:<velocity 1 decimal>:
// <torque 1 decimal with the panel, else 2>;". A displayed joint without a state shows zeros.
//
//   jointFeedbackDisplaySignature(states, false, 1) == "2:1:true;2:false;1:0.0:-1.23;"
QString jointFeedbackDisplaySignature(const JointStates& states, bool showAllAxes, std::optional<int> focusedJoint);

// The signature for one display choice, formatted again only when something it is made of
// changed: the reported ids and their enable, and the displayed joints' velocity and torque
// (compared bit for bit). A still arm's frames then cost a comparison instead of twelve numbers
// formatted.
class JointFeedbackSignatureMemo {
 public:
  JointFeedbackSignatureMemo(bool showAllAxes, std::optional<int> focusedJoint)
      : showAllAxes_(showAllAxes), focusedJoint_(focusedJoint) {}

  // Equal to jointFeedbackDisplaySignature(states, showAllAxes, focusedJoint).
  const QString& signature(const JointStates& states);
  // How many times the signature was formatted (for tests).
  int formats() const { return formats_; }

 private:
  struct Input {
    int joint = 0;
    bool enable = false;
    double velocity = 0.0;
    double torque = 0.0;
    // Bit for bit: -0.0 and 0.0 may format apart, and a NaN still equals itself.
    bool operator==(const Input& o) const {
      return joint == o.joint && enable == o.enable && std::bit_cast<std::uint64_t>(velocity) == std::bit_cast<std::uint64_t>(o.velocity) &&
             std::bit_cast<std::uint64_t>(torque) == std::bit_cast<std::uint64_t>(o.torque);
    }
  };
  bool showAllAxes_;
  std::optional<int> focusedJoint_;
  std::vector<Input> reported_;  // every reported joint: id and enable
  std::vector<Input> shown_;     // every displayed joint: velocity and torque as the signature reads them
  std::vector<Input> scratch_;
  QString signature_;
  bool formatted_ = false;
  int formats_ = 0;
};

}  // namespace core
