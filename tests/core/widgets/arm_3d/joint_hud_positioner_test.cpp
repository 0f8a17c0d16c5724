#include "core/widgets/arm_3d/joint_hud_positioner.h"

#include "platform/testing/test_support.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QVBoxLayout>

namespace {

using testing_support::spinFor;
using testing_support::waitUntil;

// A card of a word-wrapped text: its height depends on its width and its content.
QLabel* makeCard() {
  auto* card = new QLabel(QStringLiteral("关节 3"));
  card->setWordWrap(true);
  card->setMinimumHeight(20);
  return card;
}

struct Hud {
  QWidget window;
  JointHudPositioner* positioner = new JointHudPositioner(&window);
  QLabel* card = makeCard();

  Hud() {
    window.resize(800, 600);
    positioner->setGeometry(0, 0, 800, 600);
    positioner->setBounds(QRectF(16, 16, 768, 568));
    positioner->setPreferredOffset(QPointF(500, 40));
    positioner->setCardWidth(200);
    positioner->setCard(card);
    window.show();
    EXPECT_TRUE(waitUntil([&] { return positioner->lastPlacement().has_value() && positioner->cardMeasurements() > 0; }));
  }
  QRectF rect() const { return positioner->lastPlacement()->rect; }
};

TEST(JointHudPositionerTest, PlacesTheCardClearOfTheArmAndDocksWhenNothingIsClear) {
  Hud hud;
  // No projection: the preferred corner, not docked.
  EXPECT_EQ(hud.rect().topLeft(), QPointF(500, 40));
  EXPECT_FALSE(hud.positioner->lastPlacement()->docked);
  EXPECT_EQ(hud.card->geometry().topLeft(), QPoint(500, 40));
  EXPECT_EQ(hud.card->width(), 200);

  // A projection without a dock still leaves the card where it prefers to be.
  hud.positioner->setSceneProjection(std::vector<QRectF>{QRectF(0.5, 0, 0.5, 0.5)});
  EXPECT_EQ(hud.rect().topLeft(), QPointF(500, 40));

  // With a dock the arm's rectangle (right half, top half: 400..800 × 0..300) pushes the card
  // to the nearest clear candidate: the top-left corner of the bounds (the bottom-right one is
  // clear too, but farther).
  hud.positioner->setDockRect(QRectF(16, 400, 100, 40));
  EXPECT_FALSE(hud.positioner->lastPlacement()->docked);
  EXPECT_EQ(hud.rect().topLeft(), QPointF(16, 16));

  // The arm everywhere: the card docks, scaled down to the dock's width.
  hud.positioner->setSceneProjection(std::vector<QRectF>{QRectF(0, 0, 1, 1)}, true);
  EXPECT_TRUE(hud.positioner->lastPlacement()->docked);
  EXPECT_EQ(hud.rect().topLeft(), QPointF(16, 400));
  EXPECT_EQ(hud.card->width(), 100);

  // A locked rectangle wins and keeps the docked flag.
  hud.positioner->setLockedRect(QRectF(300, 300, 200, 80));
  EXPECT_EQ(hud.rect().topLeft(), QPointF(300, 300));
  EXPECT_TRUE(hud.positioner->lastPlacement()->docked);
}

// The card docks whole or not at all: into the first slot that holds it at its width there (its
// text wraps where the slot is narrower, and the slot must hold that height too), else it stays
// at the preferred corner; a narrowed card that the slot cannot hold is never cut.
TEST(JointHudPositionerTest, TheCardDocksIntoTheFirstSlotThatHoldsItWhole) {
  Hud hud;
  hud.card->setText(QStringLiteral("关节 3 已到达软限位附近，请减小步长后继续调整。"));
  ASSERT_TRUE(waitUntil([&] { return hud.positioner->cardMeasurements() == 2; }));
  const int full = hud.card->heightForWidth(200);
  const int narrow = hud.card->heightForWidth(90);
  ASSERT_GT(narrow, full);
  hud.positioner->setSceneProjection(std::vector<QRectF>{QRectF(0, 0, 1, 1)});

  struct Row {
    const char* name;
    std::vector<QRectF> dockSlots;
    std::optional<QRectF> docked;  // none: at the preferred corner
  } const rows[] = {
      {"the first slot holds it", {QRectF(20, 300, 200, full + 4), QRectF(500, 300, 200, 400)}, QRectF(20, 300, 200, full)},
      {"the first is too low, the second holds it", {QRectF(20, 300, 200, full - 4), QRectF(500, 300, 200, 400)},
       QRectF(500, 300, 200, full)},
      {"a narrow slot holds the wrapped card", {QRectF(20, 300, 90, narrow)}, QRectF(20, 300, 90, narrow)},
      {"a narrow slot too low for the wrapped card", {QRectF(20, 300, 90, narrow - 2)}, std::nullopt},
      {"no slot holds it", {QRectF(20, 300, 200, full - 1), QRectF(500, 300, 300, 4)}, std::nullopt},
  };
  for (const Row& row : rows) {
    hud.positioner->setDockRects(row.dockSlots);
    const core::JointHudPlacement placed = *hud.positioner->lastPlacement();
    if (row.docked) {
      EXPECT_TRUE(placed.docked) << row.name;
      EXPECT_EQ(placed.rect, *row.docked) << row.name;
    } else {
      EXPECT_FALSE(placed.docked) << row.name;
      EXPECT_EQ(placed.rect.topLeft(), QPointF(500, 40)) << row.name;
      EXPECT_EQ(placed.rect.width(), 200) << row.name;
    }
    // Never cut: as tall as its content asks at its width.
    EXPECT_EQ(hud.card->height(), hud.card->heightForWidth(hud.card->width())) << row.name;
  }
}

TEST(JointHudPositionerTest, TheCardIsMeasuredAgainOnlyWhenItsContentChanges) {
  Hud hud;
  ASSERT_EQ(hud.positioner->cardMeasurements(), 1);
  hud.positioner->setDockRect(QRectF(16, 400, 100, 40));
  for (int i = 0; i < 5; ++i) {
    hud.positioner->setSceneProjection(std::vector<QRectF>{QRectF(0.1 * i, 0.1, 0.2, 0.2)}, i % 2 == 0);
  }
  hud.positioner->setLockedRect(QRectF(10, 10, 200, 60));
  hud.positioner->setLockedRect(std::nullopt);
  hud.window.resize(900, 650);
  hud.positioner->setGeometry(0, 0, 900, 650);
  spinFor(std::chrono::milliseconds(30));
  EXPECT_EQ(hud.positioner->cardMeasurements(), 1);

  const double before = hud.rect().height();
  hud.card->setText(QStringLiteral("关节 3 已到达软限位附近，请减小步长后继续调整。关节 3 已到达软限位附近，请减小步长后继续调整。"));
  EXPECT_TRUE(waitUntil([&] { return hud.positioner->cardMeasurements() == 2; }));
  EXPECT_GT(hud.rect().height(), before);
  spinFor(std::chrono::milliseconds(30));
  EXPECT_EQ(hud.positioner->cardMeasurements(), 2);  // its own layout asked for nothing more

  hud.positioner->setCardWidth(260);
  EXPECT_EQ(hud.positioner->cardMeasurements(), 3);
  EXPECT_EQ(hud.card->width(), 260);
}

}  // namespace
