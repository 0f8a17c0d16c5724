/*
 * Checks the geometry of the onboarding tour as plain functions on rectangles, without any widget:
 * where a bubble goes beside its target, how far the spotlight reaches, and where the pointer sits
 * along the bubble's edge.
 */
#include "core/widgets/onboarding/lumaveril_onboarding_layout.h"

#include <gtest/gtest.h>

namespace {

using Side = OnboardingPointerSide;

TEST(OnboardingLayout, PlaceBubble) {
  const QRectF area(16, 16, 1168, 768);  // a 1200 × 800 window less its safe margin
  const QSizeF bubble(340, 200);
  // The gap is 10 and the right side is tried first: a target ending at 834 puts the bubble at
  // 844, and 844 + 340 = 1184 just meets the area's edge. If it is too tall for the area, the top
  // edge wins.
  struct Case {
    const char* name;
    QRectF target;
    QSizeF bubble;
    OnboardingBubblePlacement expected;
  } cases[] = {
      {"room on the right", {100, 300, 200, 100}, bubble, {{310, 250}, Side::left}},
      {"exactly the width and gap on the right", {100, 300, 734, 100}, bubble, {{844, 250}, Side::left}},
      {"near the right edge: to its left", {900, 300, 200, 100}, bubble, {{550, 250}, Side::right}},
      {"vertically kept in the area (top)", {100, 20, 200, 40}, bubble, {{310, 16}, Side::left}},
      {"vertically kept in the area (bottom)", {100, 740, 200, 40}, bubble, {{310, 584}, Side::left}},
      {"full width, room below", {16, 40, 1168, 80}, bubble, {{430, 130}, Side::up}},
      {"full width at the bottom: above", {16, 680, 1168, 80}, bubble, {{430, 470}, Side::down}},
      {"full width, little room either way, more above", {16, 500, 1168, 200}, bubble, {{430, 290}, Side::down}},
      {"full width in the middle: below", {16, 320, 1168, 160}, bubble, {{430, 490}, Side::up}},
      {"full width, equal little room: below, kept in", {16, 100, 1168, 600}, bubble, {{430, 584}, Side::up}},
      {"bubble taller than the area", {16, 40, 1168, 80}, QSizeF(340, 900), {{430, 16}, Side::up}},
  };
  for (const Case& c : cases) {
    const OnboardingBubblePlacement got = placeBubble(c.target, c.bubble, area);
    EXPECT_EQ(got.offset, c.expected.offset) << c.name;
    EXPECT_EQ(got.pointer, c.expected.pointer) << c.name;
  }
}

TEST(OnboardingLayout, SpotlightRectAndPointer) {
  // The target grows by 7 on each side and is then cut to the window.
  EXPECT_EQ(onboardingSpotlightRect({100, 100, 50, 20}, {800, 600}), QRectF(93, 93, 64, 34));
  EXPECT_EQ(onboardingSpotlightRect({0, 580, 800, 20}, {800, 600}), QRectF(0, 573, 800, 27));
  EXPECT_EQ(onboardingPointerPosition(100, 340), 100);
  EXPECT_EQ(onboardingPointerPosition(5, 340), 26);
  EXPECT_EQ(onboardingPointerPosition(400, 340), 314);
  // The pointer stays 26 from both ends; at length 40 the upper limit of 14 falls below 26, and
  // the lower limit wins.
  EXPECT_EQ(onboardingPointerPosition(30, 40), 26);
}

}  // namespace
