// A way out of the program while the connection page updates a controller's firmware: the shell in
// a window of its own window manager, its connection page updating the controller's update service
// (tools/ota_device) from the update server (tools/update_server) after the maintenance step on the
// simulated controller, all on loopback. The window closed, or a termination signal, during the
// download, the upload and the wait for the reboot: the exit's question says what quitting does,
// no step of the update starts after the confirmation, and the run's entry and the exit's last
// entry name the step it was left at.

#include "core/communication/controller_endpoints.h"
#include "core/screens/discovery/discovery_firmware_upgrade.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/services/arm_command/arm_exit_report.h"
#include "core/services/controller_work_registry.h"
#include "core/services/discovery/mdns_discovery_service.h"
#include "core/services/discovery/mdns_service_record.h"
#include "core/services/maintenance/firmware_ota_service.h"
#include "core/services/maintenance/firmware_update_activity.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "platform/async/detach.h"
#include "platform/async/durations.h"
#include "platform/testing/test_support.h"
#include "platform/ui/window_manager.h"
#include "tests/core/screens/discovery/discovery_test_support.h"
#include "tests/core/screens/page_sim_controller.h"
#include "tests/station/shell_test_support.h"
#include "tools/arm_sim/arm_simulator.h"
#include "tools/ota_device/ota_device.h"
#include "tools/update_server/test_certificates.h"
#include "tools/update_server/update_server.h"

#include <QCloseEvent>
#include <QCryptographicHash>
#include <QDir>

#include <functional>

namespace shell_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing_support::waitUntil;

const QString kFirmwareExitManifestPath = QStringLiteral("/hardware-halvorn/current/manifest.json");
const QString kFirmwareExitPackagePath = QStringLiteral("/packages/kestrix-rpi.tar.gz");
const QString kFirmwareExitControllerId = QStringLiteral("rdk-5a3c9e0f12b4d678");

class FirmwareUpdateExitTest : public ShellTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(downloads.isValid() && pki.isValid());
    certificates = tools::TestCertificates::create(pki.path());
    ASSERT_TRUE(server.listen(certificates.certificate, certificates.key));
    package = QByteArray(400'000, 'p');
    servePackage({});
    const Json component{{"targetPlatform", "rpi5"},
                         {"name", "kestrix-rpi"},
                         {"arch", "aarch64"},
                         {"sha256", QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex().toStdString()},
                         {"size", package.size()},
                         {"url", server.url(kFirmwareExitPackagePath).toString().toStdString()}};
    const Json manifest{{"product", "halvorn"},   {"channel", "hardware-halvorn"},
                        {"version", "2.1.0"},     {"components", Json::array({component})},
                        {"minBootstrapVersion", "2.0.0"}};
    server.setResponse(kFirmwareExitManifestPath, tools::UpdateServerResponse::json(QByteArray::fromStdString(manifest.dump())));

    ASSERT_TRUE(device.listen());
    device.setControllerId(kFirmwareExitControllerId);
    tools::OtaDeviceApplyPlan plan;
    plan.automatic = false;  // the controller stays in "applying" until the test moves it
    device.setApplyPlan(plan);

    arm_sim::SimOptions options;
    options.armCount = 1;
    ASSERT_NO_FATAL_FAILURE(discovery_test::startPageSim(options, sim, ports));
    ShellTest::SetUp();
  }
  void TearDown() override {
    delete host.data();
    settle();
    ShellTest::TearDown();
    ports.reset();
    sim.reset();
  }

  std::vector<platform::Override> overrides() override {
    std::vector<platform::Override> o = ShellTest::overrides();
    o.push_back(core::mdnsBrowserFactoryProvider.overrideWithValue(
        [](const QString&) { return std::make_shared<discovery_test::FakeBrowser>(); }));
    core::FirmwareOtaServiceOptions ota;
    ota.manifestUri = server.url(kFirmwareExitManifestPath);
    ota.trustedAuthorities = {certificates.authority};
    ota.temporaryFolder = downloads.path();
    o.push_back(core::firmwareOtaServiceOptionsProvider.overrideWithValue(ota));
    return o;
  }

  void servePackage(tools::UpdateServerResponse response) {
    response.body = package;
    server.setResponse(kFirmwareExitPackagePath, response);
  }

  // The station's shell in a window of its own window manager, closing intercepted; the exit's
  // last entry is made from `report`.
  void makeWindowedShell() {
    host = new QWidget();
    host->resize(1200, 800);
    windows = std::make_unique<platform::WindowManager>(host);
    windows->setPreventClose(true);
    shell = station::MyApp::build().createState(host, windows.get());
    shell->setHooks(hooks);
    shell->setExitReport(report);
    shell->setGeometry(0, 0, 1200, 800);
    host->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host));
    settle();
  }

  core::MdnsServiceRecord record() const {
    core::MdnsServiceRecord r;
    r.name = QStringLiteral("arm-sim");
    r.type = core::kArmControlServiceType;
    r.host = QStringLiteral("127.0.0.1");
    r.port = sim->controlPort();
    r.attributes = {{"network_schema", "2"},
                    {"controller_id", kFirmwareExitControllerId},
                    {"ota_capable", "1"},
                    {"ota_http_port", QString::number(device.port())}};
    return r;
  }

  // A fresh shell, log and exit report (the providers made again).
  void resetShell() {
    delete host.data();
    settle();
    scope.reset();
    log = std::make_shared<core::AppLogService>();
    report = std::make_shared<core::ArmExitReport>();
    scope = std::make_unique<platform::ProviderScope>(overrides());
  }

  // Starts the update on the shell's connection page, up to its question.
  void openQuestion() {
    QPointer<DiscoveryScreen> page = host->findChild<DiscoveryScreen*>();
    ASSERT_NE(page, nullptr);
    platform::detach(
        [](QPointer<DiscoveryScreen> p, core::MdnsServiceRecord s) -> QCoro::Task<void> {
          if (p) co_await p->_startFirmwareUpgrade(s);
        }(page, record()),
        QStringLiteral("test firmware update"));
    ASSERT_TRUE(waitUntil([&] { return visibleByKey(QStringLiteral("discovery.firmware.confirm.start")) != nullptr; }, 20s));
  }
  // Starts the update and confirms it.
  void startUpdate() {
    ASSERT_NO_FATAL_FAILURE(openQuestion());
    clickWhenShown(QStringLiteral("discovery.firmware.confirm.start"));
  }
  // Closes the window and confirms the exit's question, which says `note` of the update (none:
  // says nothing of it).
  void closeAndConfirm(const std::optional<QString>& note) {
    requestClose();
    ASSERT_TRUE(waitUntil([&] { return visibleByKey(QStringLiteral("shell.exit-confirm")) != nullptr; }));
    auto* shown = qobject_cast<LumaverilParagraph*>(visibleByKey(QStringLiteral("shell.exit-note.text")));
    EXPECT_EQ(shown != nullptr ? std::optional<QString>(shown->text()) : std::nullopt, note);
    clickWhenShown(QStringLiteral("shell.exit-confirm"));
  }
  // A termination signal, as the application handles it: the way out begins, then the exit runs.
  void beginSignalExit() { shell->beginExitReport(QStringLiteral("终止信号 SIGTERM")); }
  void runSignalExit() {
    platform::detach([](QPointer<ControlAppShellState> s) -> QCoro::Task<void> {
      if (s) co_await s->exitOnTerminationRequest();
    }(shell), QStringLiteral("test termination"));
  }
  std::vector<QString> exitErrors() const {
    std::vector<QString> out;
    for (const core::AppLogEntry& e : entriesIn(QStringLiteral("system.exit"))) {
      if (e.level == core::AppLogLevel::error) out.push_back(e.message);
    }
    return out;
  }

  void clickWhenShown(const QString& key) {
    QWidget* button = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (button = visibleByKey(key)) != nullptr; }, 20s)) << key.toStdString();
    testing_support::click(button);
  }
  QWidget* visibleByKey(const QString& key) const {
    if (!host) return nullptr;
    for (QWidget* w : host->findChildren<QWidget*>(key)) {
      for (QWidget* p = w; p != nullptr; p = p->parentWidget()) {
        auto* overlay = qobject_cast<LumaverilDialogOverlay*>(p);
        if (overlay != nullptr && !overlay->isClosing()) return w;
      }
    }
    return nullptr;
  }

  void requestClose() {
    QCloseEvent close;
    QApplication::sendEvent(host, &close);
  }

  std::shared_ptr<core::FirmwareUpdateActivity> activity() { return container().read(core::firmwareUpdateActivityProvider); }
  // The package was asked for since the row began.
  bool packageRequested() const {
    const auto& requests = server.requests();
    for (qsizetype i = serverMark; i < requests.size(); ++i) {
      if (QString::fromUtf8(requests[i].target) == kFirmwareExitPackagePath) return true;
    }
    return false;
  }
  QStringList leftFiles() const { return QDir(downloads.path()).entryList(QDir::Files | QDir::Hidden); }

  // Where the row began: the server's requests and the controller's status requests so far.
  qsizetype serverMark = 0;
  int statusMark = 0;
  QTemporaryDir downloads;
  QTemporaryDir pki;
  tools::TestCertificates certificates;
  tools::UpdateServer server;
  tools::OtaDevice device;
  QByteArray package;
  std::unique_ptr<arm_sim::ArmSimulator> sim;
  std::unique_ptr<core::ScopedControllerEndpoints> ports;
  QPointer<QWidget> host;
  std::unique_ptr<platform::WindowManager> windows;
  std::shared_ptr<core::ArmExitReport> report = std::make_shared<core::ArmExitReport>();
  platform::ScopedDurationOverride poll{core::kFirmwareStatusPollInterval, 5ms};
  // A stalled download waits for the way out, not for its own limit.
  platform::ScopedDurationOverride gap{core::kFirmwareDownloadGap, 120s};
};

TEST_F(FirmwareUpdateExitTest, AWayOutStopsTheUpdateWhereItIs) {
  const QString stops = QStringLiteral("确定关闭将停止升级：不再上传或应用升级包，控制器仍运行 2.0.9。");
  struct Row {
    const char* name;
    std::function<void()> arrange;      // before the update starts
    std::function<bool()> reached;      // the update is at the step
    bool signal = false;                // a termination signal instead of the window's close
    QString note;                       // what the exit's question adds
    QString left;                       // the step and what it means for the controller
    QList<QString> neverSent;           // requests the controller must not get after the way out
  };
  const std::vector<Row> rows = {
      {"window closed during the download",
       [&] {
         tools::UpdateServerResponse stalled;
         stalled.stallAfterBytes = package.size() / 2;
         servePackage(stalled);
       },
       [&] { return packageRequested(); }, false,
       QStringLiteral("控制器 arm-sim 的固件升级正在进行（下载升级包）。") + stops,
       QStringLiteral("停在下载升级包：升级包未上传，控制器仍运行 2.0.9；其机械臂控制服务已停止"),
       {QStringLiteral("POST /ota/upload"), QStringLiteral("POST /ota/apply")}},
      {"window closed during the upload", [&] { device.setSilent(QStringLiteral("/ota/upload")); },
       [&] { return device.requests().contains(QStringLiteral("POST /ota/upload")); }, false,
       QStringLiteral("控制器 arm-sim 的固件升级正在进行（上传升级包）。") + stops,
       QStringLiteral("停在上传升级包：未请求应用新固件，控制器仍运行 2.0.9；其机械臂控制服务已停止"),
       {QStringLiteral("POST /ota/apply")}},
      {"window closed during the reboot wait", [] {}, [&] { return device.statusRequests() > statusMark; }, false,
       QStringLiteral("控制器 arm-sim 正在应用新固件并重启。关闭应用不会中止设备端的升级，但将无法确认升级结果。"),
       QStringLiteral("停在等待设备重启：控制器正在安装 2.1.0 并重启，升级结果未确认"),
       {}},
      {"termination signal during the download",
       [&] {
         tools::UpdateServerResponse stalled;
         stalled.stallAfterBytes = package.size() / 2;
         servePackage(stalled);
       },
       [&] { return packageRequested(); }, true, QString(),
       QStringLiteral("停在下载升级包：升级包未上传，控制器仍运行 2.0.9；其机械臂控制服务已停止"),
       {QStringLiteral("POST /ota/upload"), QStringLiteral("POST /ota/apply")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh shell, log and controller for each row.
    resetShell();
    device.clearAnswers();
    device.setSilent(QStringLiteral("/ota/upload"), false);
    device.setVersion(QStringLiteral("2.0.9"));
    device.setStatus(QStringLiteral("idle"));
    servePackage({});
    row.arrange();
    ASSERT_NO_FATAL_FAILURE(makeWindowedShell());
    const qsizetype requestsBefore = device.requests().size();
    statusMark = device.statusRequests();
    serverMark = server.requests().size();

    ASSERT_NO_FATAL_FAILURE(startUpdate());
    ASSERT_TRUE(waitUntil(row.reached, 20s));

    if (row.signal) {
      beginSignalExit();
      runSignalExit();
    } else {
      // Cancelled, the question changes nothing: the update goes on.
      requestClose();
      ASSERT_TRUE(waitUntil([&] { return visibleByKey(QStringLiteral("shell.exit-note")) != nullptr; }));
      clickWhenShown(QStringLiteral("shell.exit-cancel"));
      ASSERT_TRUE(waitUntil([&] { return !shell->isExitPromptOpen(); }));
      EXPECT_EQ(activity()->exitNote(), row.note);

      requestClose();
      ASSERT_TRUE(waitUntil([&] { return visibleByKey(QStringLiteral("shell.exit-note.text")) != nullptr; }));
      auto* note = qobject_cast<LumaverilParagraph*>(visibleByKey(QStringLiteral("shell.exit-note.text")));
      ASSERT_NE(note, nullptr);
      EXPECT_EQ(note->text(), row.note);
      clickWhenShown(QStringLiteral("shell.exit-confirm"));
    }
    ASSERT_TRUE(waitUntil([&] { return windows->isDestroyed(); }, 20s));
    settle();

    // No step of the update after the way out; nothing left on disk.
    const QList<QString> after = device.requests().mid(requestsBefore);
    for (const QString& request : row.neverSent) EXPECT_FALSE(after.contains(request)) << request.toStdString();
    EXPECT_TRUE(leftFiles().isEmpty()) << leftFiles().join(' ').toStdString();
    // The run's entry, then the exit's last entry: the step and what it means.
    std::vector<core::AppLogEntry> entries = entriesIn(QStringLiteral("firmware_update"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, core::AppLogLevel::warning);
    EXPECT_EQ(entries[0].message,
              QStringLiteral("固件升级因程序退出而停止：控制器 arm-sim（2.0.9 → 2.1.0）") + row.left);
    const QString way = row.signal ? QStringLiteral("终止信号 SIGTERM") : QStringLiteral("窗口关闭");
    EXPECT_EQ(report->message(0), QStringLiteral("程序退出（") + way +
                                      QStringLiteral("，退出码 0）：没有已连接的机械臂；控制器 arm-sim 的固件升级（2.0.9 → 2.1.0）") +
                                      row.left);
    EXPECT_EQ(report->level(), core::AppLogLevel::warning);
    // The controller's firmware is what it was (the apply was never asked for, or is unconfirmed).
    EXPECT_EQ(device.version(), QStringLiteral("2.0.9"));
  }
}

// Quitting while the update's question is open: nothing was started, so the exit ends the
// question (the update never starts) and waits for nothing; the update leaves no entry, and the
// exit names no update. The exit's limit for the controllers' work is far beyond the wait here: an
// exit that waited for the question would not be over in time.
TEST_F(FirmwareUpdateExitTest, AWayOutEndsTheQuestionOfAnUpdateNotStarted) {
  platform::ScopedDurationOverride exitLimit(kExitControllerWorkLimit, 10min);
  for (const bool signal : {false, true}) {
    SCOPED_TRACE(signal ? "termination signal" : "window closed");
    resetShell();
    ASSERT_NO_FATAL_FAILURE(makeWindowedShell());
    const qsizetype requestsBefore = device.requests().size();
    sim->clearControlRequestTypes();
    ASSERT_NO_FATAL_FAILURE(openQuestion());
    EXPECT_TRUE(container().read(core::controllerWorkRegistryProvider)->pending().empty());

    if (signal) {
      // The way out ends the question at once, before the exit has done anything.
      beginSignalExit();
      EXPECT_TRUE(waitUntil([&] { return visibleByKey(QStringLiteral("discovery.firmware.confirm.start")) == nullptr; }));
      runSignalExit();
    } else {
      ASSERT_NO_FATAL_FAILURE(closeAndConfirm(std::nullopt));
    }
    ASSERT_TRUE(waitUntil([&] { return windows->isDestroyed(); }, 20s));
    settle();

    EXPECT_TRUE(entriesIn(QStringLiteral("firmware_update")).empty());
    EXPECT_TRUE(exitErrors().empty()) << exitErrors().front().toStdString();
    EXPECT_FALSE(report->message(0).contains(QStringLiteral("固件升级"))) << report->message(0).toStdString();
    // Nothing was asked of the controller after its device information.
    const std::vector<std::string> types = sim->controlRequestTypes();
    EXPECT_EQ(std::find(types.begin(), types.end(), "maintenance_begin"), types.end());
    EXPECT_EQ(device.requests().mid(requestsBefore), QList<QString>{QStringLiteral("GET /ota/info")});
  }
}

// A way out during the maintenance handshake, which nothing cuts and which the controller does not
// answer: the exit goes on once its limit for the controllers' work has passed, and the update
// still leaves its own entry with the step it was left at.
TEST_F(FirmwareUpdateExitTest, AnUpdateTheExitGivesUpOnStillLeavesItsEntry) {
  platform::ScopedDurationOverride exitLimit(kExitControllerWorkLimit, 500ms);
  sim->dropReplies("maintenance_begin");
  ASSERT_NO_FATAL_FAILURE(makeWindowedShell());
  const qsizetype requestsBefore = device.requests().size();
  ASSERT_NO_FATAL_FAILURE(startUpdate());
  ASSERT_TRUE(waitUntil([&] {
    const std::vector<std::string> types = sim->controlRequestTypes();
    return std::find(types.begin(), types.end(), "maintenance_begin") != types.end();
  }, 20s));

  ASSERT_NO_FATAL_FAILURE(closeAndConfirm(QStringLiteral("控制器 arm-sim 的固件升级正在进行（停止控制服务）。确定关闭将停止升级："
                                                         "不再上传或应用升级包，控制器仍运行 2.0.9。")));
  ASSERT_TRUE(waitUntil([&] { return windows->isDestroyed(); }, 20s));
  settle();

  const QString left = QStringLiteral("（2.0.9 → 2.1.0）停在停止控制服务：升级包未上传，控制器仍运行 2.0.9；其机械臂控制服务可能已停止");
  const std::vector<core::AppLogEntry> entries = entriesIn(QStringLiteral("firmware_update"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, core::AppLogLevel::warning);
  EXPECT_EQ(entries[0].message, QStringLiteral("固件升级因程序退出而停止：控制器 arm-sim") + left);
  EXPECT_EQ(exitErrors(), std::vector<QString>{QStringLiteral("固件升级未能在退出前结束")});
  EXPECT_EQ(report->message(0),
            QStringLiteral("程序退出（窗口关闭，退出码 0）：没有已连接的机械臂；控制器 arm-sim 的固件升级") + left);
  const QList<QString> after = device.requests().mid(requestsBefore);
  for (const char* request : {"POST /ota/preflight", "POST /ota/upload", "POST /ota/apply"}) {
    EXPECT_FALSE(after.contains(QString::fromLatin1(request))) << request;
  }
}

}  // namespace
}  // namespace shell_test
