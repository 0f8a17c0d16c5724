#pragma once

// Widget tests find controls by their component key (objectName) and click them as a user does.

#include <QPoint>
#include <QString>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace testing_support {

template <typename T = QWidget>
T* byKey(QWidget* root, const QString& key) {
  return root == nullptr ? nullptr : root->findChild<T*>(key);
}

// A click at `at` (the widget's centre when null).
inline void click(QWidget* widget, QPoint at = {}) {
  ASSERT_NE(widget, nullptr);
  QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, at.isNull() ? widget->rect().center() : at);
}

}  // namespace testing_support
