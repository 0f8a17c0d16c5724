#pragma once

// The drop-down of the design system's forms and toolbars: a combo box whose choice changes only
// by choosing from its list (pointer or keys). A wheel turned over it scrolls what holds it, so
// that scrolling a dialog or panel past a drop-down never changes a setting.

#include <QComboBox>

class LumaverilComboBox : public QComboBox {
  Q_OBJECT

 public:
  explicit LumaverilComboBox(QWidget* parent = nullptr) : QComboBox(parent) {}

 protected:
  void wheelEvent(QWheelEvent* event) override;
};
