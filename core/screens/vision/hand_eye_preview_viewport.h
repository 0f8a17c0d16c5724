#pragma once

// The hand-eye page's live picture on a dark ground, 240 high: the whole frame (fitted, centred)
// through the display brightness, or the placeholder (a spinner while a request is out, else the
// iris and the phase's hint), with the badge at the top left.

#include "core/widgets/camera/fitted_camera_frame.h"

#include <QImage>
#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

class LumaverilSpinner;

namespace core {

class HandEyePreviewViewport : public QWidget {
 public:
  HandEyePreviewViewport();

  // `scaled`: copies of `image` the decoder already scaled (frameArea()).
  void show(const QImage& image, double brightness, bool live, bool inFlight, const QString& hint,
            std::vector<QImage> scaled = {});
  QString badgeText() const;
  QString placeholderText() const;
  bool showsFrame() const { return !image_.isNull(); }
  bool showsSpinner() const;
  // Where the last paint put the frame (empty when it drew none).
  QRect frameRect() const { return frame_.lastRect(); }
  // Where this view shows the frames, kept current: for a decoder to scale them to.
  std::shared_ptr<const CameraFrameArea> frameArea() const { return frameArea_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
  std::vector<QImage> scaled_;
  FittedCameraFrame frame_;
  std::shared_ptr<CameraFrameArea> frameArea_ = std::make_shared<CameraFrameArea>();
  double brightness_ = 1.0;
  bool live_ = false;
  QString hint_;
  LumaverilSpinner* spinner_ = nullptr;
};

}  // namespace core
