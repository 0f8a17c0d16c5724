#include "core/services/camera/camera_preview_controller.h"

#include "core/providers/arm_state_providers.h"

#include <tuple>

namespace core {

bool CameraPreviewViewState::canPreview() const {
  return ip && serial && cameraId && cameraMode != CameraConnectionMode::disconnected;
}

CameraPreviewViewState CameraPreviewViewState::copyWith(const Changes& changes) const {
  CameraPreviewViewState next = *this;
  if (changes.frameBytes) next.frameBytes = changes.frameBytes;
  if (changes.statusMessage) next.statusMessage = *changes.statusMessage;
  if (changes.requestInFlight) next.requestInFlight = *changes.requestInFlight;
  if (changes.starting) next.starting = *changes.starting;
  if (changes.lastFrameReceivedAt) next.lastFrameReceivedAt = changes.lastFrameReceivedAt;
  if (changes.estimatedFps) next.estimatedFps = changes.estimatedFps;
  if (changes.paused) next.paused = *changes.paused;
  if (changes.clearFrame) next.frameBytes.reset();
  if (changes.clearLastFrameReceivedAt) next.lastFrameReceivedAt.reset();
  if (changes.clearEstimatedFps) next.estimatedFps.reset();
  return next;
}

CameraPreviewViewState CameraPreviewViewState::initial(const std::optional<TextMap>& selectedRobot) {
  CameraPreviewViewState state;
  if (!selectedRobot) {
    state.statusMessage = QStringLiteral("请先连接机械臂后再查看末端画面");
    return state;
  }
  const std::optional<QString> mode = textMapValue(*selectedRobot, QStringLiteral("camera_connection_mode"));
  if (mode == QStringLiteral("connected")) {
    state.cameraMode = CameraConnectionMode::connected;
  } else if (mode == QStringLiteral("disconnected")) {
    state.cameraMode = CameraConnectionMode::disconnected;
  }
  switch (state.cameraMode) {
    case CameraConnectionMode::disconnected:
      state.statusMessage = QStringLiteral("当前设备配置为未连接末端相机");
      break;
    case CameraConnectionMode::connected: state.statusMessage = QStringLiteral("正在准备末端画面服务..."); break;
    case CameraConnectionMode::autoDetect:
      state.statusMessage = QStringLiteral("正在检测末端相机并准备画面服务...");
      break;
  }
  state.ip = textMapValue(*selectedRobot, QStringLiteral("ip"));
  state.serial = textMapValue(*selectedRobot, QStringLiteral("serial"));
  state.cameraId = textMapValue(*selectedRobot, QStringLiteral("camera_id"));
  return state;
}

CameraPreviewViewState CameraPreviewController::build(platform::Ref& ref) {
  // Only the keys that name the arm and its camera rebuild the state.
  using Identity = std::tuple<bool, std::optional<QString>, std::optional<QString>, std::optional<QString>,
                              std::optional<QString>>;
  ref.watch(selectedRobotProvider.select([](const std::optional<TextMap>& selected) {
    if (!selected) return Identity{false, {}, {}, {}, {}};
    return Identity{true, textMapValue(*selected, QStringLiteral("ip")),
                    textMapValue(*selected, QStringLiteral("serial")),
                    textMapValue(*selected, QStringLiteral("camera_id")),
                    textMapValue(*selected, QStringLiteral("camera_connection_mode"))};
  }));
  return CameraPreviewViewState::initial(ref.read(selectedRobotProvider));
}

const platform::NotifierProvider<CameraPreviewController> cameraPreviewControllerProvider;

}  // namespace core
