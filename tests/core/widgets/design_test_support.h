#pragma once

// Helpers of the design-component tests: a shown top-level window, images of widgets, finding
// controls by their component key, and clicks.

#include <QApplication>
#include <QImage>
#include <QPointer>
#include <QSet>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace design_test {

// A shown top-level window of the given size, deleted with the returned pointer.
inline std::unique_ptr<QWidget> shownWindow(int w = 900, int h = 640) {
  auto window = std::make_unique<QWidget>();
  window->resize(w, h);
  window->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  return window;
}

inline QImage imageOf(QWidget* widget) { return widget->grab().toImage().convertToFormat(QImage::Format_ARGB32); }

// Number of distinct pixel values, up to `cap`.
inline int distinctColours(const QImage& image, int cap = 32) {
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

template <typename T = QWidget>
T* byKey(QWidget* root, const QString& key) {
  return root->findChild<T*>(key);
}

inline void click(QWidget* widget, QPoint at = {}) {
  ASSERT_NE(widget, nullptr);
  QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, at.isNull() ? widget->rect().center() : at);
}

}  // namespace design_test
