#pragma once

// A thin ring with an arc that turns once every 880 ms, for work in progress. When animations
// are disabled, or while hidden, the arc stands still from the 3 o'clock position.

#include <QColor>
#include <QRectF>
#include <QWidget>

#include <optional>

class LumaverilAnimationController;
class QPainter;

class LumaverilSpinner : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kPeriodMs = 880;
  static constexpr double kSweepRadians = 1.85;
  static constexpr double kStillValue = 0.25;

  LumaverilSpinner(double size, double strokeWidth, const QColor& color, QWidget* parent = nullptr);

  double spinnerSize() const { return size_; }
  double strokeWidth() const { return strokeWidth_; }
  QColor color() const { return color_; }
  void setColor(const QColor& color);

  bool animationAllowed() const { return allowed_; }
  bool isTurning() const;
  LumaverilAnimationController* animation() const { return controller_; }

  // Track colour for the dark or light set.
  static QColor trackColor(bool dark);
  // Start angle of the arc in radians, clockwise from 3 o'clock: value × 2π − π/2.
  static double arcStartRadians(double value);
  // Draws the ring in the square `box`; `animationValue` empty = still arc.
  static void paintSpinner(QPainter& painter, const QRectF& box, const QColor& color, const QColor& track,
                           double strokeWidth, std::optional<double> animationValue);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void recomputeAllowed();

  double size_;
  double strokeWidth_;
  QColor color_;
  bool allowed_ = false;
  LumaverilAnimationController* controller_;
};
