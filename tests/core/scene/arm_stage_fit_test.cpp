/*
 * Checks the arithmetic that places an arm's projected rectangle on screen: choosing the clear
 * part of a stage, scaling and centring the arm in it, and deciding when a changed projection is
 * worth publishing. Most tests run a table of named cases, while two feed each fit back in as the
 * previous one, as successive frames would. Stage search works in pixels; fits and projections use
 * fractions of the viewport. The last test covers the numbered owner tags, which draw on a counter
 * shared by the whole process.
 */
#include "core/scene/arm_stage_fit.h"

#include "core/scene/joint_screen_projection.h"
#include "core/services/arm_command/manual_gizmo_owner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

using namespace core;

namespace {

// Goes through two corner points because QRectF's four-number constructor takes width and height,
// not right and bottom.
QRectF edges(double l, double t, double r, double b) { return QRectF(QPointF(l, t), QPointF(r, b)); }

// Rounds to six decimals, so rectangles compared as text tolerate tiny floating-point differences,
// and a failure prints all four sides.
std::string text(const QRectF& r) {
  return "(" + std::to_string(r.left()) + ", " + std::to_string(r.top()) + ", " + std::to_string(r.right()) + ", " +
         std::to_string(r.bottom()) + ")";
}

TEST(ArmStageSearchTest, Table) {
  struct Case {
    const char* name;
    QRectF stage;
    std::vector<QRectF> overlays;
    // Its proportions decide between free areas. With the corner panel, a 100 x 300 arm fits the
    // 488 x 600 column at min(4.88, 2) = 2 but the 1000 x 288 band at only 0.96; a 400 x 100 arm
    // gets 1.22 and 2.5, so the choice flips.
    QRectF armExtent;
    QRectF clear;
  } cases[] = {
      {"no panels: the stage itself", edges(18, 12, 882, 588), {}, edges(0, 0, 100, 300), edges(18, 12, 882, 588)},
      {"panel beyond the stage is no blocker", edges(0, 0, 900, 600), {edges(950, 0, 1000, 600)}, edges(0, 0, 10, 10),
       edges(0, 0, 900, 600)},
      {"full-height panel over the left third: the rest less a 12 px gap", edges(0, 0, 900, 600),
       {edges(0, 0, 300, 600)}, edges(0, 0, 100, 300), edges(312, 0, 900, 600)},
      {"panels over the whole stage: the zero rectangle", edges(0, 0, 900, 600),
       {edges(0, 0, 450, 600), edges(440, 0, 900, 600)}, edges(0, 0, 100, 300), QRectF(0, 0, 0, 0)},
      {"a tall arm takes the tall free column", edges(0, 0, 1000, 600), {edges(500, 300, 1000, 600)},
       edges(0, 0, 100, 300), edges(0, 0, 488, 600)},
      {"a wide arm takes the wide free band", edges(0, 0, 1000, 600), {edges(500, 300, 1000, 600)},
       edges(0, 0, 400, 100), edges(0, 0, 1000, 288)},
      {"equal scale and area: the first found (leftmost)", edges(0, 0, 600, 300), {edges(250, 0, 350, 300)},
       edges(0, 0, 100, 100), edges(0, 0, 238, 300)},
      {"equal scale: the larger area", edges(0, 0, 700, 200), {edges(300, 0, 320, 200)}, edges(0, 0, 100, 100),
       edges(332, 0, 700, 200)},
      {"panel in the middle of a column: the run above and below", edges(0, 0, 100, 1000), {edges(-50, 400, 150, 420)},
       edges(0, 0, 10, 10), edges(0, 432, 100, 1000)},
  };
  for (const Case& c : cases) {
    const QRectF got = largestArmStageOutsideOverlays(c.stage, c.overlays, c.armExtent);
    EXPECT_EQ(text(got), text(c.clear)) << c.name;
  }
}

TEST(ArmProjectionFitTest, GrowthSmoothedShrinkImmediateAndCaps) {
  const QRectF whole = edges(0, 0, 1, 1);
  // The height limits the scale: 1 / 0.4 = 2.5, times the 0.94 margin gives 2.35, above the cap.
  const QRectF small = edges(0.4, 0.3, 0.6, 0.7);  // fits at 2.35, capped at 1.4
  const double dt = 1.0 / 60.0;
  struct Case {
    const char* name;
    QRectF bounds;
    // When false, the previous scale is an upper limit only; a smaller target still takes effect
    // at once.
    bool allowGrow;
    ArmProjectionFit previous;
    ArmProjectionFitOptions options;
    double scale;
  } cases[] = {
      {"growth covers 7.3 % of the distance per 60 Hz frame", small, true, {1.0, {}}, {},
       1.0 + 0.4 * (1.0 - std::exp(-dt / 0.22))},
      {"without animation the target at once, capped at 1.4", small, true, {1.0, {}}, {false, true}, 1.4},
      {"without growing the previous scale caps it", small, false, {1.0, {}}, {}, 1.0},
      {"shrinking is immediate", edges(0.1, 0.1, 0.9, 0.9), true, {1.4, {}}, {}, 1.25 * 0.94},
      {"shrinking is immediate without growing too", edges(0.1, 0.1, 0.9, 0.9), false, {1.4, {}}, {}, 1.25 * 0.94},
  };
  for (const Case& c : cases) {
    // Growth moves by 1 - exp(-dt / 0.22) of the remaining distance, so the first row goes from
    // 1.0 to about 1.029. A shrinking target skips the smoothing: bounds 0.8 wide give 1.25 * 0.94
    // = 1.175 in a single call.
    const ArmProjectionFit fit = fitArmProjection(c.bounds, c.allowGrow, c.previous, whole, dt, c.options);
    EXPECT_NEAR(fit.scale, c.scale, 1e-12) << c.name;
  }
  EXPECT_NEAR((1.0 - std::exp(-dt / 0.22)), 0.073, 0.0005);
}

// A scale comes from dividing stage size by arm size, so a point-sized arm (first call) or a stage
// without width (second call) gives no usable one, and the previous fit is returned.
TEST(ArmProjectionFitTest, DegenerateBoundsKeepThePreviousFit) {
  const ArmProjectionFit previous{1.2, QPointF(0.05, -0.02)};
  EXPECT_EQ(fitArmProjection(edges(0.5, 0.5, 0.5, 0.5), true, previous, edges(0, 0, 1, 1), 0.016), previous);
  EXPECT_EQ(fitArmProjection(edges(0.2, 0.2, 0.4, 0.4), true, previous, edges(0.3, 0.3, 0.3, 0.8), 0.016), previous);
}

TEST(ArmProjectionFitTest, CentresInTheStageAndNeverLeavesIt) {
  const QRectF stage = edges(0.5, 0.1, 1.0, 0.9);
  const QRectF bounds = edges(0.4, 0.4, 0.6, 0.6);
  ArmProjectionFit fit;
  for (int frame = 0; frame < 400; ++frame) {
    // The result becomes the next call's previous fit. The untransformed bounds start at x = 0.4,
    // left of the stage's 0.5, so even the first frame has to shift them inside; containment may
    // not wait for the smoothing.
    fit = fitArmProjection(bounds, true, fit, stage, 1.0 / 60.0);
    const QRectF placed = fit.transform(bounds);
    ASSERT_GE(placed.left(), stage.left() - 1e-9) << frame;
    ASSERT_LE(placed.right(), stage.right() + 1e-9) << frame;
    ASSERT_GE(placed.top(), stage.top() - 1e-9) << frame;
    ASSERT_LE(placed.bottom(), stage.bottom() + 1e-9) << frame;
  }
  const QRectF placed = fit.transform(bounds);
  EXPECT_NEAR(fit.scale, 1.4, 1e-6);
  EXPECT_NEAR(placed.center().x(), stage.center().x(), 1e-6);
  EXPECT_NEAR(placed.center().y(), stage.center().y(), 1e-6);
}

// Exponential smoothing alone only approaches its goal: after three seconds about a millionth of
// the distance would remain. The fit therefore has to land on the goal for two successive results
// to become equal.
TEST(ArmProjectionFitTest, ComesToRestExactlyOnItsGoalWithinThreeSeconds) {
  // The view keeps its frame ticker running for as long as the fit still changes.
  const QRectF stage = edges(0.5, 0.1, 1.0, 0.9);
  const QRectF bounds = edges(0.4, 0.4, 0.6, 0.6);
  ArmProjectionFit fit;
  int frames = 0;
  for (;;) {
    const ArmProjectionFit next = fitArmProjection(bounds, true, fit, stage, 1.0 / 60.0);
    if (next == fit) break;
    fit = next;
    // Bounds the loop at 20 seconds of frames, so a fit that never rests fails instead of hanging.
    ASSERT_LT(++frames, 60 * 20);
  }
  EXPECT_LE(frames, 60 * 3);
  EXPECT_EQ(fit.scale, 1.4);
  const QRectF placed = fit.transform(bounds);
  EXPECT_NEAR(placed.center().x(), stage.center().x(), 1e-12);
  EXPECT_NEAR(placed.center().y(), stage.center().y(), 1e-12);
}

// Differences are fractions, scaled by the 1000 x 500 viewport before being compared: 0.1001 / 500
// in y is 0.1001 px, just over the threshold.
TEST(ArmSceneProjectionTest, RepublishedOnlyForChangesOfAtLeastATenthOfAPixel) {
  const ArmSceneProjection base{{edges(0.1, 0.2, 0.3, 0.4)}, false};
  struct Case {
    const char* name;
    ArmSceneProjection next;
    bool changed;
  } cases[] = {
      {"same", base, false},
      {"0.05 px to the right", {{edges(0.1 + 0.05 / 1000, 0.2, 0.3, 0.4)}, false}, false},
      {"0.1 px down", {{edges(0.1, 0.2, 0.3, 0.4 + 0.1001 / 500)}, false}, true},
      {"moving flag", {{edges(0.1, 0.2, 0.3, 0.4)}, true}, true},
      {"one rectangle more", {{edges(0.1, 0.2, 0.3, 0.4), edges(0, 0, 0.1, 0.1)}, false}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(armSceneProjectionChanged(&base, c.next, 1000, 500), c.changed) << c.name;
  }
  // A null previous projection means nothing to compare with, which counts as a change.
  EXPECT_TRUE(armSceneProjectionChanged(nullptr, base, 1000, 500));
}

TEST(JointScreenProjectionTest, RepublishedForAJointChangeOrMoreThanATenthOfAPixel) {
  const QSizeF size(1000, 500);
  const JointScreenProjection last{2, QPointF(0.5, 0.5)};
  using Next = std::optional<std::optional<JointScreenProjection>>;
  struct Case {
    const char* name;
    std::optional<JointScreenProjection> last;
    std::optional<int> joint;
    std::optional<QPointF> offset;
    // The outer optional says whether to publish, the inner one what. A bare std::nullopt means
    // publish nothing; an engaged outer holding an empty inner announces once that there is no
    // joint position now.
    Next next;
  } cases[] = {
      {"first projection", std::nullopt, 2, QPointF(0.5, 0.5), JointScreenProjection{2, QPointF(0.5, 0.5)}},
      {"0.05 px: nothing", last, 2, QPointF(0.5 + 0.05 / 1000, 0.5), std::nullopt},
      {"0.1 px: nothing", last, 2, QPointF(0.5, 0.5 + 0.1 / 500), std::nullopt},
      {"0.2 px: a new projection", last, 2, QPointF(0.5 + 0.2 / 1000, 0.5),
       JointScreenProjection{2, QPointF(0.5 + 0.2 / 1000, 0.5)}},
      {"another joint at the same point", last, 3, QPointF(0.5, 0.5), JointScreenProjection{3, QPointF(0.5, 0.5)}},
      {"no joint any more: none once", last, std::nullopt, QPointF(0.5, 0.5),
       std::optional<JointScreenProjection>()},
      {"origin outside the view: none", last, 2, std::nullopt, std::optional<JointScreenProjection>()},
      {"none after none: nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nextJointScreenProjection(c.last, c.joint, c.offset, size), c.next) << c.name;
  }
}

// Expected numbers are read from the counter, not written as constants, since anything earlier in
// the process may have taken tags.
TEST(ManualGizmoOwnerTest, EveryTagOfTheProcessIsNew) {
  std::set<QString> seen;
  for (int i = 0; i < 100; ++i) {
    // Must be read before taking the tag: reading leaves the counter alone, while taking uses this
    // number and advances it by one.
    const std::int64_t next = nextManualGizmoOwnerNumber();
    const QString owner = takeManualGizmoOwnerTag();
    EXPECT_EQ(owner, QString::fromLatin1(kManualGizmoOwnerPrefix) + QString::number(next));
    EXPECT_EQ(nextManualGizmoOwnerNumber(), next + 1);
    ASSERT_TRUE(owner.startsWith(QStringLiteral("tessel_gui:manual_3d_gizmo:"))) << owner.toStdString();
    bool number = false;
    // Converts what follows the prefix; the flag turns false if that is empty or not entirely a
    // number.
    owner.mid(int(std::string_view(kManualGizmoOwnerPrefix).size())).toULongLong(&number);
    EXPECT_TRUE(number) << owner.toStdString();
    EXPECT_TRUE(seen.insert(owner).second) << owner.toStdString();
  }
}

}  // namespace
