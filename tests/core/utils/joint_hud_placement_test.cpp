#include "core/utils/joint_hud_placement.h"

#include <gtest/gtest.h>

#include <optional>
#include <cmath>
#include <tuple>
#include <vector>

using namespace core;

namespace {

QString text(const QRectF& r) {
  return QStringLiteral("(%1, %2, %3 x %4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

TEST(PlaceJointHudTest, Table) {
  const QRectF bounds(0, 0, 400, 300);
  const QRectF dock(280, 240, 80, 40);
  using Previous = std::optional<JointHudPlacement>;
  struct Case {
    const char* name;
    std::vector<QRectF> obstacles;
    std::optional<QRectF> locked;
    bool moving;
    Previous previous;
    QRectF expected;
    bool docked;
    QSizeF cardSize = QSizeF(100, 50);
    QPointF preferredOffset = QPointF(20, 20);
    QRectF dockRect = QRectF(280, 240, 80, 40);
  } cases[] = {
      {"locked wins and keeps the docked flag", {QRectF(0, 0, 400, 300)}, QRectF(5, 6, 70, 30), false,
       JointHudPlacement{dock, true}, QRectF(5, 6, 70, 30), true},
      {"locked without a previous placement is not docked", {}, QRectF(5, 6, 70, 30), true, std::nullopt,
       QRectF(5, 6, 70, 30), false},
      {"docked stays docked while moving, scaled down to the dock", {}, std::nullopt, true,
       JointHudPlacement{QRectF(280, 240, 80, 40), true}, QRectF(280, 240, 80, 40), true},
      {"docked floats again once still and clear", {}, std::nullopt, false,
       JointHudPlacement{QRectF(280, 240, 80, 40), true}, QRectF(20, 20, 100, 50), false},
      {"a floating card stays where it is while clear", {}, std::nullopt, true,
       JointHudPlacement{QRectF(200, 100, 100, 50), false}, QRectF(200, 100, 100, 50), false},
      {"a floating card of another size searches afresh", {}, std::nullopt, false,
       JointHudPlacement{QRectF(200, 100, 90, 50), false}, QRectF(20, 20, 100, 50), false},
      {"a floating card whose margin the arm covers moves to the nearest clear place",
       {QRectF(0, 0, 150, 100), QRectF(305, 100, 10, 10)}, std::nullopt, false,
       JointHudPlacement{QRectF(200, 100, 100, 50), false}, QRectF(0, 125, 100, 50), false},
      {"preferred blocked: nearest clear candidate", {QRectF(0, 0, 150, 100)}, std::nullopt, false, std::nullopt,
       QRectF(0, 125, 100, 50), false},
      {"an obstacle touching the margin does not block", {QRectF(132, 0, 50, 50)}, std::nullopt, false,
       std::nullopt, QRectF(20, 20, 100, 50), false},
      {"an obstacle reaching into the margin blocks", {QRectF(131.5, 0, 50, 50)}, std::nullopt, false,
       std::nullopt, QRectF(0, 0, 100, 50), false},
      {"equal distances keep the candidate order", {QRectF(140, 100, 120, 100)}, std::nullopt, false,
       std::nullopt, QRectF(0, 125, 100, 50), false, QSizeF(100, 50), QPointF(150, 125)},
      {"candidates coinciding after clamping are kept", {QRectF(0, 200, 400, 100)}, std::nullopt, false,
       std::nullopt, QRectF(0, 0, 100, 50), false, QSizeF(100, 50), QPointF(-40, -30)},
      {"a preferred corner outside bounds is clamped", {}, std::nullopt, false, std::nullopt,
       QRectF(300, 250, 100, 50), false, QSizeF(100, 50), QPointF(390, 290)},
      {"nothing clear: docked", {QRectF(0, 0, 400, 300)}, std::nullopt, false, std::nullopt,
       QRectF(280, 240, 80, 40), true},
      {"a card wider than bounds docks at once, never scaled up", {}, std::nullopt, false, std::nullopt,
       QRectF(0, 0, 200, 20), true, QSizeF(500, 50), QPointF(20, 20), QRectF(0, 0, 200, 200)},
      {"a card taller than bounds docks at once", {}, std::nullopt, false, std::nullopt,
       QRectF(280, 240, 3, 40), true, QSizeF(30, 400), QPointF(20, 20), QRectF(280, 240, 80, 40)},
      {"a dock larger than the card keeps the card's size", {QRectF(0, 0, 400, 300)}, std::nullopt, false,
       std::nullopt, QRectF(10, 10, 100, 50), true, QSizeF(100, 50), QPointF(20, 20), QRectF(10, 10, 300, 200)},
      {"a card of exactly the bounds' size fits", {}, std::nullopt, false, std::nullopt, QRectF(0, 0, 400, 300),
       false, QSizeF(400, 300), QPointF(20, 20)},
  };
  for (const Case& c : cases) {
    const JointHudPlacement got = placeJointHud(c.obstacles, c.dockRect, c.locked, c.moving, c.cardSize,
                                                c.preferredOffset, c.previous, bounds);
    EXPECT_EQ(text(got.rect), text(c.expected)) << c.name;
    EXPECT_EQ(got.docked, c.docked) << c.name;
  }
}

TEST(PlaceJointHudTest, ClearPlaceRules) {
  const QRectF bounds(0, 0, 400, 300);
  struct Case {
    const char* name;
    QRectF rect;
    bool clear;
  } cases[] = {
      {"inside", QRectF(10, 10, 100, 50), true},
      {"top-left on the far edge is outside", QRectF(400, 10, 0, 50), false},
      {"left of bounds", QRectF(-1, 10, 100, 50), false},
      {"right edge within the slack", QRectF(300.005, 10, 100, 50), true},
      {"right edge beyond the slack", QRectF(300.02, 10, 100, 50), false},
      {"bottom edge beyond the slack", QRectF(10, 250.02, 100, 50), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isJointHudPlaceClear(c.rect, {}, bounds), c.clear) << c.name;
}

TEST(JointFocusLeaderGeometryTest, Table) {
  const QRectF card(100, 100, 200, 100);
  struct Case {
    const char* name;
    QPointF anchor;
    QRectF card;
    std::optional<JointFocusLeaderGeometry> expected;
  } cases[] = {
      {"anchor inside the card", QPointF(150, 150), card, std::nullopt},
      {"anchor on the card's left edge counts as inside", QPointF(100, 150), card, std::nullopt},
      {"empty card", QPointF(0, 0), QRectF(100, 100, 0, 50), std::nullopt},
      {"44 px from the nearest port", QPointF(56, 150), card, std::nullopt},
      {"44.5 px gives a 4.25 px stub", QPointF(55.5, 150), card,
       JointFocusLeaderGeometry{QPointF(91.5, 150), QPointF(95.75, 150), QPointF(100, 150)}},
      {"far: the stub is capped at 18 px", QPointF(0, 150), card,
       JointFocusLeaderGeometry{QPointF(36, 150), QPointF(82, 150), QPointF(100, 150)}},
      {"right side", QPointF(400, 110), card,
       JointFocusLeaderGeometry{QPointF(364.26474840818105, 114.35795751119743), QPointF(318, 120),
                                QPointF(300, 120)}},
      {"below: the bottom port", QPointF(200, 300), card,
       JointFocusLeaderGeometry{QPointF(200, 264), QPointF(200, 218), QPointF(200, 200)}},
      {"corner tie: the left port wins", QPointF(0, 0), card,
       JointFocusLeaderGeometry{QPointF(20.310858180920025, 29.723207094029306), QPointF(82, 120), QPointF(100, 120)}},
      {"a narrow card puts its ports at the middle", QPointF(105, 0), QRectF(100, 100, 10, 100),
       JointFocusLeaderGeometry{QPointF(105, 36), QPointF(105, 82), QPointF(105, 100)}},
  };
  for (const Case& c : cases) {
    const auto got = jointFocusLeaderGeometry(c.anchor, c.card);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (!got) continue;
    for (const auto& [g, e, what] : {std::tuple{got->start, c.expected->start, "start"},
                                     std::tuple{got->elbow, c.expected->elbow, "elbow"},
                                     std::tuple{got->end, c.expected->end, "end"}}) {
      EXPECT_NEAR(g.x(), e.x(), 1e-9) << c.name << " " << what;
      EXPECT_NEAR(g.y(), e.y(), 1e-9) << c.name << " " << what;
    }
  }
}

}  // namespace
