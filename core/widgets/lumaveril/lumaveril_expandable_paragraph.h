#pragma once

// A paragraph that shows at most a few lines of a long text, the last one ending in "…", with a
// small accent text button under it that shows the whole text ("展开") and folds it again
// ("收起"). The button is there only while the text takes more lines than that at the present
// width. For outside texts of any length in cards (a plugin's description) that must not make
// a card very tall.
//
// Folding a long text inside a scrolling list shortens the list under the reader, who had
// scrolled down to reach "收起": the text's heading would then lie above the view. After a fold
// the paragraph brings its anchor (the card's title; by default the paragraph itself) back into
// the nearest scroll area's view when it lies above it.
//
//   auto* about = new LumaverilExpandableParagraph(text, lumaverilFont(13), LumaverilLabel::secondary(), 3);
//   about->setObjectName("capabilities.summary." + id);   // the button: that key + ".toggle"

#include "core/widgets/lumaveril/lumaveril_label.h"

#include <QPointer>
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
  // The widget kept in view after a fold (none: the paragraph).
  void setFoldAnchor(QWidget* anchor);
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
  // After a fold, once the layouts above have the new height: the anchor back into view.
  void keepAnchorInView();

  bool expanded_ = false;
  bool syncQueued_ = false;
  QPointer<QWidget> foldAnchor_;
};
