// Pictures of the VR page for review, in real time over loopback with the simulated controller
// (one arm) and the headset peer: without a headset, with the headset joined, and with VR on while
// the hand follows with its grip held (the arm moved, the target frame drawn), in both themes,
// narrow and wide. They are saved in the test output folder ("vr-page"); under a real X server
// (platform xcb) the screen as well.

#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/vr_providers.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/screens/vr/vr_teleoperation_screen.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "platform/async/durations.h"
#include "platform/scene/scene_node.h"
#include "platform/testing/test_support.h"
#include "tests/core/screens/vr/vr_link_fixture.h"
#include "tests/support/background_task.h"
#include "tests/support/sim_arms.h"
#include "tests/support/widget_keys.h"

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace std::chrono_literals;
using core::ArmSlot;
using testing_support::byKey;
using testing_support::runTask;
using testing_support::waitUntil;

QString textOf(QWidget* root, const char* key) {
  QWidget* widget = byKey(root, QString::fromLatin1(key));
  return widget ? widget->property("text").toString() : QString();
}

TEST(VrPageScreenshotTest, WithoutAndWithTheHeadsetAndWhileFollowingInBothThemesNarrowAndWide) {
  QDir dir = testing_support::artefactDir();
  dir.mkpath(QStringLiteral("vr-page"));
  dir.cd(QStringLiteral("vr-page"));
  // The simulator shares the machine with the rest of the suite: its replies get the bound a busy
  // machine needs, not the program's 2 s. It also answers on this test's event loop, which the
  // view's renders at each new size hold up for seconds there: an anchor read before such a
  // hold-up has run out when VR asks for the hold ("time_anchor_expired"), so its lifetimes get room.
  platform::ScopedDurationOverride replies{core::kArmCommandReplyTimeout, 10s};
  testing_support::SimArms arms;
  QString error;
  ASSERT_TRUE(arms.start({.stateRateHz = 100.0, .armCount = 1, .timeContractScale = 8.0}, &error)) << error.toStdString();
  QTemporaryDir folder;
  platform::ProviderContainer container({core::applicationSupportFolderProvider.overrideWithValue(folder.path())});
  platform::Subscription live = container.listen(core::robotStateListenerProvider, [](const std::monostate&) {});
  const auto pose = [&] { return container.read(core::endEffectorPoseBySlotProvider).value(ArmSlot::left); };
  runTask(arms.connectArm(container, 0), 20s);
  ASSERT_TRUE(waitUntil([&] { return pose().has_value(); }, 10s));

  auto network = std::make_shared<vr_test::RecordingNetwork>();
  network->list = {vr_test::wifi("192.168.31.7")};
  core::VrLinkOptions options;
  options.port = 0;
  options.bindAddress = QHostAddress::LocalHost;
  options.network = network;
  auto page = std::make_unique<VRTeleoperationScreen>(container, options);
  page->resize(1440, 900);
  page->show();
  ASSERT_TRUE(waitUntil([&] { return page->state().hasServer(); }));
  const auto drawn = [&] {
    core::Arm3DViewState& s = page->view()->state();
    EXPECT_TRUE(waitUntil([&] { return s._viewer && s.mounted() && s.renderCount > 0; }, 20s));
    testing_support::spinFor(400ms);
  };
  const auto save = [&](const QString& scene) {
    const bool dark = LumaverilThemeMode::instance().brightness() == LumaverilBrightness::dark;
    for (const auto& [name, size] : {std::pair{"wide", QSize(1440, 900)}, std::pair{"narrow", QSize(760, 980)}}) {
      page->resize(size);
      drawn();
      EXPECT_EQ(page->sideBySide(), size.width() >= 900) << name;
      const QString file = QStringLiteral("%1-%2-%3").arg(scene, QString::fromLatin1(name),
                                                         dark ? QStringLiteral("dark") : QStringLiteral("light"));
      EXPECT_TRUE(page->grab().toImage().save(dir.filePath(file + QStringLiteral(".png"))));
      if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        page->screen()->grabWindow(0).save(dir.filePath(file + QStringLiteral("-screen.png")));
      }
    }
  };

  std::unique_ptr<vr_headset::VrHeadset> headset;
  for (const LumaverilBrightness brightness : {LumaverilBrightness::light, LumaverilBrightness::dark}) {
    LumaverilThemeMode::instance().setBrightness(brightness);
    save(QStringLiteral("no-headset"));

    headset = std::make_unique<vr_headset::VrHeadset>();
    headset->connectTo(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(page->state().port())));
    ASSERT_TRUE(waitUntil([&] { return headset->welcome().has_value() && container.read(core::vrClientConnectedProvider); }));
    EXPECT_TRUE(textOf(page.get(), "vr.link.text").startsWith(QStringLiteral("VR 已连接 · 192.168.31.7:")));
    save(QStringLiteral("headset"));

    // VR on by the switch; follow and grip, then the hand moves 2 cm along y.
    testing_support::click(byKey(page.get(), QStringLiteral("vr.enable.switch")));
    ASSERT_TRUE(waitUntil([&] {
      return container.read(core::vrDynamicModeActivatedBySlotProvider).value(ArmSlot::left) == true;
    }, 20s)) << [&] {
      std::string log;
      for (const core::AppLogEntry& entry : container.read(core::appLogServiceProvider)->entries()) {
        log += "\n  " + entry.category.toStdString() + ": " + entry.message.toStdString();
        for (const auto& [key, value] : entry.details) log += " " + key.toStdString() + "=" + value.toStdString();
      }
      return "hold mode not confirmed; the log:" + log;
    }();
    const core::Pose start = *pose();
    // One arm: the selected hand (the right one at start) drives it.
    headset->sendLeft = false;
    headset->pressA(true);
    headset->pressA(false);
    headset->right().grip = 1.0;
    headset->sendHands();
    ASSERT_TRUE(waitUntil([&] { return container.read(core::vrZeroEefPoseProvider(QStringLiteral("right"))).has_value(); }));
    for (int i = 1; i <= 10; ++i) {
      headset->right().posY += 0.002;
      headset->sendHands();
    }
    ASSERT_TRUE(waitUntil([&] { return pose() && std::abs(pose()->y - (start.y + 0.02)) < 2e-3; }, 20s));
    EXPECT_EQ(textOf(page.get(), "vr.keys.follow.status"), QStringLiteral("跟踪中"));
    EXPECT_EQ(textOf(page.get(), "vr.keys.grip.status"), QStringLiteral("已握持"));
    EXPECT_EQ(textOf(page.get(), "vr.keys.trigger.status"), QStringLiteral("实时映射"));
    EXPECT_EQ(textOf(page.get(), "vr.view.zero"), QStringLiteral("零点已锁定"));
    const auto marker = page->view()->state().framingExcludedNodes.front().lock();
    EXPECT_TRUE(marker && marker->visible) << "the target frame is drawn";
    save(QStringLiteral("following"));

    // Back to the start: VR off, the hand let go, the headset gone.
    testing_support::click(byKey(page.get(), QStringLiteral("vr.enable.switch")));
    ASSERT_TRUE(waitUntil([&] { return !page->state().stopping() && !container.read(core::vrGlobalEnabledProvider); }, 20s));
    headset->right().grip = 0.0;
    headset->right().posY = 0.0;
    headset->sendHands();
    headset.reset();
    ASSERT_TRUE(waitUntil([&] { return !container.read(core::vrClientConnectedProvider); }, 10s));
    container.notifier(core::vrLastSentPoseProvider(QStringLiteral("right"))).set(std::nullopt);
  }
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);

  page.reset();
  live.cancel();
  runTask(container.disposeAsync());
  arms.disposeLinks();
}

}  // namespace
