// The view over a connected simulated arm: the arm's state frames reach the model through the
// real link, state listener and providers.

#include "core/providers/arm_state_providers.h"
#include "core/scene/linux_arm_viewer.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "platform/providers/provider_scope.h"
#include "platform/scene/frame_ticker.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/scene_viewer.h"
#include "tests/support/sim_arms.h"

#include <gtest/gtest.h>

namespace core {
namespace {

using testing_support::runTask;
using testing_support::spinFor;
using testing_support::waitUntil;

// One simulated arm, a provider scope and at most one view for each test. The scope carries no
// overrides, so what the view reads comes over the link from the simulator.
class Arm3DViewSimTest : public ::testing::Test, public testing_support::SimArms {
 protected:
  void SetUp() override {
    QString error;
    // 100 state frames a second is one every 10 ms, which makes the 200 ms waits below long enough
    // to catch a needless render.
    ASSERT_TRUE(start({.stateRateHz = 100.0, .armCount = 1}, &error)) << error.toStdString();
  }
  void TearDown() override {
    // The view goes first because it holds a GL producer and reads the providers that the links
    // feed; the count below reaches zero only after that.
    view.reset();
    disposeLinks();
    EXPECT_TRUE(waitUntil([] { return LinuxArmViewer::sharedRegistry()->producerCount() == 0; }));
  }
  platform::ProviderScope scope;
  std::unique_ptr<Arm3DView> view;
};

TEST_F(Arm3DViewSimTest, AJointMoveOfTheConnectedArmShowsInTheNextFrameAndAStillArmDrawsNothing) {
  // The state frames reach the providers as in the shell.
  platform::Subscription live = scope.container().listen(robotStateListenerProvider, [](const std::monostate&) {});
  runTask(connectArm(scope.container(), 0));
  ASSERT_TRUE(waitUntil([&] { return scope.container().read(activeJointStatesProvider).size() == 6; }));
  view = std::make_unique<Arm3DView>(Arm3DViewParams{});
  view->resize(480, 360);
  view->show();
  Arm3DViewState& state = view->state();
  // A view whose set-up has not ended may still render for its own reasons, so the baseline count
  // is taken only after this and a first idle.
  ASSERT_TRUE(waitUntil([&] { return state._viewer && state._viewer->mounted() && state._hasFrameCallback; },
                        std::chrono::seconds(20)));
  auto idle = [&] {
    return waitUntil([&] { return !state._viewer->ticker()->isActive() && !state.renderNeeded(); });
  };
  ASSERT_TRUE(idle());
  const std::uint64_t renders = state.renderCount;
  spinFor(std::chrono::milliseconds(200));  // some twenty state frames of a still arm
  EXPECT_EQ(state.renderCount, renders);

  arm_geometry::JointVector q = sim->arm(0).jointPositions();
  q[2] += 0.3;  // joint 3
  sim->arm(0).setJointPositions(q);
  platform::scene::SceneNode* joint3 = armJointNode(state._jointNodes, 3);
  ASSERT_NE(joint3, nullptr);
  // The node turns about z by the negated joint angle, so the sum is near zero once the new pose
  // has arrived: an angle of 0.3 gives -0.3 + 0.3.
  ASSERT_TRUE(waitUntil([&] { return std::abs(joint3->rotation().z + float(q[2])) < 1e-5; }));
  ASSERT_TRUE(waitUntil([&] { return state.renderCount == renders + 1; }));
  ASSERT_TRUE(idle());
  spinFor(std::chrono::milliseconds(200));
  EXPECT_EQ(state.renderCount, renders + 1) << "the arm stopped: the ticker stopped";
}

}  // namespace
}  // namespace core
