#pragma once

// Helpers of the design-component tests: a shown top-level window, finding controls by their
// component key, and clicks; images of widgets come from the widget test helpers.

#include "tests/support/widget_keys.h"
#include "widget_test_support.h"

#include <QApplication>
#include <QPointer>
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

using widget_test::distinctColours;
using widget_test::imageOf;

using testing_support::byKey;
using testing_support::click;

}  // namespace design_test
