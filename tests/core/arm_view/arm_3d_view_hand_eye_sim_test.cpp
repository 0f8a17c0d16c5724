// The calibrated camera frame of the 3D view from the controller's applied hand-eye result: a
// result applied through the calibration client on the simulated controller reaches the view
// once the result provider is invalidated, and the frame is drawn at the hand-eye offset from
// the end effector.

#include "core/communication/controller_endpoints.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/arm_view_inputs_providers.h"
#include "core/scene/linux_arm_viewer.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/services/vision/hand_eye_calibration_service.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "platform/providers/provider_scope.h"
#include "platform/scene/frame_ticker.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/scene_viewer.h"
#include "tests/support/sim_arms.h"
#include "tools/vision_sim/vision_simulator.h"

#include <QAbstractButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace core {
namespace {

using namespace std::chrono_literals;
using testing_support::runTask;
using testing_support::waitUntil;

class Arm3DViewHandEyeSimTest : public ::testing::Test, public testing_support::SimArms {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(start({.stateRateHz = 100.0, .armCount = 1, .vision = true}, &error)) << error.toStdString();
    ControllerEndpoints loopback;
    loopback.controlPort = sim->controlPort();
    loopback.allowLoopbackControllers = true;
    loopback.calibrationRuntimePort = sim->vision()->calibrationPort();
    endpoints = std::make_unique<ScopedControllerEndpoints>(loopback);
    live = scope.container().listen(robotStateListenerProvider, [](const std::monostate&) {});
  }
  void TearDown() override {
    view.reset();
    if (calibration) runTask(calibration->dispose());
    live.cancel();
    disposeLinks();
    EXPECT_TRUE(waitUntil([] { return LinuxArmViewer::sharedRegistry()->producerCount() == 0; }));
  }

  std::unique_ptr<ScopedControllerEndpoints> endpoints;
  platform::ProviderScope scope;
  platform::Subscription live;
  std::shared_ptr<HandEyeCalibrationService> calibration;
  std::unique_ptr<Arm3DView> view;
};

TEST_F(Arm3DViewHandEyeSimTest, TheAppliedResultIsDrawnAfterAnInvalidate) {
  runTask(connectArm(scope.container(), 0));
  ASSERT_TRUE(waitUntil([&] { return scope.container().read(activeEndEffectorPoseProvider).has_value(); }));
  view = std::make_unique<Arm3DView>(Arm3DViewParams{.container = &scope.container()});
  view->resize(640, 480);
  view->show();
  Arm3DViewState& state = view->state();
  ASSERT_TRUE(waitUntil([&] { return state._viewer && state._viewer->mounted() && state._hasFrameCallback; }, 20s));
  auto* toggle = view->findChild<QAbstractButton*>(QStringLiteral("3d.calibration-frame"));
  ASSERT_NE(toggle, nullptr);
  // The controller was asked and has nothing applied.
  ASSERT_TRUE(waitUntil([&] {
    const auto value = scope.container().read(activeHandEyeResultProvider);
    return value.hasValue() && !value.isLoading();
  }, 20s));
  EXPECT_FALSE(toggle->isEnabled());

  // The calibration page's work on the controller: a result solved and applied.
  const QString ip = QStringLiteral("127.0.0.1");
  auto& runtime = sim->vision()->calibration();
  runtime.setSampleInterval(0ms);
  runtime.setMetricsInterval(0ms);
  calibration = std::make_shared<HandEyeCalibrationService>();
  runTask(calibration->startRuntime(ip, serial(0)));
  runTask(calibration->waitUntilRuntimeReady(ip, serial(0)));
  runTask(calibration->startSession(ip, QStringLiteral("camera_") + armId(0), QStringLiteral("p"), QStringLiteral("b")));
  ASSERT_TRUE(runtime.injectSample(true));
  runTask(calibration->solve(ip));
  const CalibrationResult applied = runTask(calibration->applyResult(ip));
  ASSERT_TRUE(applied.gripperToCameraMatrix);
  // Nothing changes until the provider is invalidated.
  testing_support::spinFor(200ms);
  EXPECT_FALSE(toggle->isEnabled());
  scope.container().invalidate(activeHandEyeResultProvider);
  ASSERT_TRUE(waitUntil([&] { return toggle->isEnabled(); }, 20s));

  QTest::mouseClick(toggle, Qt::LeftButton);
  platform::scene::SceneNode* marker = state._viewer->scene()->getObjectByName(QStringLiteral("calibration_frame_marker"));
  ASSERT_NE(marker, nullptr);
  ASSERT_TRUE(waitUntil([&] { return marker->visible; }));
  // The frame sits at the hand-eye translation's distance from the end effector (scene axes:
  // base (x, y, z) is scene (x, z, -y)).
  const Pose pose = *scope.container().read(activeEndEffectorPoseProvider);
  const auto& m = *applied.gripperToCameraMatrix;
  const double offset = std::sqrt(m[0][3] * m[0][3] + m[1][3] * m[1][3] + m[2][3] * m[2][3]);
  const double dx = marker->position.x - pose.x;
  const double dy = marker->position.y - pose.z;
  const double dz = marker->position.z + pose.y;
  EXPECT_GT(offset, 0.01);
  EXPECT_NEAR(std::sqrt(dx * dx + dy * dy + dz * dz), offset, 1e-4);
}

}  // namespace
}  // namespace core
