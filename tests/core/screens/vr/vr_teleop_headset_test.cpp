// The whole VR chain in real time over loopback: the headset peer joins the VR page's server,
// follows and grips with both hands and moves them; both simulated arms move through the page's
// mapping, the senders, the target sessions and the coordinators. The headset dropping its
// connection stops, disables and releases both arms.

#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/vr_providers.h"
#include "core/screens/vr/vr_teleoperation_screen.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "platform/testing/test_support.h"
#include "tests/core/screens/vr/vr_link_fixture.h"
#include "tests/support/background_task.h"
#include "tests/support/sim_arms.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace std::chrono_literals;
using core::ArmSlot;
using testing_support::runTask;
using testing_support::waitUntil;

TEST(VrTeleopHeadsetTest, TheHeadsetMovesBothArmsAndItsDisconnectStopsDisablesAndReleasesThem) {
  testing_support::SimArms arms;
  QString error;
  ASSERT_TRUE(arms.start({.stateRateHz = 100.0, .armCount = 2}, &error)) << error.toStdString();
  QTemporaryDir folder;
  platform::ProviderContainer container({core::applicationSupportFolderProvider.overrideWithValue(folder.path())});
  platform::Subscription live = container.listen(core::robotStateListenerProvider, [](const std::monostate&) {});
  const auto pose = [&](ArmSlot slot) { return container.read(core::endEffectorPoseBySlotProvider).value(slot); };
  for (int arm : {0, 1}) runTask(arms.connectArm(container, arm), 20s);
  ASSERT_TRUE(waitUntil([&] { return pose(ArmSlot::left) && pose(ArmSlot::right); }, 10s));

  auto network = std::make_shared<vr_test::RecordingNetwork>();
  network->list = {vr_test::wifi("192.168.31.7")};
  core::VrLinkOptions options;
  options.port = 0;
  options.bindAddress = QHostAddress::LocalHost;
  options.network = network;
  auto page = std::make_unique<VRTeleoperationScreen>(container, options);
  page->show();
  ASSERT_TRUE(waitUntil([&] { return page->state().hasServer(); }));
  vr_headset::VrHeadset headset;
  headset.connectTo(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(page->state().port())));
  ASSERT_TRUE(waitUntil([&] { return headset.welcome().has_value(); }));

  testing_support::Background<void> on(page->state()._onVrEnabledChanged(true));
  ASSERT_TRUE(waitUntil([&] { return on.done(); }, 20s));
  ASSERT_TRUE(container.read(core::vrGlobalEnabledProvider));

  // Follow on both hands, then the grips: the zeros are recorded.
  headset.pressA(true);
  headset.pressA(false);
  headset.left().grip = 1.0;
  headset.right().grip = 1.0;
  headset.sendHands();
  ASSERT_TRUE(waitUntil([&] {
    return container.read(core::vrZeroEefPoseProvider(QStringLiteral("left"))) &&
           container.read(core::vrZeroEefPoseProvider(QStringLiteral("right")));
  }));
  const core::Pose leftStart = *pose(ArmSlot::left);
  const core::Pose rightStart = *pose(ArmSlot::right);
  // The hands move in small steps, as a headset streams them.
  for (int i = 1; i <= 10; ++i) {
    headset.left().posX += 0.002;
    headset.right().posZ += 0.002;
    headset.sendHands();
  }
  const auto near = [](double a, double b) { return std::abs(a - b) < 2e-3; };
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto l = pose(ArmSlot::left);
        const auto r = pose(ArmSlot::right);
        return l && r && near(l->x, leftStart.x + 0.02) && near(l->z, leftStart.z) && near(r->z, rightStart.z + 0.02) &&
               near(r->x, rightStart.x);
      },
      20s))
      << "left x " << pose(ArmSlot::left)->x - leftStart.x << ", right z " << pose(ArmSlot::right)->z - rightStart.z;

  // The headset goes away without a word: VR off, both arms stopped, disabled and released.
  headset.dropTcp();
  ASSERT_TRUE(waitUntil([&] { return !container.read(core::vrClientConnectedProvider); }, 10s));
  EXPECT_FALSE(container.read(core::vrGlobalEnabledProvider));
  ASSERT_TRUE(waitUntil([&] { return !page->state().stopping(); }, 20s));
  for (int arm : {0, 1}) {
    for (int joint = 1; joint <= 6; ++joint) EXPECT_FALSE(arms.sim->arm(arm).jointEnabled(joint)) << arm << "/" << joint;
    EXPECT_EQ(arms.sim->arm(arm).stopState(), "CONFIRMED") << arm;
    const auto coordinator = container.read(core::armCommandCoordinatorForArmIdProvider(arms.armId(arm)));
    ASSERT_NE(coordinator, nullptr);
    EXPECT_FALSE(coordinator->hasActiveOperation(page->state()._commandOwnerForSlot(arm == 0 ? ArmSlot::left : ArmSlot::right)));
  }
  EXPECT_FALSE(page->state().boundToSlot(ArmSlot::left));
  EXPECT_FALSE(page->state().boundToSlot(ArmSlot::right));

  page.reset();
  live.cancel();
  runTask(container.disposeAsync());
  arms.disposeLinks();
}

}  // namespace
