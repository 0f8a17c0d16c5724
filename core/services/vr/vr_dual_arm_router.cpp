/*
 * Decides which arm a hand commands and whose joints go back to the headset. The command path
 * parses the hand's side and then picks a slot by routing mode; the display path picks a slot,
 * then copies that slot's joint positions into a frame. The functions hold no state, so each
 * result depends on the arguments alone.
 */
#include "core/services/vr/vr_dual_arm_router.h"

namespace core {

QString debugName(VrHandSide side) {
  return side == VrHandSide::left ? QStringLiteral("VrHandSide.left") : QStringLiteral("VrHandSide.right");
}

std::optional<VrHandSide> vrHandSideFromName(const QString& text) {
  const QString name = text.trimmed().toLower();
  if (name == QLatin1String("left")) return VrHandSide::left;
  if (name == QLatin1String("right")) return VrHandSide::right;
  return std::nullopt;
}

std::optional<ArmSlot> VrDualArmRouter::resolveCommandSlot(const QString& activeController, ArmSlot activeSlot,
                                                           bool dualArmMode, const QString& handSide) {
  // The side is parsed before the mode is looked at, so an unknown name drives no arm even if it
  // equals activeController.
  const std::optional<VrHandSide> side = vrHandSideFromName(handSide);
  if (!side) return std::nullopt;
  if (dualArmMode) return *side == VrHandSide::left ? ArmSlot::left : ArmSlot::right;
  // With a single arm the hand's side does not choose the slot: activeController "Right",
  // activeSlot left and handSide "right" give the left slot.
  if (handSide.toLower() == activeController.toLower()) return activeSlot;
  return std::nullopt;
}

std::optional<ArmSlot> VrDualArmRouter::_selectQuestDisplaySlot(ArmSlot activeSlot,
                                                                const std::set<ArmSlot>& connectedSlots,
                                                                const OrderedMap<ArmSlot, JointStates>& jointStates) {
  const ArmSlot other = activeSlot == ArmSlot::left ? ArmSlot::right : ArmSlot::left;
  // The order of this list is the preference: the other arm is reached only when the active one
  // fails a check below.
  for (ArmSlot candidate : {activeSlot, other}) {
    if (!connectedSlots.contains(candidate)) continue;
    const JointStates* states = jointStates.find(candidate);
    if (states == nullptr) continue;
    bool complete = true;
    for (int joint = 1; joint <= 6; ++joint) complete = complete && states->contains(joint);
    if (complete) return candidate;
  }
  return std::nullopt;
}

std::array<double, 6> VrDualArmRouter::_jointArray(const JointStates& states) {
  std::array<double, 6> joints{};
  for (int joint = 1; joint <= 6; ++joint) {
    const auto it = states.find(joint);
    // Joints are numbered from 1 and the array from 0, so joint 6 lands at index 5.
    joints[static_cast<std::size_t>(joint - 1)] = it == states.end() ? 0.0 : it->second.position;
  }
  return joints;
}

std::optional<VrJointFrame> VrDualArmRouter::buildQuestLegacyJointStateMessage(
    ArmSlot activeSlot, const std::set<ArmSlot>& connectedSlots, const OrderedMap<ArmSlot, JointStates>& jointStates,
    std::uint64_t seq, double ts) {
  const std::optional<ArmSlot> slot = _selectQuestDisplaySlot(activeSlot, connectedSlots, jointStates);
  if (!slot) return std::nullopt;
  // The dereference relies on the selection above, which returns a slot only after finding its
  // states; with joints 1 to 6 present, the 0.0 fallback is not used on this path.
  return VrJointFrame{seq, ts, _jointArray(*jointStates.find(*slot))};
}

}  // namespace core
