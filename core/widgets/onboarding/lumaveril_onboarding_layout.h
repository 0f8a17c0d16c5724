#pragma once

// Geometry of the tour's spotlight steps: where the explaining bubble goes beside the marked
// area, where its pointer sits, and the spotlight hole around an area.

#include <QPointF>
#include <QRectF>
#include <QSizeF>

// The side of the bubble its pointer is drawn on (it points at the target from there).
enum class OnboardingPointerSide { left, right, up, down };

struct OnboardingBubblePlacement {
  QPointF offset;  // the bubble's top-left corner
  OnboardingPointerSide pointer = OnboardingPointerSide::left;
  bool operator==(const OnboardingBubblePlacement&) const = default;
};

inline constexpr double kOnboardingBubbleGap = 10;
inline constexpr double kOnboardingBubbleMaxWidth = 340;
inline constexpr double kOnboardingSpotlightPadding = 7;

// Right of the target when the area leaves the bubble's width plus the gap there (pointer on the
// bubble's left), else left of it (pointer right), both vertically centred on the target and kept
// in the area; else below (pointer up) when the bubble fits below or below has at least as much
// room as above, otherwise above (pointer down), horizontally centred and kept in the area.
OnboardingBubblePlacement placeBubble(const QRectF& target, const QSizeF& bubble, const QRectF& area);

// The spotlight hole of an anchor: its rectangle grown by 7 on every side, cut to the host.
QRectF onboardingSpotlightRect(const QRectF& anchor, const QSizeF& host);

// Where along the bubble's edge (of length `edgeLength`) the pointer's centre sits: the target
// centre's projection, clamped between 26 and the edge's length - 26 (26 when shorter than 52).
double onboardingPointerPosition(double projection, double edgeLength);
