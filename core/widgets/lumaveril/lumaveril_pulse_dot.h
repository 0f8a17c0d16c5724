#pragma once

// A status dot whose halo pulses while its state is active: the halo grows from the dot to
// 2.15 times its radius and fades out every 2.4 seconds. The pulsing dots of the process
// breathe in step on one clock (LumaverilPulseClock). When animations are disabled an active
// dot shows a still halo; it never pulses while hidden.

#include <QColor>
#include <QPointF>

#include <optional>
#include <QWidget>

class QPainter;

class LumaverilPulseDot : public QWidget {
  Q_OBJECT

 public:

  LumaverilPulseDot(const QColor& color, double size, bool active, QWidget* parent = nullptr);

  QColor color() const { return color_; }
  double dotSize() const { return size_; }
  bool isActive() const { return active_; }
  void setColor(const QColor& color);
  void setDotSize(double size);
  void setActive(bool active);

  // Animation allowed here: animations enabled and the dot visible.
  bool animationAllowed() const { return allowed_; }
  // Whether the halo is being animated (active and allowed): the dot is then on the clock.
  bool isPulsing() const;

  // Draws the dot centred at `centre`. `animationValue` is the pulse clock's value while
  // pulsing, or empty for a still dot (with a still halo when active).
  static void paintDot(QPainter& painter, const QPointF& centre, const QColor& color, double radius,
                       bool active, std::optional<double> animationValue);

  QSize sizeHint() const override;

  // What a pulsing dot's halo shows at an animation value, in the steps a pixel can show: two
  // values with the same look paint the same pixels. Empty once the halo has faded out.
  struct HaloLook {
    int alpha255;
    int radius16;
    bool operator==(const HaloLook&) const = default;
  };
  static std::optional<HaloLook> haloLook(double radius, double value);
  // The clock's value from which the halo has faded out until the period ends.
  static double haloFadedFrom();

  // A step of the pulse clock: repaints only when the halo looks different.
  void stepHalo();

  ~LumaverilPulseDot() override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void recomputeAllowed();
  void syncAnimation();

  QColor color_;
  double size_;
  bool active_;
  bool allowed_ = false;
  // The halo the last paint showed while pulsing; empty after a paint of a still dot.
  std::optional<std::optional<HaloLook>> painted_;
};
