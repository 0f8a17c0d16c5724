/*
 * Checks the coordinate frames drawn over a point cloud and the camera that frames the content.
 * Pose matrices are validated first; valid ones go into a text key that tells when the drawn
 * frames must be rebuilt, into the scene groups, and into the extent the camera has to show. Robot
 * base coordinates (x, y, z) become display coordinates (x, z, −y) throughout. The camera tests
 * then go from a box or an extent to eye, near and far, and project the box's corners to prove
 * that it fits.
 */
#include "core/scene/point_cloud_scene_frames.h"

#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace core;
using platform::scene::Vector3;

namespace {

PoseMatrixRows identity() { return {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}; }

// Sets only the label and the matrix; the colour, scale and gripper fields keep their defaults,
// and tests that depend on others set them afterwards.
SceneFrameOverlay frame(QString label, PoseMatrixRows matrix) {
  SceneFrameOverlay f;
  f.label = std::move(label);
  f.poseMatrix = std::move(matrix);
  return f;
}

// Valid means present, exactly four rows of four entries, and each entry finite. Rows are checked
// one by one, as a single short row is enough to reject the matrix.
TEST(PointCloudSceneFrames, ValidPoseMatrices) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::optional<PoseMatrixRows> matrix;
    bool valid;
  } cases[] = {
      {"identity", identity(), true},
      {"none", std::nullopt, false},
      {"3 rows", PoseMatrixRows{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}, false},
      {"a short row", PoseMatrixRows{{1, 0, 0, 0}, {0, 1, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, false},
      {"5 rows", PoseMatrixRows{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {0, 0, 0, 1}}, false},
      {"NaN translation", PoseMatrixRows{{1, 0, 0, nan}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, false},
      {"infinite rotation", PoseMatrixRows{{1, 0, 0, 0}, {0, inf, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidPoseMatrix(c.matrix), c.valid) << c.name;
}

TEST(PointCloudSceneFrames, FitFrameAndKeySkipInvalidMatrices) {
  // A fit matrix of 3 rows adds no frame; a NaN one neither.
  EXPECT_TRUE(effectiveOverlayFrames({}, PoseMatrixRows{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}).empty());
  PoseMatrixRows withNan = identity();
  // The z translation alone is not a number; the rotation part stays intact.
  withNan[2][3] = std::nan("");
  EXPECT_TRUE(effectiveOverlayFrames({}, withNan).empty());

  const auto frames = effectiveOverlayFrames({frame("抓取", identity())}, identity());
  // The given frame keeps its place and the fit frame is appended after it, without a ghost
  // gripper.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].label, QStringLiteral("拟合坐标系"));
  EXPECT_EQ(frames[1].color, 0xFF22C55Eu);
  EXPECT_FALSE(frames[1].showGhostGripper);

  // A frame whose matrix is not valid leaves the key as if it were not there.
  auto broken = frame("坏", withNan);
  EXPECT_EQ(overlayFramesKey({frame("抓取", identity()), broken}), overlayFramesKey({frame("抓取", identity())}));
  // No frames at all give no key, while a list holding only invalid frames gives an empty one;
  // callers can tell the two apart.
  EXPECT_EQ(overlayFramesKey({}), std::nullopt);
  EXPECT_EQ(overlayFramesKey({broken}), QString());
}

TEST(PointCloudSceneFrames, KeyPrecisions) {
  SceneFrameOverlay base = frame("抓取", identity());
  base.axisScale = 1.5;
  base.showGhostGripper = true;
  base.gripperWidthMm = 42.5;
  const QString key = *overlayFramesKey({base});
  // Label, colour, axis scale, ghost flag, width and the sixteen matrix entries row by row. The
  // colour is in decimal: 4280468830 is 0xFF22C55E, the default, since the base frame sets none.
  EXPECT_EQ(key, QStringLiteral("抓取|4280468830|1.5|true|42.5|1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1"));
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(SceneFrameOverlay&);
    bool rebuilds;
  } cases[] = {
      {"axis scale below 6 digits", [](SceneFrameOverlay& f) { f.axisScale = 1.5000001; }, false},
      {"axis scale at 6 digits", [](SceneFrameOverlay& f) { f.axisScale = 1.50001; }, true},
      {"width below 6 digits", [](SceneFrameOverlay& f) { f.gripperWidthMm = 42.500001; }, false},
      {"width gone", [](SceneFrameOverlay& f) { f.gripperWidthMm.reset(); }, true},
      {"a tiny translation", [](SceneFrameOverlay& f) { (*f.poseMatrix)[0][3] = 1e-12; }, true},
      {"entry below 10 digits", [](SceneFrameOverlay& f) { (*f.poseMatrix)[0][0] = 1.00000000001; }, false},
      {"entry at 10 digits", [](SceneFrameOverlay& f) { (*f.poseMatrix)[0][0] = 1.000000001; }, true},
      {"label", [](SceneFrameOverlay& f) { f.label = QStringLiteral("放置"); }, true},
      {"colour", [](SceneFrameOverlay& f) { f.color = 0xFF3B82F6; }, true},
      {"ghost flag", [](SceneFrameOverlay& f) { f.showGhostGripper = false; }, true},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so exactly one field differs from the base key.
    SceneFrameOverlay changed = base;
    c.change(changed);
    // Scale and width keep 6 significant digits and matrix entries 10. So 42.500001 is still
    // written as 42.5, and 1.00000000001 as 1, but 1.000000001 needs all ten digits and changes
    // the key. Significant digits are not decimal places: a translation of 1e-12 differs from 0.
    EXPECT_EQ(*overlayFramesKey({changed}) != key, c.rebuilds) << c.name;
  }
  // Two frames join by "||".
  EXPECT_EQ(overlayFramesKey({base, base})->count(QStringLiteral("||")), 1);
}

TEST(PointCloudSceneFrames, TheThreeClamps) {
  struct Case {
    double input;
    double (*clamp)(double);
    double expected;
  } cases[] = {
      {0.5, overlayBaseAxisLength, 0.11},  {0.1, overlayBaseAxisLength, 0.03},  {1.0, overlayBaseAxisLength, 0.18},
      {0.11, overlayOriginRadius, 0.0099}, {0.03, overlayOriginRadius, 0.005}, {0.5, overlayOriginRadius, 0.018},
  };
  // An extent of 0.5 gives an axis of 0.11, a share of 0.22. The same share of 0.1 would be 0.022
  // and is raised to 0.03; that of 1.0 would be 0.22 and is cut to 0.18. The origin's radius is
  // 0.09 of the axis, held between 0.005 and 0.018.
  for (const Case& c : cases) EXPECT_NEAR(c.clamp(c.input), c.expected, 1e-12) << c.input;
  // The width arrives in millimetres and the opening is in metres: 40 mm when none is given,
  // otherwise held between 20 and 80 mm.
  EXPECT_DOUBLE_EQ(ghostGripperOpening(std::nullopt), 0.04);
  EXPECT_DOUBLE_EQ(ghostGripperOpening(10), 0.02);
  EXPECT_DOUBLE_EQ(ghostGripperOpening(100), 0.08);
  EXPECT_DOUBLE_EQ(ghostGripperOpening(55), 0.055);
}

TEST(PointCloudSceneFrames, AFrameAtTheBaseDrawsItsZAxisUpTheDisplay) {
  auto f = frame("基座", identity());
  f.axisScale = 1;
  f.showGhostGripper = true;
  f.gripperWidthMm = 60;
  auto group = buildOverlayFrame(f, 0.11);
  ASSERT_NE(group, nullptr);
  // localToWorld relies on the world matrix, which is out of date until this call.
  group->updateMatrixWorld(true);
  // Local +z of the frame is display +y; local +y is display −z.
  EXPECT_NEAR(group->localToWorld({0, 0, 1}).y, 1, 1e-6);
  EXPECT_NEAR(group->localToWorld({0, 1, 0}).z, -1, 1e-6);
  EXPECT_EQ(group->renderOrder, 8);
  // Axes, origin ball, ghost gripper, in this order; the casts below are unchecked and depend on
  // it.
  ASSERT_EQ(group->children().size(), 3u);
  auto& axes = static_cast<platform::scene::Line&>(*group->children()[0]);
  // The axes are three segments of two points each, so point 5 is the far end of z, at 0.11 times
  // the scale of 1.
  EXPECT_FLOAT_EQ(axes.geometry->attribute(QStringLiteral("position"))->vector3(5).z, 0.11f);
  // Without depth test and depth writing the axes show through the cloud and hide nothing drawn
  // later.
  EXPECT_FALSE(axes.material->depthTest);
  EXPECT_FALSE(axes.material->depthWrite);
  auto& origin = static_cast<platform::scene::Mesh&>(*group->children()[1]);
  // The bounding sphere is computed on demand, so it is made here if nothing has asked for it yet.
  EXPECT_NEAR(origin.geometry->boundingSphere ? origin.geometry->boundingSphere->radius
                                              : (origin.geometry->computeBoundingSphere(),
                                                 origin.geometry->boundingSphere->radius),
              0.0099, 1e-5);
  // The fingers sit at ±(w/2 + 0.004) along y, w = 60 mm.
  const auto& gripper = *group->children()[2];
  ASSERT_EQ(gripper.children().size(), 3u);
  // 0.06 / 2 + 0.004 = 0.034.
  EXPECT_NEAR(gripper.children()[1]->position.y, 0.034, 1e-6);
  EXPECT_NEAR(gripper.children()[2]->position.y, -0.034, 1e-6);
  const auto& palm = static_cast<const platform::scene::Mesh&>(*gripper.children()[0]);
  EXPECT_TRUE(palm.material->transparent);
  EXPECT_FLOAT_EQ(palm.material->opacity, 0.18f);

  // A translated frame: robot (0.3, 0.1, 0.2) is display (0.3, 0.2, −0.1).
  auto moved = frame("移动", {{1, 0, 0, 0.3}, {0, 1, 0, 0.1}, {0, 0, 1, 0.2}, {0, 0, 0, 1}});
  auto movedGroup = buildOverlayFrame(moved, 0.11);
  EXPECT_NEAR(movedGroup->position.x, 0.3, 1e-6);
  EXPECT_NEAR(movedGroup->position.y, 0.2, 1e-6);
  EXPECT_NEAR(movedGroup->position.z, -0.1, 1e-6);

  // Disposing detaches the group and disposes what it drew.
  platform::scene::Group scene;
  // Gives the group a parent, so that the detaching can be seen. The test's own pointer keeps the
  // group alive once the scene lets go of it.
  scene.add(group);
  // Only the increase matters, so the count is taken just before the disposal.
  const auto disposalsBefore = origin.material->disposals();
  disposeOverlayFrameGroup(*group);
  EXPECT_EQ(group->parent(), nullptr);
  EXPECT_GT(origin.material->disposals(), disposalsBefore);
  EXPECT_GT(palm.geometry->disposals(), 0u);
}

TEST(PointCloudSceneFrames, BoundsAndCameraPlacement) {
  // The sides are 0.4, 0.2 and 0.4, so the largest is 0.4 and the centre is (0.1, 0.1, −0.1).
  const auto bounds = pointCloudBounds(platform::scene::Box3({-0.1f, 0, -0.3f}, {0.3f, 0.2f, 0.1f}));
  EXPECT_NEAR(bounds.maxDimension, 0.4, 1e-6);
  EXPECT_LT(bounds.center.distanceTo({0.1f, 0.1f, -0.1f}), 1e-6f);
  // A box without size falls back to 0.2, so that later divisions and distances have something to
  // work with.
  EXPECT_DOUBLE_EQ(pointCloudBounds(platform::scene::Box3({1, 1, 1}, {1, 1, 1})).maxDimension, 0.2);

  struct Case {
    double extent;
    double distance;
  } cases[] = {
      {1.0, 1.0 / (2 * std::tan(25 * M_PI / 180)) * 1.15},  // ≈ 1.233
      {0.1, 0.22},                                          // 0.123 raised to the floor
      {0.0, 0.2 / (2 * std::tan(25 * M_PI / 180)) * 1.15},  // not positive: 0.2
      {1e-7, 0.4},
      {20.0, 20.0 / (2 * std::tan(25 * M_PI / 180)) * 1.15},
  };
  for (const Case& c : cases) {
    // With a 50° view the half angle is 25°, and 1.15 leaves a margin: an extent of 1 gives 1 / (2
    // · 0.4663) · 1.15 ≈ 1.233. An extent of 1e-7 is positive, so it does not take the 0.2 of an
    // empty one, yet its distance is 0.4 and not the floor of 0.22.
    const auto placement = pointCloudCameraPlacement({1, 2, 3}, c.extent, 50);
    EXPECT_NEAR(placement.distance, c.distance, 1e-9) << c.extent;
    // At distance 1.233 a 200th would be 0.006, so near stays at 0.01; at 24.66 it is 0.123.
    EXPECT_NEAR(placement.near, std::max(c.distance / 200, 0.01), 1e-9) << c.extent;
    // The lower limit of 10 matters for close views: 40 · 0.22 is only 8.8.
    EXPECT_NEAR(placement.far, std::max(40 * c.distance, 10.0), 1e-9) << c.extent;
    // The offset (−0.95, 0.72, −0.95) is not a unit vector, so the eye stands about 1.52 times the
    // distance from the centre.
    EXPECT_NEAR(placement.eye.x, 1 - 0.95 * c.distance, 1e-5) << c.extent;
    EXPECT_NEAR(placement.eye.y, 2 + 0.72 * c.distance, 1e-5) << c.extent;
    EXPECT_NEAR(placement.eye.z, 3 - 0.95 * c.distance, 1e-5) << c.extent;
  }
}

// The framing fits the box into the picture whatever the view's shape: every corner inside, and
// the box reaching across the tighter direction (6 % spared).
TEST(PointCloudSceneFrames, TheFramingFitsTheBoxIntoViewsOfEveryShape) {
  using platform::scene::Box3;
  struct Case {
    const char* name;
    Box3 box;
    double aspect;
  } cases[] = {
      {"flat objects, wide page view", Box3({0.22f, 0, -0.1f}, {0.36f, 0.05f, 0.13f}), 1000.0 / 360},
      {"flat objects, tall view", Box3({0.22f, 0, -0.1f}, {0.36f, 0.05f, 0.13f}), 0.5},
      {"a table, square view", Box3({0.12f, 0, -0.2f}, {0.48f, 0.01f, 0.22f}), 1.0},
      {"the arm's height", Box3({-0.1f, 0, -0.1f}, {0.1f, 0.8f, 0.1f}), 1000.0 / 360},
      {"a large cloud far away", Box3({4, -1, 8}, {9, 2, 12}), 16.0 / 9},
  };
  for (const Case& c : cases) {
    const PointCloudCameraPlacement placement = pointCloudCameraPlacementForBox(c.box, 50, c.aspect);
    // The same 50° and aspect that the placement was computed for, with its own near and far, so
    // the projection tests exactly what would be drawn.
    platform::scene::PerspectiveCamera camera(50, float(c.aspect), float(placement.near), float(placement.far));
    camera.position = placement.eye;
    camera.lookAt(c.box.center());
    // The corners are projected by hand, with no renderer to refresh the matrices, so both updates
    // are needed after moving the camera.
    camera.updateMatrixWorld(true);
    camera.updateProjectionMatrix();
    double reachX = 0, reachY = 0;
    for (const Vector3& corner : c.box.corners()) {
      const Vector3 ndc = camera.project(corner);
      EXPECT_LE(std::abs(ndc.x), 1.0f) << c.name;
      EXPECT_LE(std::abs(ndc.y), 1.0f) << c.name;
      EXPECT_LT(std::abs(ndc.z), 1.0f) << c.name << ": between the near and far planes";
      // The furthest corner in each direction, as a share of the half picture: 1 is the edge.
      reachX = std::max(reachX, double(std::abs(ndc.x)));
      reachY = std::max(reachY, double(std::abs(ndc.y)));
    }
    // One direction close to the edge is enough. The other may stay slack, as a flat box in a wide
    // view does, and the larger reach shows that the camera is not needlessly far away.
    EXPECT_GT(std::max(reachX, reachY), 0.9) << c.name << ": reaches " << reachX << " across, " << reachY << " up";
    // From the usual direction: behind and above the content.
    const Vector3 from = placement.eye - c.box.center();
    EXPECT_LT(from.x, 0) << c.name;
    EXPECT_GT(from.y, 0) << c.name;
    EXPECT_LT(from.z, 0) << c.name;
  }
  // Nothing to frame: the fixed placement of an empty extent.
  EXPECT_NEAR(pointCloudCameraPlacementForBox(Box3(), 50, 2).distance, 0.2 / (2 * std::tan(25 * M_PI / 180)) * 1.15, 1e-9);
  EXPECT_NEAR(pointCloudCameraPlacementForBox(Box3({1, 1, 1}, {1, 1, 1}), 50, 2).distance,
              0.2 / (2 * std::tan(25 * M_PI / 180)) * 1.15, 1e-9);
}

TEST(PointCloudSceneFrames, WhatAFrameDrawsAndWhatOfTheArmCounts) {
  using platform::scene::Box3;
  // A frame at the base origin: x along display x, y to display −z, z up display y.
  Box3 box;
  // The axis ends are at (0.1, 0, 0), (0, 0, −0.1) and (0, 0.1, 0) in display coordinates, and the
  // box also holds the origin.
  uniteOverlayFrameExtent(box, frame(QStringLiteral("f"), identity()), 0.1);
  EXPECT_EQ(box, Box3({0, 0, -0.1f}, {0.1f, 0.1f, 0}));
  // Twice the scale; at (0.3, 0.1, 0.05) in the base frame.
  SceneFrameOverlay moved = frame(QStringLiteral("g"), {{1, 0, 0, 0.3}, {0, 1, 0, 0.1}, {0, 0, 1, 0.05}, {0, 0, 0, 1}});
  moved.axisScale = 2;
  // The extent is united with what the box already holds, so each check starts from an empty one.
  box = Box3();
  // The origin goes to (0.3, 0.05, −0.1) and the axes are 0.2 long, so x reaches 0.5, y 0.25, and
  // z goes down to −0.3.
  uniteOverlayFrameExtent(box, moved, 0.1);
  EXPECT_LT(box.min.distanceTo({0.3f, 0.05f, -0.3f}), 1e-6f);
  EXPECT_LT(box.max.distanceTo({0.5f, 0.25f, -0.1f}), 1e-6f);
  // A ghost gripper (40 mm) reaches back 24 mm and its fingers 28 mm to each side.
  SceneFrameOverlay ghost = frame(QStringLiteral("h"), identity());
  ghost.showGhostGripper = true;
  box = Box3();
  uniteOverlayFrameExtent(box, ghost, 0.1);
  EXPECT_LT(box.min.distanceTo({-0.024f, -0.01f, -0.1f}), 1e-6f);
  // The finger on the frame's −y side gives the 0.028 in display z. Its counterpart at −0.028
  // doesn't show in the box, because the y axis already reaches −0.1.
  EXPECT_LT(box.max.distanceTo({0.1f, 0.1f, 0.028f}), 1e-6f);
  // No valid matrix: nothing.
  box = Box3();
  uniteOverlayFrameExtent(box, frame(QStringLiteral("bad"), {{1, 0, 0}}), 0.1);
  EXPECT_TRUE(box.isEmpty());

  // The arm counts within half the content's largest side of it.
  const Box3 content({0.2f, 0, -0.1f}, {0.4f, 0.05f, 0.1f});  // largest side 0.2: reach 0.1
  struct Case {
    const char* name;
    Box3 arm;
    Box3 counted;  // empty: nothing
  } cases[] = {
      {"the arm standing beside it", Box3({-0.1f, 0, -0.1f}, {0.15f, 0.8f, 0.1f}),
       Box3({0.1f, 0, -0.1f}, {0.15f, 0.15f, 0.1f})},
      {"the arm over it", Box3({0.25f, 0.1f, -0.02f}, {0.35f, 0.12f, 0.02f}),
       Box3({0.25f, 0.1f, -0.02f}, {0.35f, 0.12f, 0.02f})},
      {"the arm far away", Box3({-2, 0, -2}, {-1.5f, 0.8f, -1.5f}), Box3()},
      {"no arm", Box3(), Box3()},
  };
  for (const Case& c : cases) {
    // Grown by 0.1 on each side, the content spans (0.1, −0.1, −0.2) to (0.5, 0.15, 0.2), and the
    // arm's box is cut to that. The arm beside it keeps x from 0.1 to 0.15 and loses all height
    // above 0.15, so a tall arm can't push the camera away.
    const Box3 counted = armBoxNearContent(c.arm, content);
    // An empty box has no meaningful corners to measure, so it is checked on its own.
    if (c.counted.isEmpty()) {
      EXPECT_TRUE(counted.isEmpty()) << c.name;
      continue;
    }
    EXPECT_LT(counted.min.distanceTo(c.counted.min), 1e-6f) << c.name;
    EXPECT_LT(counted.max.distanceTo(c.counted.max), 1e-6f) << c.name;
  }
  // Without content there is nothing to be near to, so even a large arm box counts for nothing.
  EXPECT_TRUE(armBoxNearContent(Box3({0, 0, 0}, {1, 1, 1}), Box3()).isEmpty());
}

}  // namespace
