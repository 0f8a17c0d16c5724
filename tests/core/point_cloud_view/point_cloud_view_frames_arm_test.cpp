// The point-cloud view's coordinate frames and arm model: which frames are drawn and listed,
// when they are rebuilt, the arm posed by a connected simulated arm (mount and jaws), a gripper
// change while the model loads, and switching the arm off.

#include "tests/core/point_cloud_view/point_cloud_view_fixture.h"

#include "core/services/arm_command/robot_state_listener.h"
#include "platform/scene/materials.h"
#include "platform/scene/scene_node.h"
#include "tests/support/sim_arms.h"

#include <numbers>

namespace core::testing {
namespace {

using testing_support::spinFor;
using testing_support::waitUntil;

// One view serves the whole table: each case swaps only the fit matrix through setParams, waits
// for idle, then checks the drawn groups and the legend together, so the two cannot disagree
// unnoticed.
TEST_F(PointCloudViewTest, OnlyValidFitMatricesAreDrawnAndListed) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::optional<PoseMatrixRows> fit;
    bool drawn;
  };
  // The order matters. The valid fit runs first, so the three-row case that follows also proves
  // that a frame already drawn is removed once its matrix becomes unusable.
  const Case cases[] = {
      {"a valid fit", blockFitMatrix(), true},
      {"three rows", PoseMatrixRows{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}, false},
      {"a row of three", PoseMatrixRows{{1, 0, 0, 0}, {0, 1, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, false},
      {"a NaN entry", PoseMatrixRows{{1, 0, 0, nan}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, false},
      {"no fit", std::nullopt, false},
  };
  makeView({480, 320}, params());
  ASSERT_TRUE(ready());
  ASSERT_TRUE(idle());
  for (const Case& c : cases) {
    PointCloudSceneViewParams p = view->params();
    p.fitMatrix = c.fit;
    view->setParams(p);
    ASSERT_TRUE(idle()) << c.name;
    // These params carry no overlay frames of their own, so the fit is the only possible source of
    // a group here.
    EXPECT_EQ(state()._overlayGroups.size(), c.drawn ? 1u : 0u) << c.name;
    const auto labels = legendLabels();
    // Counting the label, instead of looking for it, also catches a duplicate entry.
    EXPECT_EQ(std::count(labels.begin(), labels.end(), QString::fromUtf8(kFitFrameLabel)), c.drawn ? 1 : 0) << c.name;
    if (c.drawn) {
      // The frame's origin at the block's top centre, in display metres (x, z, −y).
      const auto origin = state()._overlayGroups.front()->position;
      // With display axes (x, z, −y), the block's top centre at x 0.5, y 0.05, z 0.05 becomes
      // (0.5, 0.05, −0.05): the height moves to the second place and y changes sign.
      EXPECT_NEAR(origin.x, 0.5, 1e-6);
      EXPECT_NEAR(origin.y, 0.05, 1e-6);
      EXPECT_NEAR(origin.z, -0.05, 1e-6);
    }
  }
}

// Tells a rebuild from reuse by the identity of the group object: a kept frame is the same pointer
// after setParams, a rebuilt one is a different pointer.
TEST_F(PointCloudViewTest, FramesAreRebuiltWhenTheirKeyChangesOnly) {
  SceneFrameOverlay grasp;
  grasp.label = QStringLiteral("抓取位姿");
  grasp.poseMatrix = blockFitMatrix();
  grasp.color = 0xFF3B82F6;
  grasp.showGhostGripper = true;
  grasp.gripperWidthMm = 30;
  PointCloudSceneViewParams p = params();
  p.overlayFrames = {grasp};
  makeView({480, 320}, p);
  ASSERT_TRUE(ready());
  ASSERT_TRUE(idle());
  ASSERT_EQ(state()._overlayGroups.size(), 1u);
  // Borrowed pointer: it is valid only while the view keeps this group, so it is used before the
  // first setParams below.
  const auto* built = state()._overlayGroups.front().get();
  // The ghost gripper's fingers open 30 mm.
  const auto* gripper = built->children().back().get();
  // Guards the lookup by position: the gripper is expected as the last child, and its fingers are
  // indexed next.
  ASSERT_EQ(gripper->name, QStringLiteral("ghost_gripper"));
  // The finger sits at half the opening, 30 mm / 2 = 0.015 m, plus 0.004 m.
  EXPECT_NEAR(gripper->children()[1]->position.y, 0.015 + 0.004, 1e-6);

  struct Case {
    const char* name;
    std::function<void(SceneFrameOverlay&)> change;
    bool rebuilds;
  };
  // The changes accumulate, because each case starts from the frame the view holds. Every row
  // therefore differs from the previous state by just its own change. In the second row an x of
  // 0.5 becomes 0.500000000001, which is equal at ten digits, so the group must stay.
  const Case cases[] = {
      {"identical frame in a new list", [](SceneFrameOverlay&) {}, false},
      {"a translation change below 10 digits", [](SceneFrameOverlay& f) { (*f.poseMatrix)[0][3] += 1e-12; }, false},
      {"another label", [](SceneFrameOverlay& f) { f.label = QStringLiteral("放置位姿"); }, true},
      {"another colour", [](SceneFrameOverlay& f) { f.color = 0xFFEF4444; }, true},
      {"another width", [](SceneFrameOverlay& f) { f.gripperWidthMm = 31; }, true},
  };
  for (const Case& c : cases) {
    const auto before = state()._overlayGroups.front();  // held: no new group takes its address
    SceneFrameOverlay frame = view->params().overlayFrames.front();
    c.change(frame);
    PointCloudSceneViewParams next = view->params();
    next.overlayFrames = {frame};
    view->setParams(next);
    ASSERT_TRUE(idle()) << c.name;
    ASSERT_EQ(state()._overlayGroups.size(), 1u) << c.name;
    EXPECT_EQ(state()._overlayGroups.front() != before, c.rebuilds) << c.name;
    // A replaced group must also leave the scene, or the old frame would still be drawn beside the
    // new one. A kept group still has its parent.
    EXPECT_EQ(before->parent() == nullptr, c.rebuilds) << c.name;
  }
}

TEST_F(PointCloudViewTest, AGripperChangeWhileTheModelLoadsLoadsItAgainAfterwards) {
  container().notifier(testConfig).set(gripperConfig(GripperModel::standardParallel));
  PointCloudSceneViewParams p = params();
  p.showArmModel = true;
  makeView({480, 320}, p);
  // The second gripper must arrive while the first load is running, so the test waits for that
  // moment, not for idle.
  ASSERT_TRUE(waitUntil([&] { return state()._armLoadInFlight; }, std::chrono::seconds(20)));
  container().notifier(testConfig).set(gripperConfig(GripperModel::compactParallel));
  ASSERT_TRUE(idle());
  // One load for the standard gripper and one for the compact gripper. A count of 1 would mean the
  // change made during loading was lost.
  EXPECT_EQ(state().armModelLoads, 2);
  ASSERT_NE(state()._armModel, nullptr);
  EXPECT_EQ(state()._armModel->name, QStringLiteral("k5l")) << "the compact gripper's model";
  ASSERT_TRUE(state()._boundGripperSpec.has_value());
  EXPECT_EQ(state()._boundGripperSpec->assetPath, compactGripperVisualSpec().assetPath);
  // Counts how often the current model hangs under the scene root: 1 means it was added, and not
  // added twice.
  int armNodes = 0;
  for (const auto& child : viewer()->scene()->children()) armNodes += child == state()._armModel ? 1 : 0;
  EXPECT_EQ(armNodes, 1);
  EXPECT_EQ(state()._armModel->parent(), viewer()->scene().get());
  // Every mesh of the arm is the dark translucent silhouette, drawn after the scene cloud.
  state()._armModel->traverse([](platform::scene::SceneNode& node) {
    // The traversal also visits nodes that are not meshes, and the cast below is valid only for
    // meshes.
    if (node.kind() != platform::scene::NodeKind::mesh) return;
    const auto& mesh = static_cast<platform::scene::Mesh&>(node);
    EXPECT_EQ(mesh.renderOrder, 2);
    ASSERT_EQ(mesh.material->kind(), platform::scene::MaterialKind::unlit);
    EXPECT_TRUE(mesh.material->transparent);
    EXPECT_FLOAT_EQ(mesh.material->opacity, 0.38f);
    EXPECT_FALSE(mesh.material->depthWrite);
  });
}

TEST_F(PointCloudViewTest, SwitchingTheArmOffRemovesTheModelItsLegendEntryAndItsError) {
  PointCloudSceneViewParams p = params();
  p.showArmModel = true;
  makeView({480, 320}, p);
  ASSERT_TRUE(ready());
  ASSERT_TRUE(idle());
  ASSERT_NE(state()._armModel, nullptr);
  ASSERT_TRUE(state()._armPhysicalBounds.has_value());
  const auto labels = legendLabels();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), QStringLiteral("机械臂模型")), 1);
  // The arm (about 0.8 m tall) counts for the framing where it is near the content: within half
  // the content's largest side of it.
  const platform::scene::Box3 clouds = state()._cloudBounds()->box;
  const platform::scene::Box3 framed = state()._effectiveBounds()->box;
  EXPECT_EQ(framed, platform::scene::Box3(clouds).unionWith(armBoxNearContent(*state()._armPhysicalBounds, clouds)));
  // Half the largest side plus a little slack for float rounding. For content 0.4 m across, the
  // box may grow by 0.2 m on each side.
  const float reach = 0.5f * float(state()._cloudBounds()->maxDimension) + 1e-5f;
  const platform::scene::Box3 near(clouds.min - platform::scene::Vector3{reach, reach, reach},
                                   clouds.max + platform::scene::Vector3{reach, reach, reach});
  // Both boxes are axis-aligned, so having the two extreme corners inside proves the whole framed
  // box is inside.
  EXPECT_TRUE(near.containsPoint(framed.min) && near.containsPoint(framed.max));
  EXPECT_LT(state()._effectiveBounds()->maxDimension, 0.7);

  // Switching it off frames the content without it.
  const int framings = state().cameraFramings;
  p.showArmModel = false;
  view->setParams(p);
  ASSERT_TRUE(idle());
  // Exactly one new framing: none would leave the camera fitted to the removed arm, more would
  // move it needlessly.
  EXPECT_EQ(state().cameraFramings, framings + 1);
  EXPECT_EQ(state()._armModel, nullptr);
  EXPECT_FALSE(state()._armPhysicalBounds.has_value());
  const auto without = legendLabels();
  EXPECT_EQ(std::count(without.begin(), without.end(), QStringLiteral("机械臂模型")), 0);
  EXPECT_NEAR(state()._effectiveBounds()->maxDimension, 0.4, 1e-4);

  // A model that cannot be read: its error replaces the view until the arm is switched off.
  ASSERT_TRUE(QFile::remove(path("arm.glb")));
  p.showArmModel = true;
  view->setParams(p);
  ASSERT_TRUE(waitUntil([&] { return view->placeholderIsError() && !view->placeholderText().isEmpty(); }));
  EXPECT_TRUE(view->placeholderText().startsWith(QStringLiteral("机械臂模型加载失败: "))) << view->placeholderText().toStdString();
  // Rendering stops while the error covers the view; the end of the test checks that it resumes.
  ASSERT_TRUE(waitUntil([&] { return !state()._renderingActive; }));
  p.showArmModel = false;
  view->setParams(p);
  ASSERT_TRUE(waitUntil([&] { return view->placeholderText().isEmpty(); }));
  EXPECT_FALSE(state()._armModelError.has_value());
  ASSERT_TRUE(idle());
  EXPECT_TRUE(state()._renderingActive);
}

// The arm model over a connected simulated arm: its state frames reach the model through the
// real link, state listener and providers.
class PointCloudViewSimTest : public ::testing::Test, public testing_support::SimArms {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(start({.stateRateHz = 100.0, .armCount = 1}, &error)) << error.toStdString();
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(writeFile(dir.filePath("arm_K5.glb"), writeArmModelGlb(true, "k5")));
    ASSERT_TRUE(writeCloudPly(dir.filePath("scene.ply"), point_cloud_demo::graspScenePoints()));
  }
  // The view goes first, while the links feeding its providers still exist. The wait then lets the
  // host's GL work finish.
  void TearDown() override {
    view.reset();
    disposeLinks();
    EXPECT_TRUE(waitUntil([] { return LinuxArmViewer::sharedRegistry()->producerCount() == 0; }));
  }
  QTemporaryDir dir;
  // Only the device config is overridden, so joint and gripper states come from the simulated arm.
  // The scope is declared before the view, which holds a pointer to its container, and so outlives
  // it.
  platform::ProviderScope scope{{deviceConfigProvider.overrideWith([](platform::Ref& ref) { return ref.watch(testConfig); })}};
  std::unique_ptr<PointCloudSceneView> view;
};

TEST_F(PointCloudViewSimTest, TheArmFollowsTheConnectedArmWithItsSideMountAndJaws) {
  DeviceConfig config = gripperConfig(GripperModel::standardParallel);
  config.mountMode = MountMode::side;
  config.armSlot = ArmSlot::right;
  scope.container().notifier(testConfig).set(config);
  // Held in a local until the test ends, so the state listener stays subscribed; the callback has
  // nothing to do.
  platform::Subscription live = scope.container().listen(robotStateListenerProvider, [](const std::monostate&) {});
  testing_support::runTask(connectArm(scope.container(), 0));
  // Six joints and a gripper state must have arrived before the view is built; the gripper state
  // is dereferenced later without another check.
  ASSERT_TRUE(waitUntil([&] {
    return scope.container().read(activeJointStatesProvider).size() == 6 &&
           scope.container().read(activeGripperStateProvider).has_value();
  }));

  PointCloudSceneViewParams p;
  p.scenePath = dir.filePath("scene.ply");
  p.showArmModel = true;
  p.container = &scope.container();
  const QString folder = dir.path();
  p.modelFile = [folder](const QString& logical) { return folder + "/" + QFileInfo(logical).fileName(); };
  view = std::make_unique<PointCloudSceneView>(p);
  view->resize(480, 320);
  view->show();
  PointCloudSceneViewState& state = view->state();
  ASSERT_TRUE(waitUntil([&] { return state._armModel && state._boundGripperSpec; }, std::chrono::seconds(20)));

  // Side mount on the right slot: the whole model turned +90° about x.
  EXPECT_NEAR(state._armModel->rotation().x, std::numbers::pi / 2, 1e-6);
  arm_geometry::JointVector q = sim->arm(0).jointPositions();
  // The two offsets differ, so joints driven by each other's values would not pass.
  q[1] += 0.25;  // joint 2
  q[2] += 0.4;   // joint 3
  sim->arm(0).setJointPositions(q);
  platform::scene::SceneNode* joint2 = armJointNode(state._armJointNodes, 2);
  platform::scene::SceneNode* joint3 = armJointNode(state._armJointNodes, 3);
  ASSERT_NE(joint2, nullptr);
  ASSERT_NE(joint3, nullptr);
  ASSERT_TRUE(waitUntil([&] {
    // Joint 3 turns against its reported angle: an angle of 0.4 gives a rotation of −0.4, so the
    // sum is compared with zero.
    return std::abs(joint2->rotation().z - float(q[1])) < 1e-5 && std::abs(joint3->rotation().z + float(q[2])) < 1e-5;
  }));

  // The jaws stand open by the travel of the gripper position the arm reports.
  const double position = scope.container().read(activeGripperStateProvider)->position;
  const double travel = gripperJawTravelMetersFromPosition(config, position);
  // With zero travel the jaw checks below would pass even if the jaws never moved.
  ASSERT_GT(travel, 0.0) << "the simulated gripper stands open at " << position;
  ASSERT_TRUE(state._leftJawRest && state._rightJawRest);
  // The jaws move apart along z from their rest positions, the left by −travel and the right by
  // +travel.
  EXPECT_NEAR(state._leftJaw->position.z, state._leftJawRest->z - travel, 1e-6);
  EXPECT_NEAR(state._rightJaw->position.z, state._rightJawRest->z + travel, 1e-6);
}

}  // namespace
}  // namespace core::testing
