// The tool-tip path of a joint trajectory, over the chain of the application's own arm model.

#include "core/assets/asset_files.h"
#include "core/trajectory/arm_trajectory_projection.h"
#include "core/utils/arm_geometry.h"
#include "platform/async/next_turn.h"
#include "platform/scene/glb_loader.h"
#include "platform/scene/scene_node.h"
#include "platform/testing/test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRegularExpression>
#include <QThread>

#include <memory>
#include <stdexcept>

using namespace core;
using namespace platform::scene;

namespace {

// Checks the tool-tip path computed from a joint trajectory against two independent answers:
// forward kinematics from the geometry table, and the scene nodes of the loaded arm model. SetUp
// loads the model and indexes its joint nodes by number, and the tests then capture a chain from
// those nodes and run the projection task to its end. The results are flat float arrays, read back
// one frame at a time. Some tests turn or freeze nodes, so the moment of capture decides which
// pose the chain holds.
class ArmTrajectoryProjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlbLoader loader;
    model = testing_support::runTask(
        loader.load(core::assetFilePath(QStringLiteral("packages/kestrix_gui_core/assets/models/arm.glb"))));
    ASSERT_TRUE(model.scene);
    // The anchors and the single digit admit only a whole name such as "joint3"; a longer name
    // that starts the same way is left out.
    static const QRegularExpression pattern(QStringLiteral("^joint(\\d)\\z"));
    model.scene->traverse([&](SceneNode& node) {
      const auto m = pattern.match(node.name);
      // The map holds raw pointers into the scene owned by model, so they are good only while
      // model keeps that scene.
      if (m.hasMatch()) joints[m.captured(1).toInt()] = &node;
    });
    ASSERT_EQ(joints.size(), 6u);
    model.scene->updateMatrixWorld(true);
  }

  // Reads the nodes as they stand at the call, so a test that changes a node must do so before
  // capturing if the chain is to show it.
  ArmTrajectoryKinematics capture() { return ArmTrajectoryKinematics::capture(*joints.at(6), joints); }

  // Captures a new chain on each call, then blocks until the task is done. An empty optional means
  // the request was refused or went stale; exceptions from the task reach the caller.
  std::optional<ArmTrajectoryProjection> project(const JointFrames& frames, std::function<bool()> isCurrent = [] { return true; }) {
    return testing_support::runTask(
        projectArmTrajectory(capture(), std::make_shared<const JointFrames>(frames), std::move(isCurrent)));
  }

  // Frame i takes three consecutive floats from index 3i, so frame 2 is read from 6, 7 and 8.
  static Vector3 tipAt(const ArmTrajectoryProjection& p, std::size_t i) {
    return {p.positions[3 * i], p.positions[3 * i + 1], p.positions[3 * i + 2]};
  }

  // The tool tip from the geometry table, in the scene.
  static Vector3 tableTip(const std::vector<double>& frame) {
    arm_geometry::JointVector q;
    // Only the first six values are read, so the frame must have at least six.
    for (int j = 0; j < 6; ++j) q[j] = frame[std::size_t(j)];
    const Eigen::Vector3d p = arm_geometry::baseToModel() * arm_geometry::forwardKinematics(arm_geometry::defaultArmGeometry(), q).translation();
    return {float(p.x()), float(p.y()), float(p.z())};
  }

  GltfModel model;
  std::map<int, SceneNode*> joints;
};

TEST_F(ArmTrajectoryProjectionTest, TenThousandFramesPackInThreeChunksAndFollowTheTable) {
  JointFrames frames;
  for (int i = 0; i < 10000; ++i) {
    // Dividing by 9999 makes t reach exactly 1 on the last frame.
    const double t = i / 9999.0;
    frames.push_back({-2.5 + 5 * t, -1.2 + 2 * t, 1.5 - 2.5 * t, 3 * t - 1.5, 1.4 - 2.8 * t, std::sin(9 * t)});
  }
  // A chain of posted calls counts the turns of the event loop that packing lets through.
  auto turns = std::make_shared<int>(0);
  auto ticking = std::make_shared<bool>(true);
  // A call still queued once ticking is false returns before it reads tick again, which is held by
  // reference. The counter and flag are captured as shared pointers, so the callback itself keeps
  // them alive.
  std::function<void()> tick = [turns, ticking, &tick] {
    if (!*ticking) return;
    ++*turns;
    platform::postToNextTurn(tick);
  };
  // The chain has to be running before the projection starts, or the first turn between chunks
  // would go uncounted.
  platform::postToNextTurn(tick);
  std::vector<int> turnsSeen;
  bool onLoopThread = true;
  const auto result = project(frames, [&] {
    turnsSeen.push_back(*turns);
    // Accumulates over the calls, so a single question asked from a worker thread fails the test.
    onLoopThread = onLoopThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    return true;
  });
  *ticking = false;
  // Before packing, before each chunk (4096, 4096, 1808) with one turn between chunks, before the worker.
  EXPECT_EQ(turnsSeen, (std::vector<int>{0, 0, 1, 2, 2}));
  EXPECT_TRUE(onLoopThread);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->positions.size(), 30000u);
  ASSERT_EQ(result->colors.size(), 30000u);
  Box3 box;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Vector3 expected = tableTip(frames[i]);
    // The tolerance leaves room for float positions compared with a tip computed in double.
    ASSERT_LT(tipAt(*result, i).distanceTo(expected), 2e-5f) << "frame " << i;
    box.expandByPoint(tipAt(*result, i));
  }
  // Exact equality holds because the expected box is grown from the same returned floats.
  EXPECT_EQ(result->boundingBox, box);
  EXPECT_EQ(result->boundingSphere.center, box.center());
  // The sphere is centred on the box, so its radius must be the distance to the farthest tip, not
  // that of the smallest enclosing sphere.
  float largest = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) largest = std::max(largest, tipAt(*result, i).distanceTo(box.center()));
  EXPECT_NEAR(result->boundingSphere.radius, largest, 1e-6f);
  // Red is i / (n - 1): frame 5000 of 10000 gives 5000 / 9999, just over one half.
  EXPECT_EQ(result->colors[3 * 5000], 5000.0f / 9999.0f);
}

TEST_F(ArmTrajectoryProjectionTest, TooFewFramesOrAStaleRequestGiveNothing) {
  int asked = 0;
  EXPECT_FALSE(project({{0, 0, 0, 0, 0, 0}}, [&] { return ++asked, true; }));
  // The frame count is checked first, so a single frame is turned down without asking whether the
  // request is current.
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(project({}, [&] { return ++asked, true; }));
  EXPECT_FALSE(testing_support::runTask(projectArmTrajectory(capture(), nullptr, [] { return true; })));

  // 5000 frames make two chunks, 4096 and 904, and so four questions: before packing, before each
  // chunk and before the worker.
  const JointFrames many(5000, std::vector<double>{0, 0, 0, 0, 0, 0});
  for (const int staleFrom : {1, 2, 3, 4}) {
    asked = 0;
    // The answer turns false at call number staleFrom; with 3, the calls give true, true, false.
    // The matching count then shows that work stops at the first false.
    EXPECT_FALSE(project(many, [&] { return ++asked < staleFrom; })) << staleFrom;
    EXPECT_EQ(asked, staleFrom);
  }
}

TEST_F(ArmTrajectoryProjectionTest, AShortFrameFailsTheProjection) {
  const JointFrames frames = {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}};
  EXPECT_THROW(project(frames), std::invalid_argument);
  // Values beyond the sixth are ignored.
  const auto longer = project({{0, 0, 0, 0, 0, 0, 7}, {0.1, 0, 0, 0, 0, 0, 8}});
  ASSERT_TRUE(longer);
  EXPECT_LT(tipAt(*longer, 1).distanceTo(tableTip({0.1, 0, 0, 0, 0, 0})), 1e-5f);
}

TEST_F(ArmTrajectoryProjectionTest, ColoursRunFromGreenToRed) {
  const auto result = project({{0, 0, 0, 0, 0, 0}, {0.2, 0, 0, 0, 0, 0}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->colors, (std::vector<float>{0, 1, 0, 1, 0, 0}));
}

TEST_F(ArmTrajectoryProjectionTest, EqualFramesGiveOnePoint) {
  const auto result = project(JointFrames(3, {0.3, -0.5, 1.0, 0.2, 0.4, -0.1}));
  ASSERT_TRUE(result);
  EXPECT_EQ(tipAt(*result, 0), tipAt(*result, 2));
  EXPECT_EQ(result->boundingBox.min, result->boundingBox.max);
  EXPECT_EQ(result->boundingSphere.radius, 0.0f);
}

TEST_F(ArmTrajectoryProjectionTest, JointThreeTurnsTheModelTheOtherWay) {
  // Two equal frames are used because a single one gives no result.
  const auto result = project(JointFrames(2, {0, 0, 0.5, 0, 0, 0}));
  ASSERT_TRUE(result);
  // A trajectory value of +0.5 for joint 3 corresponds to a node rotation of -0.5 about Z.
  joints.at(3)->setRotation(0, 0, -0.5f);
  model.scene->updateMatrixWorld(true);
  EXPECT_LT(tipAt(*result, 0).distanceTo(joints.at(6)->localToWorld(kArmToolTipOffset)), 1e-6f);
}

TEST_F(ArmTrajectoryProjectionTest, FixedLinksAreFrozenAtCapture) {
  // A side mount turns the model's root; the chain takes it along as a fixed link.
  model.scene->setRotation(float(M_PI / 2), 0, 0);
  ArmTrajectoryKinematics chain = capture();
  // Undoing the turn after the capture shows that the projection uses the captured links, not the
  // live scene.
  model.scene->setRotation(0, 0, 0);
  const JointFrames frames = {{0, 0, 0, 0, 0, 0}, {0.4, -0.3, 0.9, 0.1, 0.2, 0.3}};
  const auto result = testing_support::runTask(
      projectArmTrajectory(chain, std::make_shared<const JointFrames>(frames), [] { return true; }));
  ASSERT_TRUE(result);
  const Vector3 expected = tableTip(frames[1]);
  // A quarter turn about X takes (x, y, z) to (x, -z, y).
  EXPECT_LT(tipAt(*result, 1).distanceTo(Vector3(expected.x, -expected.z, expected.y)), 1e-5f);

  // Without joint nodes (none given, or none whose matrix updates itself) nothing moves.
  const auto still = testing_support::runTask(
      projectArmTrajectory(ArmTrajectoryKinematics::capture(*joints.at(6), {}), std::make_shared<const JointFrames>(frames), [] { return true; }));
  ASSERT_TRUE(still);
  EXPECT_EQ(tipAt(*still, 0), tipAt(*still, 1));
  for (auto& [number, node] : joints) {
    // The matrix is brought up to date before automatic updates stop, so the frozen joint keeps
    // its current pose.
    node->updateMatrix();
    node->matrixAutoUpdate = false;
  }
  const auto frozen = project(frames);
  ASSERT_TRUE(frozen);
  EXPECT_EQ(tipAt(*frozen, 0), tipAt(*frozen, 1));
  // The nodes stand at zero, so the frozen tip is that of the all-zero first frame, even for the
  // second.
  EXPECT_LT(tipAt(*frozen, 0).distanceTo(tableTip(frames[0])), 1e-5f);
}

}  // namespace
