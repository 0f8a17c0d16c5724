/*
 * Turns arm session states into the text the operator reads. armSessionStatusLabel gives a short
 * label for a state, while armLinkNotice gives a longer warning for stale and disconnected links
 * only. One provider applies that notice to the active arm, with recovery text looked up by the
 * arm's key; another gathers short labels for connected arms in those same two phases.
 */
#include "core/providers/arm_session_status_label.h"

#include "core/providers/arm_state_providers.h"
#include "platform/providers/providers.h"

namespace core {

QString armSessionStatusLabel(const std::optional<ArmSessionStatus>& status) {
  if (!status.has_value()) return QStringLiteral("状态同步中");
  const ArmSessionStatus& s = *status;
  switch (s.phase) {
    case ArmConnectionPhase::operational:
      // Order decides the label: a nonzero fault flag wins over the reason, so flags 4 with
      // "device_not_ready" still reads as an uncleared fault. Absent flags count as 0.
      if (s.faultFlags.value_or(0) != 0) return QStringLiteral("已连接 · 故障未清除");
      if (!s.motionReady && s.reason == QLatin1String("feedback_unavailable")) {
        return QStringLiteral("已连接 · 等待电机反馈");
      }
      if (!s.motionReady && s.reason == QLatin1String("device_not_ready")) {
        return QStringLiteral("设备未就绪：device_not_ready");
      }
      // Other reasons are shown as they stand, even when motionReady is true.
      if (!s.reason.isEmpty() && s.reason != QLatin1String("operational")) return QStringLiteral("故障：") + s.reason;
      if (!s.motionReady) return QStringLiteral("设备未就绪：等待状态确认");
      return QStringLiteral("已连接");
    case ArmConnectionPhase::stale:
      return QStringLiteral("状态超时");
    case ArmConnectionPhase::quiescing:
      return QStringLiteral("正在断开");
    case ArmConnectionPhase::connecting:
      return QStringLiteral("连接中");
    case ArmConnectionPhase::disconnected:
      return QStringLiteral("未连接");
    case ArmConnectionPhase::stateSyncing:
      break;
  }
  return QStringLiteral("状态同步中");
}

std::optional<QString> armLinkNotice(const std::optional<ArmSessionStatus>& status,
                                     const std::optional<QString>& recovery) {
  if (!status) return std::nullopt;
  if (status->phase == ArmConnectionPhase::stale) {
    return QStringLiteral("机械臂状态超时：0.5 秒以上未收到状态反馈，控制已暂停，显示的是最后一次状态。"
                          "机械臂可能仍在运动，请在现场确认；状态恢复后可继续操作。");
  }
  if (status->phase == ArmConnectionPhase::disconnected) {
    // Absent and empty recovery text both give the default closing sentence.
    return QStringLiteral("与机械臂的连接已断开，控制已暂停，显示的是最后一次状态。"
                          "机械臂可能仍在运动，请在现场确认；") +
           (recovery && !recovery->isEmpty() ? *recovery : QStringLiteral("连接恢复后可继续操作。"));
  }
  return std::nullopt;
}

const platform::Provider<std::optional<QString>> activeArmLinkNoticeProvider{
    [](platform::Ref& ref) -> std::optional<QString> {
      if (!ref.watch(activeArmConnectionProvider).has_value()) return std::nullopt;
      const std::optional<QString> key = ref.watch(activeArmResourceKeyProvider);
      // Watches this arm's entry rather than the whole map, so other arms' recovery text plays no
      // part in the notice.
      const std::optional<QString> recovery =
          key ? ref.watch(armLinkRecoveryProvider.select([key = *key](const OrderedMap<QString, QString>& byArm) {
                  return byArm.value(key);
                }))
              : std::nullopt;
      return armLinkNotice(ref.watch(activeArmSessionStatusApartFromFrameClockProvider), recovery);
    }};

QString armResourceKey(const ArmConnection& arm) {
  if (!arm.armId.isEmpty()) return arm.armId;
  // Without an arm id the key depends on slot and serial, so it changes when either does.
  return QStringLiteral("legacy:") + name(arm.slot) + QLatin1Char(':') + arm.serial;
}

const platform::StateProvider<OrderedMap<QString, QString>> armLinkRecoveryProvider{OrderedMap<QString, QString>{}};

const platform::Provider<OrderedMap<QString, QString>> armLinkTroublesProvider{[](platform::Ref& ref) {
  const ByArmId<ArmConnection> byArmId = ref.watch(connectedArmInstancesProvider);
  const BySlot<ArmConnection> bySlot = ref.watch(connectedArmsProvider);
  const ByArmId<ArmSessionStatus> statusByArmId = ref.watch(armSessionStatusByArmIdProvider);
  const BySlot<ArmSessionStatus> statusBySlot = ref.watch(armSessionStatusBySlotProvider);
  OrderedMap<QString, QString> troubles;
  const auto note = [&](const ArmConnection& arm, const ArmSessionStatus* status) {
    // An arm with no status yet is left out, not reported as trouble.
    if (status == nullptr) return;
    if (status->phase == ArmConnectionPhase::stale || status->phase == ArmConnectionPhase::disconnected) {
      troubles = std::move(troubles).with(armResourceKey(arm), armSessionStatusLabel(*status));
    }
  };
  for (const auto& [armId, arm] : byArmId) note(arm, statusByArmId.find(armId));
  for (const auto& [slot, arm] : bySlot) {
    // Arms with an id are judged by the id maps alone; this pass adds just those without one, so
    // an arm in both maps is not noted twice.
    if (arm.armId.isEmpty()) note(arm, statusBySlot.find(slot));
  }
  return troubles;
}};

}  // namespace core
