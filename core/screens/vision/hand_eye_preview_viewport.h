#pragma once

// The hand-eye page's live picture on a dark ground, 240 high: the whole frame (fitted, centred)
// through the display brightness, or the placeholder (a spinner while a request is out, else the
// iris and the phase's hint), with the badge at the top left.

#include "core/widgets/camera/fitted_camera_frame.h"

#include <QImage>
#include <QString>
#include <QWidget>

class LumaverilSpinner;

namespace core {

class HandEyePreviewViewport : public QWidget {
 public:
  HandEyePreviewViewport();

  void show(const QImage& image, double brightness, bool live, bool inFlight, const QString& hint);
  QString badgeText() const;
  QString placeholderText() const;
  bool showsFrame() const { return !image_.isNull(); }
  bool showsSpinner() const;
  // Where the last paint put the frame (empty when it drew none).
  QRect frameRect() const { return frame_.lastRect(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
  FittedCameraFrame frame_;
  double brightness_ = 1.0;
  bool live_ = false;
  QString hint_;
  LumaverilSpinner* spinner_ = nullptr;
};

}  // namespace core
