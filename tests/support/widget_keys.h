#pragma once

// Widget tests find controls by their component key (objectName) and click them as a user does.

#include <QString>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace testing_support {

template <typename T = QWidget>
T* byKey(QWidget* root, const QString& key) {
  return root == nullptr ? nullptr : root->findChild<T*>(key);
}

inline void click(QWidget* widget) {
  ASSERT_NE(widget, nullptr);
  QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
}

}  // namespace testing_support
