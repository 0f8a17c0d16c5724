#pragma once

// Screen-size adaptation: lengths designed for one window size are scaled to the real one.
// Widths and font sizes by window width over design width, heights by window height over
// design height. The shell sets the design size from the
// window width (designSizeForWidth) and keeps the window size current.

#include <QObject>
#include <QSizeF>

class LumaverilScreenScale : public QObject {
  Q_OBJECT

 public:
  LumaverilScreenScale(QSizeF designSize = {1200, 800}, QSizeF windowSize = {1200, 800});

  // The process-wide instance that components read.
  static LumaverilScreenScale& instance();

  // 1200 x 800 from 1024 wide on, 800 x 600 from 600, else 400 x 800.
  static QSizeF designSizeForWidth(double windowWidth);

  QSizeF designSize() const { return design_; }
  QSizeF windowSize() const { return window_; }
  void setDesignSize(QSizeF size);
  void setWindowSize(QSizeF size);
  // Sets the window size and the design size that goes with its width.
  void adaptToWindow(QSizeF size);

  double widthFactor() const;
  double heightFactor() const;
  double fontFactor() const;

  double w(double designWidth) const { return designWidth * widthFactor(); }
  double h(double designHeight) const { return designHeight * heightFactor(); }
  double sp(double designFontSize) const { return designFontSize * fontFactor(); }

 signals:
  void changed();

 private:
  QSizeF design_;
  QSizeF window_;
};
