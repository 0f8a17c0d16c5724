#pragma once

// A scripted BLE central for tests: peripherals with a GATT table, scan results, recorded
// operations, notifications that reach the value streams only while switched on, reactions to
// writes, failures and holds per operation. No Bluetooth hardware is involved.
//
//   FakeBleCentral central;
//   central.addPeripheral({"AA:01", "arm_driver_wifi_setup_1", {provisioningService}});
//   central.onWrite(passwordUuid, [](FakeBleCentral& c, const FakeBleWrite& w) {
//     c.notify({w.characteristic.deviceId, serviceUuid, statusUuid}, QByteArray(1, 1));
//   });
//   central.fail(FakeBleOperation::connect, "Connection refused");
//   central.hold(FakeBleOperation::connect);   ... central.releaseHeld();

#include "platform/ble/ble_central.h"
#include "platform/ble/ble_value_streams.h"

#include <QMap>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace platform {

struct FakeBlePeripheral {
  QString deviceId;
  std::optional<QString> name;
  std::vector<BleService> services;
  // What a read of a characteristic (by UUID) answers; empty when not set.
  QMap<QString, QByteArray> readValues;
};

enum class FakeBleOperation { startScan, stopScan, connect, discover, read, write, setNotifications, disconnect };

struct FakeBleWrite {
  BleCharacteristicRef characteristic;
  QByteArray value;
  BleWriteType type = BleWriteType::withResponse;
};

class FakeBleCentral final : public BleCentral {
 public:
  FakeBleCentral();
  ~FakeBleCentral() override;

  // --- script ---
  void addPeripheral(FakeBlePeripheral peripheral);
  // Reports `result` to the scan's listeners while a scan runs (false when none runs).
  bool report(const BleScanResult& result);
  // Whether a started scan reports every added peripheral on the next turn (on by default).
  bool reportPeripheralsOnStart = true;
  // The next calls of `operation` fail with `text` (until cleared with an empty optional).
  void fail(FakeBleOperation operation, std::optional<QString> text);
  // A write to this characteristic UUID fails with `text`.
  void failWrite(const QString& characteristicUuid, QString text);
  // Calls of `operation` wait until releaseHeld() (or the central's end).
  void hold(FakeBleOperation operation);
  void releaseHeld();
  int heldCount() const { return static_cast<int>(held_.size()); }
  // Runs after each completed write to this characteristic UUID, on the next turn.
  void onWrite(const QString& characteristicUuid, std::function<void(FakeBleCentral&, const FakeBleWrite&)> reaction);
  // Delivers a notified value when the characteristic's notifications are on; false otherwise.
  bool notify(const BleCharacteristicRef& characteristic, const QByteArray& value);

  // --- records ---
  int scanStarts() const { return scanStarts_; }
  int scanStops() const { return scanStops_; }
  const std::vector<FakeBleWrite>& writes() const { return writes_; }
  // Every operation in order: "scan-start", "scan-stop", "connect <id>", "discover <id>",
  // "read <uuid>", "write <uuid>", "notify-on <uuid>", "notify-off <uuid>", "disconnect <id>".
  const std::vector<QString>& operations() const { return operations_; }
  bool isConnected(const QString& deviceId) const { return connected_.contains(deviceId); }
  bool isNotifying(const BleCharacteristicRef& characteristic) const;

  // --- BleCentral ---
  QCoro::Task<void> startScan() override;
  QCoro::Task<void> stopScan() override;
  bool isScanning() const override { return scanning_; }
  BroadcastStream<BleScanResult>& scanResults() override { return scanResults_; }
  QCoro::Task<void> connect(QString deviceId) override;
  QCoro::Task<std::vector<BleService>> discoverServices(QString deviceId) override;
  QCoro::Task<QByteArray> read(BleCharacteristicRef characteristic) override;
  QCoro::Task<void> write(BleCharacteristicRef characteristic, QByteArray value, BleWriteType type) override;
  QCoro::Task<void> setNotifications(BleCharacteristicRef characteristic, bool enabled) override;
  BroadcastStream<QByteArray>& values(const BleCharacteristicRef& characteristic) override;
  QCoro::Task<void> disconnect(QString deviceId) override;

 private:
  struct Gate;
  // Waits while the operation is held, then fails when a failure is set for it.
  QCoro::Task<void> pass(FakeBleOperation operation);
  const FakeBlePeripheral* peripheral(const QString& deviceId) const;
  void requireConnected(const QString& deviceId) const;

  std::vector<FakeBlePeripheral> peripherals_;
  std::map<FakeBleOperation, QString> failures_;
  std::map<QString, QString> writeFailures_;
  std::set<FakeBleOperation> holds_;
  std::vector<std::shared_ptr<Gate>> held_;
  std::map<QString, std::function<void(FakeBleCentral&, const FakeBleWrite&)>> reactions_;
  std::set<QString> connected_;
  std::set<BleCharacteristicRef> notifying_;
  std::vector<FakeBleWrite> writes_;
  std::vector<QString> operations_;
  bool scanning_ = false;
  int scanStarts_ = 0;
  int scanStops_ = 0;
  BroadcastStream<BleScanResult> scanResults_;
  BleValueStreams values_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace platform
