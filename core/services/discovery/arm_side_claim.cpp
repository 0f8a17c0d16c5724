/*
 * Decides whether an arm may take a side by looking through the connected arms for one of another
 * serial in that slot, and words the refusal when there is one. armSideRefusal looks first at the
 * wanted side and, only when that is held, at the opposite one, whose state picks the closing
 * advice of the text. The answer reflects the connected arms at the moment of the call.
 */
#include "core/services/discovery/arm_side_claim.h"

#include "core/providers/connected_arm_names.h"
#include "platform/providers/providers.h"

namespace core {

std::optional<ArmConnection> armHoldingSide(const ByArmId<ArmConnection>& byArmId, const BySlot<ArmConnection>& bySlot,
                                            ArmSlot side, const QString& serial) {
  for (const ArmConnection& arm : connectedArmList(byArmId, bySlot)) {
    // An entry with the same serial is passed over, so an arm already listed on this side does not
    // block itself.
    if (arm.slot == side && arm.serial != serial) return arm;
  }
  return std::nullopt;
}

std::optional<ArmConnection> armHoldingSide(platform::ProviderContainer& container, ArmSlot side, const QString& serial) {
  return armHoldingSide(container.read(connectedArmInstancesProvider), container.read(connectedArmsProvider), side, serial);
}

namespace {

ArmSlot otherSide(ArmSlot side) { return side == ArmSlot::left ? ArmSlot::right : ArmSlot::left; }

}  // namespace

QString armSideTakenText(const ArmConnection& holder, ArmSlot side, const QString& serial, bool otherSideFree) {
  const ArmSlot other = otherSide(side);
  const QString taken = armSideWord(side) + QStringLiteral("已被 ") + armOwnName(holder) + QStringLiteral("（序列号 ") +
                        holder.serial + QStringLiteral("）占用，序列号 ") + serial + QStringLiteral(" 的机械臂不能再连接到") +
                        armSideWord(side) + QStringLiteral("。");
  if (!otherSideFree) {
    return taken + armSideWord(other) + QStringLiteral("也已有机械臂连接，请先断开一台机械臂后再连接。");
  }
  return taken + QStringLiteral("请在这台机械臂的“设备配置”中把“机械臂位置”改为“") + armSideWord(other) +
         QStringLiteral("”，保存后再连接。");
}

std::optional<ArmSideRefusal> armSideRefusal(platform::ProviderContainer& container, ArmSlot side, const QString& serial) {
  std::optional<ArmConnection> holder = armHoldingSide(container, side, serial);
  if (!holder) return std::nullopt;
  const bool otherSideFree = !armHoldingSide(container, otherSide(side), serial).has_value();
  QString text = armSideTakenText(*holder, side, serial, otherSideFree);
  // holder is moved only now, after the text has been built from it.
  return ArmSideRefusal{std::move(*holder), std::move(text)};
}

}  // namespace core
