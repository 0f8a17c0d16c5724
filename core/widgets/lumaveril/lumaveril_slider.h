#pragma once

// A horizontal slider of the design system: a 3.5-pixel track (accent up to the thumb, a fixed
// grey beyond; faded colours when disabled), the round themed thumb (ring and soft shadow
// around an accent core) and a faint accent disc of radius 14 around the thumb while pressed.
// The value follows the pointer and the keys only: a wheel turned over the slider scrolls what
// holds it (a joint's target is never moved by scrolling a panel).

#include <QSlider>

class LumaverilSliderThumbShape;
class LumaverilThemeTokens;

class LumaverilSlider : public QSlider {
  Q_OBJECT
  // How far the thumb's centre stays from each end of the widget.
  Q_PROPERTY(double trackInset READ trackInset)

 public:

  explicit LumaverilSlider(QWidget* parent = nullptr);

  // Centre of the thumb for the current value, in widget coordinates.
  QPointF thumbCentre() const;
  // The value under the x position (the thumb's centre travels between the two ends).
  int valueAt(double x) const;
  double trackInset() const { return travelStart(); }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  double travelStart() const;
  double travelLength() const;
  bool dragging_ = false;
};
