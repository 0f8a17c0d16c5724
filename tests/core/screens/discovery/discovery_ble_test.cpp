// The connection page's provisioning view on a scripted BLE central: the scan (names, repeats,
// leaving the view, two page instances sharing the scanner, a failed start), provisioning (missing
// GATT pieces, the final status, diagnostics, cancel, a page disposed mid-attempt) and the
// controller's Wi-Fi scan in the Wi-Fi dialog. Limits are shortened through duration overrides.

#include "core/screens/discovery/discovery_ble.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/diagnostics/gui_snapshot.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "platform/ble/fake_ble_central.h"
#include "platform/providers/provider_scope.h"
#include "platform/testing/test_support.h"
#include "support/recording_diagnostics.h"
#include "tests/core/screens/discovery/discovery_test_support.h"
#include "tests/core/screens/screen_test_support.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using discovery_test::FakeBrowser;
using discovery_test::settle;
using platform::BleCharacteristicProperties;
using platform::BleCharacteristicRef;
using platform::FakeBleCentral;
using platform::FakeBleOperation;
using testing_support::waitUntil;
namespace gatt = core::ble_provisioning;

// The letters are case-sensitive: 'w' is a write with response and 'W' one without. An empty
// string gives no property at all, so props("rn") can be read and can notify but not be written.
BleCharacteristicProperties props(const QString& kinds) {
  BleCharacteristicProperties p;
  p.read = kinds.contains(u'r');
  p.write = kinds.contains(u'w');
  p.writeWithoutResponse = kinds.contains(u'W');
  p.notify = kinds.contains(u'n');
  return p;
}

// The provisioning peripheral's GATT table; a characteristic whose properties are empty is left out.
struct Gatt {
  // The defaults describe a peripheral that can be provisioned but has neither a network scan nor
  // diagnostics. A test changes just the member it is about, such as "r" for a characteristic that
  // is there but lacks the needed property.
  QString service = gatt::kServiceUuid;
  QString ssid = "w";
  QString password = "w";
  QString status = "rn";
  bool scan = false;
  bool diagnostics = false;
};

// Builds the scripted peripheral with a single service. `name` is optional because a peripheral
// may advertise none, and that case has to be passed over by the scan.
platform::FakeBlePeripheral peripheral(const QString& id, std::optional<QString> name, const Gatt& g = {}) {
  platform::BleService service{g.service, {}};
  // A neighbour that must not be taken for the SSID characteristic.
  service.characteristics.push_back({QStringLiteral("00002a00-0000-1000-8000-00805f9b34fb"), props("rw")});
  // The SSID characteristic is listed under its UUID in upper case while the others keep their
  // constants as they are. The flow finds it only if it compares UUIDs without regard to letter
  // case.
  if (!g.ssid.isEmpty()) service.characteristics.push_back({gatt::kSsidUuid.toUpper(), props(g.ssid)});
  if (!g.password.isEmpty()) service.characteristics.push_back({gatt::kPasswordUuid, props(g.password)});
  if (!g.status.isEmpty()) service.characteristics.push_back({gatt::kStatusUuid, props(g.status)});
  // The request accepts just writes without response and the result just notifies, so the flow has
  // to pick the write type from the properties. Both are added together, since one without the
  // other is not a network scan.
  if (g.scan) {
    service.characteristics.push_back({gatt::kScanRequestUuid, props("W")});
    service.characteristics.push_back({gatt::kScanResultUuid, props("n")});
  }
  if (g.diagnostics) service.characteristics.push_back({gatt::kDiagnosticsUuid, props("n")});
  // The status characteristic starts with a value of one zero byte, not with an empty value; the
  // count in QByteArray(1, '\0') is what keeps the byte.
  return platform::FakeBlePeripheral{id, std::move(name), {service}, {{gatt::kStatusUuid, QByteArray(1, '\0')}}};
}

// Wraps a slice of the controller's answer as one scan notification. The slice travels as a JSON
// string, so its own quotes are escaped by dump(): piece(1, 0, 2, "{") gives type wifi_scan_chunk,
// scan_id 1, seq 0, total 2 and data "{". Nothing is checked here, which lets tests send a bad seq
// or total.
QByteArray piece(int scanId, int seq, int total, const QByteArray& data) {
  platform::ordered_json p = {{"type", "wifi_scan_chunk"}, {"scan_id", scanId}, {"seq", seq}, {"total", total},
                              {"data", data.toStdString()}};
  return QByteArray::fromStdString(p.dump());
}

// Holds one scripted central and the page under test. A test first adds peripherals and scripts
// answers on `central`, then calls open(), then drives the page by object names through click().
// The central is shared with the provider scope, so answers can still be changed while the page
// runs.
class DiscoveryBleTest : public ::testing::Test {
 protected:
  // Creates just the log. The page is left to open(), so that a test can shorten durations, add
  // peripherals or set failures before any page code runs.
  void SetUp() override { log = std::make_shared<core::AppLogService>(); }
  void open(int width = 1200) {
    // The scope has to stand before the page is made, because the page gets its browser, its
    // central and its log through these overrides. TearDown() takes the two down in the opposite
    // order.
    scope = std::make_unique<platform::ProviderScope>(std::vector<platform::Override>{
        core::mdnsBrowserFactoryProvider.overrideWithValue(
            platform::MdnsBrowserFactory([](const QString&) { return std::make_shared<FakeBrowser>(); })),
        core::bleCentralProvider.overrideWithValue(std::shared_ptr<platform::BleCentral>(central)),
        core::appLogServiceProvider.overrideWithValue(log)});
    page = makePage(width);
  }
  // A page inside a window of its own, as the shell holds it (dialogs lie above the page).
  std::unique_ptr<DiscoveryScreen> makePage(int width = 1200) {
    auto host = std::make_unique<QWidget>();
    host->resize(width, 800);
    auto* layout = new QVBoxLayout(host.get());
    // Without margins the page is exactly as wide as the host, so `width` is the width the page
    // lays itself out for.
    layout->setContentsMargins(0, 0, 0, 0);
    auto made = std::make_unique<DiscoveryScreen>(std::make_shared<ConnectionPageKey>(), false, [] {});
    // The layout makes the host the page's Qt parent while the returned pointer owns the page too.
    // The page must therefore be destroyed before its host; the other way round, the host would
    // delete it first and the pointer a second time.
    layout->addWidget(made.get());
    host->show();
    // The host of the first page made stays at the front. inWindow(), openDialogs() and
    // takeToast() look there, so they see nothing of a second page's window.
    hosts.push_back(std::move(host));
    settle();
    return made;
  }
  // The order matters: the page goes before the host that is its Qt parent, and the scope goes
  // last because the page and its unfinished work use its providers. The settle() calls let
  // deferred work run while what it needs still exists. A test that has already reset the page is
  // fine, as a second reset does nothing.
  void TearDown() override {
    for (const auto& host : hosts) LumaverilToastHost::of(host.get())->clear();
    page.reset();
    settle();
    hosts.clear();
    settle();
    scope.reset();
  }

  // Switches to the provisioning view and waits until its scan has ended.
  void scanToEnd(DiscoveryScreen* on = nullptr) {
    // Without an argument the fixture's own page is used.
    DiscoveryScreen* target = on != nullptr ? on : page.get();
    click(target, QStringLiteral("discovery.provision"));
    // Inside a helper, ASSERT ends the helper and not the test, so a scan that does not end is
    // reported here and the test body goes on.
    ASSERT_TRUE(waitUntil([&] { return !target->ble().isBleScanning(); }));
    settle();
  }
  void click(QWidget* root, const QString& key) {
    // The search starts at the window and not at `root`, because dialogs lie beside the page in
    // the host and not inside it. That is why tests can press a dialog's button with
    // click(page.get(), ...).
    auto* button = root->window()->findChild<QAbstractButton*>(key);
    // Guards the mouse click below against a null button and puts the missing key into the failure
    // text.
    ASSERT_NE(button, nullptr) << key.toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
  }
  template <typename T = QWidget>
  T* inWindow(const QString& key) {
    return hosts.front()->findChild<T*>(key);
  }
  // An overlay that is on its way out can still be in the widget tree, so those already closing
  // are not counted. Zero means that no dialog is left open, not that no overlay object is left.
  int openDialogs() {
    int open = 0;
    for (auto* overlay : hosts.front()->findChildren<LumaverilDialogOverlay*>()) {
      if (!overlay->isClosing()) ++open;
    }
    return open;
  }
  bool wifiDialogShown() { return inWindow(QStringLiteral("discovery.wifi.dialog")) != nullptr; }
  // The toast shown now, taken away so that the next one shows.
  QString takeToast() {
    std::optional<screen_test::ShownToast> shown = screen_test::shownToast(hosts.front().get());
    if (!shown) return QStringLiteral("<none>");
    LumaverilToastHost::of(hosts.front().get())->hideCurrent();
    settle();
    return (shown->tone == LumaverilTone::danger ? QStringLiteral("danger: ") : QStringLiteral("other: ")) + shown->message;
  }
  // Starts provisioning of `id` from its tile's button.
  void provision(const QString& id) { click(page.get(), QStringLiteral("discovery.ble.connect.") + id); }
  // Everything a finished attempt gives back: notifications off, disconnected, progress closed.
  void expectReleased(const QString& id) {
    const auto& ops = central->operations();
    // Counts entries in the central's operation log, which name the characteristic but not the
    // device. A test with several attempts can collect several, hence "at least one" below.
    auto off = [&](const QString& uuid) { return std::count(ops.begin(), ops.end(), QStringLiteral("notify-off ") + uuid); };
    // Both are expected even after a connect that failed, so the clean-up switches the two
    // notifications off however far the attempt came.
    EXPECT_GE(off(gatt::kStatusUuid), 1);
    EXPECT_GE(off(gatt::kDiagnosticsUuid), 1);
    // Disconnecting has to be the last operation; a notify-off after it would have no connection
    // to act on.
    EXPECT_EQ(ops.back(), QStringLiteral("disconnect ") + id);
    EXPECT_FALSE(central->isConnected(id));
    EXPECT_EQ(inWindow(QStringLiteral("discovery.ble.progress")), nullptr);
  }
  BleCharacteristicRef ref(const QString& id, const QString& uuid) { return {id, gatt::kServiceUuid, uuid}; }
  // The controller answers the pass phrase with these status and diagnostics values, in order.
  void answerPasswordWith(const QString& id, std::vector<std::pair<QString, QByteArray>> values) {
    // The handler runs later, when the flow writes the pass phrase, so it holds its own copies of
    // the id and the values. All values are sent from within that one write, in list order, which
    // means the flow must already be listening when it writes.
    central->onWrite(gatt::kPasswordUuid, [this, id, values](FakeBleCentral& c, const platform::FakeBleWrite&) {
      for (const auto& [uuid, value] : values) c.notify(ref(id, uuid), value);
    });
  }
  // The controller answers a scan request with these scan-result notifications.
  void answerScanWith(const QString& id, std::vector<QByteArray> values) {
    // Works like answerPasswordWith(), with the scan request as the trigger. A test may call it
    // again to script the next request differently.
    central->onWrite(gatt::kScanRequestUuid, [this, id, values](FakeBleCentral& c, const platform::FakeBleWrite&) {
      for (const QByteArray& value : values) c.notify(ref(id, gatt::kScanResultUuid), value);
    });
  }

  LumaverilMotionOverride still{false};
  // Keeps the BLE scan short for tests that just need its result. A test that looks at a running
  // scan puts a longer override of the same duration on top, and the innermost one counts.
  platform::ScopedDurationOverride shortScan{core::kBleScanTime, 20ms};
  // Created with the fixture and not in open(), so tests can script it before the page exists.
  std::shared_ptr<FakeBleCentral> central = std::make_shared<FakeBleCentral>();
  std::shared_ptr<core::AppLogService> log;
  std::unique_ptr<platform::ProviderScope> scope;
  std::vector<std::unique_ptr<QWidget>> hosts;  // after the pages: destroyed after them
  std::unique_ptr<DiscoveryScreen> page;
};

// Names are matched in any letter case anywhere in the advertised name; a repeated peripheral is
// listed once; found peripherals show only after the scan.
TEST_F(DiscoveryBleTest, ScanListsProvisioningPeripheralsOnce) {
  // Keeps the scan running until the test stops it by hand; with the fixture's 20 ms it could end
  // before the checks on the scanning state.
  platform::ScopedDurationOverride longScan(core::kBleScanTime, 60s);
  // This id is longer than the tile shows, which the check on the shortened id further down relies
  // on.
  central->addPeripheral(peripheral("AA:01:02:03:04:05:06", QStringLiteral("x-ARM_DRIVER_WIFI_SETUP-01")));
  central->addPeripheral(peripheral("AA:02", QStringLiteral("other arm")));
  central->addPeripheral(peripheral("AA:03", std::nullopt));
  central->addPeripheral(peripheral("AA:04", QStringLiteral("Arm_Driver_WiFi_Setup")));
  open();
  click(page.get(), QStringLiteral("discovery.provision"));
  core::DiscoveryBleProvisioning& ble = page->ble();
  EXPECT_TRUE(ble.isBleScanning());
  EXPECT_TRUE(central->isScanning());
  EXPECT_EQ(core::DiscoveryBleProvisioning::bleScanOwner(), &ble);
  EXPECT_EQ(page->mdns().browser(), nullptr) << "the mDNS search stops before the scan";
  // Both peripherals have already been reported when the scan started. These repeats, one of them
  // under a new name, must neither add an entry nor move or rename one.
  central->report({"AA:04", QStringLiteral("Arm_Driver_WiFi_Setup")});
  central->report({"AA:01:02:03:04:05:06", QStringLiteral("renamed arm_driver_wifi_setup")});
  settle();
  ASSERT_EQ(ble.bleDevices().size(), 2u);
  EXPECT_EQ(ble.bleDevices()[0].deviceId, QStringLiteral("AA:01:02:03:04:05:06"));
  EXPECT_EQ(*ble.bleDevices()[0].name, QStringLiteral("x-ARM_DRIVER_WIFI_SETUP-01")) << "later reports change nothing";
  EXPECT_EQ(ble.bleDevices()[1].deviceId, QStringLiteral("AA:04"));
  // While scanning: the waiting state only.
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("discovery.empty.title"))->text(), QStringLiteral("正在查找可配网设备…"));
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("discovery.flow.title"))->text(), QStringLiteral("正在查找可配网设备"));
  // The peripheral is already in bleDevices() but has no tile yet.
  EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("discovery.ble.device.AA:04")), nullptr);

  // Ends the scan through the page's own stop, since the 60 s timer will not fire within the test.
  ASSERT_NO_THROW(testing_support::runTask(ble._stopBleScan()));
  settle();
  EXPECT_FALSE(central->isScanning());
  EXPECT_EQ(core::DiscoveryBleProvisioning::bleScanOwner(), nullptr);
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("discovery.flow.title"))->text(), QStringLiteral("首次配网"));
  auto* tile = page->findChild<QWidget*>(QStringLiteral("discovery.ble.device.AA:01:02:03:04:05:06"));
  ASSERT_NE(tile, nullptr);
  // The tile shows the first 12 characters of the id: "AA:01:02:03:04:05:06" becomes
  // "AA:01:02:03:", with the last colon kept.
  EXPECT_EQ(tile->findChild<QLabel*>(QStringLiteral("discovery.ble.device-id"))->text(), QStringLiteral("AA:01:02:03:"));
  EXPECT_NE(page->findChild<QWidget*>(QStringLiteral("discovery.ble.connect.AA:04")), nullptr);
  EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("discovery.ble.device.AA:02")), nullptr);
  // Saving a picture does not create directories, so the folder has to be there first.
  testing_support::artefactDir().mkpath(QStringLiteral("discovery"));
  page->grab().save(testing_support::artefactDir().filePath(QStringLiteral("discovery/ble_devices.png")));
}

// Leaving the provisioning view mid-scan stops the central's scan; later results are ignored; a
// new scan starts with an empty list; the 12 s timer (shortened) ends a scan by itself.
TEST_F(DiscoveryBleTest, LeavingTheViewStopsTheScan) {
  platform::ScopedDurationOverride longScan(core::kBleScanTime, 60s);
  // Results now come just from the test's own reports, which makes the list sizes below exact.
  central->reportPeripheralsOnStart = false;
  open();
  click(page.get(), QStringLiteral("discovery.provision"));
  central->report({"AA:01", QStringLiteral("arm_driver_wifi_setup")});
  EXPECT_EQ(page->ble().bleDevices().size(), 1u);
  click(page.get(), QStringLiteral("discovery.search.view"));
  EXPECT_FALSE(central->isScanning());
  EXPECT_EQ(central->scanStops(), 1);
  EXPECT_FALSE(page->ble().isBleScanning());
  // A timer left running could later end a scan that was started after it.
  EXPECT_FALSE(page->ble().isScanTimerActive());
  EXPECT_NE(page->mdns().browser(), nullptr);
  // A result the stack delivers late changes nothing.
  central->scanResults().add({"AA:02", QStringLiteral("arm_driver_wifi_setup")});
  // The list of the stopped scan is kept as it was: the late result is not added, and the earlier
  // entry is not cleared until a new scan starts.
  EXPECT_EQ(page->ble().bleDevices().size(), 1u);

  // Lies on top of the 60 s override and applies to the scans started from here on.
  platform::ScopedDurationOverride shortAgain(core::kBleScanTime, 20ms);
  click(page.get(), QStringLiteral("discovery.provision"));
  EXPECT_TRUE(page->ble().bleDevices().empty());
  EXPECT_EQ(central->scanStarts(), 2);
  ASSERT_TRUE(waitUntil([&] { return !page->ble().isBleScanning(); }));
  EXPECT_FALSE(central->isScanning());
  settle();
  // A scan that found nothing offers the rescan button; pressing it has to start a third scan
  // without leaving the view.
  EXPECT_NE(page->findChild<QWidget*>(QStringLiteral("discovery.ble.rescan")), nullptr);
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("discovery.empty.title"))->text(), QStringLiteral("未发现可配网设备"));
  click(page.get(), QStringLiteral("discovery.ble.rescan"));
  EXPECT_EQ(central->scanStarts(), 3);
}

// A second page instance's scan takes the scanner from the first; the first gets nothing more.
TEST_F(DiscoveryBleTest, TwoPagesShareTheScanner) {
  platform::ScopedDurationOverride longScan(core::kBleScanTime, 60s);
  central->reportPeripheralsOnStart = false;
  open();
  click(page.get(), QStringLiteral("discovery.provision"));
  core::DiscoveryBleProvisioning& first = page->ble();
  ASSERT_EQ(core::DiscoveryBleProvisioning::bleScanOwner(), &first);

  std::unique_ptr<DiscoveryScreen> second = makePage();
  // click() searches the window of the page it is given, so this presses the second page's button
  // although the first window holds one with the same key.
  click(second.get(), QStringLiteral("discovery.provision"));
  EXPECT_EQ(core::DiscoveryBleProvisioning::bleScanOwner(), &second->ble());
  // The first page has lost its claim on the scanner. With two starts and one stop, its scan was
  // ended exactly once and the second page's scan is the one still running.
  EXPECT_EQ(first.bleScannerGeneration(), std::nullopt);
  EXPECT_EQ(central->scanStarts(), 2);
  EXPECT_EQ(central->scanStops(), 1);
  EXPECT_TRUE(central->isScanning());
  central->report({"AA:01", QStringLiteral("arm_driver_wifi_setup")});
  EXPECT_TRUE(first.bleDevices().empty());
  EXPECT_EQ(second->ble().bleDevices().size(), 1u);
  // The first page's own stop leaves the second page's scan alone.
  ASSERT_NO_THROW(testing_support::runTask(first._stopBleScan()));
  // A page that is not the scan owner may clear its own state but must not stop the central, or it
  // would cut off the other page's scan.
  EXPECT_TRUE(central->isScanning());
  EXPECT_FALSE(first.isBleScanning());
  // Destroying the owner has to stop the scan and clear the shared owner, which would otherwise
  // point to a page that is gone. It also has to happen before TearDown() destroys this page's
  // host.
  second.reset();
  settle();
  EXPECT_FALSE(central->isScanning());
  EXPECT_EQ(core::DiscoveryBleProvisioning::bleScanOwner(), nullptr);
}

// The failure is set before the page opens, so the first scan meets it. The central's message
// follows the fixed prefix in the toast, and the scanner must be given back: without an owner and
// with the rescan button shown, the user can try again.
TEST_F(DiscoveryBleTest, AFailedScanStartShowsItsToast) {
  central->fail(FakeBleOperation::startScan, QStringLiteral("Bluetooth adapter is powered off"));
  open();
  click(page.get(), QStringLiteral("discovery.provision"));
  EXPECT_EQ(takeToast(), QStringLiteral("danger: 扫描失败：Bluetooth adapter is powered off"));
  EXPECT_FALSE(page->ble().isBleScanning());
  EXPECT_EQ(core::DiscoveryBleProvisioning::bleScanOwner(), nullptr);
  EXPECT_NE(page->findChild<QWidget*>(QStringLiteral("discovery.ble.rescan")), nullptr);
}

// Each missing service or characteristic (or one without the property the flow needs) ends the
// attempt with its text; the device is released every time.
TEST_F(DiscoveryBleTest, MissingGattPiecesFailWithTheirText) {
  struct Row {
    const char* id;
    Gatt gatt;
    QString toast;
  };
  Gatt noService;
  // The SSID, password and status characteristics are still there, but under another service. The
  // attempt must stop at the service and not pick them up from the wrong place.
  noService.service = QStringLiteral("0000180a-0000-1000-8000-00805f9b34fb");
  Gatt noSsid;
  noSsid.ssid.clear();
  // A characteristic that is present but cannot be written must end like a missing one, so B2 and
  // B3 expect the same text.
  Gatt readOnlySsid;
  readOnlySsid.ssid = "r";
  Gatt noPassword;
  noPassword.password.clear();
  Gatt statusWithoutNotify;
  statusWithoutNotify.status = "r";
  const Row rows[] = {
      {"B1", noService, QStringLiteral("danger: 配网失败：Exception: 未找到配网服务 (UUID: cebf6740-ce81-426d-84a8-a7db7724b289)")},
      {"B2", noSsid, QStringLiteral("danger: 配网失败：Exception: 未找到 SSID 写入特性")},
      {"B3", readOnlySsid, QStringLiteral("danger: 配网失败：Exception: 未找到 SSID 写入特性")},
      {"B4", noPassword, QStringLiteral("danger: 配网失败：Exception: 未找到密码写入特性")},
      {"B5", statusWithoutNotify, QStringLiteral("danger: 配网失败：Exception: 未找到状态通知特性")},
  };
  // The row's id is added to the name, which still matches because the scan looks for the text
  // anywhere in it.
  for (const Row& row : rows) central->addPeripheral(peripheral(row.id, QStringLiteral("arm_driver_wifi_setup ") + row.id, row.gatt));
  open();
  scanToEnd();
  for (const Row& row : rows) {
    provision(row.id);
    ASSERT_TRUE(waitUntil([&] { return !central->operations().empty() && central->operations().back().startsWith("disconnect"); }));
    settle();
    EXPECT_EQ(takeToast(), row.toast) << row.id;
    expectReleased(row.id);
    EXPECT_FALSE(wifiDialogShown());
  }
}

// The full road: the controller's network scan in pieces, a network chosen, a pass phrase with
// blanks at both ends written unchanged and nowhere else, statuses 0 and 3 before 1, then the
// search view with the notice and the long searching state.
TEST_F(DiscoveryBleTest, ProvisioningSucceedsAndReturnsToTheSearch) {
  testing_support::RecordingDiagnostics::Installed diagnostics;
  QStringList console;
  // A Qt message handler is a plain function pointer, so the lambda cannot capture the list. The
  // static pointer carries it in, and it is set back to null at the end because the list is a
  // local of this test.
  static QStringList* consoleSink = nullptr;
  consoleSink = &console;
  const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
    if (consoleSink != nullptr) consoleSink->append(text);
  });
  // Makes the ordinary searching time shorter than the wait near the end of the test, so that the
  // two searching times can be told apart.
  platform::ScopedDurationOverride searching(core::kMdnsSearchingTime, 10ms);

  const QString id = QStringLiteral("C0:FF:EE:00:00:01");
  Gatt full;
  full.scan = full.diagnostics = true;
  central->addPeripheral(peripheral(id, QStringLiteral("arm_driver_wifi_setup_7"), full));
  // Four entries lead to two choices: "lab" with 71, while its weaker repeat and the entry with an
  // empty SSID are dropped, and "guest", whose signal is a string and whose security is absent.
  const QByteArray payload =
      R"({"status":"ok","networks":[{"ssid":"lab","signal":71,"security":"WPA2","channel":6},{"ssid":"","signal":90},)"
      R"({"ssid":"lab","signal":20,"security":"OPEN"},{"ssid":"guest","signal":"35"}]})";
  // The pieces cover bytes 0 to 39, 40 to 79 and 80 to the end, but arrive as seq 2, 0, 1. The
  // text parses only if they are joined by seq and not by arrival.
  answerScanWith(id, {piece(9, 2, 3, payload.mid(80)), piece(9, 0, 3, payload.left(40)), piece(9, 1, 3, payload.mid(40, 40))});
  // None of the first four values may end the attempt: status 0, a failing diagnostic, status 3
  // and an empty status. The last value has two bytes, 1 and 2, and counts as success, so the
  // first byte decides.
  answerPasswordWith(id, {{gatt::kStatusUuid, QByteArray(1, '\0')},
                          {gatt::kDiagnosticsUuid, R"({"type":"wifi_diag","ok":false,"message":"正在重试"})"},
                          {gatt::kStatusUuid, QByteArray(1, '\3')},
                          {gatt::kStatusUuid, QByteArray()},
                          {gatt::kStatusUuid, QByteArray("\x01\x02", 2)}});
  open();
  scanToEnd();
  provision(id);
  ASSERT_TRUE(waitUntil([&] { return wifiDialogShown(); }));
  settle();
  EXPECT_NE(inWindow(QStringLiteral("discovery.ble.progress")), nullptr) << "the progress dialog stays up";
  auto* combo = inWindow<QComboBox>(QStringLiteral("discovery.wifi.ssid"));
  ASSERT_NE(combo, nullptr);
  ASSERT_EQ(combo->count(), 2);
  // An item shows SSID, signal and security with two blanks between them; a missing security
  // becomes "--", as the second item shows. The string "35" is accepted as a number.
  EXPECT_EQ(combo->itemText(0), QStringLiteral("lab  71%  WPA2"));
  EXPECT_EQ(combo->itemText(1), QStringLiteral("guest  35%  --"));
  // No network is chosen beforehand; the user has to pick one.
  EXPECT_EQ(combo->currentIndex(), -1);
  EXPECT_NE(inWindow(QStringLiteral("discovery.wifi.refresh")), nullptr);
  EXPECT_FALSE(central->isNotifying(ref(id, gatt::kScanResultUuid))) << "the scan's notifications end with it";
  // Chooses by the item's data, which is the bare SSID, and not by its text, which also carries
  // signal and security.
  screen_test::choose(combo, QStringLiteral("lab"), Qt::UserRole);
  settle();
  EXPECT_EQ(page->ble().selectedWifiSsid(), QStringLiteral("lab"));
  const QString passPhrase = QStringLiteral("  pa ss  ");
  QTest::keyClicks(inWindow<QLineEdit>(QStringLiteral("discovery.wifi.password")), passPhrase);
  // The diagnostics' picture of the window describes the field without its text.
  const std::string snapshot = core::collectGuiSnapshot(hosts.front().get()).dump();
  // Proves that the snapshot reached the password field; without this, the missing text checked
  // next would prove nothing.
  EXPECT_NE(snapshot.find("discovery.wifi.password"), std::string::npos);
  EXPECT_EQ(snapshot.find("pa ss"), std::string::npos);
  testing_support::artefactDir().mkpath(QStringLiteral("discovery"));
  hosts.front()->grab().save(testing_support::artefactDir().filePath(QStringLiteral("discovery/ble_wifi_dialog.png")));
  click(page.get(), QStringLiteral("discovery.wifi.confirm"));

  ASSERT_TRUE(waitUntil([&] { return central->operations().back() == QStringLiteral("disconnect ") + id; }));
  settle();
  EXPECT_EQ(takeToast(), QStringLiteral("other: Wi-Fi 配网成功！设备已连接网络"));
  expectReleased(id);
  QStringList writes;
  for (const auto& w : central->writes()) writes << w.characteristic.characteristicUuid + u'=' + QString::fromUtf8(w.value);
  // Compares the whole list of writes at once, so an extra write or another order fails too: the
  // scan request, then the SSID, then the pass phrase with its blanks.
  EXPECT_EQ(writes.join(u'|').toStdString(),
            (gatt::kScanRequestUuid + QStringLiteral("={\"type\":\"scan\"}|") + gatt::kSsidUuid + QStringLiteral("=lab|") +
             gatt::kPasswordUuid + QStringLiteral("=") + passPhrase)
                .toStdString());
  // The scan request characteristic takes just writes without response and the password one just
  // writes with response, so the type has to follow the properties. Entry 1, between them, is the
  // SSID.
  EXPECT_EQ(central->writes()[0].type, platform::BleWriteType::withoutResponse);
  EXPECT_EQ(central->writes()[2].type, platform::BleWriteType::withResponse);
  // Back in the search view, with the notice and the searching state of 45 s.
  EXPECT_EQ(page->currentView(), DiscoveryView::searching);
  EXPECT_EQ(page->mdns().discoveryNotice(), core::kDiscoveryNoticeWaiting);
  EXPECT_TRUE(page->ble().isNoticeTimerActive());
  // Waits three times the shortened searching time. The page must still be searching, which shows
  // that the longer time is in use after provisioning.
  testing_support::spinFor(30ms);
  EXPECT_TRUE(page->mdns().isMdnsSearching());
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("discovery.empty.message"))->text(), core::kDiscoveryNoticeWaiting);

  // The old handler goes back before the captured lines are read and before the list they are in
  // goes out of scope.
  qInstallMessageHandler(previous);
  consoleSink = nullptr;
  // Leaves out the outer blanks, so a trimmed copy of the pass phrase in an event, a log entry or
  // a console line would be found as well.
  const QString secret = QStringLiteral("pa ss");
  for (const auto& event : diagnostics->events) {
    EXPECT_FALSE(QString::fromStdString(event.data.dump()).contains(secret)) << event.kind.toStdString();
  }
  for (const core::AppLogEntry& entry : log->entries()) EXPECT_FALSE(entry.message.contains(secret));
  for (const QString& line : console) EXPECT_FALSE(line.contains(secret)) << line.toStdString();
}

// The notice leaves after its time (shortened) and takes the found controller's key with it.
TEST_F(DiscoveryBleTest, TheSearchHintEndsAfterItsTime) {
  platform::ScopedDurationOverride notice(core::kProvisioningNoticeTime, 20ms);
  open();
  // Calls the step that follows a successful attempt directly, so no peripheral is needed. The
  // notice is read without spinning the event loop in between, before its 20 ms can run out.
  page->ble()._showProvisioningSearchHint();
  EXPECT_EQ(page->mdns().discoveryNotice(), core::kDiscoveryNoticeWaiting);
  ASSERT_TRUE(waitUntil([&] { return !page->mdns().discoveryNotice().has_value(); }));
  EXPECT_EQ(page->mdns().discoveryNoticeServiceKey(), std::nullopt);
}

// Status 2 takes the last failing diagnostic's message (a later good one changes nothing), or the
// fixed text without one; no final status within the limit (shortened) is a time-out. The dialog
// asks for the SSID by hand when the peripheral cannot scan.
TEST_F(DiscoveryBleTest, FailedStatusesShowTheirText) {
  // Lets D3 run into its limit quickly. The "30秒" in its toast is fixed text and does not follow
  // this override.
  platform::ScopedDurationOverride statusLimit(core::kBleProvisioningStatusLimit, 30ms);
  struct Row {
    const char* id;
    bool diagnostics;
    std::vector<std::pair<QString, QByteArray>> answer;
    QString toast;
  };
  // Checks how the text is cut. The blank at the front goes and the second line is dropped, but
  // the blank before the line break stays: " 密码错误 \n请重试" becomes "密码错误 ", which is why the
  // expected toast ends in a blank.
  const QByteArray bad = R"({"type":"wifi_diag","ok":false,"code":"auth","message":" 密码错误 \n请重试"})";
  const QByteArray good = R"({"type":"wifi_diag","ok":true,"message":"连接中"})";
  // D1 also sends text that is no JSON, which must be passed over without losing the earlier
  // message. D3 answers with status 5, which is not final, so the attempt goes on waiting until
  // the limit ends it.
  const Row rows[] = {
      {"D1", true, {{gatt::kDiagnosticsUuid, bad}, {gatt::kDiagnosticsUuid, "{oops"}, {gatt::kDiagnosticsUuid, good}, {gatt::kStatusUuid, "\x02"}},
       QStringLiteral("danger: 配网失败：Exception: 密码错误 ")},
      {"D2", false, {{gatt::kStatusUuid, "\x02"}},
       QStringLiteral("danger: 配网失败：Exception: 配网失败（密码错误、网络不可达或其他原因）")},
      {"D3", true, {{gatt::kStatusUuid, "\x05"}}, QStringLiteral("danger: 配网失败：Exception: 配网超时（30秒未收到最终状态）")},
  };
  for (const Row& row : rows) {
    Gatt g;
    g.diagnostics = row.diagnostics;
    central->addPeripheral(peripheral(row.id, QStringLiteral("arm_driver_wifi_setup"), g));
  }
  open();
  scanToEnd();
  for (const Row& row : rows) {
    // Scripted anew for each row, because the handler answers for the device id it was given.
    answerPasswordWith(row.id, row.answer);
    provision(row.id);
    ASSERT_TRUE(waitUntil([&] { return wifiDialogShown(); }));
    auto* ssid = inWindow<QLineEdit>(QStringLiteral("discovery.wifi.ssid"));
    ASSERT_NE(ssid, nullptr) << "no scan characteristics: the SSID is typed";
    EXPECT_EQ(inWindow(QStringLiteral("discovery.wifi.refresh")), nullptr);
    // The field still holds the text from the row before, so typing without clearing would add to
    // it.
    ssid->clear();
    QTest::keyClicks(ssid, QStringLiteral(" home "));
    click(page.get(), QStringLiteral("discovery.wifi.confirm"));
    ASSERT_TRUE(waitUntil([&] { return central->operations().back() == QStringLiteral("disconnect ") + row.id; }));
    settle();
    EXPECT_EQ(takeToast(), row.toast) << row.id;
    EXPECT_EQ(central->writes().back().value, QByteArray()) << "an empty pass phrase is an empty value";
    // The SSID is written just before the pass phrase and loses its outer blanks: " home " arrives
    // as "home". The pass phrase, by contrast, is written as typed.
    EXPECT_EQ(central->writes()[central->writes().size() - 2].value, QByteArray("home"));
    expectReleased(row.id);
    // A failed attempt leaves the user in the provisioning view, where the device can be tried
    // again; only success changes to the search.
    EXPECT_EQ(page->currentView(), DiscoveryView::provisioning);
  }
}

// "确认" without an SSID does nothing; "取消" ends the attempt with "用户取消输入". The text
// fields keep their text for the next dialog.
TEST_F(DiscoveryBleTest, CancellingTheDialogEndsTheAttempt) {
  central->addPeripheral(peripheral("E1", QStringLiteral("arm_driver_wifi_setup")));
  open();
  scanToEnd();
  provision(QStringLiteral("E1"));
  ASSERT_TRUE(waitUntil([&] { return wifiDialogShown(); }));
  // Blanks alone do not count as an SSID, so the confirm below must leave the dialog open.
  QTest::keyClicks(inWindow<QLineEdit>(QStringLiteral("discovery.wifi.ssid")), QStringLiteral("   "));
  QTest::keyClicks(inWindow<QLineEdit>(QStringLiteral("discovery.wifi.password")), QStringLiteral("secret"));
  click(page.get(), QStringLiteral("discovery.wifi.confirm"));
  EXPECT_TRUE(wifiDialogShown());
  click(page.get(), QStringLiteral("discovery.wifi.cancel"));
  ASSERT_TRUE(waitUntil([&] { return central->operations().back() == QStringLiteral("disconnect E1"); }));
  settle();
  EXPECT_EQ(takeToast(), QStringLiteral("danger: 配网失败：Exception: 用户取消输入"));
  expectReleased(QStringLiteral("E1"));
  // Cancelling ends the attempt before either value is sent, although a pass phrase had been
  // typed.
  EXPECT_TRUE(central->writes().empty());
  EXPECT_EQ(openDialogs(), 0);
  EXPECT_EQ(page->ble().wifiPasswordText(), QStringLiteral("secret"));

  // The next dialog starts with the last texts.
  provision(QStringLiteral("E1"));
  ASSERT_TRUE(waitUntil([&] { return wifiDialogShown(); }));
  // The text is kept exactly as typed, blanks included; trimming belongs to the write and not to
  // the field.
  EXPECT_EQ(inWindow<QLineEdit>(QStringLiteral("discovery.wifi.ssid"))->text(), QStringLiteral("   "));
  EXPECT_EQ(inWindow<QLineEdit>(QStringLiteral("discovery.wifi.password"))->text(), QStringLiteral("secret"));
  click(page.get(), QStringLiteral("discovery.wifi.cancel"));
  // Lets the second attempt finish before TearDown() takes the page and its window away.
  ASSERT_TRUE(waitUntil([&] { return openDialogs() == 0; }));
}

// A BLE error of the central is shown by its first line; a page disposed mid-attempt releases the
// device without a toast.
TEST_F(DiscoveryBleTest, CentralErrorsAndADisposedPage) {
  central->addPeripheral(peripheral("F1", QStringLiteral("arm_driver_wifi_setup")));
  open();
  scanToEnd();
  // Only the part before the line break reaches the toast. An error of the central appears without
  // the "Exception: " that stands before the flow's own errors.
  central->fail(FakeBleOperation::connect, QStringLiteral("Connection refused\nat hci0"));
  provision(QStringLiteral("F1"));
  ASSERT_TRUE(waitUntil([&] { return central->operations().back() == QStringLiteral("disconnect F1"); }));
  settle();
  EXPECT_EQ(takeToast(), QStringLiteral("danger: 配网失败：Connection refused"));
  expectReleased(QStringLiteral("F1"));

  // A failure that was set stays until it is cleared, so it is removed before the connect is held;
  // the held connect can then succeed.
  central->fail(FakeBleOperation::connect, std::nullopt);
  central->hold(FakeBleOperation::connect);
  provision(QStringLiteral("F1"));
  EXPECT_NE(inWindow(QStringLiteral("discovery.ble.progress")), nullptr);
  // Exactly one connect is waiting, so the page is disposed while the attempt is in the middle of
  // an operation.
  EXPECT_EQ(central->heldCount(), 1);
  testing_support::artefactDir().mkpath(QStringLiteral("discovery"));
  hosts.front()->grab().save(testing_support::artefactDir().filePath(QStringLiteral("discovery/ble_progress_dialog.png")));
  // Disposes the page but keeps the object. The connect then succeeds, and the attempt must notice
  // the disposal, skip the discovery and go straight to giving the device back.
  page->dispose();
  central->releaseHeld();
  ASSERT_TRUE(waitUntil([&] { return central->operations().back() == QStringLiteral("disconnect F1"); }));
  settle();
  EXPECT_EQ(takeToast(), QStringLiteral("<none>"));
  // Holds for the whole test: the first attempt failed at connect and the second was stopped right
  // after it.
  EXPECT_EQ(std::count(central->operations().begin(), central->operations().end(), QStringLiteral("discover F1")), 0);
  expectReleased(QStringLiteral("F1"));
}

// The page itself goes while the attempt waits: the attempt still gives the device back.
TEST_F(DiscoveryBleTest, ADestroyedPageStillReleasesTheDevice) {
  central->addPeripheral(peripheral("F2", QStringLiteral("arm_driver_wifi_setup")));
  open();
  scanToEnd();
  // Holds one step later than connect, so the device is already connected when the page goes and
  // has to be disconnected.
  central->hold(FakeBleOperation::discover);
  provision(QStringLiteral("F2"));
  EXPECT_EQ(central->heldCount(), 1);
  // Deletes the page object itself. Whatever the attempt still needs after the hold is released
  // must not be reached through the page.
  page.reset();
  central->releaseHeld();
  ASSERT_TRUE(waitUntil([&] { return central->operations().back() == QStringLiteral("disconnect F2"); }));
  settle();
  EXPECT_FALSE(central->isConnected(QStringLiteral("F2")));
  EXPECT_EQ(inWindow(QStringLiteral("discovery.ble.progress")), nullptr);
  EXPECT_EQ(takeToast(), QStringLiteral("<none>"));
}

// The controller's network scan fails: its toast, then the dialog with the SSID field anyway.
TEST_F(DiscoveryBleTest, AFailedDeviceWifiScanStillOpensTheDialog) {
  // Needed for G6, which sends one piece of two and then nothing, so the scan has to end by its
  // limit.
  platform::ScopedDurationOverride scanLimit(core::kBleWifiScanLimit, 30ms);
  struct Row {
    const char* id;
    std::vector<QByteArray> answer;
    QString toast;
  };
  // G1 has a total of 0 and G2 a seq below 0, both a bad envelope. G3 has a total of 300, above
  // the limit of 256. G4 passes on the controller's message, G5 falls back to the fixed text, and
  // the "ok" that follows the error in G5 changes nothing.
  const Row rows[] = {
      {"G1", {piece(1, 0, 0, "x")}, QStringLiteral("danger: 设备 WiFi 扫描失败: FormatException: Invalid Wi-Fi scan chunk envelope")},
      {"G2", {piece(1, -1, 2, "x")}, QStringLiteral("danger: 设备 WiFi 扫描失败: FormatException: Invalid Wi-Fi scan chunk envelope")},
      {"G3", {piece(1, 0, 300, "x")}, QStringLiteral("danger: 设备 WiFi 扫描失败: FormatException: Wi-Fi scan chunk total exceeds 256")},
      {"G4", {R"({"type":"wifi_scan_result","status":"error","message":"radio off"})"},
       QStringLiteral("danger: 设备 WiFi 扫描失败: Exception: radio off")},
      {"G5", {R"({"type":"wifi_scan_result","status":"error"})", R"({"type":"wifi_scan_result","status":"ok"})"},
       QStringLiteral("danger: 设备 WiFi 扫描失败: Exception: 设备 Wi-Fi 扫描失败")},
      {"G6", {piece(1, 0, 2, "{")}, QStringLiteral("danger: 设备 WiFi 扫描失败: TimeoutException: 设备 Wi-Fi 扫描超时")},
  };
  Gatt scanning;
  scanning.scan = true;
  for (const Row& row : rows) central->addPeripheral(peripheral(row.id, QStringLiteral("arm_driver_wifi_setup"), scanning));
  open();
  scanToEnd();
  for (const Row& row : rows) {
    answerScanWith(row.id, row.answer);
    provision(row.id);
    ASSERT_TRUE(waitUntil([&] { return wifiDialogShown(); })) << row.id;
    settle();
    // The scan's failure has a toast of its own and does not end the attempt; the second toast
    // below comes from cancelling the dialog.
    EXPECT_EQ(takeToast(), row.toast) << row.id;
    EXPECT_NE(inWindow<QLineEdit>(QStringLiteral("discovery.wifi.ssid")), nullptr) << row.id;
    // The scan state and its notifications have to be cleared on failure as well, not just after a
    // good result.
    EXPECT_FALSE(page->ble().isScanningWifi());
    EXPECT_FALSE(central->isNotifying(ref(row.id, gatt::kScanResultUuid)));
    click(page.get(), QStringLiteral("discovery.wifi.cancel"));
    ASSERT_TRUE(waitUntil([&] { return central->operations().back() == QStringLiteral("disconnect ") + row.id; }));
    settle();
    EXPECT_EQ(takeToast(), QStringLiteral("danger: 配网失败：Exception: 用户取消输入"));
  }
}

// The dialog's refresh asks the controller again and shows the new list.
TEST_F(DiscoveryBleTest, TheDialogRefreshesTheNetworkList) {
  const QString id = QStringLiteral("H1");
  Gatt scanning;
  scanning.scan = true;
  central->addPeripheral(peripheral(id, QStringLiteral("arm_driver_wifi_setup"), scanning));
  // A whole result in one notification is accepted besides one in pieces. An empty list is no
  // error, but it leaves nothing to choose from, so the dialog shows the typed SSID field.
  answerScanWith(id, {R"({"type":"wifi_scan_result","status":"ok","networks":[]})"});
  open();
  scanToEnd();
  provision(id);
  ASSERT_TRUE(waitUntil([&] { return wifiDialogShown(); }));
  EXPECT_NE(inWindow<QLineEdit>(QStringLiteral("discovery.wifi.ssid")), nullptr);
  // Replaces the answer while the dialog is open; the next scan request, sent by the refresh
  // button, gets the new list.
  answerScanWith(id, {R"({"type":"wifi_scan_result","status":"ok","networks":[{"ssid":"lab","signal":50,"security":"WPA3"}]})"});
  click(page.get(), QStringLiteral("discovery.wifi.refresh"));
  ASSERT_TRUE(waitUntil([&] { return inWindow<QComboBox>(QStringLiteral("discovery.wifi.ssid")) != nullptr; }));
  // The typed field has given way to a list under the same object name, so the widget is looked up
  // again by its new type.
  auto* combo = inWindow<QComboBox>(QStringLiteral("discovery.wifi.ssid"));
  ASSERT_EQ(combo->count(), 1);
  EXPECT_EQ(combo->itemText(0), QStringLiteral("lab  50%  WPA3"));
  click(page.get(), QStringLiteral("discovery.wifi.cancel"));
  // Waits for the attempt to give the device back before TearDown() removes the page.
  ASSERT_TRUE(waitUntil([&] { return central->operations().back() == QStringLiteral("disconnect ") + id; }));
}

}  // namespace
