#pragma once

// The live end-camera picture of the selected arm: the latest frame of the camera preview
// controller, fitted into the box with rounded corners, or the controller's status line while no
// frame is there. The compact form (floating window) uses smaller text. Tapping it emits tapped().

#include <QImage>
#include <QWidget>

namespace platform {
class ProviderContainer;
}

class LiveCameraPreviewViewport : public QWidget {
  Q_OBJECT

 public:
  LiveCameraPreviewViewport(platform::ProviderContainer& container, bool compact, double radius,
                            QWidget* parent = nullptr);

  bool hasFrame() const { return !frame_.isNull(); }
  QString statusText() const { return status_; }

 signals:
  void tapped();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool compact_;
  double radius_;
  bool pressed_ = false;
  QImage frame_;
  QString status_;
};
