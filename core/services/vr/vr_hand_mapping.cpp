/*
 * Turns hand maps that may lack values into complete seven-value pose maps, and combines a hand,
 * its zero and the arm's zero into one absolute target. Every result is built by vrPoseMap, so all
 * share the same keys in the same order.
 */
#include "core/services/vr/vr_hand_mapping.h"

#include "core/utils/quat_utils.h"
#include "platform/text/json.h"

namespace core {

namespace {

using platform::ordered_json;

double numberOr(const ordered_json& map, const char* key, double fallback) {
  const ordered_json* value = map.is_object() ? platform::findKey(map, key) : nullptr;
  return value != nullptr && value->is_number() ? value->get<double>() : fallback;
}

}  // namespace

ordered_json vrPoseMap(double x, double y, double z, double qw, double qx, double qy, double qz) {
  ordered_json pose = platform::jsonObjectWithRoom(7);
  pose["x"] = x;
  pose["y"] = y;
  pose["z"] = z;
  pose["qw"] = qw;
  pose["qx"] = qx;
  pose["qy"] = qy;
  pose["qz"] = qz;
  return pose;
}

ordered_json vrPoseMapOf(const Pose& pose) { return vrPoseMap(pose.x, pose.y, pose.z, pose.qw, pose.qx, pose.qy, pose.qz); }

ordered_json vrHandPoseMap(const ordered_json& hand) {
  return vrPoseMap(numberOr(hand, "x", 0.0), numberOr(hand, "y", 0.0), numberOr(hand, "z", 0.0), numberOr(hand, "qw", 1.0),
                   numberOr(hand, "qx", 0.0), numberOr(hand, "qy", 0.0), numberOr(hand, "qz", 0.0));
}

ordered_json vrRelativeTargetPose(const ordered_json& hand, const ordered_json& zeroHand, const ordered_json& zeroEef) {
  const auto axis = [&](const char* key) {
    // With zeroEef x at 0.4, zeroHand x at 0.1 and hand x at 0.25, the target x is 0.4 + (0.25 −
    // 0.1) = 0.55.
    return numberOr(zeroEef, key, 0.0) + (numberOr(hand, key, 0.0) - numberOr(zeroHand, key, 0.0));
  };
  // The order of the factors matters, as quaternion products do not commute. A hand still at its
  // zero makes the bracket the identity, which leaves zeroEef's orientation.
  const Quat q = (quatFromMap(hand) * quatFromMap(zeroHand).inverse()) * quatFromMap(zeroEef);
  return vrPoseMap(axis("x"), axis("y"), axis("z"), q.w, q.x, q.y, q.z);
}

}  // namespace core
