#pragma once

// A text of digits, ":" and "." drawn as a dot-matrix display (used as an elapsed-time clock,
// for example 03:27.4). Any other character shows the glyph of "0".

#include <QColor>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <array>

class LumaverilDotMatrixClock : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kGlyphRows = 7;
  static constexpr int kGlyphSpacing = 2;  // empty columns between neighbouring characters
  static constexpr double kMinWidth = 24;
  static constexpr double kMaxWidth = 400;

  LumaverilDotMatrixClock(const QString& text, double dotSize, double dotGap, const QColor& color,
                          QWidget* parent = nullptr);

  QString text() const { return text_; }
  double dotSize() const { return dotSize_; }
  double dotGap() const { return dotGap_; }
  QColor color() const { return color_; }
  void setText(const QString& text);
  void setColor(const QColor& color);

  // Rows of a character's glyph from the top, "X" = lit dot; characters outside the font
  // give the rows of "0".
  static const std::array<const char*, kGlyphRows>& glyphRows(QChar c);
  // 2 for ":" and ".", 5 for anything else.
  static int glyphWidth(QChar c);
  // Glyph widths plus two columns between neighbouring characters.
  static int columnCount(const QString& text);
  // clamp(columns × pitch, 24, 400) wide, 7 × pitch high; pitch = dotSize + dotGap.
  static QSizeF boxSize(const QString& text, double dotSize, double dotGap);
  // Centres of the lit dots, in the order they are drawn.
  static QList<QPointF> dotCentres(const QString& text, double dotSize, double dotGap);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void refreshGeometry();

  QString text_;
  double dotSize_;
  double dotGap_;
  QColor color_;
};
