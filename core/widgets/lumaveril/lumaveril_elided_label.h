#pragma once

// A one-line label of the design system that gives way: it asks for no more width than a few
// characters, draws what does not fit as an ellipsis at its end and offers the whole text as its
// tool tip (text() stays the whole text). For titles beside something that must stay on screen.

#include "core/widgets/lumaveril/lumaveril_label.h"

class LumaverilElidedLabel : public LumaverilLabel {
  Q_OBJECT

 public:
  LumaverilElidedLabel(const QString& text, QFont font, ColorRole color, QWidget* parent = nullptr);

  // The text as drawn at the present width.
  QString shownText() const;

  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};
