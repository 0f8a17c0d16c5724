#pragma once

// Holds the joint page's HUD card over the 3D view: on every layout it places the card with
// placeJointHud, clear of the arm's on-screen rectangles, docked when no clear place exists,
// held at the locked rectangle while the user presses it. It covers the same area as the 3D
// viewport whose projection it receives (the projection's rectangles are fractions of its size).
//
// A docked card is never cut: it docks into the first of its dock slots that holds it whole,
// laid out at the slot's width where the slot is narrower than the card (its text then wraps and
// it grows taller, which the slot must also hold). When no slot holds it, it has nowhere to dock
// and stays at the preferred corner, over the 3D stage (the arm's picture, no control).
//
// The card is measured at cardWidth once and again only when its content changes (it asks for
// a new layout); a new projection, locked or dock rectangle, or a resize lays it out again
// without measuring. A change of bounds or cardWidth forgets the remembered placement, so the
// next layout searches afresh; a change of cardWidth also measures again.

#include "core/utils/joint_hud_placement.h"

#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <optional>
#include <vector>

class JointHudPositioner : public QWidget {
  Q_OBJECT

 public:
  explicit JointHudPositioner(QWidget* parent = nullptr);

  // The card (taken over; the previous one is deleted). None: nothing is placed.
  void setCard(QWidget* card);
  QWidget* card() const { return card_; }

  // The arm's rectangles as fractions of this widget's size and whether it moves; none: no
  // projection (the card then sits at preferredOffset).
  void setSceneProjection(std::optional<std::vector<QRectF>> rects, bool moving = false);
  // While set, the card is held at this rectangle.
  void setLockedRect(std::optional<QRectF> rect);
  // The slot the card docks into; none: the card sits at preferredOffset.
  void setDockRect(std::optional<QRectF> rect);
  // The slots the card may dock into, in order of preference; empty: the card sits at
  // preferredOffset.
  void setDockRects(std::vector<QRectF> rects);
  // The area a floating card stays inside.
  void setBounds(QRectF bounds);
  // The top-left corner the card prefers.
  void setPreferredOffset(QPointF offset);
  // The width at which the card is measured.
  void setCardWidth(double width);

  // The placement of the last layout (the card's final rectangle), none before the first.
  const std::optional<core::JointHudPlacement>& lastPlacement() const { return lastPlacement_; }
  // How often the card was measured at cardWidth (a test and diagnostics figure).
  int cardMeasurements() const { return measurements_; }

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relayout();
  void updateMask();
  static int heightAt(QWidget* card, int width);
  // The rectangle the card takes docked: the first slot that holds it whole (at the slot's width
  // when narrower than cardWidth); none when no slot does.
  std::optional<QRectF> dockSlot();

  QPointer<QWidget> card_;
  std::optional<std::vector<QRectF>> projection_;
  bool moving_ = false;
  std::optional<QRectF> lockedRect_;
  std::vector<QRectF> dockRects_;
  std::vector<std::pair<int, int>> heightsAt_;  // (width, height) measured since the content last changed
  QRectF bounds_;
  QPointF preferredOffset_;
  double cardWidth_ = 280;
  std::optional<core::JointHudPlacement> lastPlacement_;
  std::optional<QSizeF> cardSize_;
  int measurements_ = 0;
  bool layingOut_ = false;
};
