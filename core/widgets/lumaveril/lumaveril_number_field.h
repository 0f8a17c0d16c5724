#pragma once

// The design system's numeric field: a single-line text field for a number, with its label
// (its accessible name, which the UI snapshot reports) and, optionally, a precision.
//
// While it has no focus it shows its value from the start (never the tail of a long value), at
// its precision when the text holds more decimals than that ("4.71238898038469" at 6 decimals
// shows "4.712389"), cut with "…" when even that does not fit; its tool tip holds the whole text.
// Focused, it shows and edits the text as it is. text() is always the whole text: what the
// field shows never changes the value read from it. Its text takes its colours from the current
// theme's tokens.
//
//   auto* angle = new LumaverilNumberField(QStringLiteral("结束"), QStringLiteral("4.71238898038469"), 4);

#include <QLineEdit>

#include <optional>

class LumaverilNumberField : public QLineEdit {
  Q_OBJECT

 public:
  explicit LumaverilNumberField(const QString& label, const QString& text = {}, std::optional<int> decimals = {},
                                QWidget* parent = nullptr);

  QString label() const { return accessibleName(); }
  std::optional<int> decimals() const { return decimals_; }
  void setDecimals(std::optional<int> decimals);

  // The text as the field shows it without focus: at the precision when the text is a finite
  // number with more decimals than that (or in exponent form), else the text itself.
  QString restingText() const;
  // What the field shows now: restingText() fitted to its width without focus, the text with it.
  QString shownText() const;
  // The rectangle the text is drawn in.
  QRect textRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void showFromStart();
  void syncTextColours();

  std::optional<int> decimals_;
  bool typed_ = false;  // the cursor's next move comes from typing
};
