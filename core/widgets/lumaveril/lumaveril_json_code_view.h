#pragma once

// A read-only, selectable view of a JSON map with line numbers and syntax colours, in a box of
// at most maxHeight that scrolls both ways. Its colours follow the token set in force where it
// sits (a forced brightness above it included) and every later change of it; it is never laid
// out lower than its text while that fits under maxHeight.

#include "core/theme/lumaveril_theme_tokens.h"

#include <nlohmann/json_fwd.hpp>

#include <QColor>
#include <QFont>
#include <QList>
#include <QString>
#include <QWidget>

class QTextEdit;

// One coloured run of the JSON text.
struct LumaverilJsonSpan {
  int start = 0;
  int length = 0;
  QColor color;
  QFont::Weight weight = QFont::Normal;
};

// Splits `text` into coloured runs: keys, strings ("CONFIRMED" in success at w500), literals,
// numbers, and everything else in the punctuation colour. The runs cover the text in order.
QList<LumaverilJsonSpan> lumaverilJsonSpans(const QString& text, const LumaverilThemeTokens& tokens);

// Colours of the JSON view by set.
QColor lumaverilJsonKeyColor(const LumaverilThemeTokens& t);
QColor lumaverilJsonStringColor(const LumaverilThemeTokens& t);
QColor lumaverilJsonPunctuationColor(const LumaverilThemeTokens& t);

class LumaverilJsonCodeView : public QWidget {
  Q_OBJECT

 public:
  explicit LumaverilJsonCodeView(const nlohmann::ordered_json& data, double maxHeight = 300, QWidget* parent = nullptr);

  // Gutter width for a number of lines: max(24, 9 x digits + 10).
  static int gutterWidthFor(int lineCount);
  // The label of a 1-based line: padded with "0" to two digits.
  static QString lineLabel(int line);

  QString text() const { return text_; }
  int lineCount() const { return lines_; }
  int gutterWidth() const { return gutterWidthFor(lines_); }
  QTextEdit* editor() const { return editor_; }

  // Height of the text: every line 1.55 times the 12-pixel font.
  int contentHeight() const;
  // The token set the colours were last taken from.
  const LumaverilThemeTokens* colouredWith() const { return colouredWith_; }

  // The height the view takes at `width`: all lines (and a horizontal scroll bar when the text
  // is wider than the view), at most maxHeight. Layouts get it for the current width.
  int heightAtWidth(int width) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Colours the text with the token set in force here, when it is not the one already used.
  void syncColours();
  void recolour();

  QString text_;
  int lines_ = 0;
  double maxHeight_;
  QTextEdit* editor_ = nullptr;
  QWidget* gutter_ = nullptr;
  const LumaverilThemeTokens* colouredWith_ = nullptr;
  int laidOutHeight_ = -1;  // heightAtWidth of the width last laid out
};
