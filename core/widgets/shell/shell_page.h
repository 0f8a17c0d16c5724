#pragma once

// A page of the shell. The shell lays its bars over parts of the page (the connected frame's
// status bar, the navigation dock at the bottom) and tells the page the insets that are covered,
// so that the page keeps its content clear of them.

#include <QMargins>
#include <QWidget>

class ShellPage : public QWidget {
  Q_OBJECT

 public:
  using QWidget::QWidget;

  QMargins safeAreaInsets() const { return insets_; }
  void setSafeAreaInsets(const QMargins& insets) {
    if (insets == insets_) return;
    insets_ = insets;
    safeAreaChanged();
  }

 protected:
  // Called after the insets changed; the default lays the page's layout out within them.
  virtual void safeAreaChanged() {
    setContentsMargins(insets_);
    updateGeometry();
  }

 private:
  QMargins insets_;
};
