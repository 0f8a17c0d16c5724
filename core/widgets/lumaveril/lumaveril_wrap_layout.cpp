/*
 * Breaks items into rows in one routine, arrange(), used both to measure and to place.
 * heightForWidth() runs it without moving anything and setGeometry() runs it to apply positions,
 * so the height asked for and the rows placed follow the same breaks. Items that report themselves
 * empty take no part in the sizes or the rows.
 */
#include "core/widgets/lumaveril/lumaveril_wrap_layout.h"

#include <QWidget>

#include <algorithm>

LumaverilWrapLayout::LumaverilWrapLayout(QWidget* parent, int spacing, Alignment alignment)
    : QLayout(parent), gap_(spacing), alignment_(alignment) {
  setContentsMargins(0, 0, 0, 0);
}

LumaverilWrapLayout::~LumaverilWrapLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void LumaverilWrapLayout::addItem(QLayoutItem* item) { items_.append(item); }
int LumaverilWrapLayout::count() const { return items_.size(); }
QLayoutItem* LumaverilWrapLayout::itemAt(int index) const { return items_.value(index); }
QLayoutItem* LumaverilWrapLayout::takeAt(int index) {
  // Null past the end is what stops the destructor's loop and Qt's own walks over a layout.
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

int LumaverilWrapLayout::heightForWidth(int width) const {
  const QMargins m = contentsMargins();
  return arrange(QRect(0, 0, width - m.left() - m.right(), 0), false) + m.top() + m.bottom();
}

QSize LumaverilWrapLayout::sizeHint() const {
  int w = 0, h = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const QSize s = item->sizeHint();
    w += s.width() + (w > 0 ? gap_ : 0);
    h = std::max(h, s.height());
  }
  const QMargins m = contentsMargins();
  return {w + m.left() + m.right(), h + m.top() + m.bottom()};
}

QSize LumaverilWrapLayout::minimumSize() const {
  int w = 0, h = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    w = std::max(w, item->sizeHint().width());
    h = std::max(h, item->sizeHint().height());
  }
  const QMargins m = contentsMargins();
  return {w + m.left() + m.right(), h + m.top() + m.bottom()};
}

void LumaverilWrapLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect.marginsRemoved(contentsMargins()), true);
}

int LumaverilWrapLayout::arrange(const QRect& rect, bool apply) const {
  // Break into rows first, then place each row.
  QList<QList<QLayoutItem*>> rows(1);
  int rowWidth = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const int w = item->sizeHint().width();
    // With width 220 and gap 8, items of 100 give 100, then 208, then 316, so the third starts a
    // row. An item wider than the rectangle still gets a row.
    if (!rows.last().isEmpty() && rowWidth + gap_ + w > rect.width()) {
      rows.append(QList<QLayoutItem*>());
      rowWidth = 0;
    }
    rowWidth += (rows.last().isEmpty() ? 0 : gap_) + w;
    rows.last().append(item);
  }
  int y = rect.y();
  for (const auto& row : rows) {
    if (row.isEmpty()) continue;
    int total = 0, height = 0;
    for (QLayoutItem* item : row) {
      total += item->sizeHint().width() + (total > 0 ? gap_ : 0);
      height = std::max(height, item->sizeHint().height());
    }
    // A row wider than the rectangle starts at its left edge instead of at a negative offset.
    int x = alignment_ == Alignment::end ? rect.x() + std::max(0, rect.width() - total) : rect.x();
    for (QLayoutItem* item : row) {
      const QSize s = item->sizeHint();
      if (apply) item->setGeometry(QRect(QPoint(x, y + (height - s.height()) / 2), s));
      x += s.width() + gap_;
    }
    y += height + gap_;
  }
  // Takes off the gap added after the last row; with no rows the result is 0, not -gap_.
  return std::max(0, y - rect.y() - gap_);
}
