#pragma once

// The floating end-camera preview window's state: whether the operator switched it on, whether
// the selected arm has a camera, and the window's position and size tier. The shell draws the
// window from it and turns drags, the size menu and the close button into the controller's
// calls; the camera page switches it on and off.
//
// The controller keeps its state in memory; keeping the layout across runs
// ("camera_preview_overlay.json") comes with the vision services.

#include "platform/providers/notifier.h"

#include <QPointF>
#include <QString>

#include <optional>

namespace core {

enum class CameraPreviewOverlaySizeTier { small, medium, large };

// "small", "medium", "large".
QString name(CameraPreviewOverlaySizeTier tier);
// "CameraPreviewOverlaySizeTier." + the name.
QString textForm(CameraPreviewOverlaySizeTier tier);
// The short label the size menu shows before "档": "小", "中", "大".
QString label(CameraPreviewOverlaySizeTier tier);
// The factor on the window's base size: 0.8, 1.0, 1.3.
double scale(CameraPreviewOverlaySizeTier tier);

// The part of the state that is kept across runs.
struct CameraPreviewOverlayLayoutState {
  static constexpr QPointF kDefaultOffset{24.0, 120.0};

  QPointF offset = kDefaultOffset;
  CameraPreviewOverlaySizeTier sizeTier = CameraPreviewOverlaySizeTier::medium;
  bool operator==(const CameraPreviewOverlayLayoutState&) const = default;
};

struct CameraPreviewOverlayState {
  bool enabled = false;          // the operator asked for the floating window (never kept)
  bool cameraAvailable = false;  // an arm is selected and its camera mode is not "disconnected"
  QPointF offset = CameraPreviewOverlayLayoutState::kDefaultOffset;
  CameraPreviewOverlaySizeTier sizeTier = CameraPreviewOverlaySizeTier::medium;

  struct Changes {
    std::optional<bool> enabled;
    std::optional<bool> cameraAvailable;
    std::optional<QPointF> offset;
    std::optional<CameraPreviewOverlaySizeTier> sizeTier;
  };
  CameraPreviewOverlayState copyWith(const Changes& changes) const;
  CameraPreviewOverlayLayoutState toPersistedState() const { return {offset, sizeTier}; }
  // The window can be seen: switched on and the arm has a camera.
  bool isShown() const { return enabled && cameraAvailable; }
  bool operator==(const CameraPreviewOverlayState&) const = default;
};

class CameraPreviewOverlayController : public platform::Notifier<CameraPreviewOverlayState> {
 public:
  // Off, with the selected arm's camera availability and the default layout; follows the
  // selected arm's camera availability from then on.
  CameraPreviewOverlayState build(platform::Ref& ref) override;

  void show();
  void hide();
  // Sets the offset, also when equal (the operator moved the window).
  void setOffset(QPointF offset);
  // Sets the tier when it differs.
  void setSizeTier(CameraPreviewOverlaySizeTier tier);
};

extern const platform::NotifierProvider<CameraPreviewOverlayController> cameraPreviewOverlayProvider;

}  // namespace core
