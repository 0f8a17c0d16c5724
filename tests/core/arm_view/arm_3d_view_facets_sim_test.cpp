// The view's facets over a connected simulated arm: the GUI diagnostics snapshot describes the
// gizmo's handles with verified hit points, a real mouse drag at such a point streams base-frame
// POSE targets that the simulated arm follows, the stage fit publishes the arm's rectangles, the
// calibration frame follows its switch, and a tap picks a joint.

#include "core/communication/robot_transport_diagnostics.h"
#include "core/providers/arm_scene_providers.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/arm_view_inputs_providers.h"
#include "core/scene/arm_gizmo.h"
#include "core/scene/arm_stage_fit.h"
#include "core/scene/arm_transform_controls.h"
#include "core/scene/joint_screen_projection.h"
#include "core/scene/linux_arm_viewer.h"
#include "core/services/arm_command/arm_target_session.h"
#include "core/services/diagnostics/gui_diagnostics_recorder.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_facet_factories.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "platform/providers/provider_scope.h"
#include "platform/scene/frame_ticker.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/scene_viewer.h"
#include "tests/support/gizmo_drag.h"
#include "tests/support/json_files.h"
#include "tests/support/sim_arms.h"

#include <QAbstractButton>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;
using platform::ordered_json;
using testing_support::runTask;
using testing_support::spinFor;
using testing_support::waitUntil;

// The hand-eye result the controller reports as applied, as a test sets it.
const platform::StateProvider<std::optional<CalibrationResult>> testHandEyeResult{std::optional<CalibrationResult>()};

// Runs one simulated arm and a provider container, and records the POSE targets sent to the arm. A
// test calls connect() first and then open(); TearDown undoes this in reverse, stopping the motion
// and closing the view before it disposes of the links.
class Arm3DViewFacetsSimTest : public ::testing::Test, public testing_support::SimArms {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(start({.stateRateHz = 100.0, .armCount = 1}, &error)) << error.toStdString();
    // The values are ignored; the subscription is there so that the listener provider is in use
    // for the whole test.
    live = scope.container().listen(robotStateListenerProvider, [](const std::monostate&) {});
    // Sees the transport's events and keeps just the sent move_once requests with a POSE target.
    // The payload's type is checked before value() is called on it, because nlohmann's value()
    // throws on anything but an object.
    transport = RobotTransportDiagnostics::events().listen([this](const ordered_json& event) {
      if (event.value("direction", "") != "sent") return;
      const auto payload = event.find("payload");
      if (payload == event.end() || !payload->is_object() || payload->value("type", "") != "api_request") return;
      if (payload->value("method", "") != "move_once") return;
      // Missing params or a missing target become an empty object, whose type reads as "" and is
      // skipped below.
      const ordered_json target = payload->value("params", ordered_json::object()).value("target", ordered_json::object());
      if (target.value("type", "") == "POSE") poseTargets.push_back(target);
    });
  }
  void TearDown() override {
    if (view) {
      // Stopping needs the view, so the motion ends before the view is destroyed.
      runTask(stopGizmoMotion(*view));
      view.reset();
    }
    if (recorder) runTask(recorder->close());
    // The arm gets up to five seconds to report its stop while the links are still there.
    EXPECT_TRUE(waitUntil([&] { return sim->arm(0).stopState() == "CONFIRMED"; }, 5s)) << "the arm still moves";
    transport.cancel();
    live.cancel();
    disposeLinks();
    EXPECT_TRUE(waitUntil([] { return LinuxArmViewer::sharedRegistry()->producerCount() == 0; }));
  }

  void connect() {
    // The simulated joints are enabled before connecting, so the arm can follow targets later.
    for (int joint = 1; joint <= 6; ++joint) sim->setJointEnabled(0, joint, true);
    runTask(connectArm(scope.container(), 0));
    // Waits for a first pose, because tests read and dereference it after this call.
    ASSERT_TRUE(waitUntil([&] { return scope.container().read(activeEndEffectorPoseProvider).has_value(); }));
  }
  void open(Arm3DViewParams params, QSize size = QSize(640, 480)) {
    params.container = &scope.container();
    view = std::make_unique<Arm3DView>(std::move(params));
    view->resize(size);
    view->show();
    Arm3DViewState& state = view->state();
    ASSERT_TRUE(waitUntil([&] { return state._viewer && state._viewer->mounted() && state._hasFrameCallback; }, 20s));
    ASSERT_TRUE(idle());
  }
  // Needs an existing viewer with a ticker, since neither is tested for null; open() waits for the
  // viewer before it calls this.
  bool idle() {
    Arm3DViewState& state = view->state();
    return waitUntil([&] { return !state._viewer->ticker()->isActive() && !state.renderNeeded(); }, 10s);
  }
  // The controls of the snapshot written next, with the view's entries.
  ordered_json snapshotControls() {
    // The count is taken before publishing, so a change means that a snapshot was written after
    // this point and ui.json can be read.
    const ordered_json before = recorder->health()["snapshots_written"];
    // The published list is empty, so the controls found in the file were added by the recorder's
    // other sources.
    recorder->publishUi(ordered_json{{"controls", ordered_json::array()}});
    EXPECT_TRUE(waitUntil([&] { return recorder->health()["snapshots_written"] != before; }));
    return ordered_json::parse(testing_support::readFileBytes(diagnosticsDir.filePath(QStringLiteral("ui.json"))).toStdString())["controls"];
  }
  // Gives a copy of the first control with this key; a control without a key counts as having an
  // empty one.
  static std::optional<ordered_json> controlWithKey(const ordered_json& controls, const std::string& key) {
    for (const ordered_json& control : controls) {
      if (control.value("key", "") == key) return control;
    }
    return std::nullopt;
  }

  // Replaces the applied hand-eye result with testHandEyeResult. Because the override watches that
  // provider, setting it in a test is enough to bring the new result to the view.
  platform::ProviderScope scope{std::vector<platform::Override>{activeHandEyeResultProvider.overrideWith(
      [](platform::Ref ref) -> QCoro::Task<std::optional<CalibrationResult>> { co_return ref.watch(testHandEyeResult); })}};
  platform::Subscription live;
  platform::Subscription transport;
  std::vector<ordered_json> poseTargets;
  QTemporaryDir diagnosticsDir;
  std::shared_ptr<GuiDiagnosticsRecorder> recorder;
  // Declared last and so destroyed first, while the container it points to still exists.
  std::unique_ptr<Arm3DView> view;
};

TEST_F(Arm3DViewFacetsSimTest, ADragAtTheSnapshotsVerifiedHandlePointStreamsPoseTargetsAndTheArmFollows) {
  connect();
  // snapshotControls() works through this recorder. Tests that take no snapshot leave it null, and
  // TearDown allows for that.
  recorder = runTask(GuiDiagnosticsRecorder::start(diagnosticsDir.path(), QStringLiteral("gizmo-run")));
  open(Arm3DViewParams{.showGizmo = true, .gizmoEnabled = true, .composeStage = true});
  Arm3DViewState& state = view->state();
  ArmGizmo* gizmo = arm3DViewGizmo(state);
  ASSERT_NE(gizmo, nullptr);
  ASSERT_TRUE(gizmo->target()->visible);

  // The 200 ms publication puts the handles into the next snapshot.
  std::optional<ordered_json> handle;
  // Each poll writes a new snapshot and looks for a translation handle. One is enough; if several
  // are present, X is taken before Y and Y before Z.
  ASSERT_TRUE(waitUntil([&] {
    const ordered_json controls = snapshotControls();
    for (const char* key : {"3d.gizmo.translate.X", "3d.gizmo.translate.Y", "3d.gizmo.translate.Z"}) {
      // The assignment is intended: it stores the handle for the drag, and the optional then tells
      // whether one was found.
      if ((handle = controlWithKey(controls, key))) return true;
    }
    return false;
  }, 5s)) << "no verified handle in the snapshot: " << snapshotControls().dump();
  const std::optional<ordered_json> viewport = controlWithKey(snapshotControls(), "3d.viewport");
  ASSERT_TRUE(viewport);
  EXPECT_EQ((*viewport)["transform_space"], "world");
  EXPECT_TRUE(viewport->contains("target_position"));
  EXPECT_EQ((*handle)["pick_verified"], true);
  EXPECT_EQ((*handle)["source"], state._guiDiagnosticSource().toStdString());
  // The axis letter becomes the index of the position component that the drag should change.
  const int axis = (*handle)["axis"] == "X" ? 0 : (*handle)["axis"] == "Y" ? 1 : 2;

  // A real mouse drag on the viewer's display, from the hit point along the drag direction.
  const platform::scene::Vector3 start = gizmo->target()->position;
  ASSERT_TRUE(testing_support::dragGizmoHandle(state, *handle, 5.0, 8)) << "the press at the verified point missed the handle";
  const platform::scene::Vector3 end = gizmo->target()->position;
  EXPECT_GT(std::abs(end[axis] - start[axis]), 0.005f) << "the cube did not move along the handle's axis";
  for (int other = 0; other < 3; ++other) {
    // Compared exactly: a translation handle must leave the other two components untouched, not
    // just nearly so.
    if (other != axis) EXPECT_EQ(end[other], start[other]) << other;
  }
  ASSERT_TRUE(waitUntil([&] { return !poseTargets.empty(); }));
  EXPECT_EQ(poseTargets.back()["frame"], "base");
  EXPECT_EQ(poseTargets.back()["tool_id"], "tool0");
  // The session outlives the mouse release; it ends with the stop further down.
  ASSERT_NE(gizmo->targetSession(), nullptr);
  EXPECT_TRUE(gizmo->targetSession()->owner().startsWith(QStringLiteral("tessel_gui:manual_3d_gizmo:")));
  // Scene (x, y, z) is base (x, −z, y).
  const double wanted[3] = {end.x, -end.z, end.y};
  // The pose read here comes back from the simulated arm, so this closes the loop from mouse to
  // arm. Each axis must come within 0.003 of the gizmo's end position.
  ASSERT_TRUE(waitUntil([&] {
    const std::optional<Pose> pose = scope.container().read(activeEndEffectorPoseProvider);
    return pose && std::abs(pose->x - wanted[0]) < 0.003 && std::abs(pose->y - wanted[1]) < 0.003 &&
           std::abs(pose->z - wanted[2]) < 0.003;
  }, 8s)) << "the simulated arm did not follow the gizmo";

  // The page's stop: the session ends and the cube returns to the live pose.
  runTask(stopGizmoMotion(*view));
  EXPECT_EQ(gizmo->targetSession(), nullptr);
}

TEST_F(Arm3DViewFacetsSimTest, TheStageFitPublishesTheArmBesideAPanelAndAJointProjection) {
  connect();
  std::vector<ArmSceneProjection> scenes;
  std::vector<std::optional<JointScreenProjection>> joints;
  open(Arm3DViewParams{
      .composeStage = true,
      .onJointTap = [](int) {},
      .onJointProjectionChanged =
          [&](const JointScreenProjection* p) { joints.push_back(p ? std::optional(*p) : std::nullopt); },
      .onSceneProjectionChanged = [&](const ArmSceneProjection* p) { if (p) scenes.push_back(*p); },
  });
  Arm3DViewState& state = view->state();
  ASSERT_FALSE(scenes.empty());
  // A panel over the left 40 %: the arm moves clear of it (and of its 12 px gap).
  state.setSceneObstacles({QRectF(0, 0, 256, 480)});
  ASSERT_TRUE(waitUntil([&] {
    // Rectangles published while the arm is still moving are not its final place, so only a scene
    // at rest counts.
    if (scenes.empty() || scenes.back().moving) return false;
    for (const QRectF& r : scenes.back().rects) {
      // The left edge in pixels must reach 0.4 × 640 + 12 - 0.5 = 267.5.
      if (r.left() * 640 < 256 + 12 - 0.5) return false;
    }
    return true;
  }, 10s)) << "the arm was not moved clear of the panel";
  ASSERT_TRUE(idle());

  // Highlighting joint 3 publishes its projection; none highlighted publishes none.
  scope.container().notifier(currentHighlightedJointProvider).set(3);
  // The list is tested for being empty first, since back() on an empty vector is undefined.
  ASSERT_TRUE(waitUntil([&] { return !joints.empty() && joints.back() && joints.back()->joint == 3; }));
  const QPointF at = joints.back()->offset;
  // The offset is a fraction of the view, so the joint must lie to the right of the panel's edge
  // at 0.4.
  EXPECT_GT(at.x(), 256.0 / 640);
  // A tap at the joint's origin picks a joint of the arm (3 or a neighbour drawn over it).
  int tapped = 0;
  // The current parameters are copied and one callback is exchanged, so the container and the
  // other callbacks stay as they were.
  Arm3DViewParams withTap = view->params();
  withTap.onJointTap = [&](int joint) { tapped = joint; };
  view->setParams(withTap);
  QWidget* display = state._viewer->display();
  // The fractions are scaled to the display's own size: 0.5 on a display 640 wide is x = 320.
  QTest::mouseClick(display, Qt::LeftButton, Qt::NoModifier, QPoint(int(at.x() * display->width()), int(at.y() * display->height())));
  EXPECT_TRUE(waitUntil([&] { return tapped != 0; })) << "the tap picked nothing";
  scope.container().notifier(currentHighlightedJointProvider).set(std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return !joints.back().has_value(); }));
  view.reset();  // its callbacks hold this test's lists
}

TEST_F(Arm3DViewFacetsSimTest, TheCalibrationFrameFollowsItsSwitchAndTheAppliedResult) {
  connect();
  open(Arm3DViewParams{});
  Arm3DViewState& state = view->state();
  // The marker is in the scene from the start, so the test follows its visibility and not its
  // existence.
  platform::scene::SceneNode* marker = state._viewer->scene()->getObjectByName(QStringLiteral("calibration_frame_marker"));
  ASSERT_NE(marker, nullptr);
  auto* toggle = view->findChild<QAbstractButton*>(QStringLiteral("3d.calibration-frame"));
  ASSERT_NE(toggle, nullptr);
  EXPECT_FALSE(toggle->isEnabled()) << "no applied result yet";
  EXPECT_EQ(toggle->toolTip(), QStringLiteral("当前没有已应用标定结果，请先在手眼标定页点击“应用结果”"));

  CalibrationResult applied;
  applied.resultId = QStringLiteral("r-1");
  // The identity matrix puts the camera frame exactly on the end effector, so the marker can be
  // compared with the pose directly.
  applied.gripperToCameraMatrix = std::vector<std::vector<double>>{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  scope.container().notifier(testHandEyeResult).set(applied);
  // The overridden result is a coroutine, so the switch may be enabled only after the event loop
  // has run.
  ASSERT_TRUE(waitUntil([&] { return toggle->isEnabled(); }));
  EXPECT_FALSE(marker->visible) << "hidden until the user switches it on";

  // On: the frame sits on the end-effector pose (identity hand-eye), in scene axes.
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_TRUE(scope.container().read(showCalibrationCameraFrameProvider));
  ASSERT_TRUE(waitUntil([&] { return marker->visible; }));
  const Pose pose = *scope.container().read(activeEndEffectorPoseProvider);
  // Base (x, y, z) is scene (x, z, -y), so a pose at (0.3, 0.1, 0.4) puts the marker at (0.3, 0.4,
  // -0.1).
  EXPECT_NEAR(marker->position.x, pose.x, 1e-5);
  EXPECT_NEAR(marker->position.y, pose.z, 1e-5);
  EXPECT_NEAR(marker->position.z, -pose.y, 1e-5);
  EXPECT_EQ(toggle->toolTip(), QStringLiteral("隐藏标定相机坐标系"));

  // Off again: hidden on the next frame though result and pose are still there.
  QTest::mouseClick(toggle, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !marker->visible; }));
}

}  // namespace
}  // namespace core
