/*
 * Builds and paints the widgets of the block page, from icon tiles and buttons to the canvas that
 * stacks one row per block. The canvas has no layout for its rows: setBlocks stores the list,
 * rebuilds the id-to-row index and calls materialize, which creates, places and retires items by
 * arithmetic on a fixed row pitch. Scrolling and resizing lead to materialize as well. A drag runs
 * from the handle through the item's callbacks into startDrag, moveDrag and endDrag, which only
 * reports the move; the new order shows when the owner calls setBlocks again. Colours are read
 * from the theme tokens while painting.
 */
#include "core/screens/blocks/block_programming_widgets.h"

#include "core/screens/discovery/discovery_page_parts.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_pulse_dot.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace core {

namespace {

// Without a parent the caller must hand the widget to a layout or scroll area, which then owns it.
QWidget* passThrough(QWidget* parent = nullptr) {
  auto* widget = new QWidget(parent);
  widget->setProperty("lumaverilShadowPassThrough", true);
  return widget;
}

// Corner radius and inset scale with the box, so tiles of different sizes keep one shape: a 34 px
// box gets a radius of 9.52 and an inset of 7.48 on each side. The painter's pen and brush are
// changed here, so callers set their own again before they draw on.
void paintTile(QPainter& p, const QRectF& box, BlockIcon icon, const LumaverilThemeTokens& t) {
  p.setPen(Qt::NoPen);
  p.setBrush(lumaverilWithAlpha(t.accent, t.isDark() ? 0.18 : 0.12));
  p.drawRoundedRect(box, box.width() * 0.28, box.width() * 0.28);
  const double inset = box.width() * 0.22;
  paintBlockIcon(p, icon, box.adjusted(inset, inset, -inset, -inset), t.accent);
}

}  // namespace

// The box is returned without a parent, so the caller must place it in a dialog or delete it.
QWidget* programSummaryBox(const QStringList& lines) {
  auto* summary = new QWidget();
  auto* column = new QVBoxLayout(summary);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  for (const QString& text : lines) {
    auto* label = new LumaverilLabel(text, lumaverilFont(13), LumaverilLabel::secondary());
    // Without wrapping, one long line would set the minimum width of the whole box.
    label->setWordWrap(true);
    column->addWidget(label);
  }
  return new LumaverilInsetBox(summary);
}

// ---- Small parts -------------------------------------------------------------------------------------

BlockIconTile::BlockIconTile(BlockIcon icon, int size, QWidget* parent) : QWidget(parent), icon_(icon) {
  setFixedSize(size, size);
}

void BlockIconTile::setIcon(BlockIcon icon) {
  // An unchanged icon needs no repaint; update() only schedules one for a later turn of the event
  // loop.
  if (icon == icon_) return;
  icon_ = icon;
  update();
}

void BlockIconTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  paintTile(p, QRectF(rect()), icon_, lvTokens(this));
}

BlockIconButton::BlockIconButton(BlockIcon icon, const QString& key, const QString& tooltip, int size, QWidget* parent)
    : QAbstractButton(parent), icon_(icon) {
  setObjectName(key);
  setToolTip(tooltip);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(size, size);
  // Makes Qt repaint on enter and leave. paintEvent reads underMouse(), so without this the
  // highlight could stay stale until some other repaint.
  setAttribute(Qt::WA_Hover);
}

void BlockIconButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const auto& t = lvTokens(this);
  const bool hovered = underMouse();
  // isDown() adds the press that comes without a pointer over the button, such as the space key.
  if (hovered || isDown()) {
    p.setPen(Qt::NoPen);
    p.setBrush(t.hoverOverlay);
    p.drawRoundedRect(QRectF(rect()), 8, 8);
  }
  // The danger colour needs the pointer over the button; a press from the keyboard keeps the
  // secondary colour.
  const QColor ink = dangerOnHover_ && hovered ? t.danger : t.textSecondary;
  // A fifth is left free on each side: a 30 px button has a 6 px margin and an 18 px icon.
  const double inset = width() * 0.2;
  paintBlockIcon(p, icon_, QRectF(rect()).adjusted(inset, inset, -inset, -inset), ink);
}

namespace {

// The empty sequence's puzzle piece: a picture, not a control, drawn as an icon button draws it at rest.
class EmptySequencePicture : public QWidget {
 public:
  EmptySequencePicture() {
    setFixedSize(44, 44);
    // Clicks on the picture go to the widget beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double inset = width() * 0.2;
    paintBlockIcon(p, BlockIcon::puzzle, QRectF(rect()).adjusted(inset, inset, -inset, -inset), lvTokens(this).textSecondary);
  }
};

}  // namespace

// ---- Toolbar action button ---------------------------------------------------------------------------

_ToolbarActionButton::_ToolbarActionButton(const QString& key, BlockIcon icon, const QString& label,
                                           const QString& tooltip, std::function<void()> onPressed, QWidget* parent)
    : QAbstractButton(parent), icon_(icon) {
  setObjectName(key);
  // The label is kept as the button's text, so sizeHint measures and paintEvent draws the same
  // string.
  setText(label);
  setToolTip(tooltip);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  // The lambda holds its own copy of the callback, and calling an empty std::function would throw,
  // hence the check.
  connect(this, &QAbstractButton::clicked, this, [onPressed] {
    if (onPressed) onPressed();
  });
}

// The width is the text plus 8 px on each side, but at least 44. A text 30.4 px wide rounds up to
// 31 and gives 47; one of 20 px would give 36 and is lifted to 44. The font must match the one in
// paintEvent, or the label could be cut off.
QSize _ToolbarActionButton::sizeHint() const {
  const QFont font = lumaverilFont(11, QFont::Medium);
  const int textWidth = static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(text())));
  return QSize(std::max(44, textWidth + 16), 48);
}

void _ToolbarActionButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const auto& t = lvTokens(this);
  if (underMouse() || isDown()) {
    p.setPen(Qt::NoPen);
    p.setBrush(t.hoverOverlay);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
  }
  // The 48 px height is split by hand: the icon takes 6 to 26 and the label 28 to 44, so a change
  // of the height in sizeHint needs these numbers changed too.
  paintBlockIcon(p, icon_, QRectF((width() - 20) / 2.0, 6, 20, 20), t.textPrimary);
  p.setPen(t.textSecondary);
  p.setFont(lumaverilFont(11, QFont::Medium));
  p.drawText(QRectF(0, 28, width(), 16), Qt::AlignCenter, text());
}

// ---- Palette --------------------------------------------------------------------------------------------

_PaletteItem::_PaletteItem(BlockType type, std::function<void()> onTap, QWidget* parent)
    : QAbstractButton(parent), type_(type) {
  // The object name is built from the type's name and not from the label shown, so lookups do not
  // depend on the display text.
  setObjectName(QStringLiteral("blocks.add.") + name(type));
  setText(blockDisplayName(type));
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  // The item fills the palette's width, while its height stays at the 44 px of sizeHint.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(this, &QAbstractButton::clicked, this, [onTap] {
    if (onTap) onTap();
  });
}

QSize _PaletteItem::sizeHint() const { return QSize(180, 44); }

void _PaletteItem::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const auto& t = lvTokens(this);
  // A 1 px pen is centred on its path, so the half pixel keeps the whole border inside the widget.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(t.border, 1));
  p.setBrush(underMouse() || isDown() ? lumaverilComposite(t.hoverOverlay, t.card) : t.card);
  p.drawRoundedRect(box, 10, 10);
  paintTile(p, QRectF(8, (height() - 28) / 2.0, 28, 28), blockTypeIcon(type_), t);
  const QFont font = lumaverilFont(13, QFont::Medium);
  p.setFont(font);
  p.setPen(t.textPrimary);
  const double left = 46;
  // The text starts at 46, which is the 8 px margin, the 28 px tile and a 10 px gap, and ends 10
  // px before the right edge. An item 180 px wide leaves 124 px for it; a longer name ends in an
  // ellipsis.
  const QString shown = QFontMetricsF(font).elidedText(text(), Qt::ElideRight, width() - left - 10);
  p.drawText(QRectF(left, 0, width() - left - 10, height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
}

_BlockPalette::_BlockPalette(std::function<void(BlockType)> onAddBlock, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("blocks.palette"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(10);
  auto* title = new LumaverilLabel(QStringLiteral("积木库"), lumaverilFont(15, QFont::DemiBold), LumaverilLabel::primary());
  outer->addWidget(title);
  auto* content = passThrough();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 4, 0);
  column->setSpacing(8);
  for (const BlockPaletteGroup& group : blockPaletteGroups()) {
    auto* heading = new LumaverilLabel(group.title, lumaverilFont(12, QFont::DemiBold), LumaverilLabel::muted());
    column->addSpacing(4);
    column->addWidget(heading);
    for (BlockType type : group.types) {
      // The type is captured by value, so each item still reports its own type after the loop has
      // ended.
      column->addWidget(new _PaletteItem(type, [onAddBlock, type] {
        if (onAddBlock) onAddBlock(type);
      }));
    }
  }
  // Takes the spare height, so the items stay together at the top when the palette is taller than
  // its content.
  column->addStretch(1);
  outer->addWidget(transparentScroll(QStringLiteral("blocks.palette-scroll"), content), 1);
}

// ---- Block item ---------------------------------------------------------------------------------------

class _BlockItem::DragHandle : public QWidget {
 public:
  // The name is read from the item's block, so the item must have its block before it creates the
  // handle.
  explicit DragHandle(_BlockItem* item) : QWidget(item), item_(item) {
    setObjectName(QStringLiteral("blocks.drag.") + item->block().id());
    setCursor(Qt::OpenHandCursor);
    setFixedSize(28, 36);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintBlockIcon(p, BlockIcon::dragHandle, QRectF(2, 6, 24, 24), lvTokens(this).textMuted);
  }
  // The base handler is not called and the event stays accepted, so a press on the handle does not
  // reach the item beneath and select its row.
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return;
    dragging_ = true;
    // Positions are passed in global coordinates because the handle moves along with the dragged
    // item; local ones would shift under the pointer.
    if (item_->onDragStart) item_->onDragStart(event->globalPosition().toPoint());
  }
  // Qt sends the moves here until the button is released, even when the pointer has left the
  // handle.
  void mouseMoveEvent(QMouseEvent* event) override {
    if (dragging_ && item_->onDragMove) item_->onDragMove(event->globalPosition().toPoint());
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (!dragging_ || event->button() != Qt::LeftButton) return;
    // Cleared before the callback, which may lead to a new block list and to this item being
    // retired.
    dragging_ = false;
    if (item_->onDragEnd) item_->onDragEnd(event->globalPosition().toPoint());
  }

 private:
  _BlockItem* item_;
  bool dragging_ = false;
};

_BlockItem::_BlockItem(const Block& block, Look look, QWidget* parent)
    : QAbstractButton(parent), block_(block), look_(look), description_(blockDescription(block)) {
  setObjectName(QStringLiteral("blocks.item.") + block.id());
  setCursor(Qt::PointingHandCursor);
  // The canvas computes its rows from the same constant, so an item must not grow beyond it.
  setFixedHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  delete_ = new BlockIconButton(BlockIcon::trash, QStringLiteral("blocks.item.") + block.id() + QStringLiteral(".delete"),
                                QStringLiteral("删除此积木"), 30, this);
  delete_->setDangerOnHover(true);
  // The button handles its own press, so deleting a row does not select it as well.
  connect(delete_, &QAbstractButton::clicked, this, [this] {
    if (onDelete) onDelete();
  });
  // Both children must exist before the first resizeEvent, which uses them without a check.
  handle_ = new DragHandle(this);
  nameForAssistiveTools();
}

QSize _BlockItem::sizeHint() const { return QSize(320, kHeight); }

// The name is a stored string, so it must be set again whenever the block or its description
// changes. The button's own text is never set, so it could not serve as the name.
void _BlockItem::nameForAssistiveTools() {
  // What it paints, for assistive tools and the UI snapshot (its delete button and drag handle
  // have names of their own).
  setAccessibleName(blockDisplayName(block_.type()) + QLatin1Char(' ') + description_);
}

void _BlockItem::setBlock(const Block& block) {
  // materialize calls this for each row of its window on every scroll step, so equal blocks must
  // return without a repaint. setLook returns early for the same reason.
  if (block == block_) return;
  block_ = block;
  description_ = blockDescription(block);
  nameForAssistiveTools();
  update();
}

void _BlockItem::setLook(Look look) {
  if (look == look_) return;
  look_ = look;
  update();
}

void _BlockItem::setRaisedLook(bool raised) {
  if (raised == raised_) return;
  raised_ = raised;
  update();
}

// The handle is placed first because the delete button is placed relative to it. At 320 px wide
// the handle is at x 284 and the button at 252. paintEvent ends its text at the button, so it
// depends on these positions.
void _BlockItem::resizeEvent(QResizeEvent*) {
  handle_->move(width() - 8 - handle_->width(), (height() - handle_->height()) / 2);
  delete_->move(handle_->x() - 2 - delete_->width(), (height() - delete_->height()) / 2);
}

void _BlockItem::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const auto& t = lvTokens(this);
  constexpr double kStep = 44;
  // The step column: connectors above and below, the number between them.
  p.setPen(QPen(t.border, 1.5));
  const double cx = kStep / 2;
  // The lines stop 13 px from the middle to leave room for the number: in a 68 px row they run
  // from 0 to 21 and from 47 to 68. A single row is both first and last and has neither.
  if (!look_.isFirst) p.drawLine(QPointF(cx, 0), QPointF(cx, height() / 2.0 - 13));
  if (!look_.isLast) p.drawLine(QPointF(cx, height() / 2.0 + 13), QPointF(cx, height()));
  const QFont numberFont = lumaverilMonoStyle(t.textMuted, 12, look_.isSelected ? QFont::Bold : QFont::Medium).font;
  p.setFont(numberFont);
  p.setPen(look_.isSelected ? t.accent : t.textMuted);
  p.drawText(QRectF(0, height() / 2.0 - 12, kStep, 24), Qt::AlignCenter, blockStepNumber(look_.index));

  // The card.
  const QRectF card = QRectF(kStep, 4, width() - kStep, height() - 8).adjusted(0.75, 0.75, -0.75, -0.75);
  QColor fill = t.card;
  // Must be tested before the selection: the canvas marks only the selected row as executing, so
  // the other order would never show the stronger tint.
  if (look_.isExecuting) {
    fill = lumaverilComposite(lumaverilWithAlpha(t.accent, 0.34), t.card);
  } else if (look_.isSelected) {
    fill = lumaverilComposite(lumaverilWithAlpha(t.accent, 0.12), t.card);
  }
  if (raised_) {
    // Drawn before the card and 3 px lower, so only its bottom edge remains visible.
    p.setPen(Qt::NoPen);
    p.setBrush(lumaverilWithAlpha(t.shadowStrong, 0.35));
    p.drawRoundedRect(card.translated(0, 3), 12, 12);
  }
  p.setPen(QPen(look_.isSelected || look_.isExecuting ? t.accent : t.border, look_.isSelected ? 1.5 : 1.0));
  p.setBrush(fill);
  p.drawRoundedRect(card, 12, 12);
  paintTile(p, QRectF(card.left() + 10, card.center().y() - 17, 34, 34), blockTypeIcon(block_.type()), t);
  const double textLeft = card.left() + 54;
  // The text begins after a 10 px margin, the 34 px tile and a 10 px gap, and ends 6 px before the
  // delete button. At 320 px wide that is 252 - 6 - 98.75 = 147.25 px. The lower limit keeps the
  // width positive in a very narrow item.
  const double textWidth = std::max(10.0, delete_->x() - 6 - textLeft);
  const QFont labelFont = lumaverilFont(13.5, QFont::DemiBold);
  p.setFont(labelFont);
  p.setPen(t.textPrimary);
  p.drawText(QRectF(textLeft, card.top() + 8, textWidth, 22), Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetricsF(labelFont).elidedText(blockDisplayName(block_.type()), Qt::ElideRight, textWidth));
  const QFont descriptionFont = lumaverilFont(12);
  p.setFont(descriptionFont);
  p.setPen(t.textSecondary);
  p.drawText(QRectF(textLeft, card.top() + 30, textWidth, 20), Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetricsF(descriptionFont).elidedText(description_, Qt::ElideRight, textWidth));
}

// ---- Canvas ---------------------------------------------------------------------------------------------

// The rows in program order, one pitch apart; it is as tall as all of them, and the canvas puts
// items on the rows in view.
class _BlockCanvas::SequenceList : public QWidget {
 public:
  explicit SequenceList(_BlockCanvas* canvas) : canvas_(canvas) { setProperty("lumaverilShadowPassThrough", true); }

  // The minimum height makes the scroll range cover every row, with or without an item: 10 rows
  // give 740 px. updateGeometry is needed because sizeHint depends on the count too.
  void setRowCount(int rows) {
    rows_ = rows;
    setMinimumHeight(rows_ * kPitch);
    updateGeometry();
  }
  QSize sizeHint() const override { return QSize(320, rows_ * kPitch); }

  // Item height plus gap, 68 + 6 = 74 px. Row r starts at r * 74; the window, the placement and
  // the drop index all rest on this.
  static constexpr int kPitch = _BlockItem::kHeight + _BlockCanvas::kSpacing;

 protected:
  // No layout manages the items, so a new width reaches them only through materialize.
  void resizeEvent(QResizeEvent*) override { canvas_->materialize(); }

 private:
  _BlockCanvas* canvas_;
  int rows_ = 0;
};

_BlockCanvas::_BlockCanvas(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("blocks.canvas"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(10);
  auto* header = new QHBoxLayout();
  header->setSpacing(8);
  header->addWidget(new LumaverilLabel(QStringLiteral("执行序列"), lumaverilFont(15, QFont::DemiBold), LumaverilLabel::primary()));
  dot_ = new LumaverilPulseDot(lvTokens(this).accent, 8, true);
  dot_->setObjectName(QStringLiteral("blocks.running-dot"));
  runningLabel_ = new LumaverilLabel(QStringLiteral("运行中"), lumaverilFont(12.5, QFont::Medium),
                                     [](const LumaverilThemeTokens& t) { return t.accent; });
  runningLabel_->setObjectName(QStringLiteral("blocks.running"));
  endedLabel_ = new LumaverilLabel(QStringLiteral("步骤已结束，机械臂可能仍在运动"), lumaverilFont(12.5, QFont::Medium),
                                   [](const LumaverilThemeTokens& t) { return t.warning; });
  endedLabel_->setObjectName(QStringLiteral("blocks.steps-ended"));
  header->addWidget(dot_);
  header->addWidget(runningLabel_);
  header->addWidget(endedLabel_);
  header->addStretch(1);
  // setBlocks changes visibility only when a flag changes, so the widgets must start out matching
  // flags that are both false.
  dot_->hide();
  runningLabel_->hide();
  endedLabel_->hide();
  outer->addLayout(header);

  empty_ = passThrough();
  empty_->setObjectName(QStringLiteral("blocks.empty"));
  auto* emptyColumn = new QVBoxLayout(empty_);
  emptyColumn->addStretch(1);
  auto* puzzle = new EmptySequencePicture();
  emptyColumn->addWidget(puzzle, 0, Qt::AlignHCenter);
  auto* hint = new LumaverilLabel(QStringLiteral("点击积木添加到执行序列"), lumaverilFont(13), LumaverilLabel::muted());
  hint->setAlignment(Qt::AlignCenter);
  emptyColumn->addWidget(hint);
  emptyColumn->addStretch(2);
  outer->addWidget(empty_, 1);

  // Set before the scroll area is made, because placing the list in it may resize the list and
  // call materialize while scroll_ is still null.
  list_ = new SequenceList(this);
  scroll_ = transparentScroll(QStringLiteral("blocks.sequence-scroll"), list_);
  outer->addWidget(scroll_, 1);
  scroll_->hide();
  // A taller view shows more rows even when the list keeps its size, so the viewport is watched as
  // well as the list.
  scroll_->viewport()->installEventFilter(this);
  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { materialize(); });
}

bool _BlockCanvas::eventFilter(QObject* watched, QEvent* event) {
  // The filter only observes; the event goes on to the viewport as usual.
  if (watched == scroll_->viewport() && event->type() == QEvent::Resize) materialize();
  return QWidget::eventFilter(watched, event);
}

// Null stands both for an index outside the list and for a row without an item, so callers must
// check the result.
_BlockItem* _BlockCanvas::itemAt(int index) const {
  if (index < 0 || index >= itemCount()) return nullptr;
  const auto it = live_.find(blocks_[static_cast<std::size_t>(index)].id());
  return it == live_.end() ? nullptr : it->second;
}

_BlockItem::Look _BlockCanvas::lookAt(int index) const {
  _BlockItem::Look look;
  look.index = index;
  look.isFirst = index == 0;
  look.isLast = index == itemCount() - 1;
  // An empty selection compares unequal to any index, so no row is selected then.
  look.isSelected = selected_ == index;
  // The executing row is the selected row during a run, so the owner moves the mark by moving the
  // selection.
  look.isExecuting = running_ && look.isSelected;
  return look;
}

_BlockItem* _BlockCanvas::makeItem(const Block& block, _BlockItem::Look look) {
  auto* item = new _BlockItem(block, look, list_);
  QPointer<_BlockItem> guard(item);
  // Callbacks find the item's row at the time of the event: rows move with the list.
  const auto indexOf = [this, id = block.id()]() -> int { return indexOf_.value(id, -1); };
  connect(item, &QAbstractButton::clicked, this, [this, indexOf] {
    const int index = indexOf();
    if (index >= 0 && onSelect) onSelect(index);
  });
  item->onDelete = [this, indexOf] {
    const int index = indexOf();
    if (index >= 0 && onDelete) onDelete(index);
  };
  item->onDragStart = [this, guard](QPoint global) {
    if (guard) startDrag(guard, global);
  };
  item->onDragMove = [this](QPoint global) { moveDrag(global); };
  item->onDragEnd = [this](QPoint global) { endDrag(global); };
  return item;
}

void _BlockCanvas::setBlocks(const std::vector<Block>& blocks, std::optional<int> selectedIndex, bool isRunning,
                            bool stepsEnded) {
  // Selection and flags are stored before materialize runs, since lookAt reads them.
  selected_ = selectedIndex;
  if (isRunning != running_) {
    running_ = isRunning;
    dot_->setVisible(running_);
    runningLabel_->setVisible(running_);
  }
  if (stepsEnded != stepsEnded_) {
    stepsEnded_ = stepsEnded;
    endedLabel_->setVisible(stepsEnded_);
  }
  // Only the ids and their order are compared. An edit of parameters leaves both alone, so the
  // index and the row count are kept and materialize just hands the new block to its item.
  bool sameOrder = blocks.size() == blocks_.size();
  for (std::size_t i = 0; sameOrder && i < blocks.size(); ++i) sameOrder = blocks_[i].id() == blocks[i].id();
  blocks_ = blocks;
  if (!sameOrder) {
    indexOf_.clear();
    indexOf_.reserve(static_cast<qsizetype>(blocks_.size()));
    // Ids must be unique: two rows with one id would share a single index entry and a single item.
    for (std::size_t i = 0; i < blocks_.size(); ++i) indexOf_.insert(blocks_[i].id(), static_cast<int>(i));
    // Items of kept blocks stay (with their state); those of blocks that went go.
    for (auto it = live_.begin(); it != live_.end();) {
      if (indexOf_.contains(it->first)) {
        ++it;
      } else {
        // Ends a drag whose block has gone; later moves of the pointer then find nothing to move.
        if (it->second == dragged_) dragged_ = nullptr;
        retire(it->second);
        it = live_.erase(it);
      }
    }
    // Comes after the list and index are updated, because the resize may call materialize at once.
    // When a, b, c becomes a, c, the item of c is kept and moves from y 148 to 74.
    list_->setRowCount(itemCount());
  }
  empty_->setVisible(blocks_.empty());
  scroll_->setVisible(!blocks_.empty());
  materialize();
}

// Names are cleared at once because the widget lives until the event loop deletes it, and a lookup
// by name must find its replacement instead. The caller removes the item from live_.
void _BlockCanvas::retire(_BlockItem* item) {
  item->setObjectName(QString());
  for (QWidget* child : item->findChildren<QWidget*>()) child->setObjectName(QString());
  item->hide();
  item->deleteLater();  // its own delete button may be running now
}

void _BlockCanvas::materialize() {
  if (scroll_ == nullptr) return;  // still being built
  const int rows = itemCount();
  const int pitch = SequenceList::kPitch;
  const int top = scroll_->verticalScrollBar()->value();
  // With the bar at 740 and a view 600 px high, rows 10 to 18 are in view and the margin of 8
  // makes that 2 to 26. An empty list gives last = -1, so the loop below does not run.
  const int first = std::max(0, top / pitch - kOverscanRows);
  const int last = std::min(rows - 1, (top + scroll_->viewport()->height()) / pitch + kOverscanRows);
  // Rows out of the window lose their items; the dragged one stays with the pointer.
  for (auto it = live_.begin(); it != live_.end();) {
    const int row = indexOf_.value(it->first, -1);
    if (it->second != dragged_ && (row < first || row > last)) {
      retire(it->second);
      it = live_.erase(it);
    } else {
      ++it;
    }
  }
  const int w = std::max(0, list_->width() - 4);
  for (int row = first; row <= last; ++row) {
    const Block& block = blocks_[static_cast<std::size_t>(row)];
    // operator[] adds a null entry for a row without an item, and the reference lets the new item
    // be stored straight into it.
    _BlockItem*& item = live_[block.id()];
    if (item == nullptr) {
      item = makeItem(block, lookAt(row));
      // A child added to a parent that is already visible stays hidden until it is shown.
      item->show();
    }
    item->setBlock(block);
    item->setLook(lookAt(row));
    // Its position belongs to moveDrag; placing it here would pull it back to its row whenever the
    // list scrolls.
    if (item == dragged_) continue;
    const QRect place(0, row * pitch, w, _BlockItem::kHeight);
    if (item->geometry() != place) item->setGeometry(place);
  }
}

// The new block must keep the old one's id, since neither the index nor live_ is updated here. A
// row without an item gets the stored block when it is next materialized.
void _BlockCanvas::replaceBlock(int index, const Block& block) {
  if (index < 0 || index >= itemCount()) return;
  blocks_[static_cast<std::size_t>(index)] = block;
  if (_BlockItem* item = itemAt(index)) item->setBlock(block);
}

std::optional<int> _BlockCanvas::dropIndex() const {
  if (!dragged_) return std::nullopt;
  return dragTo_;
}

void _BlockCanvas::startDrag(_BlockItem* item, QPoint global) {
  const int row = indexOf_.value(item->block().id(), -1);
  if (row < 0) return;
  dragged_ = item;
  dragFrom_ = row;
  dragTo_ = dragFrom_;
  // Remembers how far below the item's top it was grabbed, so that point stays under the pointer
  // and the item does not jump.
  grabOffset_ = item->mapFromGlobal(global).y();
  // Rows are siblings in the list, and without this a later one could be painted over the dragged
  // item.
  item->raise();
  item->setRaisedLook(true);
}

void _BlockCanvas::moveDrag(QPoint global) {
  if (!dragged_) return;
  const int pitch = SequenceList::kPitch;
  const int top = list_->mapFromGlobal(global).y() - grabOffset_;
  const int maxTop = (itemCount() - 1) * pitch;
  dragged_->move(dragged_->x(), std::clamp(top, 0, std::max(0, maxTop)));
  // Rounds to the nearest row, so the target changes at half a pitch: a top of 100 is 1.35 rows
  // and gives 1, a top of 120 is 1.62 and gives 2. A dragged item means the list has at least one
  // row, so the bounds are in order.
  dragTo_ = std::clamp(static_cast<int>(std::lround(static_cast<double>(top) / pitch)), 0, itemCount() - 1);
  // Keep the dragged item in view near the edges of the list.
  const QPoint inViewport = scroll_->viewport()->mapFromGlobal(global);
  QScrollBar* bar = scroll_->verticalScrollBar();
  // Each pointer move within 24 px of an edge scrolls 12 px. The bar limits the value itself, and
  // its signal makes materialize create the rows that come into view.
  if (inViewport.y() < 24) bar->setValue(bar->value() - 12);
  if (inViewport.y() > scroll_->viewport()->height() - 24) bar->setValue(bar->value() + 12);
}

void _BlockCanvas::endDrag(QPoint global) {
  if (!dragged_) return;
  // Counts the release position too, in case no move event came for it.
  moveDrag(global);
  const int from = dragFrom_;
  const int to = dragTo_;
  dragged_->setRaisedLook(false);
  dragged_ = nullptr;
  dragFrom_ = dragTo_ = -1;
  // With the drag over, the item goes back to its old row, because blocks_ still has the old
  // order.
  materialize();
  // Called last, as the owner may call setBlocks from it. Both values are rows from 0 to the last
  // one, and they are equal when the item is dropped where it was.
  if (onReorder) onReorder(from, to);
}

}  // namespace core
