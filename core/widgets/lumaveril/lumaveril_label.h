#pragma once

// A text label of the design system: brand font, colour taken from the current token set and
// refreshed when the theme changes. Chinese texts wrap at any character.

#include "core/theme/lumaveril_theme_tokens.h"

#include <QFont>
#include <QLabel>
#include <QPointF>

#include <functional>

class QPainter;

class LumaverilLabel : public QLabel {
  Q_OBJECT

 public:
  using ColorRole = std::function<QColor(const LumaverilThemeTokens&)>;

  LumaverilLabel(const QString& text, QFont font, ColorRole color, QWidget* parent = nullptr);

  // Common roles.
  static ColorRole primary();
  static ColorRole secondary();
  static ColorRole muted();

  QColor currentColor() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void refreshColor();
  ColorRole color_;
};

// A wrapped paragraph painted with a line height (multiple of the font size), for dialog
// bodies and toasts; sizes itself by height-for-width.
class LumaverilParagraph : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString text READ text)

 public:
  LumaverilParagraph(const QString& text, QFont font, LumaverilLabel::ColorRole color, double lineHeight = 1.5,
                     QWidget* parent = nullptr);

  QString text() const { return text_; }
  QFont textFont() const { return font_; }
  void setText(const QString& text);
  void setAlignment(Qt::Alignment alignment);
  QColor currentColor() const;
  // At most this many lines are shown, the last one ending in "…" when the text goes on (0: every
  // line). text() stays the whole text.
  void setMaxLines(int lines);
  int maxLines() const { return maxLines_; }
  // The text as drawn at `width` with at most `lines` lines (0: the whole text).
  static QString clampedText(const QString& text, const QFont& font, double width, int lines);
  // Lines of `text` laid out at `width` (each paragraph at least one).
  static int lineCount(const QString& text, const QFont& font, double width);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // Lays `text` out in `width` with the paragraph rules; returns its height.
  static double layoutHeight(const QString& text, const QFont& font, double lineHeight, double width);
  // Draws `text` laid out the same way with its top-left at `origin`.
  static void draw(QPainter& painter, const QString& text, const QFont& font, double lineHeight, const QPointF& origin,
                   double width, Qt::Alignment alignment = Qt::AlignLeft);
  // The width of the widest line when nothing wraps.
  static double naturalWidth(const QString& text, const QFont& font);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  QFont font_;
  LumaverilLabel::ColorRole color_;
  double lineHeight_;
  Qt::Alignment alignment_ = Qt::AlignLeft;
  int maxLines_ = 0;
};
