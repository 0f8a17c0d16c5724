#pragma once

// A status dot whose halo pulses while its state is active: the halo grows from the dot to
// 2.15 times its radius and fades out every 2.4 seconds. The pulsing dots of the process
// breathe in step on one clock (LumaverilPulseClock). When animations are disabled an active
// dot shows a still halo; it never pulses while hidden.
//
// A halo step repaints the dot alone. Whenever what lies beneath it is painted (a repaint of its
// surroundings reaches it), the dot keeps a copy of those pixels from the window's backing store;
// on its own step it is opaque for that one paint and draws the copy and the halo, so Qt paints
// nothing beneath it. Where the copy cannot stand for what lies beneath (not taken yet, the dot
// moved, a widget above it, a transformed ancestor), the step repaints as any translucent widget.
// A repaint of the surroundings that falls into the same paint cycle as an opaque step makes the
// dot take its copy again at once.

#include <QColor>
#include <QPointF>

#include <optional>
#include <QImage>
#include <QRegion>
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

  // Whether the dot holds a copy of what lies beneath its whole box, so that its next halo step
  // can repaint it alone; and how many of its paints were such steps.
  bool holdsBackdrop() const;
  int ownStepPaints() const { return ownStepPaints_; }

  ~LumaverilPulseDot() override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void recomputeAllowed();
  void syncAnimation();
  // Whether a step may paint the dot alone now (see above).
  bool canPaintStepAlone() const;
  // Keeps the pixels of `region` (the paint's) from the backing store that `painter` paints on,
  // before the dot draws itself there.
  void keepBackdrop(QPainter& painter, const QRegion& region);
  void dropBackdrop();
  // The opaque step's paint cycle is over: translucent again, and the copy is taken anew if
  // another widget painted around the dot in that cycle.
  void endStepAlone();
  friend class PulseDotStepWatch;

  QColor color_;
  double size_;
  bool active_;
  bool allowed_ = false;
  // The halo the last paint showed while pulsing; empty after a paint of a still dot.
  std::optional<std::optional<HaloLook>> painted_;

  // What lies beneath the dot, in the backing store's pixels (device box `backdropBox_` while the
  // dot stood at `backdropAt_` in its window), and the part of the dot's box it holds.
  QImage backdrop_;
  QRect backdropBox_;
  QRectF backdropTarget_;  // the device box in the dot's own coordinates
  QPoint backdropAt_;
  QRegion backdropHeld_;
  // An opaque step is under way (between the step and the end of its paint cycle), and whether
  // another widget painted around the dot meanwhile.
  bool steppingAlone_ = false;
  bool paintedAlone_ = false;
  bool foreignPaint_ = false;
  int stepGeneration_ = 0;
  int ownStepPaints_ = 0;
};
