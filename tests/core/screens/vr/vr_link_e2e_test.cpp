// The headset program at the controller's end of the private test network (no default route)
// finds the VR page at the application's end by its discovery beacon, joins, is greeted with the
// page's address and gets the joint frames of a simulated arm connected as the connect step does.

#include "core/providers/arm_state_providers.h"
#include "core/providers/vr_providers.h"
#include "core/screens/vr/vr_teleoperation_screen.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "platform/testing/test_support.h"
#include "support/e2e_network.h"
#include "tests/support/sim_arms.h"

#include <gtest/gtest.h>

namespace {

using testing_support::runTask;
using testing_support::waitUntil;

TEST(VrLinkE2eTest, HeadsetAtTheControllersEndFindsThePageByItsBeaconAndGetsJointFrames) {
  E2E_NETWORK_OR_SKIP(network);
  testing_support::SimArms arms;
  QString error;
  ASSERT_TRUE(arms.start({.stateRateHz = 50.0, .armCount = 1}, &error)) << error.toStdString();
  platform::ProviderContainer container;
  platform::Subscription live = container.listen(core::robotStateListenerProvider, [](const std::monostate&) {});
  runTask(arms.connectArm(container, 0), std::chrono::seconds(20));
  ASSERT_TRUE(waitUntil([&] { return container.read(core::activeJointStatesProvider).size() == 6; }));

  // The page as the application opens it: port 8899 on every interface, the beacon to UDP 8898,
  // the machine's own interfaces.
  VRTeleoperationScreen page(container, core::VrLinkOptions{});
  ASSERT_TRUE(waitUntil([&] { return page.state().hasServer(); }, std::chrono::seconds(10)));
  EXPECT_EQ(page.state().port(), 8899);
  ASSERT_TRUE(page.state().localIp().has_value());

  testing_support::E2eProcess headset(QStringLiteral(VR_HEADSET_PROGRAM), {QStringLiteral("--discover"),
                                                                            QStringLiteral("--exit-after"), QStringLiteral("5")});
  ASSERT_TRUE(waitUntil([&] { return headset.process()->state() == QProcess::NotRunning; }, std::chrono::seconds(30)))
      << headset.output().toStdString();
  const QString output = headset.output();
  EXPECT_EQ(headset.process()->exitCode(), 0) << output.toStdString();
  EXPECT_TRUE(output.contains(QStringLiteral("beacon: %1:8899").arg(*page.state().localIp()))) << output.toStdString();
  EXPECT_TRUE(output.contains(QStringLiteral("\"server_ip\":\"%1\"").arg(*page.state().localIp()))) << output.toStdString();
  EXPECT_TRUE(network.appIps().contains(*page.state().localIp())) << page.state().localIp()->toStdString();
  EXPECT_TRUE(output.contains(QStringLiteral("joint_frames="))) << output.toStdString();
  EXPECT_TRUE(output.contains(QStringLiteral("errors=\n")) || output.trimmed().endsWith(QStringLiteral("errors=")))
      << output.toStdString();
}

}  // namespace
