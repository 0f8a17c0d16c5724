// The apps page in the real shell with an arm of the simulated controller, connected over loopback
// through the connection page's connect flow (so the product profile and the camera id are the
// controller's own), and the capability packages from the loopback update server's catalog,
// installed and run as real child processes by the real plugin manager: the camera cards follow
// the controller's profile, and a package installed and started in the capability center turns
// the cards' pills to "运行中", after which they open without the hint.

#include "core/communication/controller_endpoints.h"
#include "core/screens/discovery/arm_connect_attempt.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/screens/function_panel/function_panel_screen.h"
#include "core/screens/workstation/workstation_plugin_center_screen.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_session_readiness.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/services/discovery/urdf_transfer_service.h"
#include "core/services/workstation/workstation_plugin_manager_notifier.h"
#include "core/widgets/shell/page_navigator.h"
#include "platform/async/detach.h"
#include "platform/testing/test_support.h"
#include "tests/station/shell_test_support.h"
#include "tests/station/toast_log.h"
#include "tests/support/loopback_plugin_services.h"
#include "tests/support/sample_plugins.h"
#include "tests/support/sim_arms.h"
#include "tools/update_server/test_certificates.h"
#include "tools/update_server/update_server.h"

#include <QDir>
#include <QTemporaryDir>

#include <string>
#include <vector>

namespace shell_test {
namespace {

using namespace std::chrono_literals;
using testing_support::runTask;
using testing_support::waitUntil;

const QString kCatalogPath = testing_support::kPluginCatalogPath;
const QString kPackage = QStringLiteral("workstation-core");
const QString kSimCameraNotice = QStringLiteral("当前 Product Profile 未提供此功能所需的相机能力");
const QString kSimNoRgbdText = QStringLiteral("当前相机不支持该 RGBD 功能");

class FunctionPanelSimTest : public ShellTest {
 protected:
  // Starts the update server, the shell's scope (packages under a home folder of the test's own)
  // and the simulator, whose arm's camera offers `cameraCapabilities`.
  void start(const std::vector<std::string>& cameraCapabilities) {
    previousHome_ = qgetenv("HOME");
    QDir(folder_.path()).mkpath(QStringLiteral("home"));
    QDir(folder_.path()).mkpath(QStringLiteral("pki"));
    QDir(folder_.path()).mkpath(QStringLiteral("served/workstation-plugins/packages"));
    qputenv("HOME", folder_.filePath(QStringLiteral("home")).toUtf8());
    certificates_ = tools::TestCertificates::create(folder_.filePath(QStringLiteral("pki")));
    ASSERT_TRUE(server.listen(certificates_.certificate, certificates_.key));
    server.setRoot(folder_.filePath(QStringLiteral("served")));
    server.setResponse(kCatalogPath, tools::UpdateServerResponse::json(tools::catalogJson({})));
    ShellTest::SetUp();

    QString error;
    ASSERT_TRUE(arms.start({.stateRateHz = 50.0,
                            .armCount = 1,
                            .startRuntimes = false,
                            .timeContractScale = 8.0,
                            .cameraCapabilities = cameraCapabilities},
                           &error))
        << error.toStdString();
    core::ControllerEndpoints endpoints;
    endpoints.controlPort = arms.sim->controlPort();
    endpoints.fallbackBridgePort = arms.sim->bridgePort(0);
    endpoints.allowLoopbackControllers = true;
    endpoints_ = std::make_unique<core::ScopedControllerEndpoints>(endpoints);
    live_ = container().listen(core::robotStateListenerProvider, [](const std::monostate&) {});
  }

  void SetUp() override {}  // start() sets the scene up

  void TearDown() override {
    delete shell.data();
    settle();
    // Every package the manager runs ends with the test.
    if (scope) runTask(core::stopWorkstationPluginsForExit(container()), 60s);
    for (const qint64 pid : seenPids) EXPECT_FALSE(testing_support::processAlive(pid)) << pid;
    live_.cancel();
    if (scope) {
      for (const auto& [slot, link] : container().read(core::communicatorBySlotProvider)) {
        if (link) runTask(link->dispose());
      }
    }
    arms.disposeLinks();
    if (scope) ShellTest::TearDown();
    endpoints_.reset();
    qputenv("HOME", previousHome_);
  }

  std::vector<platform::Override> overrides() override {
    std::vector<platform::Override> o = ShellTest::overrides();
    // Nothing beyond loopback: model files from a closed port (no test here asks for one).
    core::UrdfTransferServiceOptions transfer;
    transfer.origin = QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(closedLoopbackPort()));
    o.push_back(core::urdfTransferServiceOptionsProvider.overrideWithValue(transfer));
    // The catalog from the loopback update server, trusted through the test's own authority.
    for (platform::Override& plugins :
         testing_support::loopbackPluginServices(server, certificates_, folder_.filePath(QStringLiteral("diagnostics")))) {
      o.push_back(std::move(plugins));
    }
    return o;
  }

  // The station's shell, and the arm connected through its connection page.
  void connectThroughTheConnectionPage() {
    makeShell(QSize(1280, 860));
    toasts = std::make_unique<ToastLog>(shell);
    auto* page = qobject_cast<DiscoveryScreen*>(shell->connectionPageKey()->currentState());
    ASSERT_NE(page, nullptr);
    auto done = std::make_shared<bool>(false);
    platform::detach(
        [](QPointer<DiscoveryScreen> page, QString serial, QString controllerId,
           std::shared_ptr<bool> flag) -> QCoro::Task<void> {
          if (page) co_await page->_connectToArm(QStringLiteral("127.0.0.1"), serial, controllerId, std::nullopt);
          *flag = true;
        }(QPointer<DiscoveryScreen>(page), arms.serial(0), QString::fromStdString(arms.sim->options().controllerId),
          done),
        QStringLiteral("test connect"));
    ASSERT_TRUE(waitUntil([&] { return *done; }, 30s));
    // The flow hands the arm over to the providers; the shell lays itself out for it on a later
    // turn of the event loop, so the flow's end does not yet mean that the shell shows it.
    ASSERT_TRUE(waitUntil([&] { return shell->isConnected(); }, 30s))
        << container().read(core::connectionStatusProvider).toStdString();
    settle();
  }

  // The apps tab chosen in the dock, once the shell shows its page.
  FunctionPanelScreen* openAppsTab() {
    click(byKey(shell, navigationKey(ControlAppTab::apps)));
    FunctionPanelScreen* panel = nullptr;
    waitUntil([&] {
      panel = qobject_cast<FunctionPanelScreen*>(shell->currentPage());
      return panel != nullptr;
    });
    settle();
    return panel;
  }

  _FunctionAppCard* card(const QString& id) const { return byKey<_FunctionAppCard>(shell, QStringLiteral("app.card.") + id); }

  // Taps the card and waits for the page it opens over the panel, then pops it again.
  void tapOpensAPage(const QString& id) {
    const int depth = shell->navigator()->depth();
    click(byKey(shell, QStringLiteral("app.") + id));
    ASSERT_TRUE(waitUntil([&] { return shell->navigator()->depth() == depth + 1; }));
    shell->navigator()->pop();
    settle();
  }

  // The served folder of the update server.
  QString servedRoot() const { return folder_.filePath(QStringLiteral("served")); }

  // The control `key` in the shell's window (the capability center and its dialogs) once it is
  // shown and enabled, clicked.
  void press(const QString& key) {
    QWidget* control = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
          control = byKey(shell->window(), key);
          return control != nullptr && control->isEnabled() && control->isVisible();
        },
        30s))
        << key.toStdString();
    click(control);
  }
  QString centerStatus() const {
    QWidget* badge = byKey(shell->navigator()->top(), QStringLiteral("capabilities.status.") + kPackage);
    return badge != nullptr ? badge->property("text").toString() : QString();
  }

  tools::UpdateServer server;
  testing_support::SimArms arms;
  std::unique_ptr<ToastLog> toasts;
  QList<qint64> seenPids;
  // The simulator answers on this process's own event loop, which a busy machine holds up for
  // seconds: no test here runs into these limits, so they leave room.
  platform::ScopedDurationOverride armsListLimit{core::kConnectArmsListLimit, 6000ms};
  platform::ScopedDurationOverride profileLimit{core::kConnectProductProfileLimit, 6000ms};
  platform::ScopedDurationOverride sessionLimit{core::kArmSessionConnectTimeout, 15000ms};
  platform::ScopedDurationOverride silence{core::kArmStateStaleAfter, 5s};
  platform::ScopedDurationOverride replies{core::kArmCommandReplyTimeout, 10s};

 private:
  QTemporaryDir folder_;
  QByteArray previousHome_;
  tools::TestCertificates certificates_;
  std::unique_ptr<core::ScopedControllerEndpoints> endpoints_;
  platform::Subscription live_;
};

// One controller profile per row: what the arm's camera offers decides each camera card's
// subtitle, look and tap (the camera notice, or the page after the gate).
struct ProfileRow {
  const char* name;
  std::vector<std::string> capabilities;
  const char* usable;  // print-pickup, assembly, grasp, hand-eye
};

class FunctionPanelProfileTest : public FunctionPanelSimTest, public ::testing::WithParamInterface<ProfileRow> {};

TEST_P(FunctionPanelProfileTest, CameraCardsFollowTheControllersProfile) {
  const ProfileRow& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(row.capabilities));
  ASSERT_NO_FATAL_FAILURE(connectThroughTheConnectionPage());
  FunctionPanelScreen* panel = openAppsTab();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->headerStatusText(), QStringLiteral("选择应用或前往能力中心管理插件"));
  // Software features need neither camera nor profile.
  EXPECT_EQ(card(QStringLiteral("teaching"))->marker(), _FunctionAppCard::Marker::arrow);

  const char* ids[] = {"print-pickup", "assembly", "grasp", "hand-eye"};
  for (int i = 0; i < 4; ++i) {
    const QString id = QString::fromLatin1(ids[i]);
    SCOPED_TRACE(id.toStdString());
    const bool usable = row.usable[i] == '1';
    _FunctionAppCard* c = card(id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->model().enabled, usable);
    EXPECT_EQ(c->subtitleText() == kSimNoRgbdText, !usable) << c->subtitleText().toStdString();
    toasts->toasts.clear();
    if (usable) {
      EXPECT_EQ(c->marker(), _FunctionAppCard::Marker::arrow);
      ASSERT_NO_FATAL_FAILURE(tapOpensAPage(id));
    } else {
      EXPECT_EQ(c->marker(), _FunctionAppCard::Marker::padlock);
      const int depth = shell->navigator()->depth();
      click(byKey(shell, QStringLiteral("app.") + id));
      ASSERT_TRUE(waitUntil([&] { return !toasts->toasts.empty(); }));
      settle();
      ASSERT_EQ(toasts->toasts.size(), 1u);
      EXPECT_EQ(toasts->toasts.front().family, QStringLiteral("capabilities.camera-notice"));
      EXPECT_EQ(toasts->toasts.front().message, kSimCameraNotice);
      EXPECT_EQ(shell->navigator()->depth(), depth);
    }
    LumaverilToastHost::of(shell)->clear();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, FunctionPanelProfileTest,
    ::testing::Values(ProfileRow{"preview_only", {"rgb_preview"}, "0000"},
                      ProfileRow{"hand_eye", {"rgb_preview", "hand_eye_calibration"}, "0001"},
                      ProfileRow{"point_cloud", {"rgb_preview", "point_cloud_capture"}, "1110"},
                      ProfileRow{"both", {"rgb_preview", "point_cloud_capture", "hand_eye_calibration"}, "1111"},
                      // No preview: the arm has no camera id at all.
                      ProfileRow{"no_preview", {"point_cloud_capture", "hand_eye_calibration"}, "0000"}),
    [](const ::testing::TestParamInfo<ProfileRow>& info) { return std::string(info.param.name); });

// From the panel to the capability center: the catalog's "workstation-core" (the sample
// package) installed and started there; back on the panel its three cards show "运行中" in the
// success colour and open their pages without the hint.
TEST_F(FunctionPanelSimTest, APackageStartedInTheCapabilityCenterTurnsTheCardsRunning) {
  ASSERT_NO_FATAL_FAILURE(start({"rgb_preview", "point_cloud_capture"}));
  const quint16 healthPort = testing_support::freeLoopbackPort();
  server.setResponse(kCatalogPath, tools::UpdateServerResponse::json(tools::catalogJson(
                                       {testing_support::servedSamplePackage(
                                           server, servedRoot(), kPackage,
                                           tools::samplePluginEntryJson(healthPort))})));
  ASSERT_NO_FATAL_FAILURE(connectThroughTheConnectionPage());
  FunctionPanelScreen* panel = openAppsTab();
  ASSERT_NE(panel, nullptr);
  const QStringList packageCards{QStringLiteral("print-pickup"), QStringLiteral("assembly"), QStringLiteral("grasp")};

  // The catalog offers the package, nothing is installed: "未安装", and a tap hints before the page.
  ASSERT_TRUE(waitUntil([&] { return card(QStringLiteral("grasp"))->markerText() == QStringLiteral("未安装"); }, 30s));
  toasts->toasts.clear();
  ASSERT_NO_FATAL_FAILURE(tapOpensAPage(QStringLiteral("grasp")));
  ASSERT_EQ(toasts->toasts.size(), 1u);
  EXPECT_EQ(toasts->toasts.front().message, QStringLiteral("视觉抓取 的托管能力包当前为“未安装”，可先在能力中心安装或启动。"));
  LumaverilToastHost::of(shell)->clear();

  // The capability center: install (confirmed), then start.
  click(byKey(shell, QStringLiteral("app.capabilities")));
  settle();
  ASSERT_NE(qobject_cast<WorkstationPluginCenterScreen*>(shell->navigator()->top()), nullptr);
  press(QStringLiteral("capabilities.install.") + kPackage);
  press(QStringLiteral("capabilities.confirm"));
  ASSERT_TRUE(waitUntil([&] { return centerStatus() == QStringLiteral("已安装"); }, 60s)) << centerStatus().toStdString();
  press(QStringLiteral("capabilities.start.") + kPackage);
  ASSERT_TRUE(waitUntil([&] { return centerStatus() == QStringLiteral("运行中"); }, 60s)) << centerStatus().toStdString();
  const qint64 pid = container().read(core::workstationPluginManagerServiceProvider)->processIdOf(kPackage);
  ASSERT_GT(pid, 0);
  seenPids.append(pid);
  EXPECT_TRUE(testing_support::processAlive(pid));
  press(QStringLiteral("capabilities.back"));
  settle();
  ASSERT_EQ(shell->navigator()->top(), panel);

  // Back on the panel: running, and no hint before the pages.
  const LumaverilThemeTokens& t = lvTokens(panel);
  for (const QString& id : packageCards) {
    SCOPED_TRACE(id.toStdString());
    EXPECT_EQ(card(id)->marker(), _FunctionAppCard::Marker::pluginStatus);
    EXPECT_EQ(card(id)->markerText(), QStringLiteral("运行中"));
    EXPECT_EQ(card(id)->markerColor(), t.success);
    toasts->toasts.clear();
    ASSERT_NO_FATAL_FAILURE(tapOpensAPage(id));
    EXPECT_TRUE(toasts->toasts.empty());
  }
  EXPECT_EQ(card(QStringLiteral("hand-eye"))->marker(), _FunctionAppCard::Marker::padlock);
}

}  // namespace
}  // namespace shell_test
