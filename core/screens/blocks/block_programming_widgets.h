#pragma once

// The components of the block programming page: the palette ("积木库") that adds blocks, the
// sequence canvas ("执行序列") that lists, selects, reorders and deletes them, one item of the
// canvas, and the toolbar's action button. Each takes the page's values and calls back; none
// holds program state of its own.
//
// The canvas has items only for the rows in view and a few rows around them (a program may hold
// 10,000 blocks; a paint or an edit then touches a few dozen items, not one per block). Items are
// keyed by the block's id: a change of the list reuses the items of blocks that stayed, and a
// replaced block (`replaceBlock`) redraws its own item only. An item is dragged only by its
// handle; dropping it reports the old and the new index.

#include "core/models/block_program.h"
#include "core/screens/blocks/block_presentation.h"

#include <QAbstractButton>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <QHash>

#include <functional>
#include <map>
#include <optional>
#include <vector>

class LumaverilLabel;
class LumaverilPulseDot;
class QScrollArea;
class QVBoxLayout;

namespace core {

// The boxed summary of a program in a dialog: one wrapped line per text, on the inset fill.
QWidget* programSummaryBox(const QStringList& lines);

// An icon of the page in a rounded tile (the accent-tinted square of palette items, block items
// and the properties header).
class BlockIconTile : public QWidget {
 public:
  BlockIconTile(BlockIcon icon, int size, QWidget* parent = nullptr);
  void setIcon(BlockIcon icon);
  BlockIcon icon() const { return icon_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  BlockIcon icon_;
};

// A borderless icon button (delete, back, record).
class BlockIconButton : public QAbstractButton {
 public:
  BlockIconButton(BlockIcon icon, const QString& key, const QString& tooltip, int size, QWidget* parent = nullptr);
  // Drawn in the danger colour while the pointer is over it.
  void setDangerOnHover(bool danger) { dangerOnHover_ = danger; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  BlockIcon icon_;
  bool dangerOnHover_ = false;
};

// An icon above a short label, with a tooltip; always enabled.
class _ToolbarActionButton : public QAbstractButton {
 public:
  _ToolbarActionButton(const QString& key, BlockIcon icon, const QString& label, const QString& tooltip,
                       std::function<void()> onPressed, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  BlockIcon icon_;
};

class _PaletteItem : public QAbstractButton {
 public:
  _PaletteItem(BlockType type, std::function<void()> onTap, QWidget* parent = nullptr);
  BlockType type() const { return type_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  BlockType type_;
};

class _BlockPalette : public QWidget {
 public:
  explicit _BlockPalette(std::function<void(BlockType)> onAddBlock, QWidget* parent = nullptr);
};

// One block of the sequence: the step column (connectors and step number) and the card with
// icon, label, description, delete button and drag handle. The item itself is the card's tap
// target ("blocks.item." + id).
class _BlockItem : public QAbstractButton {
 public:
  struct Look {
    int index = 0;
    bool isFirst = false;
    bool isLast = false;
    bool isSelected = false;
    bool isExecuting = false;
    bool operator==(const Look&) const = default;
  };

  _BlockItem(const Block& block, Look look, QWidget* parent = nullptr);
  const Block& block() const { return block_; }
  const Look& look() const { return look_; }
  const QString& description() const { return description_; }
  void setBlock(const Block& block);
  void setLook(Look look);
  // Drawn raised (while dragged).
  void setRaisedLook(bool raised);
  QWidget* deleteButton() const { return delete_; }
  QWidget* dragHandle() const { return handle_; }
  QSize sizeHint() const override;

  std::function<void()> onDelete;
  // Pointer events of the drag handle, in global coordinates.
  std::function<void(QPoint)> onDragStart;
  std::function<void(QPoint)> onDragMove;
  std::function<void(QPoint)> onDragEnd;

  static constexpr int kHeight = 68;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void nameForAssistiveTools();
  class DragHandle;
  Block block_;
  Look look_;
  QString description_;
  bool raised_ = false;
  BlockIconButton* delete_ = nullptr;
  QWidget* handle_ = nullptr;
};

class _BlockCanvas : public QWidget {
 public:
  explicit _BlockCanvas(QWidget* parent = nullptr);

  std::function<void(int)> onSelect;
  std::function<void(int)> onDelete;
  std::function<void(int, int)> onReorder;

  // Shows `blocks` with the selection and running state, reusing the items of kept blocks.
  // `stepsEnded`: a run's steps have ended, but what it left on the arm is not confirmed stopped.
  void setBlocks(const std::vector<Block>& blocks, std::optional<int> selectedIndex, bool isRunning,
                 bool stepsEnded = false);
  // The block at `index` was replaced: only its item redraws.
  void replaceBlock(int index, const Block& block);

  // The rows of the sequence (one per block).
  int itemCount() const { return static_cast<int>(blocks_.size()); }
  // The item of the row at `index`, none for a row out of view.
  _BlockItem* itemAt(int index) const;
  // Items that exist now (the rows in view and around them).
  int liveItemCount() const { return static_cast<int>(live_.size()); }
  bool isRunning() const { return running_; }
  bool stepsEnded() const { return stepsEnded_; }
  // The index an item dragged now would be dropped at (none while nothing is dragged).
  std::optional<int> dropIndex() const;

  static constexpr int kSpacing = 6;
  // Rows above and below the view that have items too.
  static constexpr int kOverscanRows = 8;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  _BlockItem* makeItem(const Block& block, _BlockItem::Look look);
  _BlockItem::Look lookAt(int index) const;
  void startDrag(_BlockItem* item, QPoint global);
  void moveDrag(QPoint global);
  void endDrag(QPoint global);
  // Gives the rows in view (and around them) their items, in their places; the others go.
  void materialize();
  void retire(_BlockItem* item);

  LumaverilPulseDot* dot_ = nullptr;
  LumaverilLabel* runningLabel_ = nullptr;
  LumaverilLabel* endedLabel_ = nullptr;
  QWidget* empty_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  class SequenceList;
  SequenceList* list_ = nullptr;
  std::vector<Block> blocks_;
  QHash<QString, int> indexOf_;            // block id -> row
  std::map<QString, _BlockItem*> live_;    // block id -> its item, for the rows that have one
  std::optional<int> selected_;
  bool running_ = false;
  bool stepsEnded_ = false;

  // The drag in progress: the item, where it started and the pointer's offset in it.
  QPointer<_BlockItem> dragged_;
  int dragFrom_ = -1;
  int dragTo_ = -1;
  int grabOffset_ = 0;
};

}  // namespace core
