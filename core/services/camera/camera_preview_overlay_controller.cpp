#include "core/services/camera/camera_preview_overlay_controller.h"

#include "core/models/text_map.h"
#include "core/providers/arm_state_providers.h"

namespace core {

namespace {

// An arm is selected and its camera is not configured away.
bool isCameraAvailable(const std::optional<TextMap>& selected) {
  if (!selected) return false;
  return textMapValue(*selected, QStringLiteral("camera_connection_mode")) != QStringLiteral("disconnected");
}

}  // namespace

QString name(CameraPreviewOverlaySizeTier tier) {
  switch (tier) {
    case CameraPreviewOverlaySizeTier::small: return QStringLiteral("small");
    case CameraPreviewOverlaySizeTier::medium: return QStringLiteral("medium");
    case CameraPreviewOverlaySizeTier::large: return QStringLiteral("large");
  }
  return QStringLiteral("medium");
}

QString textForm(CameraPreviewOverlaySizeTier tier) {
  return QStringLiteral("CameraPreviewOverlaySizeTier.") + name(tier);
}

QString label(CameraPreviewOverlaySizeTier tier) {
  switch (tier) {
    case CameraPreviewOverlaySizeTier::small: return QStringLiteral("小");
    case CameraPreviewOverlaySizeTier::medium: return QStringLiteral("中");
    case CameraPreviewOverlaySizeTier::large: return QStringLiteral("大");
  }
  return QStringLiteral("中");
}

double scale(CameraPreviewOverlaySizeTier tier) {
  switch (tier) {
    case CameraPreviewOverlaySizeTier::small: return 0.8;
    case CameraPreviewOverlaySizeTier::medium: return 1.0;
    case CameraPreviewOverlaySizeTier::large: return 1.3;
  }
  return 1.0;
}

CameraPreviewOverlayState CameraPreviewOverlayState::copyWith(const Changes& changes) const {
  CameraPreviewOverlayState next = *this;
  if (changes.enabled) next.enabled = *changes.enabled;
  if (changes.cameraAvailable) next.cameraAvailable = *changes.cameraAvailable;
  if (changes.offset) next.offset = *changes.offset;
  if (changes.sizeTier) next.sizeTier = *changes.sizeTier;
  return next;
}

CameraPreviewOverlayState CameraPreviewOverlayController::build(platform::Ref& ref) {
  ref.listen(selectedRobotProvider, [this](const std::optional<TextMap>& selected) {
    const bool available = isCameraAvailable(selected);
    if (available != state().cameraAvailable) setState(state().copyWith({.cameraAvailable = available}));
  });
  CameraPreviewOverlayState initial;
  initial.cameraAvailable = isCameraAvailable(ref.read(selectedRobotProvider));
  return initial;
}

void CameraPreviewOverlayController::show() { setState(state().copyWith({.enabled = true})); }

void CameraPreviewOverlayController::hide() { setState(state().copyWith({.enabled = false})); }

void CameraPreviewOverlayController::setOffset(QPointF offset) {
  setState(state().copyWith({.offset = offset}));
}

void CameraPreviewOverlayController::setSizeTier(CameraPreviewOverlaySizeTier tier) {
  if (tier == state().sizeTier) return;
  setState(state().copyWith({.sizeTier = tier}));
}

const platform::NotifierProvider<CameraPreviewOverlayController> cameraPreviewOverlayProvider;

}  // namespace core
