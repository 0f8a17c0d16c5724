#pragma once

// The BLE central as the application uses it: an unfiltered scan with a result stream, and, per
// peripheral, connect, service discovery, reads, writes with and without response, notifications
// switched through the client configuration descriptor, one value stream per characteristic, and
// disconnect.
//
//   Subscription found = central.scanResults().listen(onPeripheral);
//   co_await central.startScan();
//   ...
//   co_await central.connect(deviceId);
//   std::vector<BleService> services = co_await central.discoverServices(deviceId);
//   BleCharacteristicRef status{deviceId, serviceUuid, statusUuid};
//   Subscription values = central.values(status).listen(onValue);
//   co_await central.setNotifications(status, true);
//   co_await central.write(ssid, bytes, BleWriteType::withResponse);
//   co_await central.disconnect(deviceId);
//
// UUIDs, of services and characteristics, are lower-case 36-character text without braces
// (bleUuidText). Every operation completes or fails with BleException (its text the stack's own
// words, but for a failed scan, which the operator sees, in Chinese); the central bounds each
// operation with its own limit. One operation at a time per characteristic. Values and scan
// results arrive on the UI event loop.

#include "platform/async/broadcast_stream.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// A peripheral as a scan reports it: its id (the address, or the platform's device UUID where
// addresses are hidden) and its advertised name, none when it advertises none.
struct BleScanResult {
  QString deviceId;
  std::optional<QString> name;

  bool operator==(const BleScanResult&) const = default;
};

struct BleCharacteristicProperties {
  bool read = false;
  bool write = false;
  bool writeWithoutResponse = false;
  bool notify = false;
  bool indicate = false;

  bool operator==(const BleCharacteristicProperties&) const = default;
};

struct BleCharacteristic {
  QString uuid;
  BleCharacteristicProperties properties;
};

// A discovered service with its characteristics in the order the peripheral lists them.
struct BleService {
  QString uuid;
  std::vector<BleCharacteristic> characteristics;
};

// One characteristic of one connected peripheral.
struct BleCharacteristicRef {
  QString deviceId;
  QString serviceUuid;
  QString characteristicUuid;

  bool operator==(const BleCharacteristicRef&) const = default;
  bool operator<(const BleCharacteristicRef& other) const;
};

enum class BleWriteType { withResponse, withoutResponse };

// A BLE operation that failed; the text is the stack's (first line the short reason).
class BleException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  explicit BleException(const QString& message);
};

// `uuid` as the central reports UUIDs: lower case, braces removed, surrounding blanks dropped.
QString bleUuidText(const QString& uuid);

class BleCentral {
 public:
  virtual ~BleCentral() = default;

  // Starts an unfiltered scan; peripherals follow on scanResults() (the same one again whenever
  // it is seen). Fails when there is no adapter or the stack refuses. Starting a running scan
  // keeps it running.
  virtual QCoro::Task<void> startScan() = 0;
  // Ends the scan; nothing is reported afterwards. Safe when no scan runs.
  virtual QCoro::Task<void> stopScan() = 0;
  virtual bool isScanning() const = 0;
  // Scan results; a scan failure after the start arrives on the error channel.
  virtual BroadcastStream<BleScanResult>& scanResults() = 0;

  virtual QCoro::Task<void> connect(QString deviceId) = 0;
  // The peripheral's services with their characteristics (connected peripherals only).
  virtual QCoro::Task<std::vector<BleService>> discoverServices(QString deviceId) = 0;
  virtual QCoro::Task<QByteArray> read(BleCharacteristicRef characteristic) = 0;
  virtual QCoro::Task<void> write(BleCharacteristicRef characteristic, QByteArray value, BleWriteType type) = 0;
  // Switches notifications (or indications, for a characteristic that only indicates) on or off
  // by writing the characteristic's client configuration descriptor.
  virtual QCoro::Task<void> setNotifications(BleCharacteristicRef characteristic, bool enabled) = 0;
  // Every value the peripheral notifies for the characteristic while notifications are on. The
  // stream lives as long as the central.
  virtual BroadcastStream<QByteArray>& values(const BleCharacteristicRef& characteristic) = 0;
  // Drops the connection; safe for a peripheral that is not connected.
  virtual QCoro::Task<void> disconnect(QString deviceId) = 0;
};

// The central over Qt Bluetooth (BlueZ on Linux). Nothing touches the adapter before the first
// scan or connect.
std::shared_ptr<BleCentral> createQtBleCentral();

}  // namespace platform
