/*
 * Stacks a line-limited paragraph over a toggle button and keeps the button's visibility in step
 * with the text's length at the present width. The paragraph's resize and show events queue one
 * sync, which sets the line limit, the button's label and its visibility; setExpanded runs the
 * same sync directly. heightForWidth does its own line count for the width it is asked about, so
 * layouts need not wait for a sync. A fold also schedules a scroll correction after the layouts
 * have settled.
 */
#include "core/widgets/lumaveril/lumaveril_expandable_paragraph.h"

#include "core/widgets/lumaveril/lumaveril_dialog_button.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLayout>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {
constexpr int kToggleGap = 2;
}

LumaverilExpandableParagraph::LumaverilExpandableParagraph(const QString& text, QFont font,
                                                           LumaverilLabel::ColorRole color, int collapsedLines,
                                                           double lineHeight, QWidget* parent)
    : QWidget(parent), collapsedLines_(std::max(1, collapsedLines)) {
  // At least one collapsed line is kept, even when the caller passes 0 or less, since sync uses 0
  // for the unfolded state.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kToggleGap);
  paragraph_ = new LumaverilParagraph(text, std::move(font), std::move(color), lineHeight);
  paragraph_->setMaxLines(collapsedLines_);
  paragraph_->installEventFilter(this);
  column->addWidget(paragraph_);
  QPointer<LumaverilExpandableParagraph> self(this);
  LumaverilDialogButtonIconOptions options;
  options.compact = true;
  toggle_ = LumaverilDialogButton::accentText(QStringLiteral("展开"), [self] {
    if (self) self->setExpanded(!self->expanded_);
  }, options);
  // Hidden until the first sync has measured the text at a real width.
  toggle_->hide();
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(toggle_);
  row->addStretch(1);
  column->addLayout(row);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // The button's key follows the paragraph's.
  connect(this, &QObject::objectNameChanged, this, [this](const QString& name) {
    toggle_->setObjectName(name.isEmpty() ? QString() : name + QStringLiteral(".toggle"));
  });
}

QString LumaverilExpandableParagraph::text() const { return paragraph_->text(); }

void LumaverilExpandableParagraph::setExpanded(bool expanded) {
  if (expanded_ == expanded) return;
  expanded_ = expanded;
  sync();
  updateGeometry();
  if (!expanded_) {
    // The layouts above take the new height on their next pass; look after that.
    QPointer<LumaverilExpandableParagraph> self(this);
    QTimer::singleShot(0, this, [self] {
      if (self) self->keepAnchorInView();
    });
  }
}

void LumaverilExpandableParagraph::setFoldAnchor(QWidget* anchor) { foldAnchor_ = anchor; }

void LumaverilExpandableParagraph::keepAnchorInView() {
  // The anchor is held by a QPointer, so one that was destroyed counts as none and the paragraph
  // takes its place.
  QWidget* anchor = foldAnchor_ ? foldAnchor_.data() : this;
  QScrollArea* scroll = nullptr;
  for (QWidget* p = parentWidget(); p != nullptr && scroll == nullptr; p = p->parentWidget()) {
    scroll = qobject_cast<QScrollArea*>(p);
  }
  // mapTo below needs the viewport to be an ancestor of the anchor, so an anchor outside the
  // scrolled content ends the work here.
  if (scroll == nullptr || scroll->widget() == nullptr || !scroll->widget()->isAncestorOf(anchor)) return;
  // Applies a pending layout now, otherwise the position read next could still be the one from
  // before the fold.
  if (QLayout* layout = scroll->widget()->layout()) layout->activate();
  const int top = anchor->mapTo(scroll->viewport(), QPoint(0, 0)).y();
  if (top >= 0) return;
  // Its top just inside the view, with a little of what stands above it.
  const int margin = 16;
  // top is negative here: with the bar at 500 and the anchor 120 above the view, the new value is
  // 500 - 120 - 16 = 364.
  scroll->verticalScrollBar()->setValue(std::max(0, scroll->verticalScrollBar()->value() + top - margin));
}

bool LumaverilExpandableParagraph::isLong() const {
  return LumaverilParagraph::lineCount(paragraph_->text(), paragraph_->textFont(), paragraph_->width()) > collapsedLines_;
}

int LumaverilExpandableParagraph::heightForWidth(int width) const {
  // Counts lines for the width asked about, not the current one, and adds the button's height
  // whether or not the button is showing yet.
  const bool longText = LumaverilParagraph::lineCount(paragraph_->text(), paragraph_->textFont(), width) > collapsedLines_;
  const int text = paragraph_->heightForWidth(width);
  return longText ? text + kToggleGap + toggle_->sizeHint().height() : text;
}

void LumaverilExpandableParagraph::sync() {
  paragraph_->setMaxLines(expanded_ ? 0 : collapsedLines_);
  toggle_->setText(expanded_ ? QStringLiteral("收起") : QStringLiteral("展开"));
  const bool longText = isLong();
  // True when the state is wrong either way: hidden with a long text, or shown with a short one.
  // isHidden reads the button's own flag, whereas isVisible would also be false while a parent is
  // hidden.
  if (toggle_->isHidden() == longText) {
    toggle_->setVisible(longText);
    // The height for the width changed: the layouts above ask again.
    updateGeometry();
  }
}

bool LumaverilExpandableParagraph::eventFilter(QObject* watched, QEvent* event) {
  // Synced after the layout pass that resized the paragraph: a button shown from inside that pass
  // would not reach the layouts above it.
  if (watched == paragraph_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show) && !syncQueued_) {
    // Several events before the queued call runs lead to one sync. The flag is cleared before
    // sync, so a resize that sync causes can queue another.
    syncQueued_ = true;
    QMetaObject::invokeMethod(this, [this] {
      syncQueued_ = false;
      sync();
    }, Qt::QueuedConnection);
  }
  return QWidget::eventFilter(watched, event);
}
