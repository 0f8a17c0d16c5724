#include "core/widgets/shell/disconnect_failure_state.h"

#include "core/providers/arm_state_providers.h"
#include "core/providers/connected_arm_names.h"
#include "platform/providers/providers.h"

#include <vector>

namespace core {

namespace {

enum class ArmRest { unknown, moving, stoppedEnabled, stoppedDisabled };

// What the arm's fresh state on its live link shows (unknown without one).

ArmRest restOf(platform::ProviderContainer& container, const ArmConnection& arm) {
  const std::optional<ArmSessionStatus> status =
      !arm.armId.isEmpty() ? container.read(armSessionStatusByArmIdProvider).value(arm.armId)
                           : container.read(armSessionStatusBySlotProvider).value(arm.slot);
  if (!status || status->phase != ArmConnectionPhase::operational) return ArmRest::unknown;
  const JointStates joints = !arm.armId.isEmpty() ? container.read(jointStatesByArmIdProvider).value(arm.armId).value_or(JointStates{})
                                                  : container.read(jointStatesBySlotProvider).value(arm.slot).value_or(JointStates{});
  if (joints.size() != 6) return ArmRest::unknown;
  if (status->stopState != QLatin1String("CONFIRMED")) return ArmRest::moving;
  for (const auto& [id, joint] : joints) {
    if (joint.enable) return ArmRest::stoppedEnabled;
  }
  return ArmRest::stoppedDisabled;
}

}  // namespace

QString disconnectFailureStateText(platform::ProviderContainer& container, const QString& failure) {
  const std::vector<ArmConnection> arms =
      connectedArmList(container.read(connectedArmInstancesProvider), container.read(connectedArmsProvider));
  if (arms.empty()) return failure;
  for (const ArmConnection& arm : arms) {
    if (restOf(container, arm) != ArmRest::stoppedDisabled) return failure;
  }
  // Every arm reports itself stopped and disabled on a live link: what the failure could not
  // tell (that an arm might still move) no longer stands.
  if (failure.contains(QStringLiteral("可能仍在运动"))) {
    return QStringLiteral("回初始位并断开没有完成，当时无法确认机械臂的状态。现在与机械臂的连接正常，"
                          "设备报告机械臂已停止并失能。可以重试回初始位并断开。");
  }
  return failure + QStringLiteral("现在设备报告机械臂已停止并失能。");
}

DialogMessageFollower followDisconnectFailureState(platform::ProviderContainer& container, QString failure) {
  platform::ProviderContainer* held = &container;
  return [held, failure](std::function<void(const QString&)> show) {
    show(disconnectFailureStateText(*held, failure));
    // Every state frame writes its arm's status by side.
    return held->listen(armSessionStatusBySlotProvider, [held, failure, show](const BySlot<ArmSessionStatus>&) {
      show(disconnectFailureStateText(*held, failure));
    });
  };
}

}  // namespace core
