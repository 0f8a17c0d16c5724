/*
 * Builds the names that tell connected arms apart for operators and logs. Arms are identified by
 * serial throughout, both when the two maps are merged into one list and when a name is checked
 * against the other arms.
 */
#include "core/providers/connected_arm_names.h"

#include <algorithm>

namespace core {

QString armSideWord(ArmSlot slot) { return slot == ArmSlot::left ? QStringLiteral("左臂") : QStringLiteral("右臂"); }

QString armOwnName(const ArmConnection& arm) {
  // Trimming only tests for blank names; the name is returned with its spaces.
  if (!arm.displayName.trimmed().isEmpty()) return arm.displayName;
  if (arm.remoteDisplayName && !arm.remoteDisplayName->trimmed().isEmpty()) return *arm.remoteDisplayName;
  return arm.serial;
}

std::vector<ArmConnection> connectedArmList(const ByArmId<ArmConnection>& byArmId, const BySlot<ArmConnection>& bySlot) {
  std::vector<ArmConnection> arms;
  const auto add = [&arms](const ArmConnection& arm) {
    const bool known = std::any_of(arms.begin(), arms.end(), [&arm](const ArmConnection& a) { return a.serial == arm.serial; });
    if (!known) arms.push_back(arm);
  };
  // Arms by id go first, so their entry is kept when a slot holds the same serial.
  for (const auto& [armId, arm] : byArmId) add(arm);
  for (const ArmSlot slot : {ArmSlot::left, ArmSlot::right}) {
    if (const ArmConnection* arm = bySlot.find(slot)) add(*arm);
  }
  return arms;
}

QString distinctArmName(const ArmConnection& arm, const std::vector<ArmConnection>& connected) {
  const QString name = armOwnName(arm);
  bool shared = false;
  bool sameSide = false;
  for (const ArmConnection& other : connected) {
    if (other.serial == arm.serial || armOwnName(other) != name) continue;
    shared = true;
    sameSide = sameSide || other.slot == arm.slot;
  }
  if (!shared) return name;
  // Two arms named "Sim" on different sides get their side words; both on the left, their serials.
  return name + QStringLiteral(" · ") + (sameSide ? arm.serial : armSideWord(arm.slot));
}

QString armLogName(const ArmConnection& arm) {
  return armOwnName(arm) + QStringLiteral("（") + armSideWord(arm.slot) + QStringLiteral("，序列号 ") + arm.serial +
         QStringLiteral("）");
}

}  // namespace core
