#pragma once

// A paragraph that shows at most a few lines of a long text, the last one ending in "…", with a
// small accent text button under it that shows the whole text ("展开") and folds it again
// ("收起"). The button is there only while the text takes more lines than that at the present
// width. For outside texts of any length in cards (a plugin's description) that must not make
// a card very tall.
//
//   auto* about = new LumaverilExpandableParagraph(text, lumaverilFont(13), LumaverilLabel::secondary(), 3);
//   about->setObjectName("capabilities.summary." + id);   // the button: that key + ".toggle"

#include "core/widgets/lumaveril/lumaveril_label.h"

#include <QWidget>

class LumaverilDialogButton;

class LumaverilExpandableParagraph : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString text READ text)

 public:
  LumaverilExpandableParagraph(const QString& text, QFont font, LumaverilLabel::ColorRole color, int collapsedLines,
                               double lineHeight = 1.45, QWidget* parent = nullptr);

  QString text() const;
  int collapsedLines() const { return collapsedLines_; }
  bool isExpanded() const { return expanded_; }
  void setExpanded(bool expanded);
  // Whether the text takes more than the collapsed lines at the present width (the button shows).
  bool isLong() const;

  LumaverilParagraph* paragraph() const { return paragraph_; }
  LumaverilDialogButton* toggle() const { return toggle_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void sync();

  LumaverilParagraph* paragraph_;
  LumaverilDialogButton* toggle_;
  int collapsedLines_;
  bool expanded_ = false;
  bool syncQueued_ = false;
};
