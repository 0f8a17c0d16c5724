/*
 * Scans for provisioning peripherals over BLE and takes a chosen one onto a Wi-Fi network, in
 * coroutines that can outlive the page. Each scan carries a generation number; starting or
 * stopping raises it, so callbacks and resumed coroutines with an older number drop out at
 * isScanCurrent. Provisioning keeps its state in a shared attempt instead of the page object, so
 * releaseAttempt can still undo subscriptions, notifications and the connection once the page is
 * gone. Failures travel as exceptions to the outer step of each flow, where failureTextForm turns
 * them into toast text.
 */
#include "core/screens/discovery/discovery_ble.h"

#include "core/screens/discovery/discovery_ble_widgets.h"
#include "core/services/discovery/mdns_discovery_service.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "platform/async/detach.h"
#include "platform/async/errors.h"
#include "platform/async/first_of.h"
#include "platform/text/errors.h"

#include <QWidget>

namespace core {

const platform::Provider<std::shared_ptr<platform::BleCentral>> bleCentralProvider{
    [](platform::Ref&) -> std::shared_ptr<platform::BleCentral> { return platform::createQtBleCentral(); }};

namespace {

using platform::BleCharacteristicRef;
using platform::BleWriteType;
namespace gatt = ble_provisioning;

// A failure the flows raise themselves; shown as "Exception: " followed by its text.
class BleFlowException : public std::runtime_error {
 public:
  // toStdString gives UTF-8, so the Chinese messages survive in what(); failureTextForm has to
  // read them back with fromUtf8.
  explicit BleFlowException(const QString& text) : std::runtime_error(text.toStdString()) {}
};

// The device Wi-Fi scan's time-out; shown as "TimeoutException: " followed by its text.
class BleWifiScanTimeoutException : public std::runtime_error {
 public:
  explicit BleWifiScanTimeoutException(const QString& text) : std::runtime_error(text.toStdString()) {}
};

// A failure's text form: the kind of our own failures before their text, the BLE stack's and
// everything else's own text.
QString failureTextForm(std::exception_ptr error) {
  // Rethrowing lets the handlers sort the failure by type. Our own two classes derive from
  // std::runtime_error, so their handlers must stand before the std::exception one, or the prefix
  // is lost. Example: a BleFlowException with 用户取消输入 becomes "Exception: 用户取消输入".
  try {
    std::rethrow_exception(error);
  } catch (const BleFlowException& e) {
    return QStringLiteral("Exception: ") + QString::fromUtf8(e.what());
  } catch (const BleWifiScanTimeoutException& e) {
    return QStringLiteral("TimeoutException: ") + QString::fromUtf8(e.what());
  } catch (const platform::FormatException& e) {
    return QStringLiteral("FormatException: ") + QString::fromUtf8(e.what());
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("Unknown error");
  }
}

// Cuts at the first newline: "a\nb" gives "a", and a text without a newline comes back whole.
QString firstLine(const QString& text) {
  const qsizetype end = text.indexOf(u'\n');
  return end < 0 ? text : text.left(end);
}

void toast(QWidget* page, const QString& message, LumaverilTone tone, std::optional<int> durationMs = std::nullopt) {
  LumaverilShowToastOptions options;
  options.durationMs = durationMs;
  showLumaverilToast(page, message, tone, options);
}

}  // namespace

// One provisioning attempt: what its handlers share and what the release needs once the page may
// be gone.
struct BleProvisioningAttempt {
  // Shared, so the release can still disconnect after the page object has dropped its own
  // reference.
  std::shared_ptr<platform::BleCentral> central;
  QString deviceId;
  std::shared_ptr<BleProvisioningProgressDialog> progress;
  bool success = false;
  bool failure = false;
  std::optional<QString> failureText;
  // A later failing diagnostic replaces an earlier one; a diagnostic that reports ok leaves it in
  // place.
  std::optional<BleWifiDiagnostic> lastFailingDiagnostic;
  // The status handler completes this without checking for null, so it must be set before that
  // handler is subscribed.
  std::shared_ptr<platform::OneShot<void>> finalStatus;
  platform::Subscription statusSubscription;
  platform::Subscription diagnosticsSubscription;

  BleCharacteristicRef ref(const QString& characteristicUuid) const {
    return BleCharacteristicRef{deviceId, gatt::kServiceUuid, characteristicUuid};
  }
};

namespace {

// Step 17: everything the attempt holds goes back, errors ignored, in this order.
QCoro::Task<void> releaseAttempt(std::shared_ptr<BleProvisioningAttempt> attempt) {
  // The handlers go first, so values arriving while the notifications are being switched off no
  // longer touch the attempt.
  attempt->statusSubscription.cancel();
  attempt->diagnosticsSubscription.cancel();
  for (const QString& uuid : {gatt::kStatusUuid, gatt::kDiagnosticsUuid}) {
    // Each call has its own try, because the release also runs for attempts that ended early, such
    // as a failed connect; one error must not keep the later steps from running.
    try {
      co_await attempt->central->setNotifications(attempt->ref(uuid), false);
    } catch (...) {
    }
  }
  // Comes after the notification calls, which are addressed to the still connected peripheral.
  try {
    co_await attempt->central->disconnect(attempt->deviceId);
  } catch (...) {
  }
  // An attempt that got as far as the final status has dismissed the dialog already, so dismiss
  // has to accept a second call.
  attempt->progress->dismiss();
}

}  // namespace

// As a QPointer it turns null when the owning object is destroyed, so a new scan does not call
// into a dead page.
QPointer<DiscoveryBleProvisioning> DiscoveryBleProvisioning::_bleScanOwner;

std::optional<platform::BleCharacteristic> _findCharacteristic(const platform::BleService& service, const QString& uuid,
                                                              const platform::BleCharacteristicProperties& properties) {
  for (const platform::BleCharacteristic& c : service.characteristics) {
    // The comparison is exact, letter case included, so both sides must use the same lower-case
    // UUID text.
    if (c.uuid != uuid) continue;
    const auto& p = c.properties;
    // The requested properties are alternatives. With write and writeWithoutResponse both asked
    // for, a characteristic offering just one of them matches. One with the right UUID but none of
    // the properties is passed over and the search goes on; a request with no property set matches
    // nothing.
    if ((properties.read && p.read) || (properties.write && p.write) ||
        (properties.writeWithoutResponse && p.writeWithoutResponse) || (properties.notify && p.notify) ||
        (properties.indicate && p.indicate)) {
      return c;
    }
  }
  return std::nullopt;
}

DiscoveryBleProvisioning::DiscoveryBleProvisioning(QWidget* page, MdnsDiscoveryService* mdns, Hooks hooks,
                                                   std::shared_ptr<platform::BleCentral> central)
    : QObject(page), page_(page), mdns_(mdns), hooks_(std::move(hooks)), central_(std::move(central)) {}

DiscoveryBleProvisioning::~DiscoveryBleProvisioning() { dispose(); }

// The destructor calls this too, so disposed_ makes a second call do nothing. It is set before the
// stop, which makes mounted() false and lets the stop end without a rebuild.
void DiscoveryBleProvisioning::dispose() {
  if (disposed_) return;
  disposed_ = true;
  _discoveryNoticeTimer.stop();
  // A QCoro task starts running at once, so the scanner state is taken out of this object before
  // the first wait and the rest can finish after the object is destroyed.
  platform::detach(_stopBleScan(), QStringLiteral("BLE scan stop"));
}

void DiscoveryBleProvisioning::rebuild() {
  if (!mounted()) return;
  if (hooks_.rebuild) hooks_.rebuild();
  emit changed();
}

// Example: a scan starts with generation 4 and a stop raises the counter to 5; results still
// carrying 4 are then refused. A missing view hook counts as not current.
bool DiscoveryBleProvisioning::isScanCurrent(int generation) const {
  return mounted() && hooks_.isProvisioningView && hooks_.isProvisioningView() && _bleScanGeneration == generation;
}

// --- BLE scan ---

QCoro::Task<void> DiscoveryBleProvisioning::_startBleScan() {
  QPointer<DiscoveryBleProvisioning> self(this);
  // Raised before the first wait, so an earlier start that is still waiting fails its own check
  // when it resumes.
  const int generation = ++_bleScanGeneration;
  _bleScanTimer.stop();
  const auto current = [self, generation] { return self && self->isScanCurrent(generation); };

  co_await mdns_->_stopMdnsDiscovery();
  if (!current()) co_return;
  // Cleared only after the check, so a superseded start leaves the newer scan's list alone.
  _bleDevices.clear();
  _isBleScanning = true;
  rebuild();

  std::exception_ptr failure;
  try {
    // The owner may be another page or this same object on a rescan; either way its scanner is
    // released in full before the new scan starts.
    if (QPointer<DiscoveryBleProvisioning> owner = _bleScanOwner) {
      co_await owner->_releaseBleScanner();
      if (!current()) co_return;
    }
    // Claimed before waiting for startScan, so a stop or another page that comes in during the
    // wait finds the owner and can release it.
    _bleScanOwner = this;
    _bleScannerGeneration = generation;
    std::shared_ptr<platform::BleCentral> central = central_;
    co_await central->startScan();
    // The wait may have seen a stop, a view change or another page taking the scanner, so results
    // are subscribed to only if the scan is still wanted and still ours.
    if (current() && _bleScanOwner == self) {
      _bleScanSubscription = std::make_shared<platform::Subscription>(central->scanResults().listen(
          [self, generation](const platform::BleScanResult& result) {
            if (self) self->onScanResult(generation, result);
          },
          {},
          [self, generation](std::exception_ptr error) {
            if (self) self->onScanError(generation, std::move(error));
          }));
      _bleScanTimer.start(kBleScanTime.get(), [self, generation] {
        if (self && self->isScanCurrent(generation)) platform::detach(self->_stopBleScan(), QStringLiteral("BLE scan end"));
      });
    } else if (self) {
      // Passing the generation limits the release to this start. If a newer start of this object
      // holds the scanner by now, the numbers differ and its scan is left running.
      co_await self->_releaseBleScanner(generation);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The failure is handled here and not in the catch block because C++ does not allow co_await
  // inside a handler.
  if (!failure || !self) co_return;
  co_await self->_releaseBleScanner(generation);
  if (!current()) co_return;
  _isBleScanning = false;
  rebuild();
  toast(page_, QStringLiteral("扫描失败：") + failureTextForm(failure), LumaverilTone::danger);
}

void DiscoveryBleProvisioning::onScanResult(int generation, const platform::BleScanResult& result) {
  if (!isScanCurrent(generation) || _bleScanOwner != this) return;
  // A result without a name is dropped. The name is lowered to match the lower-case mark, so
  // "Arm_Driver_WiFi_Setup" passes.
  if (!result.name.value_or(QString()).toLower().contains(gatt::kAdvertisedNameMark)) return;
  // A peripheral can be reported many times during a scan; the first result for its id stays and
  // later ones are ignored, even if their data differ.
  for (const platform::BleScanResult& known : _bleDevices) {
    if (known.deviceId == result.deviceId) return;
  }
  _bleDevices.push_back(result);
  rebuild();
}

void DiscoveryBleProvisioning::onScanError(int generation, std::exception_ptr error) {
  // A scan the stack ends by itself ends like a failed start.
  if (!isScanCurrent(generation) || _bleScanOwner != this) return;
  QPointer<DiscoveryBleProvisioning> self(this);
  // This callback cannot wait itself, so the release runs detached. The generation is not raised
  // here, so the check after the release still passes unless another start or stop came in
  // between.
  platform::detach(
      [self, generation, error]() -> QCoro::Task<void> {
        if (!self) co_return;
        co_await self->_releaseBleScanner(generation);
        if (!self || !self->isScanCurrent(generation)) co_return;
        self->_bleScanTimer.stop();
        self->_isBleScanning = false;
        self->rebuild();
        toast(self->page_, QStringLiteral("扫描失败：") + failureTextForm(error), LumaverilTone::danger);
      },
      QStringLiteral("BLE scan failure"));
}

QCoro::Task<void> DiscoveryBleProvisioning::_stopBleScan() {
  QPointer<DiscoveryBleProvisioning> self(this);
  const int generation = ++_bleScanGeneration;
  _bleScanTimer.stop();
  co_await _releaseBleScanner();
  // If the counter moved during the release, a newer start or stop owns the scanning flag, and
  // clearing it here would show a running scan as ended.
  if (!self || !self->mounted() || self->_bleScanGeneration != generation || !self->_isBleScanning) co_return;
  self->_isBleScanning = false;
  self->rebuild();
}

QCoro::Task<void> DiscoveryBleProvisioning::_releaseBleScanner(std::optional<int> generation) {
  // An unset _bleScannerGeneration differs from every number, so a release with a generation does
  // nothing once the scanner has been given back.
  if (generation && generation != _bleScannerGeneration) co_return;
  // Nothing of this object is touched after the wait: a page's dispose runs this while going.
  std::shared_ptr<platform::Subscription> subscription = std::move(_bleScanSubscription);
  _bleScanSubscription.reset();
  // Ownership is given up before waiting for stopScan, so a second release running meanwhile does
  // not stop the scan again.
  const bool owner = _bleScanOwner == this;
  if (owner) _bleScanOwner = nullptr;
  _bleScannerGeneration.reset();
  if (subscription) subscription->cancel();
  // A non-owner only drops its subscription; stopping the scanner here could end another page's
  // scan.
  if (!owner) co_return;
  std::shared_ptr<platform::BleCentral> central = central_;
  try {
    co_await central->stopScan();
  } catch (...) {
  }
}

QWidget* DiscoveryBleProvisioning::_buildBleView(bool scrollableBody) {
  QPointer<DiscoveryBleProvisioning> self(this);
  BleViewInput input;
  input.scanning = _isBleScanning;
  input.devices = _bleDevices;
  input.scrollableBody = scrollableBody;
  input.onProvision = [self](const platform::BleScanResult& device) {
    if (self) platform::detach(self->_provisionViaBle(device), QStringLiteral("BLE provisioning"));
  };
  input.onRescan = [self] {
    if (self && self->hooks_.refreshDiscovery) self->hooks_.refreshDiscovery();
  };
  return buildBleView(input);
}

// --- provisioning ---

QCoro::Task<void> DiscoveryBleProvisioning::_provisionViaBle(platform::BleScanResult device) {
  if (!mounted()) co_return;
  QPointer<DiscoveryBleProvisioning> self(this);
  // Both a missing and an empty name fall back to the default one.
  const QString name = device.name && !device.name->isEmpty() ? *device.name : QStringLiteral("Arm_Driver_WiFi_Setup");
  auto attempt = std::make_shared<BleProvisioningAttempt>();
  attempt->central = central_;
  attempt->deviceId = device.deviceId;
  attempt->progress = std::make_shared<BleProvisioningProgressDialog>();
  attempt->progress->show(page_, name);

  std::optional<QString> failureLine;
  try {
    co_await runProvisioning(attempt);
  } catch (...) {
    // Cancelling the Wi-Fi dialog arrives here as well, and is shown as "配网失败：Exception: 用户取消输入".
    failureLine = firstLine(failureTextForm(std::current_exception()));
  }
  if (failureLine && self && self->mounted()) {
    toast(self->page_, QStringLiteral("配网失败：") + *failureLine, LumaverilTone::danger);
  }
  // Reached after success, failure and a vanished page alike, since the catch above lets nothing
  // escape. It works on the attempt alone and needs neither the page nor this object.
  co_await releaseAttempt(attempt);
}

QCoro::Task<void> DiscoveryBleProvisioning::runProvisioning(std::shared_ptr<BleProvisioningAttempt> attempt) {
  QPointer<DiscoveryBleProvisioning> self(this);
  // After every wait: the attempt ends silently when the page went away meanwhile.
  const auto gone = [self] { return !self || !self->mounted(); };
  platform::BleCentral& central = *attempt->central;
  const QString deviceId = attempt->deviceId;

  co_await central.connect(deviceId);
  if (gone()) co_return;
  const std::vector<platform::BleService> services = co_await central.discoverServices(deviceId);
  if (gone()) co_return;
  const auto service = std::find_if(services.begin(), services.end(),
                                    [](const platform::BleService& s) { return s.uuid == gatt::kServiceUuid; });
  if (service == services.end()) throw BleFlowException(QStringLiteral("未找到配网服务 (UUID: ") + gatt::kServiceUuid + u')');
  platform::BleCharacteristicProperties write;
  write.write = true;
  platform::BleCharacteristicProperties notify;
  notify.notify = true;
  platform::BleCharacteristicProperties anyWrite;
  anyWrite.write = anyWrite.writeWithoutResponse = true;
  // The SSID, password and status characteristics are required and end the attempt when absent.
  // Diagnostics and the Wi-Fi scan pair are optional: without them the flow goes on with less
  // detail or without a network list.
  if (!_findCharacteristic(*service, gatt::kSsidUuid, write)) throw BleFlowException(QStringLiteral("未找到 SSID 写入特性"));
  if (!_findCharacteristic(*service, gatt::kPasswordUuid, write)) throw BleFlowException(QStringLiteral("未找到密码写入特性"));
  if (!_findCharacteristic(*service, gatt::kStatusUuid, notify)) throw BleFlowException(QStringLiteral("未找到状态通知特性"));
  const bool hasDiagnostics = _findCharacteristic(*service, gatt::kDiagnosticsUuid, notify).has_value();
  std::optional<BleWifiScanContext> scanContext;
  if (_findCharacteristic(*service, gatt::kScanRequestUuid, anyWrite) &&
      _findCharacteristic(*service, gatt::kScanResultUuid, notify)) {
    scanContext = BleWifiScanContext{deviceId, gatt::kServiceUuid, gatt::kScanRequestUuid, gatt::kScanResultUuid};
  }

  const std::optional<WifiCredentials> credentials = co_await _showWifiInputDialog(scanContext);
  if (gone()) co_return;
  // A page that went away also yields no credentials, but the check above has already returned, so
  // only a real cancel throws.
  if (!credentials) throw BleFlowException(QStringLiteral("用户取消输入"));
  const QByteArray ssid = credentials->ssid.trimmed().toUtf8();
  // The pass phrase goes exactly as typed: blanks at its ends may be part of it.
  const QByteArray password = credentials->password.toUtf8();

  // The attempt owns the subscriptions; a strong reference in their handlers could form a cycle
  // that keeps the attempt alive.
  std::weak_ptr<BleProvisioningAttempt> weak = attempt;
  // Switched on before the credentials are written, so diagnostics sent while the controller tries
  // to join are caught.
  if (hasDiagnostics) {
    attempt->diagnosticsSubscription =
        central.values(attempt->ref(gatt::kDiagnosticsUuid)).listen([weak](const QByteArray& value) {
          auto held = weak.lock();
          if (!held) return;
          try {
            BleWifiDiagnostic diagnostic = BleWifiDiagnostic::fromNotification(value);
            if (!diagnostic.ok) held->lastFailingDiagnostic = std::move(diagnostic);
          } catch (...) {
            // A malformed diagnostic is ignored.
          }
        });
    co_await central.setNotifications(attempt->ref(gatt::kDiagnosticsUuid), true);
    if (gone()) co_return;
  }
  co_await central.write(attempt->ref(gatt::kSsidUuid), ssid, BleWriteType::withResponse);
  if (gone()) co_return;
  co_await central.write(attempt->ref(gatt::kPasswordUuid), password, BleWriteType::withResponse);
  if (gone()) co_return;
  co_await central.setNotifications(attempt->ref(gatt::kStatusUuid), true);
  if (gone()) co_return;

  // The flow resumes after the handler that completed the wait has returned.
  attempt->finalStatus = std::make_shared<platform::OneShot<void>>("provisioning status", platform::Resume::NextTurn);
  // Only the first byte counts: 1 sets success, 2 sets failure, and both end the wait. Another
  // value or an empty notification is ignored and the wait goes on.
  attempt->statusSubscription = central.values(attempt->ref(gatt::kStatusUuid)).listen([weak](const QByteArray& value) {
    auto held = weak.lock();
    if (!held || value.isEmpty()) return;
    const auto first = static_cast<unsigned char>(value.at(0));
    if (first == 1) {
      held->success = true;
    } else if (first == 2) {
      held->failure = true;
    } else {
      return;
    }
    held->finalStatus->complete();
  });
  co_await central.read(attempt->ref(gatt::kStatusUuid));
  if (gone()) co_return;

  try {
    // A time-out is noted and not thrown on, so the progress dialog is dismissed below before the
    // failure is raised.
    co_await attempt->finalStatus->wait(kBleProvisioningStatusLimit.get());
  } catch (const platform::TimeoutError&) {
    attempt->failureText = QStringLiteral("配网超时（30秒未收到最终状态）");
  }
  if (gone()) co_return;
  attempt->progress->dismiss();
  // A reported failure replaces the time-out text. The diagnostic may be empty here when the
  // controller sent no failing one.
  if (attempt->failure) attempt->failureText = formatBleProvisioningFailure(attempt->lastFailingDiagnostic);
  // Success decides alone: once it is set, nothing is thrown even if failure is set too.
  if (!attempt->success) throw BleFlowException(attempt->failureText.value_or(QStringLiteral("配网失败（未知状态）")));
  toast(page_, QStringLiteral("Wi-Fi 配网成功！设备已连接网络"), LumaverilTone::success, 5000);
  _showProvisioningSearchHint();
  if (hooks_.activateSearchView) co_await hooks_.activateSearchView();
}

QCoro::Task<std::optional<WifiCredentials>> DiscoveryBleProvisioning::_showWifiInputDialog(
    std::optional<BleWifiScanContext> scanContext) {
  QPointer<DiscoveryBleProvisioning> self(this);
  // The dialog waits for this scan to finish. The scan reports its own failures and does not throw
  // them on, so the dialog still opens, with empty lists, and _shouldUseManualWifiInput then
  // returns true.
  if (scanContext) co_await _scanWifiNetworks(*scanContext);
  if (!self || !self->mounted()) co_return std::nullopt;
  co_return co_await showWifiInputDialog(self, scanContext);
}

QCoro::Task<void> DiscoveryBleProvisioning::_scanWifiNetworks(BleWifiScanContext scanContext) {
  co_await _scanWifiNetworksFromBleDevice(std::move(scanContext));
}

QCoro::Task<void> DiscoveryBleProvisioning::_scanWifiNetworksFromBleDevice(BleWifiScanContext scanContext) {
  if (!mounted()) co_return;
  QPointer<DiscoveryBleProvisioning> self(this);
  _isScanningWifi = true;
  _wifiSsids.clear();
  _wifiNetworksBySsid.clear();
  _selectedWifiSsid.reset();
  rebuild();

  std::shared_ptr<platform::BleCentral> central = central_;
  const BleCharacteristicRef resultRef{scanContext.deviceId, scanContext.serviceUuid, scanContext.resultCharacteristicUuid};
  const BleCharacteristicRef requestRef{scanContext.deviceId, scanContext.serviceUuid, scanContext.requestCharacteristicUuid};
  auto assembler = std::make_shared<BleWifiScanResultAssembler>();
  auto done = std::make_shared<platform::OneShot<BleWifiScanResult>>("device Wi-Fi scan", platform::Resume::NextTurn);
  // A result may come in several notifications; the assembler returns nothing until it is
  // complete. The handler holds the assembler and the one-shot by shared pointer and not this
  // object, so it stays valid if the page goes away.
  platform::Subscription subscription = central->values(resultRef).listen([assembler, done](const QByteArray& value) {
    if (done->isDone()) return;
    try {
      if (std::optional<BleWifiScanResult> result = assembler->addNotification(value)) done->complete(std::move(*result));
    } catch (...) {
      // A value the assembler rejects ends the wait at once with that error, without running into
      // the 30-second limit.
      done->fail(std::current_exception());
    }
  });

  std::exception_ptr failure;
  try {
    // The handler and the notifications are in place before the request is written, so the first
    // part of the answer is not missed.
    co_await central->setNotifications(resultRef, true);
    co_await central->write(requestRef, QByteArrayLiteral("{\"type\":\"scan\"}"), BleWriteType::withoutResponse);
    BleWifiScanResult result;
    try {
      result = co_await done->wait(kBleWifiScanLimit.get());
    } catch (const platform::TimeoutError&) {
      // Turned into our own type so that the toast carries the "TimeoutException: " prefix.
      throw BleWifiScanTimeoutException(QStringLiteral("设备 Wi-Fi 扫描超时"));
    }
    if (result.status != BleWifiScanStatus::ok) {
      throw BleFlowException(result.message.value_or(QStringLiteral("设备 Wi-Fi 扫描失败")));
    }
    QStringList ssids;
    std::map<QString, BleWifiNetwork> networks;
    for (const BleWifiNetwork& network : result.networks) {
      // Networks without an SSID are skipped and the first of several with the same SSID wins:
      // "A", "", "A", "B" gives "A", "B". The list keeps the controller's order, which the map,
      // sorted by SSID, does not.
      if (network.ssid.isEmpty() || networks.count(network.ssid) != 0) continue;
      ssids.append(network.ssid);
      networks.emplace(network.ssid, network);
    }
    if (self && self->mounted()) {
      self->_wifiSsids.append(ssids);
      self->_wifiNetworksBySsid.insert(networks.begin(), networks.end());
      self->_isScanningWifi = false;
      self->rebuild();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && self && self->mounted()) {
    self->_isScanningWifi = false;
    self->rebuild();
    toast(self->page_, QStringLiteral("设备 WiFi 扫描失败: ") + failureTextForm(failure), LumaverilTone::danger);
  }
  // Done after success and failure alike. The connection itself stays up, because provisioning
  // still has to write the credentials over it.
  subscription.cancel();
  try {
    co_await central->setNotifications(resultRef, false);
  } catch (...) {
  }
}

// Passing none clears both the selection and the SSID text. Only changed() is emitted, so the page
// itself is not redrawn.
void DiscoveryBleProvisioning::selectWifiSsid(std::optional<QString> ssid) {
  _selectedWifiSsid = ssid;
  _wifiSsidText = ssid.value_or(QString());
  emit changed();
}

void DiscoveryBleProvisioning::_showProvisioningSearchHint() {
  // Ends the timer of an earlier notice, which would otherwise clear the new one too soon.
  _discoveryNoticeTimer.stop();
  if (!mounted()) return;
  // Replaces the notice text but passes the current service key back unchanged; the timer below
  // clears both after 45 seconds.
  mdns_->setDiscoveryNotice(kDiscoveryNoticeWaiting, mdns_->discoveryNoticeServiceKey());
  rebuild();
  QPointer<DiscoveryBleProvisioning> self(this);
  _discoveryNoticeTimer.start(kProvisioningNoticeTime.get(), [self] {
    if (!self || !self->mounted()) return;
    self->mdns_->setDiscoveryNotice(std::nullopt, std::nullopt);
    self->rebuild();
  });
}

}  // namespace core
