#pragma once

// The floating end-camera window over the shell's pages: a small glass window with the live
// picture that the operator drags by its header (it snaps to the near edges when released),
// sizes in three steps, closes, or opens into the camera page. It keeps no state of its own:
// every change goes through the camera preview overlay controller, and the window is drawn at
// the controller's offset pulled back inside the visible area.

#include "core/services/camera/camera_preview_overlay_controller.h"
#include "core/theme/responsive_helper.h"

#include <QPointF>
#include <QMenu>
#include <QPointer>
#include <QSizeF>
#include <QWidget>

#include <functional>

class LumaverilGlassSurface;
class LumaverilScreenScale;

class ShellIconButton;

namespace platform {
class ProviderContainer;
class ProviderListener;
}  // namespace platform

// Window size of a tier on a device class, scaled by the screen scale.
struct CameraPreviewOverlayMetrics {
  double width = 0;
  double pictureHeight = 0;
  double totalHeight = 0;
  bool operator==(const CameraPreviewOverlayMetrics&) const = default;
};
CameraPreviewOverlayMetrics cameraPreviewOverlayMetrics(DeviceType device, core::CameraPreviewOverlaySizeTier tier,
                                                        const LumaverilScreenScale& scale);

// Where the window's top-left corner may be, and how near an edge snaps to it.
struct CameraPreviewOverlayBounds {
  double leftMin = 0;
  double topMin = 0;
  double leftMax = 0;  // never below leftMin
  double topMax = 0;   // never below topMin
  double snapDistance = 0;
  // x limited to [leftMin, leftMax], y to [topMin, topMax].
  QPointF clamp(QPointF offset) const;
};
CameraPreviewOverlayBounds cameraPreviewOverlayBounds(DeviceType device, QSizeF windowSize, double topSafeInset,
                                                      const CameraPreviewOverlayMetrics& metrics,
                                                      const LumaverilScreenScale& scale);

// Each axis on its own: to the minimum when within the snap distance of it, else to the maximum
// when within reach of that, else unchanged (the minimum side wins when both are in reach).
QPointF snapOverlayOffset(QPointF offset, double leftMax, double topMax, double leftMin, double topMin,
                          double snapDistance);

class FloatingCameraPreviewOverlay : public QWidget {
  Q_OBJECT

 public:
  // `openFullPage` switches the shell to the camera tab.
  FloatingCameraPreviewOverlay(platform::ProviderContainer& container, std::function<void()> openFullPage,
                               QWidget* parent = nullptr);

  // The area the window moves in and its top safe-area inset; the overlay's own size is the
  // area (it fills the shell).
  void setArea(QSizeF windowSize, double topSafeInset = 0);
  // The window as shown now (none while hidden).
  QWidget* previewWindow() const;
  bool isWindowShown() const;
  CameraPreviewOverlayBounds bounds() const;
  CameraPreviewOverlayMetrics metrics() const;
  // The size menu while it is open.
  QMenu* sizeMenu() const { return menu_; }

 signals:
  // The window appeared, moved, resized or disappeared (the shell adjusts its input mask).
  void windowGeometryChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild();
  void place();
  void openSizeMenu();
  std::shared_ptr<core::CameraPreviewOverlayController> controller() const;

  platform::ProviderContainer& container_;
  std::function<void()> openFullPage_;
  platform::ProviderListener* providers_ = nullptr;
  QSizeF area_;
  double topSafeInset_ = 0;
  core::CameraPreviewOverlayState state_;
  LumaverilGlassSurface* surface_ = nullptr;
  QWidget* header_ = nullptr;
  QWidget* picture_ = nullptr;
  ShellIconButton* sizeButton_ = nullptr;
  QPointer<QMenu> menu_;
  bool dragging_ = false;
  QPointF dragStart_;
  bool correctionQueued_ = false;
};
