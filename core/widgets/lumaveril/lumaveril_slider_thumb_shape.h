#pragma once

// The round thumb of every slider: a soft shadow, a light ring and a core in the slider's
// thumb colour.

#include <QColor>
#include <QPointF>
#include <QSizeF>

#include <optional>

class QPainter;

// What the slider's theme gives the thumb: the thumb colour and, optionally, its disabled colour.
struct LumaverilSliderThumbColors {
  QColor thumbColor;
  std::optional<QColor> disabledThumbColor;
};

class LumaverilSliderThumbShape {
 public:
  LumaverilSliderThumbShape(double radius, const QColor& ringColor, const QColor& shadowColor)
      : radius_(radius), ringColor_(ringColor), shadowColor_(shadowColor) {}

  // The theme's thumb for the dark or light set: radius 6.5 with its ring and shadow.
  static LumaverilSliderThumbShape themed(bool dark);

  double radius() const { return radius_; }
  QColor ringColor() const { return ringColor_; }
  QColor shadowColor() const { return shadowColor_; }

  // A square of side 2 × (radius + 2).
  QSizeF getPreferredSize() const;

  // The core colour: between the disabled colour (or the thumb colour when there is none) and
  // the thumb colour at `enableValue` (1 = enabled).
  static QColor coreColor(const LumaverilSliderThumbColors& colors, double enableValue);

  // Draws the thumb centred at `center`.
  void paint(QPainter& painter, const QPointF& center, const LumaverilSliderThumbColors& colors,
             double enableValue = 1.0) const;

 private:
  double radius_;
  QColor ringColor_;
  QColor shadowColor_;
};
