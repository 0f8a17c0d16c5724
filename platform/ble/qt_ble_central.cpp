// The BLE central over Qt Bluetooth: a low-energy discovery agent for the scan, one central
// controller per connected peripheral, its service objects made at discovery.

#include "platform/ble/ble_central.h"
#include "platform/ble/ble_value_streams.h"

#include "platform/async/durations.h"
#include "platform/async/errors.h"
#include "platform/async/first_of.h"
#include "platform/async/next_turn.h"

#include <QBluetoothAddress>
#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QBluetoothLocalDevice>
#include <QBluetoothUuid>
#include <QLowEnergyCharacteristic>
#include <QLowEnergyController>
#include <QLowEnergyDescriptor>
#include <QLowEnergyService>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QPointer>

#include <map>

namespace platform {
namespace {

using namespace std::chrono_literals;

// The central's own limits: connecting, discovering the services and their details, one read,
// write or descriptor write, and the polite end of a connection.
constexpr NamedDuration kConnectLimit{"ble.connect", 15000ms};
// Applies to the service list and then afresh to the details of each service. With three services
// still lacking details, discovery may take up to 4 x 15000 = 60000 ms.
constexpr NamedDuration kDiscoverLimit{"ble.discover", 15000ms};
constexpr NamedDuration kOperationLimit{"ble.operation", 10000ms};
// Running out of this time is no failure: disconnect() goes on and drops the controller.
constexpr NamedDuration kDisconnectLimit{"ble.disconnect", 3000ms};

// Brings Qt's UUIDs into the text form used for map keys and stream keys, so lookups by text
// match.
QString uuidText(const QBluetoothUuid& uuid) { return bleUuidText(uuid.toString(QUuid::WithoutBraces)); }

// Why a scan failed, in the operator's words (the connection page shows it after "扫描失败："):
// the cases a desktop meets have their own text; anything else keeps the stack's words. A machine
// without an adapter is told apart by asking for the adapters (the stack reports it as a plain
// input/output error).
QString scanFailureText(const QBluetoothDeviceDiscoveryAgent& agent) {
  // Asked before the error code is looked at, so this text wins over whatever the agent reports.
  if (QBluetoothLocalDevice::allDevices().isEmpty()) return QStringLiteral("未找到可用的蓝牙适配器");
  switch (agent.error()) {
    case QBluetoothDeviceDiscoveryAgent::PoweredOffError: return QStringLiteral("蓝牙已关闭，请打开蓝牙后重试");
    case QBluetoothDeviceDiscoveryAgent::InvalidBluetoothAdapterError: return QStringLiteral("未找到可用的蓝牙适配器");
    case QBluetoothDeviceDiscoveryAgent::UnsupportedPlatformError: return QStringLiteral("当前系统不支持蓝牙扫描");
    case QBluetoothDeviceDiscoveryAgent::UnsupportedDiscoveryMethod:
      return QStringLiteral("当前蓝牙适配器不支持低功耗蓝牙扫描");
    case QBluetoothDeviceDiscoveryAgent::LocationServiceTurnedOffError:
      return QStringLiteral("定位服务已关闭，无法扫描蓝牙设备");
    case QBluetoothDeviceDiscoveryAgent::MissingPermissionsError: return QStringLiteral("没有使用蓝牙的权限");
    default: return QStringLiteral("蓝牙扫描出错（") + agent.errorString() + u'）';
  }
}

template <typename E>
QString enumName(E value) {
  // Gives null for a value the enum does not list; the number is shown then, so 42 without a name
  // becomes "42".
  const char* name = QMetaEnum::fromType<E>().valueToKey(static_cast<int>(value));
  return name != nullptr ? QString::fromLatin1(name) : QString::number(static_cast<int>(value));
}

QString deviceIdOf(const QBluetoothDeviceInfo& info) {
  // Linux and Windows report the address; Apple platforms hide it behind a device UUID.
  if (!info.address().isNull()) return info.address().toString();
  return uuidText(info.deviceUuid());
}

// Waits for `shot` within `limit`; a time-out becomes a BleException naming the operation.
template <typename T>
QCoro::Task<T> within(std::shared_ptr<OneShot<T>> shot, std::chrono::milliseconds limit, QString what) {
  // Only a time-out is translated, for example to "BLE read timed out after 10000 ms". Errors put
  // into the shot by signal handlers pass through with their own text.
  try {
    co_return co_await shot->wait(limit);
  } catch (const TimeoutError&) {
    throw BleException(what + QStringLiteral(" timed out after ") + QString::number(limit.count()) +
                       QStringLiteral(" ms"));
  }
}

// Each device id maps to one Link: connect() makes its controller, discoverServices() adds the
// service objects, and reads, writes and notification switches look them up there, so calls must
// come in that order. An operation turns Qt's signals into a shot: it connects them, starts the Qt
// call and then waits with a limit. Controllers and services can be deleted during such a wait,
// which is why connect() and discoverServices() hold them in QPointers and check these afterwards.
class QtBleCentral final : public QObject, public BleCentral {
 public:
  ~QtBleCentral() override {
    // Deletes the controllers while the members still exist. Left to the QObject base as children,
    // they would go only after links_ and values_ were destroyed.
    for (auto& [id, link] : links_) delete link.controller;
  }

  QCoro::Task<void> startScan() override {
    if (agent_ == nullptr) {
      agent_ = new QBluetoothDeviceDiscoveryAgent(this);
      agent_->setLowEnergyDiscoveryTimeout(0);  // until stopped
      const auto seen = [this](const QBluetoothDeviceInfo& info) {
        // Devices that offer classic Bluetooth only are neither remembered nor reported.
        if (!(info.coreConfigurations() & QBluetoothDeviceInfo::LowEnergyCoreConfiguration)) return;
        const QString id = deviceIdOf(info);
        // Stored before the result goes out, so a listener that connects in response finds the
        // full device info.
        known_[id] = info;
        const QString name = info.name();
        scanResults_.add(BleScanResult{id, name.isEmpty() ? std::nullopt : std::optional<QString>(name)});
      };
      QObject::connect(agent_, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, this, seen);
      // An update counts as a new sighting, so the same peripheral is reported again, perhaps with
      // a name it lacked before.
      QObject::connect(agent_, &QBluetoothDeviceDiscoveryAgent::deviceUpdated, this,
                       [seen](const QBluetoothDeviceInfo& info, QBluetoothDeviceInfo::Fields) { seen(info); });
      QObject::connect(agent_, &QBluetoothDeviceDiscoveryAgent::errorOccurred, this, [this] {
        // scanning_ is still false while a first start is being confirmed; an error in that phase
        // is thrown by startScan() and not sent to the listeners as well.
        if (scanning_) scanResults_.addError(std::make_exception_ptr(BleException(scanFailureText(*agent_))));
        scanning_ = false;
      });
    }
    if (agent_->isActive()) co_return;
    // The agent is a child of the central, so a null pointer after the wait means the central is
    // gone too and no member may be touched.
    QPointer<QBluetoothDeviceDiscoveryAgent> agent(agent_);
    agent->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
    // The stack reports a missing adapter or a refusal at once or on the next turn.
    co_await nextTurn();
    if (!agent) throw BleException(QStringLiteral("蓝牙扫描已结束"));
    // Checked before isActive(), because the agent's error gives the reason while an inactive
    // agent alone gives only the general text below.
    if (agent->error() != QBluetoothDeviceDiscoveryAgent::NoError) throw BleException(scanFailureText(*agent));
    scanning_ = agent->isActive();
    if (!scanning_) throw BleException(QStringLiteral("蓝牙扫描未能启动"));
  }

  QCoro::Task<void> stopScan() override {
    // Cleared first, so an error raised by stopping is not passed to the scan's listeners.
    scanning_ = false;
    if (agent_ != nullptr && agent_->isActive()) agent_->stop();
    co_return;
  }

  bool isScanning() const override { return scanning_; }
  BroadcastStream<BleScanResult>& scanResults() override { return scanResults_; }

  QCoro::Task<void> connect(QString deviceId) override {
    if (auto it = links_.find(deviceId); it != links_.end()) {
      if (it->second.controller->state() != QLowEnergyController::UnconnectedState) co_return;
      // An unconnected entry is what remains after the peripheral dropped the link. It is removed
      // and a new controller takes its place.
      drop(deviceId);
    }
    // The info from a scan is preferred. The fallback can only be built from an address, so a
    // peripheral identified by a device UUID must have been seen by a scan first.
    QBluetoothDeviceInfo info = known_.count(deviceId) != 0 ? known_[deviceId]
                                                            : QBluetoothDeviceInfo(QBluetoothAddress(deviceId), QString(), 0);
    info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
    QLowEnergyController* controller = QLowEnergyController::createCentral(info, this);
    if (controller == nullptr) throw BleException("BLE is not supported on this platform");
    // Entered before the attempt starts, so that drop() can find and remove the controller if it
    // fails.
    links_[deviceId].controller = controller;
    QPointer<QLowEnergyController> guard(controller);

    auto shot = std::make_shared<OneShot<void>>("BLE connect");
    shot->addConnection(QObject::connect(controller, &QLowEnergyController::connected, this, [shot] { shot->complete(); }));
    shot->addConnection(QObject::connect(controller, &QLowEnergyController::errorOccurred, this, [shot, guard] {
      shot->fail(std::make_exception_ptr(BleException(guard ? guard->errorString() : QStringLiteral("BLE connect failed"))));
    }));
    shot->addConnection(QObject::connect(controller, &QLowEnergyController::disconnected, this, [shot] {
      shot->fail(std::make_exception_ptr(BleException("BLE device disconnected")));
    }));
    // Started only after the three handlers are in place, so an error raised straight away is not
    // missed.
    controller->connectToDevice();
    try {
      co_await within(shot, kConnectLimit.get(), QStringLiteral("BLE connect"));
    } catch (...) {
      // A failed attempt leaves no entry behind. A null guard means the controller has already
      // been deleted, and there is nothing left to drop.
      if (guard) drop(deviceId);
      throw;
    }
    // A peripheral that drops the link later loses its service objects with it.
    QObject::connect(controller, &QLowEnergyController::disconnected, this, [this, deviceId, guard] {
      auto it = links_.find(deviceId);
      // The comparison keeps a late signal of a replaced controller from clearing the services of
      // the new link.
      if (it != links_.end() && it->second.controller == guard) {
        // Destroying a service fails the operations still waiting on it (see failOnServiceError).
        // With the map emptied, find() asks for a new discovery; the entry itself stays until the
        // next connect() or disconnect().
        for (auto& [uuid, service] : it->second.services) service->deleteLater();
        it->second.services.clear();
      }
    });
  }

  QCoro::Task<std::vector<BleService>> discoverServices(QString deviceId) override {
    QPointer<QLowEnergyController> controller = connectedController(deviceId);
    auto found = std::make_shared<OneShot<void>>("BLE service discovery");
    found->addConnection(QObject::connect(controller, &QLowEnergyController::discoveryFinished, this,
                                          [found] { found->complete(); }));
    found->addConnection(QObject::connect(controller, &QLowEnergyController::errorOccurred, this, [found, controller] {
      found->fail(std::make_exception_ptr(
          BleException(controller ? controller->errorString() : QStringLiteral("BLE service discovery failed"))));
    }));
    controller->discoverServices();
    co_await within(found, kDiscoverLimit.get(), QStringLiteral("BLE service discovery"));
    if (!controller) throw BleException("BLE device disconnected");

    std::vector<BleService> result;
    // services() returns its list by value and the loop keeps it, so the waits inside the loop
    // cannot change what is being iterated.
    for (const QBluetoothUuid& uuid : controller->services()) {
      QLowEnergyService* service = serviceObject(deviceId, uuid);
      // A service without an object is left out of the result; the discovery as a whole goes on.
      if (service == nullptr) continue;
      QPointer<QLowEnergyService> guard(service);
      // Details are fetched only for a service that lacks them. An object kept from an earlier
      // discovery already has them and is listed without waiting.
      if (service->state() == QLowEnergyService::RemoteService) {
        auto details = std::make_shared<OneShot<void>>("BLE service details");
        details->addConnection(QObject::connect(service, &QLowEnergyService::stateChanged, this,
                                                [details](QLowEnergyService::ServiceState state) {
                                                  // The state first changes to the one for discovery
                                                  // in progress; only the final state means the
                                                  // characteristics can be read.
                                                  if (state == QLowEnergyService::RemoteServiceDiscovered) details->complete();
                                                }));
        details->addConnection(QObject::connect(service, &QLowEnergyService::errorOccurred, this,
                                                [details](QLowEnergyService::ServiceError error) {
                                                  details->fail(std::make_exception_ptr(BleException(
                                                      QStringLiteral("BLE service details failed (") + enumName(error) + u')')));
                                                }));
        service->discoverDetails();
        co_await within(details, kDiscoverLimit.get(), QStringLiteral("BLE service details"));
        // The service object may have been deleted during the wait, so this check must precede the
        // use of guard below.
        if (!guard) throw BleException("BLE device disconnected");
      }
      BleService entry{uuidText(uuid), {}};
      for (const QLowEnergyCharacteristic& c : guard->characteristics()) {
        const auto p = c.properties();
        BleCharacteristicProperties properties;
        properties.read = p.testFlag(QLowEnergyCharacteristic::Read);
        properties.write = p.testFlag(QLowEnergyCharacteristic::Write);
        properties.writeWithoutResponse = p.testFlag(QLowEnergyCharacteristic::WriteNoResponse);
        properties.notify = p.testFlag(QLowEnergyCharacteristic::Notify);
        properties.indicate = p.testFlag(QLowEnergyCharacteristic::Indicate);
        entry.characteristics.push_back(BleCharacteristic{uuidText(c.uuid()), properties});
      }
      result.push_back(std::move(entry));
    }
    co_return result;
  }

  QCoro::Task<QByteArray> read(BleCharacteristicRef ref) override {
    auto [service, characteristic] = find(ref);
    auto shot = std::make_shared<OneShot<QByteArray>>("BLE read");
    const QBluetoothUuid uuid = characteristic.uuid();
    shot->addConnection(QObject::connect(service, &QLowEnergyService::characteristicRead, this,
                                         [shot, uuid](const QLowEnergyCharacteristic& c, const QByteArray& value) {
                                           // The signal covers the whole service, hence the
                                           // filter. It cannot tell two reads of the same
                                           // characteristic apart: one answer would complete both,
                                           // so callers keep to one at a time.
                                           if (c.uuid() == uuid) shot->complete(value);
                                         }));
    failOnServiceError(shot, service, QStringLiteral("BLE read failed"));
    service->readCharacteristic(characteristic);
    co_return co_await within(shot, kOperationLimit.get(), QStringLiteral("BLE read"));
  }

  QCoro::Task<void> write(BleCharacteristicRef ref, QByteArray value, BleWriteType type) override {
    auto [service, characteristic] = find(ref);
    if (type == BleWriteType::withoutResponse) {
      // No confirmation follows this kind of write, so the call returns without waiting, and a
      // normal return does not show that the peripheral received the value.
      service->writeCharacteristic(characteristic, value, QLowEnergyService::WriteWithoutResponse);
      if (service->error() == QLowEnergyService::CharacteristicWriteError) throw BleException("BLE write failed");
      co_return;
    }
    auto shot = std::make_shared<OneShot<void>>("BLE write");
    const QBluetoothUuid uuid = characteristic.uuid();
    shot->addConnection(QObject::connect(service, &QLowEnergyService::characteristicWritten, this,
                                         [shot, uuid](const QLowEnergyCharacteristic& c, const QByteArray&) {
                                           if (c.uuid() == uuid) shot->complete();
                                         }));
    failOnServiceError(shot, service, QStringLiteral("BLE write failed"));
    // The type is stated because only a write with response leads to characteristicWritten, which
    // completes the shot.
    service->writeCharacteristic(characteristic, value, QLowEnergyService::WriteWithResponse);
    co_await within(shot, kOperationLimit.get(), QStringLiteral("BLE write"));
  }

  QCoro::Task<void> setNotifications(BleCharacteristicRef ref, bool enabled) override {
    auto [service, characteristic] = find(ref);
    const QLowEnergyDescriptor cccd = characteristic.clientCharacteristicConfiguration();
    if (!cccd.isValid()) throw BleException("Characteristic has no client configuration descriptor");
    // Notification wins when both are offered: Notify plus Indicate gives false and writes
    // CCCDEnableNotification, while Indicate alone gives true and writes CCCDEnableIndication.
    // Switching off writes the same value in both cases.
    const bool indicateOnly = !characteristic.properties().testFlag(QLowEnergyCharacteristic::Notify) &&
                              characteristic.properties().testFlag(QLowEnergyCharacteristic::Indicate);
    const QByteArray value = !enabled      ? QLowEnergyCharacteristic::CCCDDisable
                             : indicateOnly ? QLowEnergyCharacteristic::CCCDEnableIndication
                                            : QLowEnergyCharacteristic::CCCDEnableNotification;
    auto shot = std::make_shared<OneShot<void>>("BLE notifications");
    const QBluetoothUuid uuid = cccd.uuid();
    shot->addConnection(QObject::connect(service, &QLowEnergyService::descriptorWritten, this,
                                         [shot, uuid](const QLowEnergyDescriptor& d, const QByteArray&) {
                                           if (d.uuid() == uuid) shot->complete();
                                         }));
    failOnServiceError(shot, service, QStringLiteral("BLE notification switch failed"));
    service->writeDescriptor(cccd, value);
    co_await within(shot, kOperationLimit.get(), QStringLiteral("BLE notification switch"));
  }

  BroadcastStream<QByteArray>& values(const BleCharacteristicRef& ref) override { return values_.of(ref); }

  QCoro::Task<void> disconnect(QString deviceId) override {
    auto it = links_.find(deviceId);
    if (it == links_.end()) co_return;
    QPointer<QLowEnergyController> controller(it->second.controller);
    if (controller->state() != QLowEnergyController::UnconnectedState) {
      auto shot = std::make_shared<OneShot<void>>("BLE disconnect");
      shot->addConnection(QObject::connect(controller, &QLowEnergyController::disconnected, this, [shot] { shot->complete(); }));
      controller->disconnectFromDevice();
      try {
        co_await shot->wait(kDisconnectLimit.get());
      } catch (const TimeoutError&) {
        // Dropping the controller below ends the link anyway.
      }
    }
    // Looked up afresh, since the old iterator may be invalid after the wait. Another disconnect()
    // may have removed the entry or a connect() replaced it, and a newer controller must not be
    // dropped here.
    auto again = links_.find(deviceId);
    if (again != links_.end() && again->second.controller == controller) drop(deviceId);
  }

 private:
  // The controller belongs to the central and the services are the controller's children, so the
  // map only refers to them. Its keys are UUIDs in uuidText() form.
  struct Link {
    QLowEnergyController* controller = nullptr;
    std::map<QString, QLowEnergyService*> services;
  };

  QLowEnergyController* connectedController(const QString& deviceId) const {
    auto it = links_.find(deviceId);
    if (it == links_.end() || it->second.controller->state() == QLowEnergyController::UnconnectedState) {
      throw BleException(QStringLiteral("Device not connected: ") + deviceId);
    }
    return it->second.controller;
  }

  QLowEnergyService* serviceObject(const QString& deviceId, const QBluetoothUuid& uuid) {
    // The caller must have checked that the device has a link: for an unknown id this would insert
    // an entry with a null controller.
    Link& link = links_[deviceId];
    const QString key = uuidText(uuid);
    // Reusing the object on a repeated discovery also keeps characteristicChanged connected just
    // once; otherwise each notified value would reach the listeners twice.
    if (auto it = link.services.find(key); it != link.services.end()) return it->second;
    QLowEnergyService* service = link.controller->createServiceObject(uuid, link.controller);
    if (service == nullptr) return nullptr;
    link.services[key] = service;
    QObject::connect(service, &QLowEnergyService::characteristicChanged, this,
                     [this, deviceId, key](const QLowEnergyCharacteristic& c, const QByteArray& value) {
                       // The reference is built from normalised UUIDs, so listeners receive values
                       // only if they called values() with lower-case UUIDs without braces.
                       values_.deliver(BleCharacteristicRef{deviceId, key, uuidText(c.uuid())}, value);
                     });
    return service;
  }

  // Resolves a reference to Qt's objects or throws, naming what is absent: the connection, the
  // service or the characteristic. The returned pointer is not guarded, so callers use it before
  // their first wait.
  std::pair<QLowEnergyService*, QLowEnergyCharacteristic> find(const BleCharacteristicRef& ref) {
    // Called for its check alone; it also ensures that the lookup on the next line inserts
    // nothing.
    connectedController(ref.deviceId);
    Link& link = links_[ref.deviceId];
    auto it = link.services.find(bleUuidText(ref.serviceUuid));
    if (it == link.services.end()) throw BleException(QStringLiteral("Service not discovered: ") + ref.serviceUuid);
    const QLowEnergyCharacteristic c = it->second->characteristic(QBluetoothUuid(ref.characteristicUuid));
    if (!c.isValid()) throw BleException(QStringLiteral("Characteristic not found: ") + ref.characteristicUuid);
    return {it->second, c};
  }

  // Makes a waiting shot end when its service fails or disappears. The error signal names no
  // characteristic, so an error on one fails the operations waiting on others of the same service
  // too.
  template <typename T>
  void failOnServiceError(const std::shared_ptr<OneShot<T>>& shot, QLowEnergyService* service, const QString& what) {
    shot->addConnection(QObject::connect(service, &QLowEnergyService::errorOccurred, this,
                                         [shot, what](QLowEnergyService::ServiceError error) {
                                           shot->fail(std::make_exception_ptr(
                                               BleException(what + QStringLiteral(" (") + enumName(error) + u')')));
                                         }));
    // Covers a link lost in the middle of an operation: the service objects are then deleted, and
    // the waiting caller learns of it at once instead of after the full limit.
    shot->addConnection(QObject::connect(service, &QObject::destroyed, this, [shot] {
      shot->fail(std::make_exception_ptr(BleException("BLE device disconnected")));
    }));
  }

  void drop(const QString& deviceId) {
    auto it = links_.find(deviceId);
    if (it == links_.end()) return;
    QLowEnergyController* controller = it->second.controller;
    links_.erase(it);
    // Cuts the handlers connected with this central as their context, so no later signal of the
    // old controller reaches it.
    controller->disconnect(this);
    controller->deleteLater();  // its service objects are its children
  }

  QBluetoothDeviceDiscoveryAgent* agent_ = nullptr;
  // True only once a start has been confirmed, so it can be false while the agent is already
  // active.
  bool scanning_ = false;
  // The latest info per device id. It outlives the scan, so connect() can use it after stopScan().
  std::map<QString, QBluetoothDeviceInfo> known_;
  std::map<QString, Link> links_;
  BroadcastStream<BleScanResult> scanResults_;
  BleValueStreams values_;
};

// Qt Bluetooth's own debug lines may carry the values written to a peripheral (a Wi-Fi pass
// phrase among them): its debug and info categories stay off whatever the logging rules say.
QLoggingCategory::CategoryFilter previousFilter = nullptr;

void quietBluetoothCategories(QLoggingCategory* category) {
  // The earlier filter runs first, so its rules hold for all other categories and cannot switch
  // the Bluetooth lines back on.
  if (previousFilter != nullptr) previousFilter(category);
  // Compares the first 12 characters, the length of "qt.bluetooth", so subcategories such as
  // "qt.bluetooth.bluez" match as well. Warnings and errors keep their setting.
  if (qstrncmp(category->categoryName(), "qt.bluetooth", 12) == 0) {
    category->setEnabled(QtDebugMsg, false);
    category->setEnabled(QtInfoMsg, false);
  }
}

}  // namespace

std::shared_ptr<BleCentral> createQtBleCentral() {
  // The static makes this run once however many centrals are created. A second installation would
  // return this same filter as the previous one, and it would then call itself without end.
  static const bool quieted = [] {
    previousFilter = QLoggingCategory::installFilter(&quietBluetoothCategories);
    return true;
  }();
  (void)quieted;
  return std::make_shared<QtBleCentral>();
}

}  // namespace platform
