// The apps page in the real shell: the cards' state from the arm, the selected-robot map, the
// product profile's camera capabilities and the capability packages; the tap gate (camera
// notice, preflight dialog, plugin hint, page or development notice) by the cards' keys; the
// header's buttons; the grid at each width class and text scale; pictures for review.

#include "core/screens/blocks/app_store_screen.h"
#include "core/screens/function_panel/function_panel_screen.h"
#include "core/screens/function_panel/function_placeholder_screen.h"
#include "core/screens/point_cloud_grasp/point_cloud_grasp_screen.h"
#include "core/screens/print_bed_pickup/print_bed_pickup_screen.h"
#include "core/screens/vision/hand_eye_calibration_screen.h"
#include "core/screens/teaching/trajectory_teaching_screen.h"
#include "core/screens/workstation/workstation_plugin_center_screen.h"
#include "core/theme/lumaveril_text_scale.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/shell/diagnostic_snack_bar.h"
#include "core/widgets/shell/page_navigator.h"
#include "core/widgets/shell/shell_tappable.h"
#include "platform/testing/test_support.h"
#include "tests/station/shell_test_support.h"
#include "tests/station/toast_log.h"

#include <QGuiApplication>
#include <QAbstractButton>
#include <QScreen>
#include <QScrollArea>

#include <map>

namespace shell_test {
namespace {

using core::CameraConnectionMode;
using core::FunctionPanelPluginView;
using core::WorkstationPluginRuntimeStatus;
using testing_support::waitUntil;

const QString kArmId = QStringLiteral("arm-left");
const QString kPointCloud = QStringLiteral("point_cloud_capture");
const QString kHandEye = QStringLiteral("hand_eye_calibration");
const QString kCameraNotice = QStringLiteral("当前 Product Profile 未提供此功能所需的相机能力");
const QString kNoRgbdText = QStringLiteral("当前相机不支持该 RGBD 功能");

// The capability packages the plugin manager would list; the panel reads them through its
// provider, overridden to follow this holder.
const platform::StateProvider<std::vector<FunctionPanelPluginView>> testPluginViewsProvider{
    [](platform::Ref&) { return std::vector<FunctionPanelPluginView>(); }};

// A page that stands for a feature page: a shell page with its own key.
FunctionPageBuilder testPage(const QString& key) {
  return [key] {
    auto* page = new ShellPage();
    page->setObjectName(key);
    return page;
  };
}

// Every page present, each a keyed test page.
FunctionPanelPages allTestPages() {
  FunctionPanelPages pages;
  pages.blocks = testPage(QStringLiteral("test.blocks"));
  pages.teaching = testPage(QStringLiteral("test.teaching"));
  pages.vr = testPage(QStringLiteral("test.vr"));
  pages.printPickup = testPage(QStringLiteral("test.print-pickup"));
  pages.assembly = testPage(QStringLiteral("test.assembly"));
  pages.grasp = testPage(QStringLiteral("test.grasp"));
  pages.handEye = testPage(QStringLiteral("test.hand-eye"));
  pages.appStore = testPage(QStringLiteral("test.store"));
  pages.pluginCenter = testPage(QStringLiteral("test.capabilities"));
  return pages;
}

class FunctionPanelTest : public ShellTest {
 protected:
  void SetUp() override {
    // The capability center keeps its packages under the home folder: a folder of the test's own.
    previousHome_ = qgetenv("HOME");
    qputenv("HOME", home_.path().toUtf8());
    ShellTest::SetUp();
  }
  void TearDown() override {
    LumaverilTextScale::instance().setFactor(1.0);
    ShellTest::TearDown();
    qputenv("HOME", previousHome_);
  }

  std::vector<platform::Override> overrides() override {
    std::vector<platform::Override> o = ShellTest::overrides();
    o.push_back(core::functionPanelPluginViewsProvider.overrideWith(
        [](platform::Ref& ref) { return ref.watch(testPluginViewsProvider); }));
    return o;
  }

  // The shell whose apps tab holds a panel with `pages` (the station's own when none).
  void makePanelShell(std::optional<FunctionPanelPages> pages = std::nullopt, QSize size = QSize(1200, 800)) {
    ControlAppComposition composition = station::MyApp::composition();
    if (pages) {
      composition.appsPageBuilder = [pages] { return new FunctionPanelScreen(platform::rootContainer(), *pages); };
    }
    shell = ControlAppShell{core::defaultStationProductAppSpec(), composition}.createState();
    shell->setHooks(hooks);
    shell->resize(size);
    shell->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shell));
    settle();
    toasts = std::make_unique<ToastLog>(shell);
  }

  // The arm connected on a link, with camera "cam-1" and a profile whose camera offers `capabilities`.
  void connectArm(const std::set<QString>& capabilities) {
    connectFakeArm(core::ArmSlot::left, QStringLiteral("SN-L"), kArmId, QStringLiteral("cam-1"));
    setCapabilities(capabilities);
    settle();
  }

  void setCapabilities(const std::set<QString>& capabilities) {
    core::ProductProfile profile;
    profile.controllerId = QStringLiteral("ctl");
    if (!capabilities.empty()) {
      profile.peripherals.push_back(
          core::ProductPeripheral{QStringLiteral("camera_") + kArmId, QStringLiteral("camera"), kArmId, capabilities});
    }
    container().notifier(core::productProfileByArmIdProvider).set(core::OrderedMap<QString, core::ProductProfile>{{kArmId, profile}});
  }

  void setPlugins(std::vector<FunctionPanelPluginView> views) {
    container().notifier(testPluginViewsProvider).set(std::move(views));
    settle();
  }

  // The apps tab selected; its panel.
  FunctionPanelScreen* openAppsTab() {
    click(byKey(shell, navigationKey(ControlAppTab::apps)));
    settle();
    return panel();
  }
  FunctionPanelScreen* panel() const { return shell->findChild<FunctionPanelScreen*>(); }

  // A panel over the connection page (the shell shows its apps tab only while an arm is connected).
  FunctionPanelScreen* pushPanel(FunctionPanelPages pages) {
    auto* page = new FunctionPanelScreen(container(), std::move(pages));
    shell->navigator()->push(page);
    settle();
    return page;
  }

  _FunctionAppCard* card(const QString& id) const { return byKey<_FunctionAppCard>(shell, QStringLiteral("app.card.") + id); }

  void tap(const QString& id) {
    click(byKey(shell, QStringLiteral("app.") + id));
    settle();
  }

  QString topKey() const {
    QWidget* top = shell->navigator()->top();
    return top != nullptr ? top->objectName() : QString();
  }

  QWidget* preflightDialog() const { return shell->window()->findChild<QWidget*>(QStringLiteral("preflight.dialog")); }

  std::unique_ptr<ToastLog> toasts;

 private:
  QTemporaryDir home_;
  QByteArray previousHome_;
};

// The camera rules for the four camera cards, each setting with the subtitle and the tap: the
// camera notice (warning, default 3.2 s, no dialog, no page) or the page.
TEST_F(FunctionPanelTest, CameraCardsFollowTheSelectedArmAndTheProfile) {
  const std::set<QString> both{kPointCloud, kHandEye};
  const struct Row {
    const char* name;
    std::optional<QString> cameraId;  // none: the map has no "camera_id"
    QString mode;                     // "camera_connection_mode"
    bool selected;                    // a selected-robot map at all
    std::set<QString> capabilities;
    const char* usable;               // print-pickup, assembly, grasp, hand-eye
  } rows[] = {
      {"both capabilities", QStringLiteral("cam-1"), QStringLiteral("auto"), true, both, "1111"},
      {"camera mode connected", QStringLiteral("cam-1"), QStringLiteral("connected"), true, both, "1111"},
      {"hand-eye only", QStringLiteral("cam-1"), QStringLiteral("auto"), true, {kHandEye}, "0001"},
      {"point cloud only", QStringLiteral("cam-1"), QStringLiteral("auto"), true, {kPointCloud}, "1110"},
      {"no camera in the profile", QStringLiteral("cam-1"), QStringLiteral("auto"), true, {}, "0000"},
      {"camera mode disconnected", QStringLiteral("cam-1"), QStringLiteral("disconnected"), true, both, "0000"},
      {"no camera id", std::nullopt, QStringLiteral("auto"), true, both, "0000"},
      {"empty camera id", QString(), QStringLiteral("auto"), true, both, "0000"},
      {"no selected arm", QStringLiteral("cam-1"), QStringLiteral("auto"), false, both, "0000"},
  };
  const std::pair<QString, QString> cameraCards[] = {
      {QStringLiteral("print-pickup"), QStringLiteral("拓竹 A1 冷却后自动取件与出料")},
      {QStringLiteral("assembly"), QStringLiteral("工件位姿估计与自动装配规划")},
      {QStringLiteral("grasp"), QStringLiteral("多帧点云扫描、分割与位姿拟合")},
      {QStringLiteral("hand-eye"), QStringLiteral("采集标定板画面完成手眼标定")},
  };
  makePanelShell(allTestPages());
  connectArm(both);
  ASSERT_NE(openAppsTab(), nullptr);
  const int rootDepth = shell->navigator()->depth();

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    core::TextMap map{{QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                      {QStringLiteral("serial"), QStringLiteral("SN-L")},
                      {QStringLiteral("camera_connection_mode"), row.mode},
                      {QStringLiteral("arm_id"), kArmId}};
    if (row.cameraId) map.emplace_back(QStringLiteral("camera_id"), *row.cameraId);
    container().notifier(core::selectedRobotProvider).set(row.selected ? std::optional(map) : std::nullopt);
    setCapabilities(row.capabilities);
    settle();
    ASSERT_NE(panel(), nullptr);

    for (int i = 0; i < 4; ++i) {
      const auto& [id, description] = cameraCards[i];
      SCOPED_TRACE(id.toStdString());
      const bool usable = row.usable[i] == '1';
      _FunctionAppCard* c = card(id);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->subtitleText(), usable ? description : kNoRgbdText);
      EXPECT_EQ(c->model().enabled, usable);
      EXPECT_EQ(c->marker(), usable ? _FunctionAppCard::Marker::arrow : _FunctionAppCard::Marker::padlock);

      toasts->toasts.clear();
      tap(id);
      if (usable) {
        EXPECT_EQ(topKey(), QStringLiteral("test.") + id);
        EXPECT_TRUE(toasts->toasts.empty());
        shell->navigator()->pop();
        settle();
      } else {
        ASSERT_EQ(toasts->toasts.size(), 1u);
        const Toast& notice = toasts->toasts.front();
        EXPECT_EQ(notice.family, QStringLiteral("capabilities.camera-notice"));
        EXPECT_EQ(notice.message, kCameraNotice);
        EXPECT_EQ(notice.tone, LumaverilTone::warning);
        EXPECT_EQ(notice.durationMs, 3200);
        EXPECT_EQ(preflightDialog(), nullptr);
        EXPECT_EQ(shell->navigator()->depth(), rootDepth);
      }
    }
    LumaverilToastHost::of(shell)->clear();
  }
}

// Without a link to the active arm: the locked header, every card dimmed, padlocks where no
// other marker applies, and the cards that need neither arm nor camera still open their page.
TEST_F(FunctionPanelTest, NotConnectedLocksTheLooksButNotTheSoftwarePages) {
  makePanelShell();
  FunctionPanelScreen* page = pushPanel(allTestPages());
  const LumaverilThemeTokens& t = lvTokens(page);

  EXPECT_EQ(page->headerStatusText(), QStringLiteral("未连接机械臂 · 硬件与视觉应用已锁定"));
  EXPECT_EQ(byKey<LumaverilLabel>(page, QStringLiteral("app.status"))->currentColor(), t.accent);
  EXPECT_EQ(page->countText(), QStringLiteral("9 项功能"));
  for (const FunctionEntry& entry : page->entries()) {
    SCOPED_TRACE(entry.id.toStdString());
    _FunctionAppCard* c = card(entry.id);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->model().enabled);
    const bool development = entry.id == QStringLiteral("pose-planning") || entry.id == QStringLiteral("force-control");
    EXPECT_EQ(c->marker(), development ? _FunctionAppCard::Marker::inDevelopment : _FunctionAppCard::Marker::padlock);
    EXPECT_EQ(c->titleColor(), t.textSecondary);
    EXPECT_EQ(c->subtitleColor(), t.textMuted);
    EXPECT_EQ(c->iconColor(), t.textMuted);
    EXPECT_LT(c->iconTileFill().alphaF(), t.inset.alphaF());
  }

  for (const char* id : {"blocks", "teaching", "vr"}) {
    SCOPED_TRACE(id);
    tap(QString::fromLatin1(id));
    EXPECT_EQ(topKey(), QStringLiteral("test.") + QString::fromLatin1(id));
    EXPECT_EQ(preflightDialog(), nullptr);
    // The panel stays beneath, as it was.
    shell->navigator()->pop();
    settle();
    EXPECT_EQ(shell->navigator()->top(), page);
  }

  // The same arm connected: the header and the cards that need no camera come alive.
  connectArm({});
  EXPECT_EQ(page->headerStatusText(), QStringLiteral("选择应用或前往能力中心管理插件"));
  EXPECT_EQ(byKey<LumaverilLabel>(page, QStringLiteral("app.status"))->currentColor(), t.textSecondary);
  EXPECT_EQ(card(QStringLiteral("teaching"))->marker(), _FunctionAppCard::Marker::arrow);
  EXPECT_EQ(card(QStringLiteral("teaching"))->titleColor(), t.textPrimary);
  EXPECT_EQ(card(QStringLiteral("teaching"))->iconTileFill(), t.inset);
  EXPECT_EQ(card(QStringLiteral("grasp"))->marker(), _FunctionAppCard::Marker::padlock);
}

// A camera feature usable by the camera rules while the arm has no link: the preflight dialog
// is shown and waited for, its action reaches the shell, and nothing opens.
TEST_F(FunctionPanelTest, PreflightBlockerIsShownAwaitedAndOpensNothing) {
  makePanelShell();
  std::vector<std::optional<core::AppShellCommand>> commands;
  platform::Subscription watch = container().listen(
      core::appShellCommandProvider, [&](const std::optional<core::AppShellCommand>& c) { commands.push_back(c); });
  core::ArmConnection arm = testArmConnection(core::ArmSlot::left, QStringLiteral("SN-L"), kArmId, QStringLiteral("cam-1"));
  container().notifier(core::selectedRobotProvider).set(arm.toSelectedRobotMap());
  setCapabilities({kHandEye});
  FunctionPanelScreen* page = pushPanel(allTestPages());
  const int depth = shell->navigator()->depth();
  ASSERT_TRUE(card(QStringLiteral("hand-eye"))->model().pluginView == std::nullopt);
  EXPECT_EQ(card(QStringLiteral("hand-eye"))->subtitleText(), QStringLiteral("采集标定板画面完成手眼标定"));

  tap(QStringLiteral("hand-eye"));
  ASSERT_TRUE(waitUntil([&] { return preflightDialog() != nullptr; }));
  auto* frame = qobject_cast<LumaverilDialogFrame*>(preflightDialog());
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->frameOptions().title, QStringLiteral("手眼标定暂时无法打开"));
  EXPECT_EQ(byKey<QAbstractButton>(frame, QStringLiteral("preflight.action"))->text(), QStringLiteral("去连接页"));
  // While it is open nothing else happens.
  EXPECT_EQ(shell->navigator()->depth(), depth);
  EXPECT_TRUE(toasts->toasts.empty());

  click(byKey(preflightDialog(), QStringLiteral("preflight.action")));
  ASSERT_TRUE(waitUntil([&] {
    settle(1);
    return preflightDialog() == nullptr || preflightDialog()->property("closing").toBool();
  }));
  settle();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.front(), core::AppShellCommand::goConnectionPage);
  // The shell carried it out: the connection tab, the command cleared.
  EXPECT_EQ(shell->currentTab(), ControlAppTab::connection);
  EXPECT_EQ(container().read(core::appShellCommandProvider), std::nullopt);
  // The tap ended with the dialog: no page, no hint, no notice.
  EXPECT_EQ(shell->navigator()->depth(), depth);
  EXPECT_EQ(shell->navigator()->top(), page);
  EXPECT_TRUE(toasts->toasts.empty());

  // The panel taken away while the dialog waits: closing the dialog afterwards opens nothing.
  tap(QStringLiteral("hand-eye"));
  ASSERT_TRUE(waitUntil([&] { return preflightDialog() != nullptr && !preflightDialog()->property("closing").toBool(); }));
  QPointer<FunctionPanelScreen> gone(page);
  shell->navigator()->removeRoute(page);
  ASSERT_TRUE(waitUntil([&] {
    settle(1);
    return gone.isNull();
  }));
  const int depthWithout = shell->navigator()->depth();
  click(byKey(preflightDialog(), QStringLiteral("preflight.ok")));
  ASSERT_TRUE(waitUntil([&] {
    settle(1);
    return preflightDialog() == nullptr;
  }));
  EXPECT_EQ(shell->navigator()->depth(), depthWithout);
  EXPECT_TRUE(toasts->toasts.empty());
}

// The "workstation-core" package in each state: the pill on the three point-cloud cards, the
// hint before the page (never blocking it), and the hint's way to the capability center.
TEST_F(FunctionPanelTest, PluginStatusPillHintAndPage) {
  makePanelShell(allTestPages());
  connectArm({kPointCloud, kHandEye});
  ASSERT_NE(openAppsTab(), nullptr);
  const LumaverilThemeTokens& t = lvTokens(panel());
  const struct Row {
    const char* name;
    std::optional<WorkstationPluginRuntimeStatus> status;  // none: the manager lists no such package
    QString pill;
    QColor colour;
    bool hint;
  } rows[] = {
      {"absent", std::nullopt, QString(), QColor(), false},
      {"installed, stopped", WorkstationPluginRuntimeStatus::installed, QStringLiteral("已安装"), t.textMuted, true},
      {"running", WorkstationPluginRuntimeStatus::running, QStringLiteral("运行中"), t.success, false},
      {"running, update offered", WorkstationPluginRuntimeStatus::updateAvailable, QStringLiteral("可更新"), t.warning, true},
      {"failed", WorkstationPluginRuntimeStatus::error, QStringLiteral("异常"), t.danger, true},
      {"incompatible", WorkstationPluginRuntimeStatus::incompatible, QStringLiteral("版本不兼容"), t.accent, true},
      {"starting", WorkstationPluginRuntimeStatus::starting, QStringLiteral("启动中"), t.textPrimary, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<FunctionPanelPluginView> views{{QStringLiteral("another-package"), WorkstationPluginRuntimeStatus::installed}};
    if (row.status) views.push_back({QStringLiteral("workstation-core"), *row.status});
    setPlugins(views);
    for (const char* id : {"print-pickup", "assembly", "grasp"}) {
      _FunctionAppCard* c = card(QString::fromLatin1(id));
      EXPECT_EQ(c->marker(), row.status ? _FunctionAppCard::Marker::pluginStatus : _FunctionAppCard::Marker::arrow) << id;
      EXPECT_EQ(c->markerText(), row.pill) << id;
      if (row.status) EXPECT_EQ(c->markerColor(), row.colour) << id;
    }
    // The hand-eye card names no package.
    EXPECT_EQ(card(QStringLiteral("hand-eye"))->marker(), _FunctionAppCard::Marker::arrow);

    toasts->toasts.clear();
    tap(QStringLiteral("assembly"));
    EXPECT_EQ(topKey(), QStringLiteral("test.assembly"));
    if (row.hint) {
      ASSERT_EQ(toasts->toasts.size(), 1u);
      const Toast& hint = toasts->toasts.front();
      EXPECT_EQ(hint.message, QStringLiteral("工件装配 的托管能力包当前为“") + row.pill +
                                  QStringLiteral("”，可先在能力中心安装或启动。"));
      EXPECT_EQ(hint.tone, LumaverilTone::info);
      EXPECT_EQ(hint.durationMs, 3000);
      EXPECT_TRUE(hint.hasAction);
    } else {
      EXPECT_TRUE(toasts->toasts.empty());
    }
    shell->navigator()->pop();
    settle();
    LumaverilToastHost::of(shell)->clear();
    settle();
  }

  // The hint's action "打开能力中心" opens the capability center over the page the tap opened.
  setPlugins({{QStringLiteral("workstation-core"), WorkstationPluginRuntimeStatus::installed}});
  toasts->toasts.clear();
  tap(QStringLiteral("grasp"));
  ASSERT_EQ(topKey(), QStringLiteral("test.grasp"));
  ASSERT_TRUE(waitUntil([&] {
    LumaverilSnackBarController* bar = LumaverilToastHost::of(shell)->current();
    return bar != nullptr && bar->isVisible();
  }));
  QWidget* content = LumaverilToastHost::of(shell)->current()->content();
  auto* pill = qobject_cast<LumaverilToastPill*>(content);
  if (pill == nullptr && content != nullptr) pill = content->findChild<LumaverilToastPill*>();
  ASSERT_NE(pill, nullptr);
  ASSERT_TRUE(pill->hasAction());
  QTest::mouseClick(pill, Qt::LeftButton, Qt::NoModifier, pill->actionRect().center().toPoint());
  settle();
  EXPECT_EQ(topKey(), QStringLiteral("test.capabilities"));
  const QList<QWidget*> routes = shell->navigator()->routes();
  ASSERT_GE(routes.size(), 3);
  EXPECT_EQ(routes[routes.size() - 2]->objectName(), QStringLiteral("test.grasp"));
}

// The station's own panel: the two features still in development show "开发中" and the
// development notice (info, 2 s) and open nothing; every other card and both header buttons
// open a page over the panel (the real one or its placeholder); the capability center and the
// teaching page are the real ones, and the panel comes back as it was.
TEST_F(FunctionPanelTest, StationPanelOpensEveryPageAndAnnouncesTheRest) {
  makePanelShell();
  connectArm({kPointCloud, kHandEye});
  FunctionPanelScreen* page = openAppsTab();
  ASSERT_NE(page, nullptr);
  const int depth = shell->navigator()->depth();
  const std::map<QString, QString> developing{{"pose-planning", "姿态规划"}, {"force-control", "力控模式"}};
  for (const FunctionEntry& entry : page->entries()) {
    SCOPED_TRACE(entry.id.toStdString());
    toasts->toasts.clear();
    if (developing.count(entry.id) > 0) {
      EXPECT_EQ(card(entry.id)->marker(), _FunctionAppCard::Marker::inDevelopment);
      EXPECT_EQ(card(entry.id)->markerText(), QStringLiteral("开发中"));
      tap(entry.id);
      ASSERT_EQ(toasts->toasts.size(), 1u);
      const Toast& notice = toasts->toasts.front();
      EXPECT_EQ(notice.family, QStringLiteral("capabilities.development-notice"));
      EXPECT_EQ(notice.message, developing.at(entry.id) + QStringLiteral(" 功能开发中..."));
      EXPECT_EQ(notice.tone, LumaverilTone::info);
      EXPECT_EQ(notice.durationMs, 2000);
      EXPECT_EQ(shell->navigator()->depth(), depth);
      LumaverilToastHost::of(shell)->clear();
      continue;
    }
    EXPECT_EQ(card(entry.id)->marker(), _FunctionAppCard::Marker::arrow);
    tap(entry.id);
    ASSERT_TRUE(waitUntil([&] { return shell->navigator()->depth() == depth + 1; }));
    EXPECT_TRUE(toasts->toasts.empty());
    // The hand-eye card opens the calibration page itself.
    if (entry.id == QStringLiteral("hand-eye")) {
      EXPECT_NE(qobject_cast<core::HandEyeCalibrationScreen*>(shell->navigator()->top()), nullptr);
    }
    shell->navigator()->pop();
    settle();
    EXPECT_EQ(shell->navigator()->top(), page);
  }
  // The program gallery is part of this build.
  toasts->toasts.clear();
  click(byKey(shell, QStringLiteral("app.store")));
  settle();
  EXPECT_TRUE(toasts->toasts.empty());
  EXPECT_EQ(shell->navigator()->depth(), depth + 1);
  EXPECT_NE(qobject_cast<AppStoreScreen*>(shell->navigator()->top()), nullptr);
  shell->navigator()->pop();
  settle();
  EXPECT_EQ(shell->navigator()->top(), page);
  click(byKey(shell, QStringLiteral("app.capabilities")));
  settle();
  EXPECT_NE(qobject_cast<WorkstationPluginCenterScreen*>(shell->navigator()->top()), nullptr);
  shell->navigator()->pop();
  settle();
  EXPECT_EQ(shell->navigator()->top(), page);
  EXPECT_TRUE(toasts->toasts.empty());

  // The grasp page opens over the panel.
  tap(QStringLiteral("grasp"));
  ASSERT_TRUE(waitUntil([&] { return qobject_cast<PointCloudGraspScreen*>(shell->navigator()->top()) != nullptr; }));
  EXPECT_TRUE(PageNavigator::canPopRoute(shell->navigator()->top()));
  shell->navigator()->pop();
  settle();
  EXPECT_EQ(shell->navigator()->top(), page);

  // The teaching page opens over the panel and keeps the panel as it was.
  tap(QStringLiteral("teaching"));
  ASSERT_TRUE(waitUntil([&] { return qobject_cast<TrajectoryTeachingScreen*>(shell->navigator()->top()) != nullptr; }));
  EXPECT_TRUE(page->isHidden());
  EXPECT_TRUE(PageNavigator::canPopRoute(shell->navigator()->top()));
  shell->navigator()->pop();
  settle();
  EXPECT_EQ(shell->navigator()->top(), page);
  EXPECT_TRUE(page->isVisible());
}

// A feature page this build does not have yet: the card is an ordinary one (no "开发中"), its tap
// runs the whole gate and then opens a placeholder titled with the feature's name, which says so
// and goes back to the panel; the gallery's button does the same.
TEST_F(FunctionPanelTest, MissingPagesOpenTitledPlaceholders) {
  FunctionPanelPages pages = allTestPages();
  pages.printPickup = nullptr;
  pages.handEye = nullptr;
  pages.appStore = nullptr;
  makePanelShell(pages);
  connectArm({kPointCloud});
  setPlugins({{QStringLiteral("workstation-core"), WorkstationPluginRuntimeStatus::installed}});
  FunctionPanelScreen* page = openAppsTab();
  ASSERT_NE(page, nullptr);
  const int depth = shell->navigator()->depth();
  // Not in development: the package's pill, as on any card with its page.
  EXPECT_EQ(card(QStringLiteral("print-pickup"))->marker(), _FunctionAppCard::Marker::pluginStatus);
  EXPECT_EQ(card(QStringLiteral("hand-eye"))->marker(), _FunctionAppCard::Marker::padlock);

  // The gate comes first: the hand-eye card has no camera capability here, so only the notice.
  tap(QStringLiteral("hand-eye"));
  ASSERT_EQ(toasts->toasts.size(), 1u);
  EXPECT_EQ(toasts->toasts.front().family, QStringLiteral("capabilities.camera-notice"));
  EXPECT_EQ(shell->navigator()->depth(), depth);
  LumaverilToastHost::of(shell)->clear();

  const struct Row {
    const char* id;
    const char* key;  // the control that opens it
    QString title;
    bool hint;        // the package hint before it
  } rows[] = {
      {"print-pickup", "app.print-pickup", QStringLiteral("打印板取件"), true},
      {"store", "app.store", QStringLiteral("应用商城"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    toasts->toasts.clear();
    click(byKey(shell, QString::fromLatin1(row.key)));
    settle();
    const QString key = QStringLiteral("app.placeholder.") + QString::fromLatin1(row.id);
    ASSERT_EQ(topKey(), key);
    auto* placeholder = qobject_cast<FunctionPlaceholderScreen*>(shell->navigator()->top());
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(byKey(placeholder, key + QStringLiteral(".title"))->property("text").toString(), row.title);
    QStringList texts;
    for (const LumaverilLabel* label : placeholder->findChildren<LumaverilLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains(FunctionPlaceholderScreen::kNotInThisVersion)) << texts.join(QLatin1Char('|')).toStdString();
    ASSERT_EQ(toasts->toasts.size(), row.hint ? 1u : 0u);
    if (row.hint) {
      EXPECT_EQ(toasts->toasts.front().message,
                row.title + QStringLiteral(" 的托管能力包当前为“已安装”，可先在能力中心安装或启动。"));
    }

    QWidget* back = byKey(placeholder, key + QStringLiteral(".back"));
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(back->isVisible());
    click(back);
    settle();
    EXPECT_EQ(shell->navigator()->top(), page);
    EXPECT_EQ(shell->navigator()->depth(), depth);
    LumaverilToastHost::of(shell)->clear();
  }
  // The cards that have their page do not change.
  EXPECT_EQ(card(QStringLiteral("assembly"))->marker(), _FunctionAppCard::Marker::pluginStatus);
  tap(QStringLiteral("teaching"));
  EXPECT_EQ(topKey(), QStringLiteral("test.teaching"));
}

// The header's buttons open the gallery and the capability center; the header's halves stand
// side by side from 640 pixels on.
TEST_F(FunctionPanelTest, HeaderButtonsAndHalves) {
  makePanelShell(allTestPages());
  connectArm({});
  FunctionPanelScreen* page = openAppsTab();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(byKey(page, QStringLiteral("app.title"))->property("text").toString(), QStringLiteral("应用与能力中心"));
  for (const auto& [key, pageKey] : {std::pair{"app.store", "test.store"}, std::pair{"app.capabilities", "test.capabilities"}}) {
    click(byKey(shell, QString::fromLatin1(key)));
    settle();
    EXPECT_EQ(topKey(), QString::fromLatin1(pageKey)) << key;
    shell->navigator()->pop();
    settle();
  }
  for (const int width : {1200, 700, 560}) {
    shell->resize(width, 800);
    settle();
    // The compact shell (below 1024) makes its pages anew.
    page = panel() != nullptr ? panel() : openAppsTab();
    ASSERT_NE(page, nullptr) << width;
    QWidget* header = byKey(page, QStringLiteral("app.header"));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(page->headerSideBySide(), header->width() >= 640) << width;
    QWidget* store = byKey(page, QStringLiteral("app.store"));
    QWidget* title = byKey(page, QStringLiteral("app.title"));
    const QPoint storeAt = store->mapTo(header, QPoint());
    const QPoint titleAt = title->mapTo(header, QPoint());
    if (page->headerSideBySide()) {
      EXPECT_GT(storeAt.x(), titleAt.x() + title->width()) << width;
    } else {
      EXPECT_GT(storeAt.y(), titleAt.y() + title->height()) << width;
    }
  }
}

// Columns by width class, 16-pixel gaps, at most 1280 wide, and cards 182 pixels tall times the
// text scale (at least 1).
TEST_F(FunctionPanelTest, GridByWidthClassAndTextScale) {
  makePanelShell(allTestPages());
  connectArm({});
  ASSERT_NE(openAppsTab(), nullptr);
  const struct Row {
    int width;
    double textScale;
    int columns;
    int cardHeight;
  } rows[] = {
      {560, 1.0, 1, 182}, {800, 0.8, 2, 182}, {1200, 1.0, 3, 182}, {1200, 1.3, 3, 237}, {1800, 1.0, 3, 182},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.width << " at " << row.textScale);
    LumaverilTextScale::instance().setFactor(row.textScale);
    shell->resize(row.width, 900);
    settle();
    // The compact shell lays out other tabs: select the apps tab again where it moved.
    FunctionPanelScreen* page = panel() != nullptr ? panel() : openAppsTab();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->columnCount(), row.columns);
    QWidget* grid = byKey(page, QStringLiteral("app.grid"));
    EXPECT_LE(grid->width(), FunctionPanelScreen::kMaxContentWidth);
    std::set<int> xs;
    std::set<int> ys;
    for (const FunctionEntry& entry : page->entries()) {
      _FunctionAppCard* c = card(entry.id);
      EXPECT_EQ(c->height(), row.cardHeight) << entry.id.toStdString();
      xs.insert(c->x());
      ys.insert(c->y());
    }
    EXPECT_EQ(static_cast<int>(xs.size()), row.columns);
    // The gaps: next column and next row start 16 pixels after the first card ends.
    _FunctionAppCard* first = card(page->entries().front().id);
    if (row.columns > 1) EXPECT_EQ(*std::next(xs.begin()), first->x() + first->width() + 16);
    EXPECT_EQ(*std::next(ys.begin()), first->y() + first->height() + 16);
    // Centred in the scrolling view (beside its scroll bar when one shows).
    QWidget* view = byKey<QScrollArea>(page, QStringLiteral("screen.apps.scroll"))->viewport();
    const int left = grid->mapTo(view, QPoint()).x();
    EXPECT_NEAR(left, view->width() - left - grid->width(), 2);
    EXPECT_TRUE(left == 20 || grid->width() == FunctionPanelScreen::kMaxContentWidth) << left;
  }
}

// Pictures of the panel for review, in both themes, connected and not, at desktop and tablet
// widths, with a package pill; under a real X server (platform xcb) the screen as well.
TEST_F(FunctionPanelTest, Screenshots) {
  QDir dir = testing_support::artefactDir();
  dir.mkpath(QStringLiteral("function-panel"));
  dir.cd(QStringLiteral("function-panel"));
  makePanelShell(std::nullopt, QSize(1440, 900));
  setPlugins({{QStringLiteral("workstation-core"), WorkstationPluginRuntimeStatus::installed}});
  for (const bool connected : {false, true}) {
    if (connected) {
      shell->navigator()->pop();
      connectArm({kPointCloud});
      ASSERT_NE(openAppsTab(), nullptr);
    } else {
      pushPanel(FunctionPanelPages::standard(container()));
    }
    for (const core::AppThemeMode mode : {core::AppThemeMode::dark, core::AppThemeMode::light}) {
      container().notifier(core::appThemeModeProvider).set(mode);
      for (const auto& [name, size] : {std::pair{"desktop", QSize(1440, 900)}, std::pair{"tablet", QSize(900, 1000)}}) {
        shell->resize(size);
        settle();
        // Crossing the compact width makes the shell's tab list anew.
        if (connected && shell->currentTab() != ControlAppTab::apps) openAppsTab();
        ASSERT_NE(panel(), nullptr);
        ASSERT_TRUE(panel()->isVisible());
        testing_support::spinFor(std::chrono::milliseconds(200));
        const QString file = QStringLiteral("%1-%2-%3")
                                 .arg(connected ? QStringLiteral("connected") : QStringLiteral("offline"),
                                      QString::fromLatin1(name),
                                      mode == core::AppThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light"));
        const auto save = [&](const QString& name) {
          const QImage image = shell->grab().toImage();
          ASSERT_FALSE(image.isNull());
          ASSERT_TRUE(image.save(dir.filePath(name + QStringLiteral(".png"))));
          if (QGuiApplication::platformName() == QLatin1String("xcb")) {
            shell->screen()->grabWindow(0).save(dir.filePath(name + QStringLiteral("-screen.png")));
          }
        };
        save(file);
        if (connected) {
          // A feature page over the panel (the pickup page), under the package hint.
          tap(QStringLiteral("print-pickup"));
          ASSERT_NE(qobject_cast<PrintBedPickupScreen*>(shell->navigator()->top()), nullptr);
          testing_support::spinFor(std::chrono::milliseconds(200));
          save(file + QStringLiteral("-print-pickup"));
          shell->navigator()->pop();
          LumaverilToastHost::of(shell)->clear();
          settle();
        }
      }
    }
  }
}

}  // namespace
}  // namespace shell_test
