#pragma once

// A plain widget that shows the frames the GPU context publishes for one texture id. The
// bridge hands it each finished frame (already the right way up) with the part that changed; it
// paints the latest one scaled to its rectangle, and black before the first.

#include <QImage>
#include <QWidget>

#include <cstdint>
#include <optional>

namespace platform {

// Where every view's new frames are announced (for widgets laid over a view, which take a copy
// of what lies beneath them).
class TesselAngleFrames : public QObject {
  Q_OBJECT
 public:
  static TesselAngleFrames& instance();
 signals:
  // `view` was handed a new frame and asked for its repaint.
  void shown(QWidget* view);
  // `view` shows a picture of another size than before, its first one above all: what it showed
  // until now (nothing, or a frame of its old size) is not there any more. Comes before `shown`.
  void replaced(QWidget* view);
};

class TesselAngleTextureView : public QWidget {
  Q_OBJECT
 public:
  explicit TesselAngleTextureView(QWidget* parent = nullptr);

  // `change`: where the frame differs from the one shown before (frame pixels); only that part
  // is painted again. Unset: anywhere.
  void showFrame(const QImage& frame, std::optional<QRect> change = std::nullopt);
  const QImage& frame() const noexcept { return frame_; }
  // How many frames were handed over.
  std::uint64_t framesShown() const noexcept { return framesShown_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage frame_;
  std::uint64_t framesShown_ = 0;
};

}  // namespace platform
