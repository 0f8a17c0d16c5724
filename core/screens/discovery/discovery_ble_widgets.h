#pragma once

// The widgets of the connection page's provisioning view: the BLE view's body (waiting state,
// device tiles, empty state), the provisioning progress dialog and the Wi-Fi dialog.

#include "core/screens/discovery/discovery_ble.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;
class LumaverilDialogRoute;

namespace core {

struct BleViewInput {
  bool scanning = false;
  std::vector<platform::BleScanResult> devices;
  bool scrollableBody = false;  // the list takes its natural height and does not scroll itself
  std::function<void(const platform::BleScanResult&)> onProvision;
  std::function<void()> onRescan;
};

// While scanning the waiting state; else the tiles of the peripherals found (key
// "discovery.ble.device." + id, button "discovery.ble.connect." + id), or the empty state with
// "重新扫描" ("discovery.ble.rescan").
QWidget* buildBleView(const BleViewInput& input);

// The dialog that shows while a provisioning attempt runs: not closable by the user, closed by
// dismiss() (once; later calls do nothing), also when it is built only after the dismissal.
class BleProvisioningProgressDialog {
 public:
  BleProvisioningProgressDialog();
  ~BleProvisioningProgressDialog();

  // Opens the dialog over the window of `context` without waiting for it.
  void show(QWidget* context, const QString& deviceName);
  void dismiss();
  bool isDismissed() const;
  // The open dialog's layer (none once closed).
  QWidget* overlay() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The Wi-Fi dialog over the page of `ble`: the network (typed, or chosen from the controller's
// scan) and the pass phrase; none when cancelled or dismissed.
QCoro::Task<std::optional<WifiCredentials>> showWifiInputDialog(QPointer<DiscoveryBleProvisioning> ble,
                                                                std::optional<BleWifiScanContext> scanContext);

}  // namespace core
