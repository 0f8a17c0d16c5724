#pragma once

// The live end-camera picture of the selected arm: a CameraPreviewViewport fed from the preview
// presentation, titled "实时画面" while there is a frame and "末端画面" otherwise. The camera page
// builds it full size, the floating window compact. The frame is decoded once for all of them
// (cameraPreviewPresentationProvider); this widget never decodes. Tapping it emits tapped().

#include <QWidget>

class CameraPreviewViewport;

namespace platform {
class ProviderContainer;
}

class LiveCameraPreviewViewport : public QWidget {
  Q_OBJECT

 public:
  LiveCameraPreviewViewport(platform::ProviderContainer& container, bool compact, double radius,
                            QWidget* parent = nullptr);

  bool hasFrame() const;
  QString statusText() const;
  CameraPreviewViewport* viewport() const { return viewport_; }

 signals:
  void tapped();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  platform::ProviderContainer& container_;
  bool compact_;
  bool pressed_ = false;
  bool areaAdded_ = false;
  CameraPreviewViewport* viewport_ = nullptr;
};
