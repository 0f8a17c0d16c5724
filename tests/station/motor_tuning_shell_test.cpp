// The administrator tools of the status bar open the motor tuning dialog of the active arm: an
// arm of the simulated controller connected through the connect step, developer mode on for its
// serial, the developer chip pressed; the dialog reads the controller's tuning and shows the
// arm's live joint positions.

#include "core/communication/controller_endpoints.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/widgets/shell/control_app_status_bar.h"
#include "core/widgets/shell/control_app_tabs.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/device/motor_tuning_admin_section.h"
#include "platform/testing/test_support.h"
#include "tests/station/shell_test_support.h"
#include "tests/support/sim_arms.h"

#include <QLineEdit>

#include <gtest/gtest.h>

namespace shell_test {
namespace {

using testing_support::byKey;
using testing_support::click;
using testing_support::runTask;
using testing_support::waitUntil;

class MotorTuningShellTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    QString error;
    ASSERT_TRUE(arms.start({.stateRateHz = 50.0, .armCount = 1}, &error)) << error.toStdString();
    endpoints = std::make_unique<core::ScopedControllerEndpoints>(core::ControllerEndpoints{arms.sim->controlPort(), 0, 0});
  }
  void TearDown() override {
    arms.disposeLinks();
    ShellTest::TearDown();
  }
  testing_support::SimArms arms;
  std::unique_ptr<core::ScopedControllerEndpoints> endpoints;
};

TEST_F(MotorTuningShellTest, TheDeveloperChipOpensTheTuningOfTheActiveArm) {
  makeShell(QSize(1400, 900));
  const core::ArmConnection arm = runTask(arms.connectArm(container(), 0));
  ASSERT_TRUE(waitUntil([&] { return container().read(core::activeJointStatesProvider).size() == 6; }));
  auto configs = container().notifier(core::robotDeviceConfigsProvider);
  core::DeviceConfig config = configs->configForSerial(arm.serial);
  config.developerMode = true;
  configs->observeConfigForSerial(config, arm.serial);
  click(byKey(shell, navigationKey(ControlAppTab::joints)));
  settle();
  ASSERT_NE(shell->statusBar(), nullptr);
  QWidget* chip = shell->statusBar()->findChild<QWidget*>(QStringLiteral("shell.status.developer"));
  ASSERT_TRUE(chip != nullptr && chip->isVisible());
  click(chip);

  ASSERT_TRUE(waitUntil([&] {
    settle(1);
    return byKey<QLineEdit>(shell->window(), QStringLiteral("admin.parameter.2-ff_kp")) != nullptr;
  }));
  EXPECT_EQ(byKey<QLineEdit>(shell->window(), QStringLiteral("admin.parameter.2-ff_kp"))->text(), QStringLiteral("20.0"));
  // The arm's joint positions at the moment of opening.
  const QString shown = byKey<LumaverilParagraph>(shell->window(), QStringLiteral("admin.initial.positions"))->text();
  EXPECT_TRUE(shown.startsWith(QStringLiteral("J1 "))) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QStringLiteral("  J6 "))) << shown.toStdString();

  click(byKey(shell->window(), QStringLiteral("admin.close")));
  ASSERT_TRUE(waitUntil([&] {
    settle(1);
    return byKey(shell->window(), QStringLiteral("admin.dialog")) == nullptr;
  }));
}

}  // namespace
}  // namespace shell_test
