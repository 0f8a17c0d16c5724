#pragma once

// A side holds one arm. An arm connects into the side its device configuration names; when an
// arm of another serial already holds that side (two single-arm controllers both call their arm
// "left_arm" and default to the left side), the connect is refused before anything is opened or
// written, and the operator is told which arm holds the side and how to give this arm the other.

#include "core/models/arm_connection.h"
#include "core/providers/arm_state_providers.h"

#include <QString>

#include <optional>

namespace platform {
class ProviderContainer;
}

namespace core {

// The connected arm of another serial than `serial` that holds `side` (by side, or an arm known
// by arm id whose side it is); none when the side is free for this arm.
std::optional<ArmConnection> armHoldingSide(const ByArmId<ArmConnection>& byArmId, const BySlot<ArmConnection>& bySlot,
                                            ArmSlot side, const QString& serial);
std::optional<ArmConnection> armHoldingSide(platform::ProviderContainer& container, ArmSlot side, const QString& serial);

// The refusal of the arm `serial`: the side, the arm that holds it (name and serial), and either
// the other side to choose in this arm's device configuration or, when that side is held as
// well, to disconnect an arm first.
QString armSideTakenText(const ArmConnection& holder, ArmSlot side, const QString& serial, bool otherSideFree);

// Why the arm `serial` cannot take `side` now: the arm that holds it and the refusal's text
// (whether the other side is free read from `container` as well); none when the side is free.
struct ArmSideRefusal {
  ArmConnection holder;
  QString text;
};
std::optional<ArmSideRefusal> armSideRefusal(platform::ProviderContainer& container, ArmSlot side, const QString& serial);

}  // namespace core
