#pragma once

// Where the joint page's HUD card goes over the 3D view, and the leader line from the focused
// joint to the card. Pure geometry in the positioner's logical pixels.
//
// Rectangles follow one rule throughout: a point lies inside when left <= x < right and
// top <= y < bottom; two rectangles overlap only when they share an area of positive width and
// height (touching edges do not overlap).

#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <optional>
#include <vector>

namespace core {

// The card's rectangle and whether it sits in the dock slot.
struct JointHudPlacement {
  QRectF rect;
  bool docked = false;

  bool operator==(const JointHudPlacement&) const = default;
};

// Margin kept free around the card towards every arm rectangle.
inline constexpr double kJointHudObstacleMargin = 12.0;

// Places a card of `cardSize`:
// - a locked rectangle wins and keeps the previous docked flag;
// - a card that was docked stays docked while the arm moves;
// - a floating card of unchanged size stays where it was while that place is clear;
// - otherwise the clear candidate nearest to `preferredOffset` (ties keep candidate order),
//   or the dock (scaled down uniformly, never up) when none is clear or the card does not fit
//   `bounds`.
JointHudPlacement placeJointHud(const std::vector<QRectF>& obstacles, const QRectF& dockRect,
                                const std::optional<QRectF>& lockedRect, bool moving, const QSizeF& cardSize,
                                const QPointF& preferredOffset, const std::optional<JointHudPlacement>& previousPlacement,
                                const QRectF& bounds);

// Whether `rect` is a clear place for the card: its top-left corner inside `bounds`, its far
// edges within bounds (+0.01), and grown by the margin it overlaps no obstacle.
bool isJointHudPlaceClear(const QRectF& rect, const std::vector<QRectF>& obstacles, const QRectF& bounds);

// The leader line from the focused joint to the card: it leaves the joint on the 36 px focus
// ring, runs to a point in front of the nearest card side and meets that side at right angles.
struct JointFocusLeaderGeometry {
  QPointF start;
  QPointF elbow;
  QPointF end;
};

// Radius of the focus ring around the joint, where the leader starts.
inline constexpr double kJointFocusRingRadius = 36.0;

// None when the card is empty, contains the anchor, or its nearest port lies within 44 px.
std::optional<JointFocusLeaderGeometry> jointFocusLeaderGeometry(const QPointF& anchor, const QRectF& card);

}  // namespace core
