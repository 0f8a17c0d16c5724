#pragma once

// The connection page's provisioning view: the BLE scan for arm controllers waiting to be put on
// a Wi-Fi network, the list of those found, and the provisioning of one of them (connect, find
// the provisioning service, let the controller scan Wi-Fi networks, ask for the network and pass
// phrase, write both, wait for the controller's final status).
//
// The page owns one instance and tells it through its hooks whether it is mounted, which view
// shows and how to rebuild. At most one page instance holds the BLE scanner at a time
// (`_bleScanOwner`); a newer page's scan first takes it from the older one. Every asynchronous
// step re-checks after each wait that its page is still there and, for the scan, that its
// generation is still current; late results are dropped without a message.
//
// The pass phrase is written to the peripheral exactly as typed and goes nowhere else: not into
// the application log, the diagnostics journal, a toast or a console line.

#include "core/utils/ble_wifi_scan_result.h"
#include "platform/async/durations.h"
#include "platform/async/subscription.h"
#include "platform/async/timer.h"
#include "platform/ble/ble_central.h"
#include "platform/providers/provider.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace core {
class MdnsDiscoveryService;
struct BleProvisioningAttempt;

// The BLE central the connection page uses: Qt Bluetooth by default; tests override it.
extern const platform::Provider<std::shared_ptr<platform::BleCentral>> bleCentralProvider;

// The provisioning peripheral's GATT layout (lower-case UUID text).
namespace ble_provisioning {
inline const QString kServiceUuid = QStringLiteral("cebf6740-ce81-426d-84a8-a7db7724b289");
inline const QString kSsidUuid = QStringLiteral("2834e29d-fdb8-43f5-b900-83a5cf9b7e49");
inline const QString kPasswordUuid = QStringLiteral("466c122f-23df-474c-a344-c0bdb73e1ab0");
inline const QString kStatusUuid = QStringLiteral("5cd0c984-c497-4eac-b56d-263b71e73bb9");
inline const QString kScanRequestUuid = QStringLiteral("89ec35b2-62d4-4f7f-9f41-6b7d3f8e4b10");
inline const QString kScanResultUuid = QStringLiteral("60c4c3cf-7d42-4a9e-8c0f-2f6b5d8fd5e4");
inline const QString kDiagnosticsUuid = QStringLiteral("fce27f4c-951c-4a02-9b2f-168a50db99a6");
// What a provisioning peripheral's advertised name contains (compared in lower case).
inline const QString kAdvertisedNameMark = QStringLiteral("arm_driver_wifi_setup");
}  // namespace ble_provisioning

// How long a BLE scan runs.
inline constexpr platform::NamedDuration kBleScanTime{"discovery.ble_scan", std::chrono::milliseconds(12000)};
// How long the controller's Wi-Fi scan may take.
inline constexpr platform::NamedDuration kBleWifiScanLimit{"discovery.ble_wifi_scan", std::chrono::milliseconds(30000)};
// How long provisioning waits for the controller's final status.
inline constexpr platform::NamedDuration kBleProvisioningStatusLimit{"discovery.ble_provisioning_status",
                                                                     std::chrono::milliseconds(30000)};
// How long the notice after a successful provisioning shows.
inline constexpr platform::NamedDuration kProvisioningNoticeTime{"discovery.provisioning_notice",
                                                                 std::chrono::milliseconds(45000)};

// What a device Wi-Fi scan needs: the peripheral and both scan characteristics.
struct BleWifiScanContext {
  QString deviceId;
  QString serviceUuid;
  QString requestCharacteristicUuid;
  QString resultCharacteristicUuid;
};

// The Wi-Fi dialog's answer. The SSID is trimmed; the pass phrase is as typed.
struct WifiCredentials {
  QString ssid;
  QString password;
};

class DiscoveryBleProvisioning : public QObject {
  Q_OBJECT

 public:
  struct Hooks {
    std::function<bool()> isMounted;           // mounted and not disposed
    std::function<bool()> isProvisioningView;  // the provisioning view shows
    std::function<void()> rebuild;             // the page redraws from this state
    std::function<void()> refreshDiscovery;    // restarts the current view's search
    std::function<QCoro::Task<void>()> activateSearchView;
  };

  // `page` is the context of dialogs and toasts and owns this object; `mdns` is the page's mDNS
  // search (stopped before a scan; it shows the notice after a successful provisioning).
  DiscoveryBleProvisioning(QWidget* page, MdnsDiscoveryService* mdns, Hooks hooks,
                           std::shared_ptr<platform::BleCentral> central);
  ~DiscoveryBleProvisioning() override;

  // --- BLE scan ---
  QCoro::Task<void> _startBleScan();
  QCoro::Task<void> _stopBleScan();
  // Gives the scanner back: always without `generation`, with it only while that generation
  // holds the scanner.
  QCoro::Task<void> _releaseBleScanner(std::optional<int> generation = std::nullopt);
  // The provisioning view's body.
  QWidget* _buildBleView(bool scrollableBody);

  // --- provisioning ---
  QCoro::Task<void> _provisionViaBle(platform::BleScanResult device);
  // Runs the controller's Wi-Fi scan first when there is a context, then asks for the network;
  // none when the operator cancels or the page went away.
  QCoro::Task<std::optional<WifiCredentials>> _showWifiInputDialog(std::optional<BleWifiScanContext> scanContext);
  QCoro::Task<void> _scanWifiNetworks(BleWifiScanContext scanContext);
  QCoro::Task<void> _scanWifiNetworksFromBleDevice(BleWifiScanContext scanContext);
  bool _shouldUseManualWifiInput() const { return _wifiSsids.isEmpty() || _wifiNetworksBySsid.empty(); }
  void _showProvisioningSearchHint();

  // The page's dispose: ends the scan (not awaited) and the notice timer; nothing rebuilds after.
  void dispose();

  // --- state, for the page and its tests ---
  QWidget* page() const { return page_; }
  const std::vector<platform::BleScanResult>& bleDevices() const { return _bleDevices; }
  bool isBleScanning() const { return _isBleScanning; }
  int bleScanGeneration() const { return _bleScanGeneration; }
  std::optional<int> bleScannerGeneration() const { return _bleScannerGeneration; }
  bool isScanTimerActive() const { return _bleScanTimer.isActive(); }
  bool isNoticeTimerActive() const { return _discoveryNoticeTimer.isActive(); }
  static DiscoveryBleProvisioning* bleScanOwner() { return _bleScanOwner; }
  const QStringList& wifiSsids() const { return _wifiSsids; }
  const std::map<QString, BleWifiNetwork>& wifiNetworksBySsid() const { return _wifiNetworksBySsid; }
  bool isScanningWifi() const { return _isScanningWifi; }
  const std::optional<QString>& selectedWifiSsid() const { return _selectedWifiSsid; }
  // The dialog's two text fields keep their text for the life of the page.
  const QString& wifiSsidText() const { return _wifiSsidText; }
  const QString& wifiPasswordText() const { return _wifiPasswordText; }

 signals:
  // The state changed (the Wi-Fi dialog follows it while open).
  void changed();

 private:
  friend class WifiDialogState;
  // Steps of one attempt up to its outcome; returns early when the page went away.
  QCoro::Task<void> runProvisioning(std::shared_ptr<BleProvisioningAttempt> attempt);
  bool mounted() const { return !disposed_ && hooks_.isMounted && hooks_.isMounted(); }
  bool isScanCurrent(int generation) const;
  void rebuild();
  void onScanResult(int generation, const platform::BleScanResult& result);
  void onScanError(int generation, std::exception_ptr error);
  void selectWifiSsid(std::optional<QString> ssid);

  static QPointer<DiscoveryBleProvisioning> _bleScanOwner;

  QPointer<QWidget> page_;
  MdnsDiscoveryService* mdns_;
  Hooks hooks_;
  std::shared_ptr<platform::BleCentral> central_;
  bool disposed_ = false;

  std::vector<platform::BleScanResult> _bleDevices;
  bool _isBleScanning = false;
  std::shared_ptr<platform::Subscription> _bleScanSubscription;
  platform::Timer _bleScanTimer;
  int _bleScanGeneration = 0;
  std::optional<int> _bleScannerGeneration;

  QStringList _wifiSsids;
  std::map<QString, BleWifiNetwork> _wifiNetworksBySsid;
  bool _isScanningWifi = false;
  std::optional<QString> _selectedWifiSsid;
  QString _wifiSsidText;
  QString _wifiPasswordText;
  platform::Timer _discoveryNoticeTimer;
};

// The first characteristic of `service`, in the order the central lists them, with `uuid` and at
// least one of `properties`; none when there is none.
std::optional<platform::BleCharacteristic> _findCharacteristic(const platform::BleService& service, const QString& uuid,
                                                              const platform::BleCharacteristicProperties& properties);

}  // namespace core
