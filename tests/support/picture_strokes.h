#pragma once

// Comparing two pictures of the same translucent element over two backgrounds: whether what lies
// behind it reads through. And the picture of a window as the screen shows it.
//
//   const int stroke = strokeOfDifference(overText, overBarePage, pillShape);
//   EXPECT_LE(stroke, 8);   // a haze at most, never the strokes of a text beneath

#include <QGuiApplication>
#include <QImage>
#include <QPainterPath>
#include <QPoint>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cstdlib>

namespace testing_support {

// The strongest stroke inside `shape` (logical pixels of both pictures) of what differs between
// the two: the largest step, in any colour channel, between neighbouring pixels of their
// difference. A text that reads through makes steps as sharp as its strokes; a blurred haze of
// it, steps of a level or two. `where` gets the place of the largest.
inline int strokeOfDifference(const QImage& a, const QImage& b, const QPainterPath& shape, QPoint* where = nullptr) {
  const double dpr = a.devicePixelRatio();
  const QRect box = shape.boundingRect().toAlignedRect();
  const auto difference = [&](int x, int y, int channel) {
    const QRgb p = a.pixel(int(x * dpr), int(y * dpr));
    const QRgb q = b.pixel(int(x * dpr), int(y * dpr));
    const int shift = 16 - 8 * channel;  // red, green, blue
    return int((p >> shift) & 0xFF) - int((q >> shift) & 0xFF);
  };
  int largest = 0;
  for (int y = box.top(); y < box.bottom(); ++y) {
    for (int x = box.left(); x < box.right(); ++x) {
      if (!shape.contains(QPointF(x + 0.5, y + 0.5)) || !shape.contains(QPointF(x + 1.5, y + 1.5))) continue;
      for (int c = 0; c < 3; ++c) {
        const int here = difference(x, y, c);
        const int step = std::max(std::abs(difference(x + 1, y, c) - here), std::abs(difference(x, y + 1, c) - here));
        if (step > largest) {
          largest = step;
          if (where != nullptr) *where = QPoint(x, y);
        }
      }
    }
  }
  return largest;
}

// The window as the screen shows it under a real X server (platform xcb), else as it draws itself.
inline QImage shownOnScreen(QWidget* window) {
  if (QGuiApplication::platformName() == QLatin1String("xcb") && window->screen() != nullptr) {
    return window->screen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_ARGB32);
  }
  return window->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

}  // namespace testing_support
