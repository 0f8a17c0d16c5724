#pragma once

// The pose arithmetic of VR teleoperation. A pose map holds exactly "x", "y", "z" (metres) and
// "qw", "qx", "qy", "qz" (a unit quaternion), every value a float. A hand's motion since its zero
// moves the arm's end effector from the pose it had at that zero:
//
//   position    target = zeroEef + (hand − zeroHand), metre for metre, axes as they are
//   orientation q_target = (q_hand ⊗ q_zeroHand⁻¹) ⊗ q_zeroEef, not renormalised
//
// The hand's rotation since the zero thus acts on the left of the recorded orientation, in the
// base frame. There is no scale and no jump limit: a glitch of the headset's tracking becomes a
// jump of the target, bounded only by the controller's motion limits.

#include "core/providers/pose.h"
#include "platform/text/json.h"

namespace core {

// The pose map of the seven values.
platform::ordered_json vrPoseMap(double x, double y, double z, double qw, double qx, double qy, double qz);
// The pose map of an end-effector pose, field by field.
platform::ordered_json vrPoseMapOf(const Pose& pose);
// The pose map of a hand map: a missing or non-numeric position reads 0, a missing "qw" 1 and
// the other quaternion values 0.
platform::ordered_json vrHandPoseMap(const platform::ordered_json& hand);
// The absolute end-effector target of `hand` relative to the zero (`zeroHand`, `zeroEef`).
platform::ordered_json vrRelativeTargetPose(const platform::ordered_json& hand, const platform::ordered_json& zeroHand,
                                            const platform::ordered_json& zeroEef);

}  // namespace core
