// Pictures of the log page with entries and of the fault banner, in both themes, for review (the
// test output folder's "log-page"; under a real X server the screen as well). The banner stands
// between the status bar and the log page, and floats over the top of a control page.

#include "core/screens/app_log_screen.h"
#include "core/screens/arm_command_feedback_banner.h"
#include "core/widgets/shell/control_app_status_bar.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_style.h"
#include "platform/testing/test_support.h"
#include "tests/station/shell_test_support.h"

#include <QGuiApplication>
#include <QImage>
#include <QScreen>

namespace shell_test {
namespace {

using core::AppLogLevel;

class LogPageScreenshotTest : public ShellTest {
 protected:
  void addEntries() {
    log->info(QStringLiteral("system"), QStringLiteral("GUI 已启动"), {{QStringLiteral("version"), platform::toJsonString(QStringLiteral("1.4.0"))}});
    log->info(QStringLiteral("connection"), QStringLiteral("机械臂连接状态：已连接"),
              {{QStringLiteral("previous"), platform::toJsonString(QStringLiteral("连接中"))},
               {QStringLiteral("current"), platform::toJsonString(QStringLiteral("已连接"))}});
    log->add(AppLogLevel::debug, QStringLiteral("render.3d"), QStringLiteral("scene frame skipped"));
    log->warning(QStringLiteral("arm_command"), QStringLiteral("指令被拒绝：机械臂正在运动"),
                 {{QStringLiteral("reason"), platform::toJsonString(QStringLiteral("motion_busy"))}});
    log->add(AppLogLevel::error, QStringLiteral("device_fault"), QStringLiteral("关节 3 跟踪误差超限（故障位 0x001A）"),
             {{QStringLiteral("fault_flags"), 26}, {QStringLiteral("runtime_id"), platform::toJsonString(QStringLiteral("rt-7f3a"))}});
    core::AppLogService::ErrorOptions critical;
    critical.critical = true;
    log->error(QStringLiteral("system.zone"), QStringLiteral("未捕获的 GUI 异常"), critical);
    settle();
  }

  // The connected arm's status: a latched fault with the stop confirmed.
  void writeFault(const QString& armId) {
    core::ArmSessionStatus status;
    status.phase = core::ArmConnectionPhase::operational;
    status.reason = QStringLiteral("driver_reported_fault");
    status.faultFlags = 26;
    status.stopState = QStringLiteral("CONFIRMED");
    status.faultDiagnostic = platform::ordered_json{{"reason", "driver_reported_fault"}, {"runtime_id", "rt-7f3a"}};
    container().notifier(core::armSessionStatusBySlotProvider)
        .set(core::BySlot<core::ArmSessionStatus>().with(core::ArmSlot::left, status));
    container().notifier(core::armSessionStatusByArmIdProvider)
        .set(core::ByArmId<core::ArmSessionStatus>().with(armId, status));
  }

  void save(QWidget* what, const QString& name) {
    QDir dir = testing_support::artefactDir();
    dir.mkpath(QStringLiteral("log-page"));
    dir.cd(QStringLiteral("log-page"));
    ASSERT_TRUE(what->grab().toImage().save(dir.filePath(name + QStringLiteral(".png"))));
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
      what->screen()->grabWindow(0).save(dir.filePath(name + QStringLiteral("-screen.png")));
    }
  }
};

TEST_F(LogPageScreenshotTest, LogPageAndFaultBannerInBothThemes) {
  // In a real window the application's style and palette are in force, as in the program.
  if (QGuiApplication::platformName() == QLatin1String("xcb")) installLumaverilApplicationTheme();
  addEntries();
  makeShell(QSize(1200, 800));
  connectFakeArm(core::ArmSlot::left, QStringLiteral("SIMARM0001"), QStringLiteral("left_arm"));
  settle();
  for (const core::AppThemeMode mode : {core::AppThemeMode::light, core::AppThemeMode::dark}) {
    container().notifier(core::appThemeModeProvider).set(mode);
    const QString theme = mode == core::AppThemeMode::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
    writeFault(QStringLiteral("left_arm"));
    settle();

    click(byKey(shell, navigationKey(ControlAppTab::logs)));
    settle();
    ASSERT_EQ(shell->currentTab(), ControlAppTab::logs);
    auto* banner = byKey<ArmCommandFeedbackBanner>(shell, QStringLiteral("shell.fault-banner.content"));
    ASSERT_NE(banner, nullptr);
    ASSERT_TRUE(banner->hasContent());
    // On the log page the banner stands between the status bar and the page.
    QWidget* slot = byKey(shell, QStringLiteral("shell.fault-banner"));
    ASSERT_TRUE(slot->isVisible());
    EXPECT_GE(slot->geometry().top(), shell->statusBar()->geometry().bottom());
    EXPECT_LE(slot->geometry().bottom(), shell->currentPage()->geometry().top());
    save(shell, QStringLiteral("logs") + theme);

    // The details dialog over the page.
    click(byKey(banner, QStringLiteral("fault.details")));
    ASSERT_TRUE(testing_support::waitUntil([&] { return byKey(shell->window(), QStringLiteral("fault.details.close")) != nullptr; }));
    settle();
    save(shell, QStringLiteral("fault-details") + theme);
    click(byKey(shell->window(), QStringLiteral("fault.details.close")));
    ASSERT_TRUE(testing_support::waitUntil([&] { return byKey(shell->window(), QStringLiteral("fault.details.close")) == nullptr; }));

    // On a control page the banner covers the top of the page below the status bar.
    click(byKey(shell, navigationKey(ControlAppTab::joints)));
    settle();
    EXPECT_TRUE(slot->isVisible());
    EXPECT_LT(slot->geometry().top(), shell->currentPage()->geometry().bottom());
    save(shell, QStringLiteral("joints-fault") + theme);
  }
}

}  // namespace
}  // namespace shell_test
