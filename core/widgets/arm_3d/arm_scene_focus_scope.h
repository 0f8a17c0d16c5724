#pragma once

// Wraps the live arm view's viewport: the wrapper itself never takes focus, and the widgets
// inside it may take focus only while their page is the current one, that is shown and not
// covered by an open dialog of its window. Focus that reaches them otherwise goes back to
// where it came from.

#include <QPointer>
#include <QWidget>

class ArmSceneFocusScope : public QWidget {
  Q_OBJECT

 public:
  explicit ArmSceneFocusScope(QWidget* child, QWidget* parent = nullptr);
  QWidget* child() const { return child_; }

  // The page around the scope is shown and no open dialog of its window lies above it.
  bool pageIsCurrent() const;

 private:
  void focusMoved(QWidget* previous, QWidget* now);

  QPointer<QWidget> child_;
  bool redirecting_ = false;
};
