// The connection page's firmware upgrade through the real page: the controller's update service
// (tools/ota_device), the update server with manifest and package, and the simulated controller
// for the maintenance handshake, all on loopback. Dialogs are answered through their keys.

#include "core/communication/controller_endpoints.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/screens/discovery/discovery_firmware_upgrade.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/maintenance/firmware_ota_service.h"
#include "core/services/maintenance/firmware_update_activity.h"
#include "core/services/discovery/mdns_service_record.h"
#include "core/services/discovery/product_providers.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_feedback.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/providers/provider_scope.h"
#include "platform/testing/test_support.h"
#include "tests/core/screens/discovery/discovery_test_support.h"
#include "tests/core/screens/page_sim_controller.h"
#include "tests/core/screens/screen_test_support.h"
#include "tests/support/widget_keys.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "tools/arm_sim/arm_simulator.h"
#include "tools/ota_device/ota_device.h"
#include "tools/update_server/test_certificates.h"
#include "tools/update_server/update_server.h"

#include <QCryptographicHash>
#include <QDir>
#include <QGuiApplication>
#include <QScopeGuard>
#include <QScreen>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using discovery_test::FakeBrowser;
using discovery_test::settle;
using Json = nlohmann::ordered_json;
using testing_support::byKey;
using testing_support::click;
using testing_support::runTask;
using testing_support::waitUntil;
using tools::OtaDeviceAnswer;
using tools::UpdateServerResponse;

const QString kManifestPath = QStringLiteral("/hardware-halvorn/current/manifest.json");
const QString kControllerId = QStringLiteral("rdk-5a3c9e0f12b4d678");

// The controller applies, reboots and comes back within a few ten milliseconds.
tools::OtaDeviceApplyPlan quickPlan() {
  tools::OtaDeviceApplyPlan plan;
  plan.applyingFor = 30ms;
  plan.offlineFor = 60ms;
  return plan;
}
const QString kPackagePath = QStringLiteral("/packages/kestrix-rpi.tar.gz");

QString paragraphText(QWidget* widget) {
  auto* paragraph = qobject_cast<LumaverilParagraph*>(widget);
  return paragraph != nullptr ? paragraph->text() : QString();
}

class FirmwareUpgradeTest : public testing_support::TempDirTest {
 public:
  void SetUp() override {
    QDir(tempDir.path()).mkpath(QStringLiteral("pki"));
    QDir(tempDir.path()).mkpath(QStringLiteral("downloads"));
    certificates = tools::TestCertificates::create(path(QStringLiteral("pki")));
    ASSERT_TRUE(server.listen(certificates.certificate, certificates.key));
    package = QByteArray(200'000, 'p');
    UpdateServerResponse file;
    file.body = package;
    server.setResponse(kPackagePath, file);
    serveManifest(manifest("2.1.0"));

    ASSERT_TRUE(device.listen());
    device.setControllerId(kControllerId);
    device.setApplyPlan(quickPlan());

    arm_sim::SimOptions options;
    options.armCount = 1;
    ASSERT_NO_FATAL_FAILURE(discovery_test::startPageSim(options, sim, ports));

    core::FirmwareOtaServiceOptions ota;
    ota.manifestUri = server.url(kManifestPath);
    ota.trustedAuthorities = {certificates.authority};
    ota.temporaryFolder = downloads();
    scope = std::make_unique<platform::ProviderScope>(std::vector<platform::Override>{
        core::mdnsBrowserFactoryProvider.overrideWithValue([](const QString&) { return std::make_shared<FakeBrowser>(); }),
        core::applicationSupportFolderProvider.overrideWithValue(tempDir.path()),
        core::firmwareOtaServiceOptionsProvider.overrideWithValue(ota),
        core::productAppSpecProvider.overrideWithValue(core::ProductAppSpec::halvorn(QStringLiteral("https://127.0.0.1:1")))});
    page = std::make_unique<DiscoveryScreen>(std::make_shared<ConnectionPageKey>(), false, [] {});
    page->resize(1200, 800);
    page->show();
    settle();
  }

  void TearDown() override {
    page.reset();
    settle();
    scope.reset();
    ports.reset();
    sim.reset();
  }

  QString downloads() const { return path(QStringLiteral("downloads")); }
  // The application log's entries of the firmware updates.
  std::vector<core::AppLogEntry> updateEntries() const {
    std::vector<core::AppLogEntry> out;
    for (const core::AppLogEntry& e : scope->container().read(core::appLogServiceProvider)->entries()) {
      if (e.category == QStringLiteral("firmware_update")) out.push_back(e);
    }
    return out;
  }
  std::shared_ptr<core::FirmwareUpdateActivity> activity() const {
    return scope->container().read(core::firmwareUpdateActivityProvider);
  }
  QStringList leftFiles() const { return QDir(downloads()).entryList(QDir::Files | QDir::Hidden); }

  Json manifest(const std::string& version) const {
    Json component{{"targetPlatform", "rpi5"},
                   {"name", "kestrix-rpi"},
                   {"arch", "aarch64"},
                   {"sha256", QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex().toStdString()},
                   {"size", package.size()},
                   {"url", server.url(kPackagePath).toString().toStdString()}};
    return Json{{"product", "halvorn"},         {"channel", "hardware-halvorn"},
                {"version", version},          {"components", Json::array({component})},
                {"releaseNotes", Json::array({"修复关节抖动"})}, {"minBootstrapVersion", "2.0.0"}};
  }
  void serveManifest(const Json& json) {
    server.setResponse(kManifestPath, UpdateServerResponse::json(QByteArray::fromStdString(json.dump())));
  }
  // The manifest with its migration step, and the device an old updater at 1.8.0.
  void offerMigration() {
    Json withMigration = manifest("2.1.0");
    withMigration["updaterMigration"] = manifest("2.1.0");
    withMigration["updaterMigration"]["fromProtocol"] = 1;
    withMigration["updaterMigration"]["toProtocol"] = 2;
    serveManifest(withMigration);
    device.setLegacyUpdater(true);
    device.setVersion(QStringLiteral("1.8.0"));
  }

  core::MdnsServiceRecord record(bool otaCapable = true) const {
    core::MdnsServiceRecord r;
    r.name = QStringLiteral("arm-sim");
    r.type = core::kArmControlServiceType;
    r.host = QStringLiteral("127.0.0.1");
    r.port = sim->controlPort();
    r.attributes = {{"network_schema", "2"},
                    {"controller_id", "rdk-5a3c9e0f12b4d678"},
                    {"ota_capable", otaCapable ? "1" : "0"},
                    {"ota_http_port", QString::number(device.port())}};
    return r;
  }

  // Starts the run; `done` turns true when it has ended.
  std::shared_ptr<bool> start(core::MdnsServiceRecord service) {
    auto done = std::make_shared<bool>(false);
    platform::detach(
        [](QPointer<DiscoveryScreen> p, core::MdnsServiceRecord s, std::shared_ptr<bool> flag) -> QCoro::Task<void> {
          if (p) co_await p->_startFirmwareUpgrade(s);
          *flag = true;
        }(QPointer<DiscoveryScreen>(page.get()), std::move(service), done),
        QStringLiteral("test firmware upgrade"));
    return done;
  }

  QWidget* dialog(const QString& key, std::chrono::milliseconds wait = 10s) {
    QWidget* found = nullptr;
    waitUntil([&] { return (found = byKey(page->window(), key)) != nullptr && found->isVisible(); }, wait);
    return found;
  }

  // Waits until the dialog of `key` has closed and gone.
  bool closed(const QString& key) {
    return waitUntil([&] { return byKey(page->window(), key) == nullptr; });
  }

  // Confirms (unless the run ends before) and returns the message of the dialog that ends the
  // run ("result" or "failure"), once it has been closed.
  QString confirmAndFinish(const QString& ending, bool confirmFirst = true) {
    if (confirmFirst) {
      QWidget* confirm = dialog(QStringLiteral("discovery.firmware.confirm"));
      if (confirm == nullptr) return QStringLiteral("no confirmation");
      click(byKey(confirm, QStringLiteral("discovery.firmware.confirm.start")));
    }
    const QString key = QStringLiteral("discovery.firmware.") + ending;
    QWidget* end = dialog(key, 20s);
    if (end == nullptr) return QStringLiteral("no ") + ending;
    const QString text = paragraphText(byKey(end, key + QStringLiteral(".message")));
    click(byKey(end, key + QStringLiteral(".close")));
    if (!closed(key)) return QStringLiteral("still open");
    return text;
  }

  tools::TestCertificates certificates;
  tools::UpdateServer server;
  tools::OtaDevice device;
  QByteArray package;
  std::unique_ptr<arm_sim::ArmSimulator> sim;
  std::unique_ptr<core::ScopedControllerEndpoints> ports;
  std::unique_ptr<platform::ProviderScope> scope;
  std::unique_ptr<DiscoveryScreen> page;
  platform::ScopedDurationOverride poll{core::kFirmwareStatusPollInterval, 5ms};
};

TEST_F(FirmwareUpgradeTest, UpgradesASimulatedController) {
  const auto done = start(record());
  EXPECT_EQ(confirmAndFinish(QStringLiteral("result")), QStringLiteral("设备已升级到 2.1.0。"));
  ASSERT_TRUE(waitUntil([&] { return *done; }));
  EXPECT_EQ(device.version(), QStringLiteral("2.1.0"));
  EXPECT_TRUE(page->upgradingServiceKeys().empty());
  EXPECT_TRUE(leftFiles().isEmpty());
  // The handshake ran on the controller before the package went to its update service.
  const auto received = sim->controlRequestTypes();
  EXPECT_NE(std::find(received.begin(), received.end(), "maintenance_begin"), received.end());
  EXPECT_EQ(device.requests().mid(0, 4),
            (QList<QString>{"GET /ota/info", "POST /ota/preflight", "POST /ota/upload", "POST /ota/apply"}));
  // After the reboot the controller was read again: its version and its identity.
  EXPECT_EQ(device.requests().last(), QStringLiteral("GET /ota/info"));
  // One entry in the application log, with the outcome.
  const std::vector<core::AppLogEntry> entries = updateEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, core::AppLogLevel::info);
  EXPECT_EQ(entries[0].message, QStringLiteral("固件升级完成：控制器 arm-sim（2.0.9 → 2.1.0）"));
}

TEST_F(FirmwareUpgradeTest, RefusalsAndEarlyEnds) {
  // An arm still connected: the disconnect advice; nothing is asked of the device.
  scope->container().notifier(core::connectionStatusProvider).set(QStringLiteral("已连接"));
  auto connected = start(record());
  QWidget* busy = dialog(QStringLiteral("preflight.dialog"));
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(qobject_cast<LumaverilDialogFrame*>(busy)->frameOptions().title, QStringLiteral("暂时不能开始固件升级"));
  click(byKey(busy, QStringLiteral("preflight.ok")));
  ASSERT_TRUE(waitUntil([&] { return *connected; }));
  ASSERT_TRUE(closed(QStringLiteral("preflight.dialog")));
  scope->container().notifier(core::connectionStatusProvider).set(QStringLiteral("未连接"));
  settle();

  // Not OTA-capable: the refusal names the missing base; nothing is asked of the device.
  auto done = start(record(false));
  QWidget* refusal = dialog(QStringLiteral("preflight.dialog"));
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(qobject_cast<LumaverilDialogFrame*>(refusal)->frameOptions().title, QStringLiteral("当前设备不支持固件升级"));
  click(byKey(refusal, QStringLiteral("preflight.ok")));
  ASSERT_TRUE(waitUntil([&] { return *done; }));
  ASSERT_TRUE(closed(QStringLiteral("preflight.dialog")));
  EXPECT_TRUE(device.requests().isEmpty());

  // Already the manifest's version: a toast, no confirmation, the button free again.
  device.setVersion(QStringLiteral("2.1.0"));
  screen_test::ToastRecorder toasts(page.get());
  done = start(record());
  ASSERT_TRUE(waitUntil([&] { return *done; }));
  const auto toast = toasts.last();
  ASSERT_TRUE(toast.has_value());
  EXPECT_EQ(toast->message, QStringLiteral("当前已是最新版本：2.1.0"));
  EXPECT_TRUE(page->upgradingServiceKeys().empty());

  // The confirmation dismissed by the barrier cancels.
  device.setVersion(QStringLiteral("2.0.9"));
  done = start(record());
  QWidget* confirm = dialog(QStringLiteral("discovery.firmware.confirm"));
  ASSERT_NE(confirm, nullptr);
  EXPECT_FALSE(page->upgradingServiceKeys().empty());
  QTest::keyClick(confirm, Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return *done; }));
  EXPECT_FALSE(device.requests().contains(QStringLiteral("POST /ota/preflight")));
  EXPECT_TRUE(page->upgradingServiceKeys().empty());
}

TEST_F(FirmwareUpgradeTest, ControllerOutcomesAndFailures) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    QString ending;
    QString expected;
    bool confirmFirst = true;
  };
  const OtaDeviceAnswer down{503, Json{{"ok", false}}};
  const OtaDeviceAnswer applying{200, Json{{"state", "applying"}, {"currentVersion", "2.0.9"}}};
  const auto manual = [this] {
    tools::OtaDeviceApplyPlan plan;
    plan.automatic = false;
    device.setApplyPlan(plan);
  };
  std::optional<platform::ScopedDurationOverride> limit;
  // A port on which nothing listens.
  quint16 closedPort = 0;
  {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    closedPort = probe.serverPort();
  }
  const std::vector<Row> rows = {
      {"rolled back without a reason", [&] {
         tools::OtaDeviceApplyPlan plan;
         plan.applyingFor = 10ms;
         plan.offlineFor = 20ms;
         plan.finalState = QStringLiteral("rolled_back");
         device.setApplyPlan(plan);
       }, "result", "设备已自动回滚到 2.0.9。\n原因：未知错误"},
      {"twenty failed polls, an answer, twenty more", [&] {
         manual();
         QList<OtaDeviceAnswer> script(20, down);
         script.append(applying);
         script.append(QList<OtaDeviceAnswer>(20, down));
         device.queueStatusAnswers(script, /*thenComeBack=*/true);
       }, "result", "设备已升级到 2.1.0。"},
      {"twenty-one failed polls", [&] {
         manual();
         QList<OtaDeviceAnswer> script(20, down);
         script.append(applying);
         script.append(QList<OtaDeviceAnswer>(21, down));
         device.queueStatusAnswers(script);
       }, "failure", "等待设备重启超时"},
      {"endless applying", [&] {
         manual();  // the device answers "applying" for ever
         limit.emplace(core::kFirmwareOutcomeLimit, 300ms);
       }, "failure", "等待设备完成升级超时"},
      {"maintenance refused", [&] {
         sim->rewriteReplies("maintenance_begin", [](Json& ack) { ack["resources"] = Json::array(); });
       }, "failure", "升级维护准备失败：控制器报告的进程或资源与预期不符，维护没有继续。请重新连接后再试。"},
      {"device without a version", [&] { device.setInfoPatch({{"sw_version", nullptr}}); }, "failure", "设备缺少 sw_version", false},
      // The failure in our words comes after a line of our own, naming the side that failed.
      {"package server unreachable", [&] {
         Json elsewhere = manifest("2.1.0");
         elsewhere["components"][0]["url"] = QStringLiteral("https://127.0.0.1:%1/package.bin").arg(closedPort).toStdString();
         serveManifest(elsewhere);
       }, "failure", "下载 OTA 包失败：连接被拒绝，对方端口未开放"},
      {"update service unreachable", [&] { device.reboot(); }, "failure",
       "无法连接设备升级服务：连接被拒绝，对方端口未开放", false},
      // A reported success is checked against the target and against the controller it began on.
      {"success that installed nothing", [&] {
         tools::OtaDeviceApplyPlan plan = quickPlan();
         plan.installs = false;
         device.setApplyPlan(plan);
       }, "failure", "设备报告升级成功，但当前版本为 2.0.9，不是目标版本 2.1.0"},
      {"another controller after the reboot", [&] {
         tools::OtaDeviceApplyPlan plan = quickPlan();
         plan.controllerIdAfter = QStringLiteral("rdk-00000000000000ff");
         device.setApplyPlan(plan);
       }, "failure", "升级后的设备身份校验未通过：控制器 ID 由 rdk-5a3c9e0f12b4d678 变为 rdk-00000000000000ff"},
      // A page in place of JSON (a portal, a proxy): the side that answered is named.
      {"manifest answered by a page", [&] {
         server.setResponse(kManifestPath, UpdateServerResponse::json("<html><body>请先登录</body></html>"));
       }, "failure", "更新服务器响应格式错误：OTA manifest 不是有效的 JSON", false},
      {"device information answered by a page", [&] {
         device.setAnswer(QStringLiteral("/ota/info"), OtaDeviceAnswer{200, {}, QByteArray("<html><body>502</body></html>")});
       }, "failure", "设备响应格式错误：OTA 信息不是有效的 JSON", false},
      // The arm runtime is not idle when the maintenance step would hold it: the refusal in words.
      {"arm runtime not idle", [&] {
         sim->startRuntime(0);  // (the rows before stopped it)
         sim->setStopNeverConfirms(0, true);
       }, "failure",
       "升级维护准备失败：控制器运行时仍在工作，不能开始维护。"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    serveManifest(manifest("2.1.0"));
    if (!device.isOnline()) device.comeBack();
    device.setApplyPlan(quickPlan());
    device.setVersion(QStringLiteral("2.0.9"));
    device.setStatus(QStringLiteral("idle"));
    device.setInfoPatch(Json::object());
    device.setControllerId(kControllerId);
    device.clearAnswers();
    sim->setStopNeverConfirms(0, false);
    limit.reset();
    row.arrange();
    const std::size_t logged = updateEntries().size();
    const auto done = start(record());
    EXPECT_EQ(confirmAndFinish(row.ending, row.confirmFirst), row.expected);
    ASSERT_TRUE(waitUntil([&] { return *done; }, 20s));
    EXPECT_TRUE(leftFiles().isEmpty());
    EXPECT_TRUE(page->upgradingServiceKeys().empty());
    // One entry with the outcome as the operator read it.
    const std::vector<core::AppLogEntry> entries = updateEntries();
    ASSERT_EQ(entries.size(), logged + 1);
    const bool upgraded = row.expected.startsWith(QStringLiteral("设备已升级到"));
    EXPECT_EQ(entries.back().level, upgraded ? core::AppLogLevel::info : core::AppLogLevel::error);
    if (!upgraded) {
      EXPECT_TRUE(entries.back().message.endsWith(QString(row.expected).replace(QLatin1Char('\n'), QLatin1Char(' '))))
          << entries.back().message.toStdString();
    }
  }
}

TEST_F(FirmwareUpgradeTest, MigratesAnOldUpdaterAndChecksItsIdentity) {
  offerMigration();
  auto done = start(record());
  EXPECT_EQ(confirmAndFinish(QStringLiteral("result")), QStringLiteral("设备已升级到 2.1.0。"));
  ASSERT_TRUE(waitUntil([&] { return *done; }));

  // A controller that comes back with an update base older than 2.0.0 fails the check.
  device.setLegacyUpdater(true);
  device.setVersion(QStringLiteral("1.8.0"));
  device.setBootstrapVersion(QStringLiteral("1.9.0"));
  device.setStatus(QStringLiteral("idle"));
  done = start(record());
  EXPECT_EQ(confirmAndFinish(QStringLiteral("failure")), QStringLiteral("迁移后的设备身份或升级程序校验未通过"));
  ASSERT_TRUE(waitUntil([&] { return *done; }));
  EXPECT_TRUE(leftFiles().isEmpty());
}

// Pictures for review ("firmware_upgrade" in the test output folder), in both themes: the
// confirmation (plain and for a migration), the progress while the package downloads and while
// the controller applies it, the result of a rollback with its reason, and a failure. Under
// xvfb-run (the xcb platform) the window as the screen shows it is kept too.
TEST_F(FirmwareUpgradeTest, Screenshots) {
  QDir dir = testing_support::artefactDir();
  dir.mkpath(QStringLiteral("firmware_upgrade"));
  dir.cd(QStringLiteral("firmware_upgrade"));
  const auto shot = [&](const QString& name) {
    settle();
    QWidget* window = page->window();
    EXPECT_TRUE(window->grab().save(dir.filePath(name + QStringLiteral(".png"))));
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
      window->screen()->grabWindow(window->winId()).save(dir.filePath(name + QStringLiteral("-screen.png")));
    }
  };
  const auto finish = [&](const QString& ending, const std::shared_ptr<bool>& done) {
    const QString key = QStringLiteral("discovery.firmware.") + ending;
    click(byKey(page->window(), key + QStringLiteral(".close")));
    ASSERT_TRUE(closed(key));
    ASSERT_TRUE(waitUntil([&] { return *done; }));
  };
  LumaverilMotionOverride still(false);  // dialogs at rest, not caught fading in
  // The page inside a window of its own, as the shell holds it: the dialogs lie over the window,
  // above the page's cards however often the page rebuilds them.
  QWidget frame;
  frame.resize(page->size());
  page->setParent(&frame);
  page->show();
  frame.show();
  settle();
  const auto unparent = qScopeGuard([&] { page->setParent(nullptr); });
  platform::ScopedDurationOverride stalled(core::kFirmwareDownloadGap, 600ms);
  for (const LumaverilBrightness brightness : {LumaverilBrightness::light, LumaverilBrightness::dark}) {
    LumaverilThemeMode::instance().setBrightness(brightness);
    const QString theme = brightness == LumaverilBrightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
    device.setVersion(QStringLiteral("2.0.9"));
    device.setStatus(QStringLiteral("idle"));

    // The download stalls halfway: the measured progress, then the failure once the gap is over.
    // The gap runs on a clock moved by hand: the progress stays up until it has been seen, however
    // long a busy machine holds the test up.
    auto manual = std::make_unique<platform::ManualClock>(platform::clock().wallMicros(), platform::clock().monotonicMicros());
    auto useManual = std::make_unique<platform::ScopedClockOverride>(*manual);
    UpdateServerResponse half;
    half.body = package;
    half.stallAfterBytes = package.size() / 2;
    server.setResponse(kPackagePath, half);
    auto done = start(record());
    QWidget* confirm = dialog(QStringLiteral("discovery.firmware.confirm"));
    ASSERT_NE(confirm, nullptr);
    shot(QStringLiteral("confirm") + theme);
    click(byKey(confirm, QStringLiteral("discovery.firmware.confirm.start")));
    // Half the package has arrived (the bar has finished moving there).
    ASSERT_TRUE(waitUntil([&] {
      QWidget* progress = byKey(page->window(), QStringLiteral("discovery.firmware.progress"));
      auto* measured = progress != nullptr ? progress->findChild<LumaverilProgressDialog*>() : nullptr;
      return measured != nullptr && measured->percentText() == QStringLiteral("50%");
    }));
    shot(QStringLiteral("progress-download") + theme);
    manual->advance(600ms);
    ASSERT_NE(dialog(QStringLiteral("discovery.firmware.failure")), nullptr);
    shot(QStringLiteral("failure") + theme);
    finish(QStringLiteral("failure"), done);
    useManual.reset();
    manual.reset();
    UpdateServerResponse whole;
    whole.body = package;
    server.setResponse(kPackagePath, whole);

    // The controller applies the package, then comes back rolled back with its reason.
    tools::OtaDeviceApplyPlan plan;
    plan.automatic = false;
    plan.finalState = QStringLiteral("rolled_back");
    plan.error = QStringLiteral("启动自检失败：关节 3 编码器无响应，已恢复到先前版本");
    device.setApplyPlan(plan);
    done = start(record());
    confirm = dialog(QStringLiteral("discovery.firmware.confirm"));
    ASSERT_NE(confirm, nullptr);
    click(byKey(confirm, QStringLiteral("discovery.firmware.confirm.start")));
    ASSERT_TRUE(waitUntil([&] { return device.state() == QLatin1String("applying"); }, 20s));
    ASSERT_TRUE(waitUntil([&] { return byKey(page->window(), QStringLiteral("discovery.firmware.progress.frame")) != nullptr; }));
    shot(QStringLiteral("progress-applying") + theme);
    device.reboot();
    device.comeBack();
    ASSERT_NE(dialog(QStringLiteral("discovery.firmware.result"), 20s), nullptr);
    shot(QStringLiteral("result") + theme);
    finish(QStringLiteral("result"), done);

    // The controller's update service does not answer at all.
    device.reboot();
    done = start(record());
    ASSERT_NE(dialog(QStringLiteral("discovery.firmware.failure")), nullptr);
    shot(QStringLiteral("failure-unreachable") + theme);
    finish(QStringLiteral("failure"), done);
    device.comeBack();
    device.setStatus(QStringLiteral("idle"));

    // An old updater: the migration's confirmation, cancelled.
    offerMigration();
    device.setStatus(QStringLiteral("idle"));
    done = start(record());
    confirm = dialog(QStringLiteral("discovery.firmware.confirm"));
    ASSERT_NE(confirm, nullptr);
    shot(QStringLiteral("confirm-migration") + theme);
    click(byKey(confirm, QStringLiteral("discovery.firmware.confirm.cancel")));
    ASSERT_TRUE(waitUntil([&] { return *done; }));
    device.setLegacyUpdater(false);
    serveManifest(manifest("2.1.0"));
  }
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
}

}  // namespace
