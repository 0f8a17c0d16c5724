#pragma once

// Which arm a hand drives, and which arm the headset is shown. A hand map of the headset names
// its side ("left" or "right"); with dual-arm routing each side drives the arm of that slot,
// otherwise only the active controller's hand drives the active arm. The headset is shown the
// joints of one arm: the active one when it is connected and all six of its joints are known,
// else the other one under the same condition.

#include "core/models/arm_enums.h"
#include "core/models/motor_state.h"
#include "core/providers/ordered_map.h"
#include "core/services/vr/vr_hand_frame.h"

#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <set>

namespace core {

enum class VrHandSide { left, right };

// "VrHandSide." followed by the member's name.
QString debugName(VrHandSide side);

// The side named by `text` after trimming and lower-casing ("left", "right"), else none.
std::optional<VrHandSide> vrHandSideFromName(const QString& text);

class VrDualArmRouter {
 public:
  // The arm that a hand map of `handSide` drives: none without a side; the slot of that side
  // under dual-arm routing; otherwise the active slot when the hand is the active controller
  // (compared without regard to case), else none.
  static std::optional<ArmSlot> resolveCommandSlot(const QString& activeController, ArmSlot activeSlot,
                                                   bool dualArmMode, const QString& handSide);

  // The joint frame of tick `seq` at `ts` for the display arm, or none when no arm qualifies.
  static std::optional<VrJointFrame> buildQuestLegacyJointStateMessage(ArmSlot activeSlot,
                                                                       const std::set<ArmSlot>& connectedSlots,
                                                                       const OrderedMap<ArmSlot, JointStates>& jointStates,
                                                                       std::uint64_t seq, double ts);

  // The active slot, then the other one: the first that is connected and has states of joints 1
  // to 6; none when neither has.
  static std::optional<ArmSlot> _selectQuestDisplaySlot(ArmSlot activeSlot, const std::set<ArmSlot>& connectedSlots,
                                                        const OrderedMap<ArmSlot, JointStates>& jointStates);

  // Positions of joints 1 to 6, 0.0 for a joint without a state.
  static std::array<double, 6> _jointArray(const JointStates& states);
};

}  // namespace core
