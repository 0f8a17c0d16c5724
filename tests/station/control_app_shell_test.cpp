#include "core/providers/app_shell_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/providers/state_file_notices.h"
#include "core/providers/unsaved_work_providers.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/widgets/shell/control_app_discovery_top_bar.h"
#include "core/widgets/shell/control_app_navigation_dock.h"
#include "core/widgets/shell/control_app_status_bar.h"
#include "core/widgets/shell/disconnect_exit_dialogs.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_sliding_pill_toggle.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "core/widgets/shell/operation_preflight_dialog.h"
#include "core/widgets/shell/page_navigator.h"
#include "core/widgets/shell/placeholder_screen.h"
#include "core/widgets/shell/shell_icon_button.h"
#include "platform/async/detach.h"
#include "platform/async/shared_result.h"
#include "platform/testing/test_support.h"
#include "tests/core/screens/dialog_test_support.h"
#include "tests/station/shell_test_support.h"
#include "tests/station/toast_log.h"

#include <QDir>
#include <QFile>
#include <QLabel>

namespace shell_test {
namespace {

using core::ArmSlot;

std::vector<QString> names(const std::vector<ControlAppTab>& tabs) {
  std::vector<QString> out;
  for (ControlAppTab tab : tabs) out.push_back(name(tab));
  return out;
}

using Names = std::vector<QString>;

TEST(ControlAppTabsTest, TabsForLayoutAndGroupDividers) {
  struct Case {
    bool compact;
    bool camera;
    Names tabs;
    std::vector<int> dividers;
  } cases[] = {
      {true, false, {"connection", "interaction", "teaching", "apps", "logs"}, {}},
      {true, true, {"connection", "interaction", "teaching", "camera", "apps", "logs"}, {}},
      {false, false, {"connection", "joints", "teaching", "pose", "interaction", "apps", "logs"}, {4}},
      {false, true, {"connection", "joints", "teaching", "pose", "interaction", "camera", "apps", "logs"}, {4}},
  };
  for (const Case& c : cases) {
    const std::vector<ControlAppTab> tabs = controlAppTabsForLayout(c.compact, c.camera);
    EXPECT_EQ(names(tabs), c.tabs) << c.compact << c.camera;
    std::vector<int> dividers;
    for (int i = -1; i <= static_cast<int>(tabs.size()); ++i) {
      if (shouldInsertGroupDivider(tabs, i, c.compact)) dividers.push_back(i);
    }
    EXPECT_EQ(dividers, c.dividers) << c.compact << c.camera;
  }
  EXPECT_EQ(textForm(ControlAppTab::peripheral), QStringLiteral("ControlAppTab.peripheral"));
  EXPECT_EQ(navigationKey(ControlAppTab::logs), QStringLiteral("shell.navigation.logs"));
  EXPECT_EQ(core::textForm(core::AppShellCommand::disconnectRobot), QStringLiteral("AppShellCommand.disconnectRobot"));
}

using ControlAppShellTest = ShellTest;

// The window width decides the layout class at 1024; the camera tab comes with a connected arm
// that has a camera id (unless its camera is switched off).
TEST_F(ControlAppShellTest, TabsByWindowWidthAndCamera) {
  struct Case {
    int width;
    bool camera;
    std::size_t tabs;
    bool fixedWidthDock;
  } cases[] = {
      {1023, false, 5, false},
      {1023, true, 6, false},
      {1024, false, 7, false},
      {1024, true, 8, true},
  };
  makeShell(QSize(1200, 800));
  for (const Case& c : cases) {
    container().notifier(core::connectedArmsProvider).set({});
    container().notifier(core::connectionStatusProvider).set(QStringLiteral("未连接"));
    connectFakeArm(ArmSlot::left, QStringLiteral("SN1"), QStringLiteral("arm-a"),
                   c.camera ? std::optional<QString>(QStringLiteral("cam-1")) : std::nullopt);
    shell->resize(c.width, 800);
    settle();
    EXPECT_EQ(shell->isCompactLayout(), c.width < 1024) << c.width;
    EXPECT_EQ(shell->tabs().size(), c.tabs) << c.width << " camera " << c.camera;
    EXPECT_EQ(shell->hasCameraTab(), c.camera);
    ASSERT_NE(shell->dock(), nullptr);
    EXPECT_EQ(shell->dock()->items().size(), static_cast<qsizetype>(c.tabs));
    EXPECT_EQ(shell->dock()->model().fixedWidth, c.fixedWidthDock) << c.width;
    if (c.fixedWidthDock) EXPECT_EQ(shell->dock()->size(), QSize(600, 79));
    // Every tab's item carries its key.
    for (ControlAppTab tab : shell->tabs()) EXPECT_NE(byKey(shell, navigationKey(tab)), nullptr) << name(tab).toStdString();
  }

  // Camera switched off, or no camera id: no camera tab.
  core::ArmConnection off = testArmConnection(ArmSlot::left, QStringLiteral("SN1"), QStringLiteral("arm-a"), QStringLiteral("cam-1"));
  off.cameraConnectionMode = core::CameraConnectionMode::disconnected;
  core::writeOperationalArm(container(), off, links.back());
  settle();
  EXPECT_FALSE(shell->hasCameraTab());
  // The status text "已连接" alone counts as connected.
  container().notifier(core::connectedArmsProvider).set({});
  container().notifier(core::connectedArmInstancesProvider).set({});
  container().notifier(core::connectionStatusProvider).set(QStringLiteral("已连接"));
  settle();
  EXPECT_TRUE(shell->isConnected());
  container().notifier(core::connectionStatusProvider).set(QStringLiteral("连接中"));
  settle();
  EXPECT_FALSE(shell->isConnected());
}

// The selected tab follows a change of the tab list one turn after the build that changed it.
TEST_F(ControlAppShellTest, SelectionFollowsTheTabListATurnLater) {
  connectFakeArm(ArmSlot::left, QStringLiteral("SN1"), QStringLiteral("arm-a"), QStringLiteral("cam-1"));
  makeShell(QSize(1200, 800));
  click(byKey(shell, navigationKey(ControlAppTab::pose)));
  settle();
  ASSERT_EQ(shell->currentTab(), ControlAppTab::pose);

  // Narrower than 1024: the frame built now keeps index 3; a turn later "interaction" is selected.
  shell->resize(1023, 800);
  EXPECT_TRUE(shell->isCompactLayout());
  EXPECT_EQ(shell->selectedIndex(), 3);
  settle();
  EXPECT_EQ(shell->currentTab(), ControlAppTab::interaction);

  struct Case {
    ControlAppTab selected;
    int width;
    ControlAppTab after;
  } cases[] = {
      {ControlAppTab::teaching, 1023, ControlAppTab::teaching},
      {ControlAppTab::teaching, 1200, ControlAppTab::teaching},  // widening keeps the tab
      {ControlAppTab::joints, 1023, ControlAppTab::interaction},
      {ControlAppTab::logs, 1200, ControlAppTab::logs},
      {ControlAppTab::camera, 1023, ControlAppTab::camera},
  };
  for (const Case& c : cases) {
    shell->resize(c.width == 1023 ? 1200 : 1023, 800);
    settle();
    click(byKey(shell, navigationKey(c.selected)));
    settle();
    ASSERT_EQ(shell->currentTab(), c.selected) << name(c.selected).toStdString();
    shell->resize(c.width, 800);
    settle();
    EXPECT_EQ(shell->currentTab(), c.after) << name(c.selected).toStdString() << " at " << c.width;
  }

  // Losing the camera tab while it is selected selects "apps".
  ASSERT_EQ(shell->currentTab(), ControlAppTab::camera);
  connectFakeArm(ArmSlot::left, QStringLiteral("SN1"), QStringLiteral("arm-a"));
  settle();
  EXPECT_FALSE(shell->hasCameraTab());
  EXPECT_EQ(shell->currentTab(), ControlAppTab::apps);

  // The camera tab goes while the last tab is selected: the frame built at once still holds the
  // old index, beyond the shorter list; a turn later the log tab is selected at its new place.
  shell->resize(1200, 800);
  connectFakeArm(ArmSlot::left, QStringLiteral("SN1"), QStringLiteral("arm-a"), QStringLiteral("cam-1"));
  settle();
  click(byKey(shell, navigationKey(ControlAppTab::logs)));
  settle();
  ASSERT_EQ(shell->selectedIndex(), 7);
  connectFakeArm(ArmSlot::left, QStringLiteral("SN1"), QStringLiteral("arm-a"));
  shell->buildNow();
  EXPECT_EQ(shell->tabs().size(), 7u);
  EXPECT_EQ(shell->selectedIndex(), 7);
  settle();
  EXPECT_EQ(shell->selectedIndex(), 6);
  EXPECT_EQ(shell->currentTab(), ControlAppTab::logs);
}

TEST_F(ControlAppShellTest, DockWithoutAConnection) {
  makeShell(QSize(1200, 800));
  ControlAppNavigationDock* dock = shell->dock();
  ASSERT_NE(dock, nullptr);
  EXPECT_EQ(dock->objectName(), QStringLiteral("shell.navigation"));
  EXPECT_EQ(dock->dividerPositions(), std::vector<int>{4});
  for (ControlAppNavItem* item : dock->items()) {
    EXPECT_EQ(item->isItemEnabled(), isUsableWithoutConnection(item->tab())) << name(item->tab()).toStdString();
  }
  EXPECT_TRUE(dock->items().front()->isSelected());
  // A disabled item does not react; the log tab does.
  click(byKey(shell, navigationKey(ControlAppTab::joints)));
  settle();
  EXPECT_EQ(shell->currentTab(), ControlAppTab::connection);
  click(byKey(shell, navigationKey(ControlAppTab::logs)));
  settle();
  EXPECT_EQ(shell->currentTab(), ControlAppTab::logs);
  EXPECT_EQ(shell->currentPage()->objectName(), QStringLiteral("screen.logs"));

  // Compact: no divider, the dock spans the window.
  shell->resize(900, 700);
  settle();
  EXPECT_TRUE(shell->dock()->isCompact());
  EXPECT_TRUE(shell->dock()->dividerPositions().empty());
  EXPECT_EQ(shell->dock()->width(), 900);
  EXPECT_EQ(shell->dock()->geometry().bottom(), 699);
}

// A tab kept from before the connection was lost shows the placeholder.
TEST_F(ControlAppShellTest, PagesAndPlaceholder) {
  connectFakeArm(ArmSlot::left, QStringLiteral("SN1"), QStringLiteral("arm-a"));
  makeShell(QSize(1200, 800));
  struct Case {
    ControlAppTab tab;
    QString page;
  } cases[] = {
      {ControlAppTab::joints, "screen.joints"},   {ControlAppTab::teaching, "screen.teaching"},
      {ControlAppTab::pose, "screen.pose"},       {ControlAppTab::interaction, "screen.interaction"},
      {ControlAppTab::apps, "screen.apps"},       {ControlAppTab::logs, "screen.logs"},
      {ControlAppTab::connection, "discovery.page"},
  };
  for (const Case& c : cases) {
    click(byKey(shell, navigationKey(c.tab)));
    settle();
    ASSERT_NE(shell->currentPage(), nullptr);
    EXPECT_EQ(shell->currentPage()->objectName(), c.page);
  }
  click(byKey(shell, navigationKey(ControlAppTab::pose)));
  settle();
  container().notifier(core::connectedArmsProvider).set({});
  container().notifier(core::connectionStatusProvider).set(QStringLiteral("未连接"));
  container().notifier(core::connectedArmInstancesProvider).set({});
  settle();
  EXPECT_EQ(shell->currentTab(), ControlAppTab::pose);
  EXPECT_NE(qobject_cast<PlaceholderScreen*>(shell->currentPage()), nullptr);
}

// Connected pages: the 3D pages keep their content below the floating status bar; the other
// pages stand below it.
TEST_F(ControlAppShellTest, ConnectedFrame) {
  connectFakeArm(ArmSlot::left, QStringLiteral("SN1"), QStringLiteral("arm-a"));
  makeShell(QSize(1200, 800));
  click(byKey(shell, navigationKey(ControlAppTab::joints)));
  settle();
  auto* page = qobject_cast<ShellPage*>(shell->currentPage());
  ASSERT_NE(page, nullptr);
  ControlAppStatusBar* bar = shell->statusBar();
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(page->geometry().top(), 0);
  EXPECT_EQ(page->safeAreaInsets().top(), 72);
  EXPECT_EQ(bar->geometry().top(), 9);
  EXPECT_EQ(bar->geometry().left(), 12);
  EXPECT_EQ(page->safeAreaInsets().bottom(), 800 - shell->dock()->geometry().top());
  EXPECT_EQ(byKey<QWidget>(shell, QStringLiteral("shell.status.connection")) != nullptr, true);
  EXPECT_FALSE(shell->discoveryTopBar()->isVisible());

  click(byKey(shell, navigationKey(ControlAppTab::logs)));
  settle();
  page = qobject_cast<ShellPage*>(shell->currentPage());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(bar->geometry().top(), 12);
  EXPECT_EQ(bar->geometry().left(), 20);
  EXPECT_EQ(page->geometry().top(), 12 + bar->height() + 6);
  EXPECT_EQ(page->safeAreaInsets().top(), 0);
}

// Pages pushed over the tab's page stand in the page area below the bars, with the page's insets;
// leaving the tab takes them with it.
TEST_F(ControlAppShellTest, RoutesPushedOverTheTabsPage) {
  connectFakeArm(ArmSlot::left, QStringLiteral("SN1"), QStringLiteral("arm-a"));
  makeShell(QSize(1200, 800));
  click(byKey(shell, navigationKey(ControlAppTab::logs)));
  settle();
  QPointer<QWidget> logs = shell->currentPage();
  PageNavigator* navigator = PageNavigator::of(logs);
  ASSERT_EQ(navigator, shell->navigator());
  EXPECT_FALSE(PageNavigator::canPopRoute(logs));
  QPointer<ShellPage> pushed = new ShellPage();
  navigator->push(pushed);
  EXPECT_EQ(pushed->geometry(), logs->geometry());
  EXPECT_EQ(pushed->safeAreaInsets(), qobject_cast<ShellPage*>(logs.data())->safeAreaInsets());
  EXPECT_TRUE(pushed->isVisible());
  EXPECT_FALSE(logs->isVisible());
  EXPECT_TRUE(shell->statusBar()->isVisible());
  EXPECT_TRUE(PageNavigator::canPopRoute(pushed));
  EXPECT_FALSE(PageNavigator::isRouteCurrent(logs));

  click(byKey(shell, navigationKey(ControlAppTab::joints)));
  settle();
  EXPECT_TRUE(pushed.isNull());
  EXPECT_TRUE(logs.isNull());
  EXPECT_EQ(navigator->routes(), QList<QWidget*>{shell->currentPage()});
}

TEST_F(ControlAppShellTest, TopBarRowsAndButtons) {
  makeShell(QSize(1200, 800));
  ControlAppDiscoveryTopBar* bar = shell->discoveryTopBar();
  ASSERT_TRUE(bar->isVisible());
  EXPECT_FALSE(bar->isTwoRows());
  const auto middle = [bar](QWidget* row) { return row->mapTo(bar, QPoint()).y() + row->height() / 2; };
  EXPECT_NEAR(middle(bar->brandRow()), middle(bar->actionRow()), 1);

  // The bar's width is the window's less 12 on each side: two rows below 650.
  struct Case {
    int width;
    bool twoRows;
  } cases[] = {{674, false}, {673, true}, {500, true}, {1024, false}};
  for (const Case& c : cases) {
    shell->resize(c.width, 700);
    settle();
    EXPECT_EQ(bar->width(), c.width - 24);
    EXPECT_EQ(bar->isTwoRows(), c.twoRows) << c.width;
    const QRect brand(bar->brandRow()->mapTo(bar, QPoint()), bar->brandRow()->size());
    const QRect actions(bar->actionRow()->mapTo(bar, QPoint()), bar->actionRow()->size());
    if (c.twoRows) {
      EXPECT_GE(actions.top(), brand.bottom()) << c.width;
      EXPECT_GT(actions.left(), brand.left()) << "right-aligned below";
    } else {
      EXPECT_NEAR(middle(bar->brandRow()), middle(bar->actionRow()), 1) << c.width;
    }
    // The page starts below the bar.
    EXPECT_EQ(shell->currentPage()->geometry().top(), bar->geometry().bottom() + 1);
  }

  // Refresh reaches the connection page through its key.
  auto* page = qobject_cast<DiscoveryScreen*>(shell->connectionPageKey()->currentState());
  ASSERT_NE(page, nullptr);
  const int refreshes = page->refreshCount();  // the page's own start refreshes once
  click(byKey(shell, QStringLiteral("shell.refresh")));
  EXPECT_EQ(page->refreshCount(), refreshes + 1);
  EXPECT_EQ(byKey(shell, QStringLiteral("shell.refresh"))->toolTip(), QStringLiteral("刷新设备"));
  EXPECT_EQ(byKey(shell, QStringLiteral("shell.check-update"))->toolTip(), QStringLiteral("检查 GUI 更新"));

  // The theme toggle switches the application to dark and back.
  auto* toggle = byKey<LumaverilSlidingPillToggle>(shell, QStringLiteral("shell.theme-toggle"));
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(toggle->toolTip(), QStringLiteral("切换为深色主题"));
  click(toggle);
  settle();
  EXPECT_EQ(container().read(core::appThemeModeProvider), core::AppThemeMode::dark);
  EXPECT_EQ(LumaverilThemeMode::instance().brightness(), LumaverilBrightness::dark);
  EXPECT_TRUE(toggle->value());
  EXPECT_EQ(toggle->toolTip(), QStringLiteral("切换为浅色主题"));
  click(toggle);
  settle();
  EXPECT_EQ(container().read(core::appThemeModeProvider), core::AppThemeMode::light);
  EXPECT_EQ(LumaverilThemeMode::instance().brightness(), LumaverilBrightness::light);
}

// The on-connected callback of the connection page selects joints (wide) or interaction
// (compact).
TEST_F(ControlAppShellTest, OnConnectedSelectsTheControlPage) {
  for (const int width : {1200, 900}) {
    container().notifier(core::connectedArmsProvider).set({});
    makeShell(QSize(width, 800));
    auto* page = qobject_cast<DiscoveryScreen*>(shell->connectionPageKey()->currentState());
    ASSERT_NE(page, nullptr);
    connectFakeArm(ArmSlot::left, QStringLiteral("SN1"), QStringLiteral("arm-a"));
    page->armConnected();
    settle();
    EXPECT_EQ(shell->currentTab(), width >= 1024 ? ControlAppTab::joints : ControlAppTab::interaction);
    EXPECT_EQ(shell->selectedIndex(), 1);
    delete shell.data();
  }
}

// A command written by the preflight dialog is carried out once, and the provider is cleared
// after it.
TEST_F(ControlAppShellTest, PreflightCommandIsHandledOnce) {
  connectFakeArm(ArmSlot::left, QStringLiteral("SN1"), QStringLiteral("arm-a"));
  auto gate = std::make_shared<platform::SharedResult<void>>();
  int disconnects = 0;
  hooks.disconnectRobot = [&disconnects, gate]() -> QCoro::Task<void> {
    ++disconnects;
    co_await gate->wait();
  };
  makeShell(QSize(1200, 800));
  click(byKey(shell, navigationKey(ControlAppTab::logs)));
  settle();

  // The dialog's "去连接页" button: the dialog closes and the shell shows the connection page.
  core::OperationPreflightBlocker blocker;
  blocker.title = QStringLiteral("无法开始");
  blocker.message = QStringLiteral("请先连接机械臂");
  blocker.advice = QStringLiteral("连接后再试");
  blocker.action = core::OperationPreflightAction::goConnectionPage;
  platform::detach(showOperationPreflightDialog(shell, core::appShellCommandWriter(container()), blocker));
  settle();
  // A second dialog on top: going to the connection page closes every dialog.
  platform::detach(showLumaverilDialogAny(shell, [](LumaverilDialogRoute&) { return new QLabel(QStringLiteral("x")); }));
  settle();
  EXPECT_EQ(shell->findChildren<LumaverilDialogOverlay*>().size(), 2);
  click(byKey(shell, QStringLiteral("preflight.action")));
  settle();
  EXPECT_EQ(shell->currentTab(), ControlAppTab::connection);
  EXPECT_EQ(container().read(core::appShellCommandProvider), std::nullopt);
  EXPECT_TRUE(shell->findChildren<LumaverilDialogOverlay*>().isEmpty());

  // "先断开": the disconnect runs once, even when the command is written again meanwhile.
  const auto write = core::appShellCommandWriter(container());
  write(core::AppShellCommand::disconnectRobot);
  settle();
  write(core::AppShellCommand::disconnectRobot);
  settle();
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(container().read(core::appShellCommandProvider), core::AppShellCommand::disconnectRobot);
  gate->complete();
  settle();
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(container().read(core::appShellCommandProvider), std::nullopt);
  write(core::AppShellCommand::disconnectRobot);
  settle();
  EXPECT_EQ(disconnects, 2);
}

// Toasts float above the navigation dock, as above a bottom bar: the dock stays visible and
// usable while a notice shows, in both layouts.
TEST_F(ControlAppShellTest, ToastsStandAboveTheDock) {
  makeShell(QSize(1200, 800));
  for (const int width : {1200, 900}) {
    shell->resize(width, 800);
    settle();
    showLumaverilToast(shell, QStringLiteral("已复制 3 条日志"));
    settle();
    LumaverilToastHost* toasts = LumaverilToastHost::of(shell);
    ASSERT_NE(toasts->current(), nullptr);
    const QRect content = toasts->current()->content()->geometry();
    const int pillBottom = content.bottom() + 1 - LumaverilToastPill::shadowMargins().bottom();
    const int dockTop = shell->dock()->mapTo(shell->window(), QPoint()).y();
    EXPECT_EQ(pillBottom, dockTop - 16) << width;
    toasts->clear();
    settle();
  }
}

// A device-configuration file with one arm's entry that cannot be read: the operator is told
// whose settings were not read as the shell comes up.
TEST_F(ControlAppShellTest, AnUnreadableDeviceConfigurationIsNamedInAToast) {
  ASSERT_TRUE(QDir().mkpath(supportFolder.filePath("kestrix_gui")));
  QFile file(supportFolder.filePath("kestrix_gui/robot_device_configs.json"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(R"({"SN-A":{"endEffectorType":"screwdriver"},"SN-B":{"customEndEffector":{"strength":6,"stroke_min":0,"stroke_max":1}}})");
  file.close();
  makeShell(QSize(1200, 800));
  LumaverilToastHost* toasts = LumaverilToastHost::of(shell);
  ASSERT_TRUE(testing_support::waitUntil([&] { return currentToastPill(shell) != nullptr; }));
  EXPECT_EQ(currentToastPill(shell)->message(), QStringLiteral("以下机械臂的设备配置无法读取，已按默认值处理: SN-B"));
  EXPECT_EQ(currentToastPill(shell)->tone(), LumaverilTone::warning);
  EXPECT_EQ(toasts->current()->durationMs(), 8000);
  EXPECT_EQ(container().notifier(core::robotDeviceConfigsProvider)->configForSerial(QStringLiteral("SN-A")).endEffectorType,
            core::EndEffectorType::screwdriver);
}

// Mended: a quick-access file cut short reset the favourites without a word (and the first connect
// wrote an empty list over it). The connection page's read sets it aside; the operator is told
// once, naming the file, and the log keeps where it lies now.
TEST_F(ControlAppShellTest, AStateFileSetAsideIsNamedOnceInAToastAndTheLog) {
  ASSERT_TRUE(QDir().mkpath(supportFolder.filePath("kestrix_gui")));
  const QString file = supportFolder.filePath("kestrix_gui/robot_quick_access.json");
  QFile cut(file);
  ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
  cut.write(R"({"lastConnectedSerial":"SN-1","favoriteSerials":["A","B","C)");
  cut.close();
  makeShell(QSize(1200, 800));
  ASSERT_TRUE(testing_support::waitUntil([&] { return container().read(core::setAsideStateFilesProvider).size() == 1; }));
  const core::StateFileSetAside aside = container().read(core::setAsideStateFilesProvider)[0];
  EXPECT_EQ(aside.file, file);
  const QString text = core::stateFileSetAsideText(aside);
  EXPECT_TRUE(text.startsWith(QStringLiteral("常用设备记录文件“robot_quick_access.json”无法读取，已另存为“robot_quick_access.json.unreadable-")))
      << text.toStdString();
  ASSERT_TRUE(testing_support::waitUntil([&] { return currentToastPill(shell) && currentToastPill(shell)->message() == text; }));
  EXPECT_EQ(currentToastPill(shell)->tone(), LumaverilTone::warning);
  const std::vector<core::AppLogEntry> logged = entriesIn(QStringLiteral("system.storage"));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, text);
  EXPECT_EQ(core::textMapValue(logged[0].details, QStringLiteral("kept_as")), aside.keptAs);

  // The connection page made again reads no such file: nothing more is said.
  ToastLog toasts(shell);
  click(byKey(shell, navigationKey(ControlAppTab::logs)));
  settle();
  click(byKey(shell, navigationKey(ControlAppTab::connection)));
  settle();
  EXPECT_TRUE(std::none_of(toasts.toasts.begin(), toasts.toasts.end(), [&](const Toast& t) { return t.message == text; }));
  EXPECT_EQ(container().read(core::setAsideStateFilesProvider).size(), 1u);
  EXPECT_EQ(entriesIn(QStringLiteral("system.storage")).size(), 1u);
}

// Work held in memory only (a block program, a recording) ends with its page: another tab asks
// first, and the exit's question names it.
TEST_F(ControlAppShellTest, LeavingUnsavedWorkAsksFirst) {
  makeShell(QSize(1200, 800));
  const quint64 page = core::nextUnsavedWorkOwner();
  core::setUnsavedWork(container(), page, QStringLiteral("积木程序"));
  click(byKey(shell, navigationKey(ControlAppTab::logs)));
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return screen_test::inOpenDialog(shell->window(), QStringLiteral("shell.unsaved-leave.cancel")) != nullptr; }));
  EXPECT_TRUE(screen_test::openDialogTexts(shell->window())
                  .contains(QStringLiteral("积木程序未保存，离开当前页面后将丢失。确定离开？")));
  click(screen_test::inOpenDialog(shell->window(), QStringLiteral("shell.unsaved-leave.cancel")));
  settle();
  EXPECT_EQ(shell->currentTab(), ControlAppTab::connection);

  shell->onWindowClose();
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return screen_test::inOpenDialog(shell->window(), QStringLiteral("shell.exit-cancel")) != nullptr; }));
  EXPECT_TRUE(screen_test::openDialogTexts(shell->window()).contains(exitConfirmationText(0, QStringLiteral("积木程序"))));
  EXPECT_EQ(exitConfirmationText(1, QStringLiteral("积木程序")),
            QStringLiteral("积木程序未保存，退出后将丢失。关闭应用前将使机械臂回初始位，随后失能并断开连接。确定关闭？"));
  click(screen_test::inOpenDialog(shell->window(), QStringLiteral("shell.exit-cancel")));
  settle();

  click(byKey(shell, navigationKey(ControlAppTab::logs)));
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return screen_test::inOpenDialog(shell->window(), QStringLiteral("shell.unsaved-leave.confirm")) != nullptr; }));
  click(screen_test::inOpenDialog(shell->window(), QStringLiteral("shell.unsaved-leave.confirm")));
  ASSERT_TRUE(testing_support::waitUntil([&] { return shell->currentTab() == ControlAppTab::logs; }));
  // Nothing unsaved: no question.
  core::setUnsavedWork(container(), page, QString());
  click(byKey(shell, navigationKey(ControlAppTab::connection)));
  settle();
  EXPECT_EQ(shell->currentTab(), ControlAppTab::connection);
  EXPECT_EQ(screen_test::openDialogCount(shell->window()), 0);
}

// Connection changes go to the log; the same text again, or the same set of slots, does not.
TEST_F(ControlAppShellTest, ConnectionChangesAreLogged) {
  makeShell(QSize(1200, 800));
  auto status = container().notifier(core::connectionStatusProvider);
  status.set(QStringLiteral("已连接"));
  status.set(QStringLiteral("已连接"));
  status.set(QStringLiteral("状态超时"));
  status.set(QStringLiteral("连接失败"));
  std::vector<core::AppLogEntry> entries = entriesIn(QStringLiteral("connection"));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].level, core::AppLogLevel::info);
  EXPECT_EQ(entries[0].message, QStringLiteral("机械臂连接状态：已连接"));
  EXPECT_EQ(entries[0].details, (core::TextMap{{"previous", "未连接"}, {"current", "已连接"}}));
  EXPECT_EQ(entries[1].level, core::AppLogLevel::warning);
  EXPECT_EQ(entries[2].level, core::AppLogLevel::warning);

  // Command failures: each new failure of a slot once; the same failure published again, or a
  // cleared slot, not.
  auto errors = container().notifier(core::armCommandErrorBySlotProvider);
  const core::ArmCommandException first(QStringLiteral("JOINT_LIMIT"), std::nullopt, QStringLiteral("req-1"),
                                        QStringLiteral(""), false, QStringLiteral("limit_hit"));
  errors.set(core::BySlot<core::ArmCommandException>{{ArmSlot::left, first}});
  errors.set(errors.state());  // the same failure again, as an accepted command of the other arm does
  errors.set(errors.state().with(ArmSlot::right, core::ArmCommandException(QStringLiteral("NOT_ENABLED"))));
  errors.set(errors.state().with(ArmSlot::left, core::ArmCommandException(QStringLiteral("JOINT_LIMIT"))));
  errors.set(errors.state().without(ArmSlot::left));
  entries = entriesIn(QStringLiteral("arm_command"));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].level, core::AppLogLevel::error);
  EXPECT_EQ(entries[0].message, QStringLiteral("机械臂指令执行失败"));
  EXPECT_EQ(entries[0].details, (core::TextMap{{"slot", "left"},
                                               {"reason", "JOINT_LIMIT"},
                                               {"operation_reason", "limit_hit"},
                                               {"request_id", "req-1"},
                                               {"session_id", ""}}));
  EXPECT_EQ(entries[1].details, (core::TextMap{{"slot", "right"}, {"reason", "NOT_ENABLED"}}));
  EXPECT_EQ(entries[2].details, (core::TextMap{{"slot", "left"}, {"reason", "JOINT_LIMIT"}}));
}

}  // namespace
}  // namespace shell_test
