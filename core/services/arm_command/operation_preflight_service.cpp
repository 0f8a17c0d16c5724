/*
 * Decides whether a feature page may open by testing its requirements in turn and returning the
 * first unmet one as display-ready text with a suggested action, or nothing when entry is allowed.
 * The result depends only on the arguments, so callers must pass the current connection state each
 * time.
 */
#include "core/services/arm_command/operation_preflight_service.h"

namespace core {

// A value outside the enumerators leaves the switch and gives a null QString.
QString label(OperationPreflightAction action) {
  switch (action) {
    case OperationPreflightAction::goConnectionPage:
      return QStringLiteral("去连接页");
    case OperationPreflightAction::disconnectRobot:
      return QStringLiteral("先断开");
  }
  return {};
}

QString debugName(OperationPreflightAction action) {
  switch (action) {
    case OperationPreflightAction::goConnectionPage:
      return QStringLiteral("OperationPreflightAction.goConnectionPage");
    case OperationPreflightAction::disconnectRobot:
      return QStringLiteral("OperationPreflightAction.disconnectRobot");
  }
  return {};
}

std::optional<OperationPreflightBlocker> OperationPreflightService::checkFeatureEntry(
    CameraConnectionMode cameraConnectionMode, const QString& feature, bool robotConnected, bool requiresEndCamera,
    bool requiresRobotConnection) const {
  if (requiresRobotConnection && !robotConnected) {
    return OperationPreflightBlocker{
        feature + QStringLiteral("暂时无法打开"),
        QStringLiteral("请先连接机械臂，再进入") + feature + QStringLiteral("。"),
        QStringLiteral("建议先回到“连接”页完成设备连接。"),
        OperationPreflightAction::goConnectionPage,
    };
  }
  // Only the disconnected setting blocks; every other mode passes, because nothing here probes for
  // a camera.
  if (requiresEndCamera && cameraConnectionMode == CameraConnectionMode::disconnected) {
    return OperationPreflightBlocker{
        feature + QStringLiteral("需要末端相机"),
        QStringLiteral("当前设备配置为未连接末端相机，暂时无法进入") + feature + QStringLiteral("。"),
        QStringLiteral("建议先回到“连接”页，在设备配置中将末端相机改为“自动检测”或“已连接相机”。"),
        OperationPreflightAction::goConnectionPage,
    };
  }
  return std::nullopt;
}

const platform::Provider<std::shared_ptr<const OperationPreflightService>> operationPreflightServiceProvider{
    [](platform::Ref&) {
      // The service holds no state, so one instance, built on the first read, serves all readers
      // in the process.
      static const auto instance = std::make_shared<const OperationPreflightService>();
      return instance;
    }};

}  // namespace core
