#pragma once

// How connected arms are told apart. Single-arm controllers all call their arm "left_arm", and
// two of them often show the same name as well: wherever the operator picks or reads an arm, an
// arm whose name another connected arm shares also carries its side ("Sim Left · 右臂"), or its
// serial where the side does not tell them apart either. Log entries name an arm in full.

#include "core/models/arm_connection.h"
#include "core/providers/arm_state_providers.h"

#include <QString>

#include <vector>

namespace core {

// "左臂" or "右臂".
QString armSideWord(ArmSlot slot);

// The arm's own name: its display name, else the controller's name for it, else its serial.
QString armOwnName(const ArmConnection& arm);

// The connected arms, each once (by serial): those by arm id in map order, then those held only
// by side (left, then right).
std::vector<ArmConnection> connectedArmList(const ByArmId<ArmConnection>& byArmId, const BySlot<ArmConnection>& bySlot);

// armOwnName; when another arm of `connected` (another serial) has that name too, followed by
// " · " and the side word, or by " · " and the serial when one of those stands in the same side.
QString distinctArmName(const ArmConnection& arm, const std::vector<ArmConnection>& connected);

// The arm as a log entry names it: "Sim Left（左臂，序列号 SIMARM0001）".
QString armLogName(const ArmConnection& arm);

}  // namespace core
