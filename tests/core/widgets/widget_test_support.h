#pragma once

// Helpers of the widget tests: images of widgets and simple checks on them.

#include <QColor>
#include <QImage>
#include <QSet>
#include <QWidget>

#include <cstdlib>

namespace widget_test {

inline QImage imageOf(QWidget* widget) {
  return widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// Number of distinct pixel values, capped at `cap`.
inline int distinctColours(const QImage& image, int cap = 64) {
  QSet<QRgb> seen;
  for (int y = 0; y < image.height(); ++y) {
    const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      seen.insert(line[x]);
      if (seen.size() >= cap) return cap;
    }
  }
  return static_cast<int>(seen.size());
}

// Pixel in logical coordinates of an image that may have a device pixel ratio.
inline QColor pixelAt(const QImage& image, double x, double y) {
  const double dpr = image.devicePixelRatio();
  return image.pixelColor(static_cast<int>(x * dpr), static_cast<int>(y * dpr));
}

inline bool near(const QColor& a, const QColor& b, int tolerance = 6) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

}  // namespace widget_test
