// The shell with two arms of the simulated controller, connected over loopback by the connect
// step's provider writes: the tab the connection selects, switching the active arm, clearing
// arms, and the log of the connection changes.

#include "core/providers/connected_arm_names.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/widgets/shell/control_app_status_bar.h"
#include "core/widgets/shell/placeholder_screen.h"
#include "core/widgets/shell/status_summary_chip.h"
#include "platform/testing/test_support.h"
#include "tests/station/shell_test_support.h"
#include "tests/support/sim_arms.h"

namespace shell_test {
namespace {

using core::ArmSlot;
using testing_support::runTask;

class ShellArmSimTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    QString error;
    ASSERT_TRUE(arms.start({.stateRateHz = 50.0}, &error)) << error.toStdString();
  }
  void TearDown() override {
    arms.disposeLinks();
    ShellTest::TearDown();
  }

  QString armId(int arm) const { return arms.armId(arm); }
  QCoro::Task<core::ArmConnection> connectArm(int arm) { return arms.connectArm(container(), arm); }

  QString deviceChipValue() const {
    auto* chip = shell->statusBar() != nullptr ? shell->statusBar()->deviceChip() : nullptr;
    return chip != nullptr ? chip->config().value : QString();
  }

  testing_support::SimArms arms;
};

TEST_F(ShellArmSimTest, TwoArmsConnectSwitchAndClear) {
  makeShell(QSize(1200, 800));
  auto* page = qobject_cast<DiscoveryScreen*>(shell->connectionPageKey()->currentState());
  ASSERT_NE(page, nullptr);

  // The first arm: the connection page calls back and the joint page shows.
  const core::ArmConnection left = runTask(connectArm(0));
  page->armConnected();
  settle();
  EXPECT_TRUE(shell->isConnected());
  EXPECT_EQ(shell->currentTab(), ControlAppTab::joints);
  EXPECT_EQ(shell->currentPage()->objectName(), QStringLiteral("screen.joints"));
  EXPECT_EQ(deviceChipValue(), left.displayName);
  // The shell started the arm-state listener: frames arrive, the arm is ready to move and the
  // connection chip shows the frame rate with its pulsing dot.
  ASSERT_TRUE(testing_support::waitUntil([&] {
    settle(1);
    const StatusSummaryChip* chip = shell->statusBar()->connectionChip();
    return container().read(core::activeArmOperationalProvider) && chip->config().value.endsWith(QStringLiteral(" Hz"));
  }));
  EXPECT_EQ(shell->statusBar()->connectionChip()->indicator(), StatusSummaryChip::Indicator::pulsingDot);

  // The second arm becomes the active one.
  const core::ArmConnection right = runTask(connectArm(1));
  settle();
  EXPECT_EQ(container().read(core::activeArmIdProvider), armId(1));
  EXPECT_EQ(deviceChipValue(), right.displayName);

  // Switching by slot and by arm id.
  shell->setActiveArmSlot(ArmSlot::left);
  settle();
  EXPECT_EQ(container().read(core::activeArmIdProvider), armId(0));
  EXPECT_EQ(container().read(core::communicatorProvider), arms.links[0]);
  EXPECT_EQ(container().read(core::activeArmConnectionProvider), left);
  EXPECT_EQ(deviceChipValue(), left.displayName);
  shell->setActiveArmId(armId(1));
  EXPECT_EQ(container().read(core::activeArmSlotProvider), ArmSlot::right);
  EXPECT_EQ(container().read(core::communicatorProvider), arms.links[1]);

  // The disconnect takes the targets by arm id, disposes their links and clears them: the left
  // arm first, then the right one.
  std::vector<core::ConnectedRobotTarget> targets = shell->connectedRobotTargets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].armId, armId(0));
  EXPECT_EQ(targets[0].slot, ArmSlot::left);
  EXPECT_EQ(targets[0].communicator, arms.links[0]);
  runTask(targets[0].communicator->dispose());
  shell->clearRobotConnectionState({targets[0]});
  settle();
  EXPECT_EQ(container().read(core::activeArmIdProvider), armId(1));
  EXPECT_EQ(container().read(core::activeArmSlotProvider), ArmSlot::right);
  EXPECT_TRUE(shell->isConnected());
  EXPECT_EQ(shell->connectedRobotTargets().size(), 1u);

  runTask(targets[1].communicator->dispose());
  shell->clearRobotConnectionState(shell->connectedRobotTargets());
  settle();
  EXPECT_FALSE(shell->isConnected());
  EXPECT_EQ(container().read(core::connectionStatusProvider), QStringLiteral("未连接"));
  EXPECT_EQ(container().read(core::activeArmSlotProvider), ArmSlot::left);
  EXPECT_NE(qobject_cast<PlaceholderScreen*>(shell->currentPage()), nullptr);
  EXPECT_TRUE(testing_support::waitUntil([&] { return arms.sim->bridgeConnectionCount(0) == 0 && arms.sim->bridgeConnectionCount(1) == 0; }));

  // The log tells the story: arms updated as they came and went, then disconnected.
  std::vector<QString> armChanges;
  for (const core::AppLogEntry& e : entriesIn(QStringLiteral("connection"))) {
    if (e.message == QStringLiteral("机械臂连接状态已更新") || e.message == QStringLiteral("机械臂已断开")) {
      armChanges.push_back(e.message + QStringLiteral(" ") + core::textMapValue(e.details, QStringLiteral("slots")).value_or("") +
                           QStringLiteral(" ") + core::textMapValue(e.details, QStringLiteral("arm_ids")).value_or("") +
                           QStringLiteral(" ") + core::textMapValue(e.details, QStringLiteral("connected_count")).value_or(""));
    }
  }
  EXPECT_EQ(armChanges, (std::vector<QString>{
                            QStringLiteral("机械臂连接状态已更新 left ") + armId(0) + QStringLiteral(" 1"),
                            QStringLiteral("机械臂连接状态已更新 left,right ") + armId(0) + "," + armId(1) + QStringLiteral(" 2"),
                            QStringLiteral("机械臂连接状态已更新 right ") + armId(1) + QStringLiteral(" 1"),
                            QStringLiteral("机械臂已断开   0"),
                        }));
  // The status text changes of the active arm are logged too, down to "未连接".
  QStringList statusTexts;
  for (const core::AppLogEntry& e : entriesIn(QStringLiteral("connection"))) {
    if (e.message.startsWith(QStringLiteral("机械臂连接状态："))) statusTexts << core::textMapValue(e.details, "current").value_or("");
  }
  EXPECT_EQ(statusTexts.size() >= 2 ? statusTexts.front() : QString(), QStringLiteral("连接中"));
  EXPECT_EQ(statusTexts.isEmpty() ? QString() : statusTexts.back(), QStringLiteral("未连接"));
}

// With two arms, the one that is not active shows its stalled or lost link on its segment of the
// status bar's arm selector, and every arm's link changes are logged under its name.
TEST_F(ShellArmSimTest, EveryConnectedArmsLinkTroubleIsShownAndLoggedByName) {
  makeShell(QSize(1400, 800));
  auto* page = qobject_cast<DiscoveryScreen*>(shell->connectionPageKey()->currentState());
  ASSERT_NE(page, nullptr);
  const core::ArmConnection left = runTask(connectArm(0));
  const core::ArmConnection right = runTask(connectArm(1));
  page->armConnected();
  shell->setActiveArmSlot(ArmSlot::left);
  settle();
  const auto segmentText = [&](const QString& armId) {
    QWidget* segment = shell->findChild<QWidget*>(QStringLiteral("shell.arm-selector.arm.") + armId);
    return segment != nullptr ? segment->toolTip() : QString();
  };
  const auto logged = [&](const QString& message) {
    for (const core::AppLogEntry& e : entriesIn(QStringLiteral("connection"))) {
      if (e.message == message) return true;
    }
    return false;
  };
  ASSERT_TRUE(testing_support::waitUntil([&] {
    settle(1);
    return container().read(core::activeArmOperationalProvider) && !segmentText(armId(1)).isEmpty();
  }));
  const QString rightName = segmentText(armId(1));
  EXPECT_FALSE(rightName.contains(QStringLiteral("状态超时")));

  // The right arm's frames stop: its segment and the log say so, naming it.
  arms.sim->setFramesPaused(1, true);
  EXPECT_TRUE(testing_support::waitUntil([&] {
    settle(1);
    return segmentText(armId(1)) == rightName + QStringLiteral(" · 状态超时");
  }, 10s)) << segmentText(armId(1)).toStdString();
  EXPECT_EQ(segmentText(armId(0)).contains(QStringLiteral("状态超时")), false);
  EXPECT_TRUE(testing_support::waitUntil([&] {
    return logged(QStringLiteral("机械臂连接状态：状态超时 · ") + core::armLogName(right));
  }));
  arms.sim->setFramesPaused(1, false);
  EXPECT_TRUE(testing_support::waitUntil([&] {
    settle(1);
    return segmentText(armId(1)) == rightName;
  }, 10s)) << segmentText(armId(1)).toStdString();
  EXPECT_TRUE(logged(QStringLiteral("机械臂连接状态：已连接 · ") + core::armLogName(right)));

  // The active arm's link ends: the connection's own status entry names it too.
  arms.sim->closeBridgeConnections(0);
  EXPECT_TRUE(testing_support::waitUntil([&] {
    settle(1);
    return logged(QStringLiteral("机械臂连接状态：未连接 · ") + core::armLogName(left));
  }, 10s));
}

}  // namespace
}  // namespace shell_test
