/*
 * Checks the overlay markers drawn around the arm and the picking of joints under the pointer. The
 * marker tests follow one path: a raw pose, or a pose with a calibration result, is first turned
 * into an optional input, and that input then places the marker or hides it. Absent or unusable
 * data has to end in a hidden marker instead of a stale one. The picking test builds a small scene
 * of two nested joints, projects world points to the pointer's coordinates and expects the number
 * of the joint that was hit.
 */
#include "core/scene/arm_view_overlays.h"

#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_node.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace core;
using namespace platform::scene;
using platform::ordered_json;

namespace {

TEST(VrFrameMarkerTest, SentPoseInputAndPlacement) {
  struct Case {
    const char* name;
    std::optional<ordered_json> pose;
    bool shown;
  } cases[] = {
      {"a full pose", ordered_json{{"x", 0.3}, {"y", 0.1}, {"z", 0.2}, {"qw", 1}, {"qx", 0}, {"qy", 0}, {"qz", 0}}, true},
      {"no pose", std::nullopt, false},
      {"without x", ordered_json{{"y", 0.1}, {"z", 0.2}, {"qw", 1}}, false},
      {"qw null", ordered_json{{"x", 0.3}, {"y", 0.1}, {"z", 0.2}, {"qw", nullptr}}, false},
  };
  for (const Case& c : cases) {
    // A new marker for each case, since it starts out hidden and no earlier placement may carry
    // over.
    const auto marker = makeVrFrameMarker();
    EXPECT_FALSE(marker->visible) << c.name;
    placeVrFrameMarker(*marker, vrFrameInput(c.pose));
    EXPECT_EQ(marker->visible, c.shown) << c.name;
  }
  const auto marker = makeVrFrameMarker();
  // Base coordinates (x, y, z) become display coordinates (x, z, −y), so (0.3, 0.1, 0.2) lands at
  // (0.3, 0.2, −0.1).
  placeVrFrameMarker(*marker, vrFrameInput(ordered_json{{"x", 0.3}, {"y", 0.1}, {"z", 0.2}, {"qw", 1}, {"qx", 0}, {"qy", 0}, {"qz", 0}}));
  EXPECT_NEAR(marker->position.x, 0.3f, 1e-7);
  EXPECT_NEAR(marker->position.y, 0.2f, 1e-7);
  EXPECT_NEAR(marker->position.z, -0.1f, 1e-7);
  // −90° about X.
  EXPECT_NEAR(marker->quaternion().x, -std::sqrt(0.5f), 1e-6);
  // The sent rotation is the identity, so only the base-to-display turn is left: its half angle is
  // 45°, hence w = √0.5.
  EXPECT_NEAR(marker->quaternion().w, std::sqrt(0.5f), 1e-6);
  // Axes and the translucent sphere.
  ASSERT_EQ(marker->children().size(), 4u);
  // The record puts the quaternion first, w leading, and the position last, while Pose starts with
  // the position.
  EXPECT_EQ(feedbackPoseInput(Pose{1, 2, 3, 1, 0, 0, 0}), (ArmPoseRecord{1, 0, 0, 0, 1, 2, 3}));
  EXPECT_FALSE(feedbackPoseInput(std::nullopt));
}

TEST(AxesMarkerTest, EachAxisPointsAlongItsVectorWithoutDepthTest) {
  Group group;
  addThickAxes(group, 0.04f, 0.0035f);
  ASSERT_EQ(group.children().size(), 3u);
  // matrixWorld is read below and holds the placement only after this update.
  group.updateMatrixWorld(true);
  const Vector3 axes[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int i = 0; i < 3; ++i) {
    const auto& mesh = static_cast<const Mesh&>(*group.children()[std::size_t(i)]);
    EXPECT_FALSE(mesh.material->depthTest);
    // The cylinder (along its own y) is centred at half the axis and turned onto it.
    const Vector3 centre = Vector3::fromMatrixPosition(mesh.matrixWorld);
    EXPECT_NEAR(centre.distanceTo(axes[i] * 0.02f), 0, 1e-7) << i;
    const Vector3 along = Vector3(0, 1, 0).applyQuaternion(mesh.quaternion());
    // A cylinder looks the same from both ends, so either direction along the axis will do.
    EXPECT_NEAR(std::abs(along.dot(axes[i])), 1, 1e-6) << i;
  }
}

TEST(CalibrationFrameMarkerTest, PlacedAtTheDisplayPoseOrHidden) {
  const auto marker = makeCalibrationFrameMarker();
  // The transform already holds display coordinates, position first and then the quaternion from
  // w, so the position is taken over with no axis swap.
  placeCalibrationFrameMarker(*marker, CalibrationCameraFrameTransform{{0.3, 0.2, 0, 0, std::sqrt(0.5), 0, std::sqrt(0.5)}});
  EXPECT_TRUE(marker->visible);
  EXPECT_EQ(marker->position, Vector3(0.3f, 0.2f, 0));
  // The same marker is still visible from the first placement, so the missing transform has to
  // hide it actively.
  placeCalibrationFrameMarker(*marker, std::nullopt);
  EXPECT_FALSE(marker->visible);
}

// Two joints one above the other (joint 6 with a jaw below it and a hidden halo around it).
struct Joints {
  Joints() {
    // At z = 0 this camera sees about 0.73 to each side of (0, 0.25), so every point the cases tap
    // lies in the picture.
    camera.position = {0, 0.25f, 2};
    camera.lookAt({0, 0.25f, 0});
    camera.updateProjectionMatrix();
    auto material = std::make_shared<UnlitMaterial>();
    joint5 = std::make_shared<Group>();
    joint5->add(std::make_shared<Mesh>(MeshGeometry::box(0.1f, 0.1f, 0.1f), material));
    joint6 = std::make_shared<Group>();
    joint6->position = {0, 0.3f, 0};
    auto body = std::make_shared<Mesh>(MeshGeometry::box(0.1f, 0.1f, 0.1f), material);
    halo = std::make_shared<Mesh>(body->geometry, material);
    // Twice the body's size, the halo spans ±0.1 around joint 6 where the body ends at ±0.05; a
    // tap at x = 0.08 therefore meets the halo alone.
    halo->scale = {2, 2, 2};
    halo->visible = false;
    body->add(halo);
    auto jaw = std::make_shared<Group>();
    jaw->position = {0.2f, 0, 0};
    jaw->add(std::make_shared<Mesh>(MeshGeometry::box(0.05f, 0.05f, 0.05f), material));
    joint6->add(body);
    joint6->add(jaw);
    // Joint 6 hangs below joint 5, so its meshes are descendants of both; a hit has to go to the
    // nearest bound joint above the mesh.
    joint5->add(joint6);
    root.add(joint5);
    root.updateMatrixWorld(true);
  }
  Vector2 ndcOf(Vector3 world) {
    // The projection depends on the camera's world matrix, so that is brought up to date first.
    camera.updateWorldMatrix(true, false);
    const Vector3 p = camera.project(world);
    return {p.x, p.y};
  }
  PerspectiveCamera camera{40, 1, 0.1f, 100};
  Group root;
  std::shared_ptr<Group> joint5, joint6;
  std::shared_ptr<Mesh> halo;
};

TEST(JointTapPickingTest, JointUnderThePointer) {
  Joints scene;
  // The raw pointers are borrowed from the scene, which must outlive the list. Joint 5 comes
  // first, yet taps on joint 6's parts must still give 6.
  const std::vector<std::pair<int, SceneNode*>> bound{{5, scene.joint5.get()}, {6, scene.joint6.get()}};
  struct Case {
    const char* name;
    Vector3 at;
    std::optional<int> joint;
  } cases[] = {
      {"the lower joint's own mesh", {0, 0, 0}, 5},
      {"a gripper jaw under joint 6", {0.2f, 0.3f, 0}, 6},
      {"empty background", {-0.6f, 0.0f, 0}, std::nullopt},
      {"the invisible halo beside joint 6's mesh", {0.08f, 0.3f, 0}, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pickJointAt(scene.camera, bound, scene.ndcOf(c.at)), c.joint) << c.name;
  }
  // The point hits joint 5's mesh, but with no joint bound there is no number to return.
  EXPECT_FALSE(pickJointAt(scene.camera, {}, scene.ndcOf({0, 0, 0})));
}

}  // namespace

namespace {

TEST(CalibrationFrameInputTest, BothPoseAndMatrixWhileShown) {
  using Async = platform::AsyncValue<std::optional<CalibrationResult>>;
  CalibrationResult result;
  result.resultId = QStringLiteral("r");
  result.gripperToCameraMatrix = std::vector<std::vector<double>>{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  CalibrationResult noMatrix = result;
  // Only the matrix differs from the good result, so that alone decides the case.
  noMatrix.gripperToCameraMatrix.reset();
  const Pose pose{0.3, 0, 0.2, 1, 0, 0, 0};
  struct Case {
    const char* name;
    bool shown;
    std::optional<Pose> pose;
    Async result;
    bool input;
  } cases[] = {
      {"shown with pose and matrix", true, pose, Async::data(result), true},
      {"switched off", false, pose, Async::data(result), false},
      {"no pose", true, std::nullopt, Async::data(result), false},
      {"loading", true, pose, Async::loading(), false},
      {"reloading", true, pose, Async::data(result).asLoading(), false},
      {"no result", true, pose, Async::data(std::nullopt), false},
      {"no matrix", true, pose, Async::data(noMatrix), false},
      {"failed", true, pose, Async::error(std::make_exception_ptr(std::runtime_error("x"))), false},
  };
  for (const Case& c : cases) {
    const auto input = calibrationFrameInput(c.shown, c.pose, c.result);
    EXPECT_EQ(input.has_value(), c.input) << c.name;
    const auto marker = makeCalibrationFrameMarker();
    // Made visible beforehand, so that a case without input shows the marker being hidden and not
    // merely left alone.
    marker->visible = true;
    applyCalibrationFrame(*marker, input);
    EXPECT_EQ(marker->visible, c.input) << c.name;
    if (c.input) EXPECT_EQ(marker->position, Vector3(0.3f, 0.2f, 0)) << c.name;
  }
  // A matrix that gives no frame hides it.
  const auto marker = makeCalibrationFrameMarker();
  marker->visible = true;
  // The first row has three entries: the input exists, but no transform can be computed from it.
  applyCalibrationFrame(*marker, CalibrationFrameInput{pose, {{1, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}});
  EXPECT_FALSE(marker->visible);
}

}  // namespace
