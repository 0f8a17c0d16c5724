#pragma once

// One template of the program gallery as a tappable card ("store.task." + the program's id): an
// icon tile chosen by the program's id, the name on one line and the author in a pill; the
// description in at most two lines ("暂无描述" without one); the step preview as chips joined by
// "→"; the number of blocks and the tag "导入编程". The whole card takes the tap.

#include "core/models/block_program.h"

#include <QStringList>
#include <QWidget>

#include <functional>

class LumaverilLabel;
class QPainter;
class QRectF;
class QColor;
class ShellTappable;

namespace core {

// The icon of a template.
enum class AppCardGlyph {
  arrowOutOfSquare,  // "local_cartesian_line": an arrow pointing up and right out of a square
  uTurnLeft,         // "local_reset": a U-turn arrow to the left
  cubeBox,           // every other id
};

AppCardGlyph appCardGlyphFor(const QString& programId);
void paintAppCardGlyph(QPainter& painter, AppCardGlyph glyph, const QRectF& box, const QColor& color);

class _AppCard : public QWidget {
  Q_OBJECT

 public:
  _AppCard(const Program& program, std::function<void()> onTap, QWidget* parent = nullptr);

  const Program& program() const { return program_; }
  AppCardGlyph glyph() const { return appCardGlyphFor(program_.id()); }
  // What the card shows, for tests and the diagnostics snapshot.
  QString nameText() const;
  QString authorText() const;
  QString descriptionText() const;
  QStringList chipTexts() const { return chips_; }
  QString footerText() const;
  ShellTappable* tapTarget() const { return tap_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  class IconTile;

  void refreshName();

  Program program_;
  QStringList chips_;
  ShellTappable* tap_ = nullptr;
  LumaverilLabel* name_ = nullptr;
  LumaverilLabel* description_ = nullptr;
  LumaverilLabel* footer_ = nullptr;
  QWidget* author_ = nullptr;
};

}  // namespace core
