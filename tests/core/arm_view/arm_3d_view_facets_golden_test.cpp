// The view's facets with the application's arm held at zero, rendered on llvmpipe: the arm
// composed into the stage beside a panel, and the tool path of a selected joint trajectory with
// its selection rules.

#include "core/providers/arm_state_providers.h"
#include "core/scene/arm_stage_fit.h"
#include "core/scene/linux_arm_viewer.h"
#include "core/theme/lumaveril_theme.h"
#include "core/trajectory/saved_trajectories.h"
#include "core/widgets/arm_3d/arm_3d_view_facet_factories.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "platform/gpu/tessel_angle_bridge.h"
#include "platform/providers/provider_scope.h"
#include "platform/scene/frame_ticker.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/scene_viewer.h"
#include "platform/testing/test_support.h"
#include "tessel_angle/desktop/angle/tessel_angle_texture.h"
#include "tests/support/golden_image.h"

#include <QImage>

#include <gtest/gtest.h>

namespace core {
namespace {

using testing_support::spinFor;
using testing_support::waitUntil;

// A sweep of joint 1 and 2 over `count` frames.
JointFramesPtr sweep(std::size_t count, double reach = 1.0) {
  auto frames = std::make_shared<JointFrames>();
  for (std::size_t i = 0; i < count; ++i) {
    // A single frame gets t = 0, which avoids dividing by zero.
    const double t = count > 1 ? double(i) / double(count - 1) : 0.0;
    // Joint 1 runs from -reach to +reach while joint 2 rises from 0 to 0.4; with two frames and
    // reach 1, joint 1 is at -1 and then at 1.
    frames->push_back({-reach + 2 * reach * t, 0.4 * t, 0.3, 0.0, 0.5, 0.0});
  }
  return frames;
}

// Fixed joint positions keep the arm's pose the same in each run, which the golden images need.
const platform::StateProvider<JointStates> atZero{[](platform::Ref&) {
  JointStates states;
  for (int joint = 1; joint <= 6; ++joint) states[joint].position = 0.0;
  return states;
}};

// Holds a 320 × 240 view over the fixed joint states. A test lets the view come to rest with
// idle() before it reads a frame, since a picture taken during a movement would not be repeatable.
class Arm3DViewFacetsGoldenTest : public ::testing::Test {
 protected:
  // The theme changes the colours, so it is set before a view is built.
  void SetUp() override { LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light); }
  void TearDown() override {
    // The view goes first because its viewer counts as a producer; the wait then shows that
    // closing it released the shared registry.
    view.reset();
    EXPECT_TRUE(waitUntil([] { return LinuxArmViewer::sharedRegistry()->producerCount() == 0; }));
  }
  Arm3DViewState& state() { return view->state(); }
  // At rest means the ticker has stopped, no render is asked for and the composition has settled.
  // The viewer and its ticker are tested for null first, so this can be polled before they exist.
  bool idle() {
    return waitUntil([&] {
      return state()._viewer && state()._viewer->ticker() && !state()._viewer->ticker()->isActive() &&
             !state().renderNeeded() && !state()._compositionSettling;
    }, std::chrono::seconds(20));
  }
  // Reads back the last frame published for the viewer's texture. RGB32 gives the comparison one
  // fixed pixel format without alpha.
  QImage frame() {
    return platform::TesselAngleBridge::instance()->lastFrame(state()._viewer->texture()->textureId).convertToFormat(
        QImage::Format_RGB32);
  }

  void open(Arm3DViewParams params) {
    // The view gets a pointer into scope, so scope must outlive it; it does, being declared before
    // view.
    params.container = &scope.container();
    view = std::make_unique<Arm3DView>(std::move(params));
    view->resize(320, 240);
    view->show();
    ASSERT_TRUE(waitUntil([&] { return state()._viewer && state()._viewer->mounted() && state()._hasFrameCallback; },
                          std::chrono::seconds(20)));
    ASSERT_TRUE(idle());
  }
  // -1 means that there is no line at all, as distinct from a line without vertices.
  int lineVertices() {
    const auto line = arm3DViewTrajectoryLine(state());
    return line ? line->geometry->attribute(QStringLiteral("position"))->count() : -1;
  }

  platform::ProviderScope scope{{activeJointStatesProvider.overrideWith([](platform::Ref& ref) { return ref.watch(atZero); })}};
  std::unique_ptr<Arm3DView> view;
};

TEST_F(Arm3DViewFacetsGoldenTest, TheArmMovesClearOfAPanel) {
  std::vector<ArmSceneProjection> scenes;
  view = std::make_unique<Arm3DView>(Arm3DViewParams{
      .composeStage = true,
      .onSceneProjectionChanged = [&](const ArmSceneProjection* p) { if (p) scenes.push_back(*p); },
      .container = &scope.container()});
  view->resize(320, 240);
  view->show();
  ASSERT_TRUE(waitUntil([&] { return state()._viewer && state()._viewer->mounted() && state()._hasFrameCallback; },
                        std::chrono::seconds(20)));
  ASSERT_TRUE(idle());
  // A panel over the left 45 % of the view.
  state().setSceneObstacles({QRectF(0, 0, 144, 240)});
  ASSERT_TRUE(idle());
  ASSERT_FALSE(scenes.empty());
  // The rectangles are fractions of the view. The panel ends at 0.45 × 320 = 144 px and the gap is
  // 12 px; with half a pixel of tolerance the arm must start at 155.5 px or later.
  for (const QRectF& r : scenes.back().rects) EXPECT_GE(r.left() * 320, 144 + 12 - 0.5);
  testing_support::expectMatchesGolden(frame(), QStringLiteral(ARM_VIEW_GOLDEN_DIR), QStringLiteral("arm_clear_of_panel.png"));
  // The callback writes to the local scenes list, so the view must be gone before the list is.
  view.reset();
}

TEST_F(Arm3DViewFacetsGoldenTest, TheSelectedTrajectoryIsDrawnNewestFirstAndClearedWithItsSelection) {
  open(Arm3DViewParams{.showTrajectory = true, .composeStage = true});
  auto& selected = scope.container();
  EXPECT_EQ(lineVertices(), -1);

  // A long selection overtaken by a short one before its projection ends: only the short one.
  selected.notifier(selectedTrajectoryProvider).set(sweep(10000));
  // The pointer is kept so that the very same list can be selected again below.
  const JointFramesPtr shortOne = sweep(40, 0.8);
  selected.notifier(selectedTrajectoryProvider).set(shortOne);
  // The line has one vertex per frame, so the count tells which selection was drawn: 40 here, not
  // 10000.
  ASSERT_TRUE(waitUntil([&] { return lineVertices() == 40; }, std::chrono::seconds(10)));
  // Gives the overtaken projection time to finish; if its late result were accepted, the count
  // would change.
  spinFor(std::chrono::milliseconds(300));
  EXPECT_EQ(lineVertices(), 40) << "a superseded projection was drawn";
  ASSERT_TRUE(idle());
  testing_support::expectMatchesGolden(frame(), QStringLiteral(ARM_VIEW_GOLDEN_DIR), QStringLiteral("trajectory_line.png"));

  // The same list again draws nothing new; a one-frame selection clears the drawing.
  const auto drawn = arm3DViewTrajectoryLine(state());
  selected.notifier(selectedTrajectoryProvider).set(shortOne);
  spinFor(std::chrono::milliseconds(100));
  // The same line object, not just an equal one, shows that nothing was rebuilt.
  EXPECT_EQ(arm3DViewTrajectoryLine(state()), drawn);
  selected.notifier(selectedTrajectoryProvider).set(sweep(1));
  // Checked without a wait: the line must already be gone when set() returns.
  EXPECT_EQ(lineVertices(), -1);

  // Two frames are drawn; clearing removes the line and the selection.
  selected.notifier(selectedTrajectoryProvider).set(sweep(2));
  ASSERT_TRUE(waitUntil([&] { return lineVertices() == 2; }));
  clearTrajectory(*view);
  EXPECT_EQ(lineVertices(), -1);
  // Clearing must reach the provider as well as the drawing.
  EXPECT_EQ(selected.read(selectedTrajectoryProvider), nullptr);
  view.reset();
}

TEST_F(Arm3DViewFacetsGoldenTest, WithoutShowTrajectoryNothingIsDrawn) {
  open(Arm3DViewParams{});
  scope.container().notifier(selectedTrajectoryProvider).set(sweep(20));
  // There is no event to wait for when nothing should happen, so the loop runs long enough for a
  // wrongly drawn line to appear.
  spinFor(std::chrono::milliseconds(200));
  EXPECT_EQ(lineVertices(), -1);
  view.reset();
}

}  // namespace
}  // namespace core
