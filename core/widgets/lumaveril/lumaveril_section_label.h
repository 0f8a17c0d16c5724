#pragma once

// A section heading: one line of text that takes the free width (cut with an ellipsis when it
// does not fit) and an optional trailing component kept whole at the right.

#include <QWidget>

#include <optional>

class QHBoxLayout;

class LumaverilSectionLabel : public QWidget {
  Q_OBJECT

 public:
  explicit LumaverilSectionLabel(const QString& text, QWidget* trailing = nullptr, bool prominent = false,
                                 std::optional<double> fontSize = std::nullopt, QWidget* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  bool isProminent() const { return prominent_; }
  QWidget* trailing() const { return trailing_; }

  // Size, weight and letter spacing of the text: plain 11.5, w600, 0.6; prominent 14.5, w600,
  // −0.15; `fontSize` replaces the size.
  QFont textFont() const;
  // The text as drawn in the current width (elided when it does not fit).
  QString shownText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 private:
  class TextPart;
  QString text_;
  QWidget* trailing_;
  bool prominent_;
  std::optional<double> fontSize_;
  TextPart* textPart_;
};
