// The camera preview end to end in the private two-host network: the simulated controller with
// its vision runtimes on the real ports at the controller's end, the camera page and the
// floating window's viewport at the application's end.

#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/screens/vision/camera_view_screen.h"
#include "core/services/camera/camera_preview_controller.h"
#include "core/services/camera/camera_preview_overlay_controller.h"
#include "core/widgets/camera/camera_preview_viewport.h"
#include "core/widgets/camera/live_camera_preview_viewport.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "tests/support/e2e_network.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;
using testing_support::waitUntil;

TEST(CameraPreviewE2eTest, ThePageShowsTheControllersFramesLeavingPausesAndTheFloatingWindowKeepsThemComing) {
  E2E_NETWORK_OR_SKIP(network);
  testing_support::E2eProcess sim(QStringLiteral(ARM_SIM_PROGRAM),
                                  {"-q", "--address", network.controllerIp, "--arms", "1", "--vision"});
  ASSERT_TRUE(sim.process()->waitForStarted());
  ASSERT_TRUE(waitUntil([&] { return sim.output().contains(QStringLiteral("arm_sim: controller")); }, 20s)) << sim.output().toStdString();

  QTemporaryDir folder;
  platform::ProviderContainer container({applicationSupportFolderProvider.overrideWithValue(folder.path())});
  container.notifier(selectedRobotProvider)
      .set(TextMap{{QStringLiteral("ip"), network.controllerIp},
                   {QStringLiteral("serial"), QStringLiteral("SIMARM0001")},
                   {QStringLiteral("camera_id"), QStringLiteral("camera_left_arm")},
                   {QStringLiteral("camera_connection_mode"), QStringLiteral("connected")}});
  LiveCameraPreviewViewport window(container, true, 12);
  window.resize(280, 168);
  window.show();
  const auto frameCount = [&] { return container.read(cameraPreviewControllerProvider).lastFrameReceivedAt; };

  auto page = std::make_unique<CameraViewScreen>(container);
  page->resize(1280, 900);
  page->show();
  // The picture follows the frame once the worker has decoded it.
  ASSERT_TRUE(waitUntil([&] { return page->preview()->hasFrame() && page->preview()->viewport()->model().frameImage; }, 30s))
      << container.read(cameraPreviewControllerProvider).statusMessage.toStdString();
  EXPECT_EQ(page->preview()->viewport()->badgeText(), QStringLiteral("实时"));
  EXPECT_TRUE(page->preview()->viewport()->model().frameImage);
  const std::optional<qint64> first = frameCount();
  ASSERT_TRUE(waitUntil([&] { return frameCount() > first; }, 10s));

  // Leaving the page pauses the preview at once.
  page.reset();
  EXPECT_TRUE(container.read(cameraPreviewControllerProvider).paused);
  EXPECT_EQ(window.viewport()->badgeText(), QStringLiteral("已暂停"));
  const std::optional<qint64> pausedAt = frameCount();

  // The floating window brings the frames back, without a new start.
  container.notifier(cameraPreviewOverlayProvider)->show();
  ASSERT_TRUE(waitUntil([&] { return frameCount() > pausedAt && window.hasFrame(); }, 10s));
  EXPECT_EQ(window.viewport()->badgeText(), QStringLiteral("实时"));
  EXPECT_EQ(window.viewport()->freshnessText(), QStringLiteral("刚刚"));
}

}  // namespace
}  // namespace core
