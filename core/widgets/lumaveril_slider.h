#pragma once

// A horizontal slider of the design system: a 3.5-pixel track in the accent colour and the
// round themed thumb (ring and soft shadow around an accent core).

#include <QSlider>

class LumaverilSliderThumbShape;
class LumaverilThemeTokens;

class LumaverilSlider : public QSlider {
  Q_OBJECT

 public:
  static constexpr double kTrackHeight = 3.5;
  static constexpr double kDisabledThumbAlpha = 0.56;

  explicit LumaverilSlider(QWidget* parent = nullptr);

  // Centre of the thumb for the current value, in widget coordinates.
  QPointF thumbCentre() const;
  // The value under the x position (the thumb's centre travels between the two ends).
  int valueAt(double x) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  double travelStart() const;
  double travelLength() const;
  bool dragging_ = false;
};
