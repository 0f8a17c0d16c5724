#pragma once

// The brand's 4 × 4 dot mark: round dots whose opacity falls off from the top-left corner,
// drawn in the primary text colour over a square of the given side.

#include <QColor>
#include <QPointF>
#include <QWidget>

class QPainter;

class LumaverilDotMatrixLogo : public QWidget {
  Q_OBJECT

 public:
  explicit LumaverilDotMatrixLogo(double size, QWidget* parent = nullptr);

  double markSize() const { return size_; }

  // Opacity of the dot in row `row` and column `column` (both from 0).
  static double dotOpacity(int row, int column);
  static QPointF dotCentre(double size, int row, int column);
  static double dotRadius(double size, int row, int column);
  // Draws the mark into the square of side `size` at `origin` in `color`.
  static void paintMark(QPainter& painter, const QPointF& origin, double size, const QColor& color);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double size_;
};
