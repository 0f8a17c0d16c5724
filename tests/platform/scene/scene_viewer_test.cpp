#include "platform/scene/scene_viewer.h"

#include "platform/async/shared_result.h"
#include "platform/gpu/tessel_angle_bridge.h"
#include "platform/scene/frame_scheduler.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/transform_controls.h"
#include "platform/testing/test_support.h"
#include "tessel_angle/desktop/angle/tessel_angle.h"
#include "tessel_angle/desktop/angle/tessel_angle_texture.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLayout>

namespace platform::scene {
namespace {

using testing_support::runTask;
using testing_support::waitUntil;

TEST(SceneViewer, SetsUpThenRendersEveryTickIntoTheTextureAndReleasesEverything) {
  bool setupRan = false, completed = false;
  SceneViewer::Options options;
  options.size = {64, 48};
  options.clearColor = Color::fromHex(0x336699);
  auto* loading = new QWidget();
  options.loadingDisplay = loading;
  options.setup = [&](SceneViewer& viewer) -> QCoro::Task<void> {
    setupRan = viewer.renderer() != nullptr && !viewer.mounted();
    co_return;
  };
  SceneViewer* self = nullptr;
  options.onSetupComplete = [&] { completed = self->mounted() && self->ticker() && self->ticker()->isActive(); };
  SceneViewer viewer(options);
  self = &viewer;
  EXPECT_EQ(static_cast<QWidget*>(viewer.display()->layout()->itemAt(0)->widget()), loading);
  EXPECT_TRUE(loading->isVisibleTo(viewer.display()));
  runTask(viewer.setup());
  EXPECT_TRUE(setupRan);
  EXPECT_TRUE(completed);
  EXPECT_FALSE(loading->isVisibleTo(viewer.display()));

  auto bridge = platform::TesselAngleBridge::instance();
  const std::int64_t id = viewer.texture()->textureId;
  ASSERT_TRUE(waitUntil([&] { return viewer.renderedTicks() >= 3 && !bridge->lastFrame(id).isNull(); }));
  const QImage frame = bridge->lastFrame(id);
  EXPECT_EQ(frame.size(), QSize(64, 48));
  const QColor pixel = frame.pixelColor(10, 10);
  EXPECT_NEAR(pixel.red(), 0x33, 2);
  EXPECT_NEAR(pixel.green(), 0x66, 2);
  EXPECT_NEAR(pixel.blue(), 0x99, 2);

  viewer.dispose();
  EXPECT_EQ(viewer.ticker(), nullptr);
  EXPECT_EQ(viewer.renderer(), nullptr);
  EXPECT_TRUE(viewer.gpu().closed());
  ASSERT_TRUE(waitUntil([&] { return !bridge->hasTexture(id); }));
  const std::uint64_t ticks = viewer.renderedTicks();
  testing_support::spinFor(std::chrono::milliseconds(50));
  EXPECT_EQ(viewer.renderedTicks(), ticks);
  EXPECT_FALSE(FrameScheduler::instance().frameScheduled());
}

TEST(SceneViewer, TheRenderHookIsNeverReEnteredAndThePausedAndVisibleFlagsGateTheTicks) {
  SceneViewer::Options options;
  options.size = {32, 32};
  SceneViewer viewer(options);
  runTask(viewer.setup());
  int frameCalls = 0, hookCalls = 0;
  auto gate = std::make_shared<platform::SharedResult<void>>();
  viewer.addFrameCallback([&](double delta) {
    EXPECT_GE(delta, 0);
    ++frameCalls;
  });
  viewer.setRenderHook([&](Scene&, PerspectiveCamera&, tessel_angle::TesselAngleTexture&, double) -> QCoro::Task<void> {
    ++hookCalls;
    auto wait = gate;
    co_await wait->wait();
  });
  ASSERT_TRUE(waitUntil([&] { return hookCalls == 1; }));
  const std::uint64_t ticksBefore = viewer.ticker()->tickCount();
  ASSERT_TRUE(waitUntil([&] { return viewer.ticker()->tickCount() >= ticksBefore + 3; }));
  EXPECT_EQ(hookCalls, 1);  // ticks while the hook runs are skipped
  EXPECT_EQ(frameCalls, 1);

  gate->complete();
  ASSERT_TRUE(waitUntil([&] { return hookCalls == 2; }));
  EXPECT_EQ(frameCalls, 2);
  viewer.setRenderHook([&](Scene&, PerspectiveCamera&, tessel_angle::TesselAngleTexture&, double) -> QCoro::Task<void> {
    ++hookCalls;
    co_return;
  });
  gate->complete();  // (already complete: the second call waits no longer)
  viewer.paused = true;
  const int framesWhilePaused = frameCalls;
  ASSERT_TRUE(waitUntil([&] { return hookCalls >= 5; }));
  EXPECT_LE(frameCalls, framesWhilePaused + 1);  // at most the tick already under way

  viewer.visible = false;
  const int hooks = hookCalls;
  const std::uint64_t ticks = viewer.ticker()->tickCount();
  ASSERT_TRUE(waitUntil([&] { return viewer.ticker()->tickCount() >= ticks + 3; }));
  EXPECT_LE(hookCalls, hooks + 1);
  viewer.dispose();
}

TEST(SceneViewer, TheTransformGizmoIsDrawnInItsAxisColoursAndTheHoveredAxisLightsUp) {
  SceneViewer::Options options;
  options.size = {160, 160};
  options.clearColor = Color::fromHex(0x202020);
  SceneViewer viewer(options);
  runTask(viewer.setup());
  auto& camera = *viewer.camera();
  camera.fov = 50;
  camera.aspect = 1;
  camera.position = {0, 0, 5};
  camera.lookAt({0, 0, 0});
  camera.updateProjectionMatrix();
  auto cube = std::make_shared<Mesh>(MeshGeometry::box(0.2f, 0.2f, 0.2f), std::make_shared<UnlitMaterial>(Color(0.5f, 0.5f, 0.5f)));
  viewer.scene()->add(cube);
  auto controls = std::make_shared<TransformControls>(viewer.camera(), viewer.display());
  controls->size = 3;
  viewer.scene()->add(controls);
  controls->attach(cube);
  viewer.scene()->updateMatrixWorld(true);
  const float s = controls->gizmo().scale.x;
  auto pixelOf = [&](Vector3 world) {
    const Vector3 ndc = camera.project(world);
    return QPoint(int((ndc.x + 1) / 2 * 160), int((1 - ndc.y) / 2 * 160));
  };
  auto bridge = platform::TesselAngleBridge::instance();
  const std::int64_t id = viewer.texture()->textureId;
  auto frameAfterNextRender = [&] {
    const std::uint64_t ticks = viewer.renderedTicks();
    EXPECT_TRUE(waitUntil([&] { return viewer.renderedTicks() >= ticks + 2; }));
    return bridge->lastFrame(id);
  };
  const QPoint xHead = pixelOf({0.55f * s, 0, 0}), yHead = pixelOf({0, 0.55f * s, 0});
  QImage frame = frameAfterNextRender();
  frame.save(testing_support::artefactDir().filePath("scene_viewer_gizmo.png"));
  const QColor x = frame.pixelColor(xHead), y = frame.pixelColor(yHead), middle = frame.pixelColor(77, 83);
  EXPECT_GT(x.red(), 200);
  EXPECT_GT(x.red(), x.green() + 80);
  EXPECT_GT(y.green(), 180);
  EXPECT_GT(y.green(), y.red() + 80);
  // The Z arrow points at the camera: hidden, so the grey cube shows.
  EXPECT_NEAR(middle.red(), middle.blue(), 4);
  EXPECT_GT(middle.red(), 80);  // above the background's 0x20

  // The X handle under the pointer turns yellow.
  controls->pointerHover({Vector2(camera.project({0.4f * s, 0, 0}).x, 0), -1});
  ASSERT_EQ(controls->axis(), std::optional<QString>("X"));
  frame = frameAfterNextRender();
  frame.save(testing_support::artefactDir().filePath("scene_viewer_gizmo_hover.png"));
  const QColor lit = frame.pixelColor(xHead);
  EXPECT_GT(lit.red(), 200);
  EXPECT_GT(lit.green(), 180);
  viewer.dispose();
}

}  // namespace
}  // namespace platform::scene
