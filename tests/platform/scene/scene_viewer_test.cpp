#include "platform/scene/scene_viewer.h"

#include "platform/async/shared_result.h"
#include "platform/gpu/tessel_angle_bridge.h"
#include "platform/scene/frame_scheduler.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_node.h"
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

}  // namespace
}  // namespace platform::scene
