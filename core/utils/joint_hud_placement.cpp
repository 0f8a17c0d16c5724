/*
 * Chooses where a card sits over a view and shapes the line that ties it to a joint. The placement
 * goes through a fixed order of cases: a locked rectangle, the previous place, then a search over
 * candidates, with the dock as the way out. The previous place and the candidates face the same
 * clearance test, so a place the search chose stays acceptable while its inputs hold still. No
 * state is kept between calls; the caller passes the previous placement back in. The leader is
 * computed separately, from the anchor and the card's rectangle.
 */
#include "core/utils/joint_hud_placement.h"

#include "platform/text/numbers.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace core {

namespace {

// Slack for a card edge that lands on the bounds' far edge after floating-point sums.
constexpr double kEdgeSlack = 0.01;
// The leader is left out when the card is this close to the joint.
constexpr double kLeaderMinimumLength = 44.0;
constexpr double kLeaderMaximumStub = 18.0;
constexpr double kLeaderPortInset = 20.0;

bool pointInside(const QPointF& p, const QRectF& r) {
  return r.left() <= p.x() && p.x() < r.right() && r.top() <= p.y() && p.y() < r.bottom();
}

bool overlaps(const QRectF& a, const QRectF& b) {
  const double width = std::min(a.right(), b.right()) - std::max(a.left(), b.left());
  const double height = std::min(a.bottom(), b.bottom()) - std::max(a.top(), b.top());
  return width > 0 && height > 0;
}

double squaredDistance(const QPointF& a, const QPointF& b) {
  const double dx = a.x() - b.x();
  const double dy = a.y() - b.y();
  return dx * dx + dy * dy;
}

JointHudPlacement dockedPlacement(const QRectF& dockRect, const QSizeF& card) {
  // The smaller ratio fits both sides and the 1.0 forbids enlarging: a 300 x 200 card in a 150 x
  // 150 slot gets min(0.5, 0.75, 1) = 0.5 and becomes 150 x 100.
  const double factor = std::min({dockRect.width() / card.width(), dockRect.height() / card.height(), 1.0});
  return {QRectF(dockRect.topLeft(), QSizeF(card.width() * factor, card.height() * factor)), true};
}

}  // namespace

bool isJointHudPlaceClear(const QRectF& rect, const std::vector<QRectF>& obstacles, const QRectF& bounds) {
  if (!pointInside(rect.topLeft(), bounds)) return false;
  if (rect.right() > bounds.right() + kEdgeSlack || rect.bottom() > bounds.bottom() + kEdgeSlack) return false;
  // Only the card is grown, so a gap of exactly 12 leaves touching edges and still counts as
  // clear.
  const QRectF grown = rect.adjusted(-kJointHudObstacleMargin, -kJointHudObstacleMargin, kJointHudObstacleMargin,
                                     kJointHudObstacleMargin);
  return std::none_of(obstacles.begin(), obstacles.end(), [&](const QRectF& o) { return overlaps(grown, o); });
}

JointHudPlacement placeJointHud(const std::vector<QRectF>& obstacles, const QRectF& dockRect,
                                const std::optional<QRectF>& lockedRect, bool moving, const QSizeF& cardSize,
                                const QPointF& preferredOffset, const std::optional<JointHudPlacement>& previousPlacement,
                                const QRectF& bounds) {
  if (lockedRect) return {*lockedRect, previousPlacement ? previousPlacement->docked : false};
  const double w = cardSize.width();
  const double h = cardSize.height();
  const JointHudPlacement docked = dockedPlacement(dockRect, cardSize);

  if (previousPlacement) {
    // The slot is computed afresh, so a changed dock or card size takes effect. Once the arm
    // stops, a docked card falls through to the search and may float again.
    if (previousPlacement->docked && moving) return docked;
    if (!previousPlacement->docked && previousPlacement->rect.size() == cardSize &&
        isJointHudPlaceClear(previousPlacement->rect, obstacles, bounds)) {
      return *previousPlacement;
    }
  }
  if (w > bounds.width() || h > bounds.height()) return docked;

  const double centreY = bounds.top() + bounds.height() / 2;
  // The clamped preferred offset is the nearest allowed point to the preference, so it wins
  // whenever it is clear; the corners and side middles matter only when it is blocked.
  const std::array<QPointF, 7> corners = {
      preferredOffset,
      bounds.topLeft(),
      QPointF(bounds.right() - w, bounds.top()),
      QPointF(bounds.left(), bounds.bottom() - h),
      QPointF(bounds.right() - w, bounds.bottom() - h),
      QPointF(bounds.left(), centreY - h / 2),
      QPointF(bounds.right() - w, centreY - h / 2),
  };
  std::optional<QRectF> best;
  double bestDistance = 0;
  for (const QPointF& corner : corners) {
    // The card fits bounds here, so the ranges never cross; the checked clamp says so loudly
    // should that ever change.
    const QPointF clamped(platform::clampChecked(corner.x(), bounds.left(), bounds.right() - w),
                          platform::clampChecked(corner.y(), bounds.top(), bounds.bottom() - h));
    const QRectF candidate(clamped, cardSize);
    if (!isJointHudPlaceClear(candidate, obstacles, bounds)) continue;
    const double distance = squaredDistance(clamped, preferredOffset);
    // Strictly nearer only: an equal distance keeps the earlier candidate.
    if (!best || distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  if (!best) return docked;
  return {*best, false};
}

std::optional<JointFocusLeaderGeometry> jointFocusLeaderGeometry(const QPointF& anchor, const QRectF& card) {
  if (card.left() >= card.right() || card.top() >= card.bottom() || pointInside(anchor, card)) return std::nullopt;
  // Capping the inset at half the side keeps the clamp range from crossing: a 30 wide card gets
  // 15, which leaves only its middle.
  const double insetX = std::min(card.width() / 2, kLeaderPortInset);
  const double insetY = std::min(card.height() / 2, kLeaderPortInset);
  const double px = platform::clampChecked(anchor.x(), card.left() + insetX, card.right() - insetX);
  const double py = platform::clampChecked(anchor.y(), card.top() + insetY, card.bottom() - insetY);

  struct Port {
    QPointF point;
    QPointF direction;
  };
  const std::array<Port, 4> ports = {
      Port{QPointF(card.left(), py), QPointF(-1, 0)},
      Port{QPointF(card.right(), py), QPointF(1, 0)},
      Port{QPointF(px, card.top()), QPointF(0, -1)},
      Port{QPointF(px, card.bottom()), QPointF(0, 1)},
  };
  const Port* nearest = &ports[0];
  double nearestDistance = squaredDistance(anchor, ports[0].point);
  for (const Port& port : ports) {
    const double distance = squaredDistance(anchor, port.point);
    if (distance < nearestDistance) {
      nearest = &port;
      nearestDistance = distance;
    }
  }
  const double d = std::sqrt(nearestDistance);
  if (d <= kLeaderMinimumLength) return std::nullopt;
  // Half the gap beyond the ring, at most 18: d = 50 gives 7, d = 100 gives 32, cut to 18. As d
  // exceeds 44 here, the stub is longer than 4.
  const double stub = std::min((d - kJointFocusRingRadius) / 2, kLeaderMaximumStub);
  const QPointF elbow = nearest->point + nearest->direction * stub;
  const QPointF towards = elbow - anchor;
  const double length = std::hypot(towards.x(), towards.y());
  // The elbow is at least d - stub, hence more than 40, from the anchor, so length is not zero and
  // the start on the ring comes before the elbow.
  const QPointF start = anchor + towards * (kJointFocusRingRadius / length);
  return JointFocusLeaderGeometry{start, elbow, nearest->point};
}

}  // namespace core
