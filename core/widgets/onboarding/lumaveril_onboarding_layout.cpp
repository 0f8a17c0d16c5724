/*
 * Works out the tour's spotlight geometry with pure functions: one grows a marked area into the
 * hole, one picks the bubble's side and corner, and one slides the pointer along the bubble's
 * edge. They share no state, so they can be called in any order, but the rectangles passed to one
 * placement must be in the same coordinates.
 */
#include "core/widgets/onboarding/lumaveril_onboarding_layout.h"

#include <algorithm>

namespace {

// [low, max(low, high)]: a bubble larger than the area stays at its start.
double keepIn(double value, double low, double high) { return std::min(std::max(value, low), std::max(low, high)); }

}  // namespace

OnboardingBubblePlacement placeBubble(const QRectF& target, const QSizeF& bubble, const QRectF& area) {
  const double w = bubble.width();
  const double h = bubble.height();
  const double gap = kOnboardingBubbleGap;
  const double centredTop = keepIn(target.center().y() - h / 2, area.top(), area.bottom() - h);
  // With the area's right edge at 800, a target ending at 500 and a bubble 280 wide, 300 >= 290
  // holds and the bubble starts at 510.
  if (area.right() - target.right() >= w + gap) {
    return {{target.right() + gap, centredTop}, OnboardingPointerSide::left};
  }
  if (target.left() - area.left() >= w + gap) {
    return {{target.left() - gap - w, centredTop}, OnboardingPointerSide::right};
  }
  const double below = area.bottom() - target.bottom();
  const double above = target.top() - area.top();
  const bool placeBelow = below >= h + gap || below >= above;
  const double top = keepIn(placeBelow ? target.bottom() + gap : target.top() - gap - h, area.top(), area.bottom() - h);
  const double left = keepIn(target.center().x() - w / 2, area.left(), area.right() - w);
  return {{left, top}, placeBelow ? OnboardingPointerSide::up : OnboardingPointerSide::down};
}

QRectF onboardingSpotlightRect(const QRectF& anchor, const QSizeF& host) {
  const QRectF grown = anchor.adjusted(-kOnboardingSpotlightPadding, -kOnboardingSpotlightPadding,
                                       kOnboardingSpotlightPadding, kOnboardingSpotlightPadding);
  return grown.intersected(QRectF(QPointF(0, 0), host));
}

double onboardingPointerPosition(double projection, double edgeLength) {
  // Below 52 the upper limit would drop under 26, and std::clamp is undefined when its limits
  // cross.
  if (edgeLength < 52) return 26;
  return std::clamp(projection, 26.0, edgeLength - 26);
}
