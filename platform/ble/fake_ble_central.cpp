/*
 * Plays a BLE central in memory, driven by a test's script. Each operation first records its text,
 * then goes through pass(), where it may wait on a hold or throw a scripted failure, and only
 * after that checks and changes the state. A call that fails in pass() therefore shows up in
 * operations() but leaves the scan, connection and notification state as it was. Write reactions
 * and the reports after a scan start are posted to the next turn and check first that the central
 * still exists.
 */
#include "platform/ble/fake_ble_central.h"

#include "platform/async/next_turn.h"
#include "platform/async/shared_result.h"

namespace platform {

struct FakeBleCentral::Gate {
  SharedResult<void> opened;
};

FakeBleCentral::FakeBleCentral() = default;

// The flag is the last member declared and so the first destroyed: weak pointers to it have
// expired before the other members go.
FakeBleCentral::~FakeBleCentral() { *alive_ = false; }

void FakeBleCentral::addPeripheral(FakeBlePeripheral peripheral) { peripherals_.push_back(std::move(peripheral)); }

bool FakeBleCentral::report(const BleScanResult& result) {
  if (!scanning_) return false;
  scanResults_.add(result);
  return true;
}

void FakeBleCentral::fail(FakeBleOperation operation, std::optional<QString> text) {
  if (text) {
    failures_[operation] = *text;
  } else {
    failures_.erase(operation);
  }
}

void FakeBleCentral::failWrite(const QString& characteristicUuid, QString text) {
  writeFailures_[bleUuidText(characteristicUuid)] = std::move(text);
}

void FakeBleCentral::hold(FakeBleOperation operation) { holds_.insert(operation); }

void FakeBleCentral::releaseHeld() {
  holds_.clear();
  // The list is emptied before any gate opens, so a call that is held anew meanwhile cannot
  // disturb the loop and waits for the next release.
  auto gates = std::exchange(held_, {});
  for (const auto& gate : gates) gate->opened.complete();
}

void FakeBleCentral::onWrite(const QString& characteristicUuid,
                             std::function<void(FakeBleCentral&, const FakeBleWrite&)> reaction) {
  reactions_[bleUuidText(characteristicUuid)] = std::move(reaction);
}

bool FakeBleCentral::notify(const BleCharacteristicRef& characteristic, const QByteArray& value) {
  if (!isNotifying(characteristic)) return false;
  values_.deliver(characteristic, value);
  return true;
}

bool FakeBleCentral::isNotifying(const BleCharacteristicRef& characteristic) const {
  // Compares all three texts exactly, so notifications switched on under a lower-case UUID are not
  // found under an upper-case one.
  return notifying_.contains(characteristic);
}

QCoro::Task<void> FakeBleCentral::pass(FakeBleOperation operation) {
  std::weak_ptr<bool> alive = alive_;
  if (holds_.contains(operation)) {
    auto gate = std::make_shared<Gate>();
    held_.push_back(gate);
    co_await gate->opened.wait();
    // Comes before any member is read again, because the central may have been destroyed during
    // the wait.
    if (alive.expired() || !*alive.lock()) throw BleException("central closed");
  }
  // Looked up after the hold, so a failure set while the call was waiting still applies to it.
  const auto failure = failures_.find(operation);
  if (failure != failures_.end()) throw BleException(failure->second);
}

const FakeBlePeripheral* FakeBleCentral::peripheral(const QString& deviceId) const {
  for (const FakeBlePeripheral& p : peripherals_) {
    if (p.deviceId == deviceId) return &p;
  }
  return nullptr;
}

void FakeBleCentral::requireConnected(const QString& deviceId) const {
  if (!connected_.contains(deviceId)) throw BleException(QStringLiteral("Device not connected: ") + deviceId);
}

QCoro::Task<void> FakeBleCentral::startScan() {
  operations_.push_back(QStringLiteral("scan-start"));
  ++scanStarts_;
  co_await pass(FakeBleOperation::startScan);
  scanning_ = true;
  if (!reportPeripheralsOnStart) co_return;
  // Ties the posted report to this start. If another start raises the counter from 1 to 2 before
  // the turn comes, the report holding 1 stays silent and only the later one speaks.
  const int start = scanStarts_;
  std::weak_ptr<bool> alive = alive_;
  postToNextTurn([this, alive, start] {
    if (alive.expired() || !scanning_ || scanStarts_ != start) return;
    // Iterates over a copy, since a listener that adds a peripheral could otherwise invalidate the
    // loop. report() checks scanning_ again for each entry.
    const auto peripherals = peripherals_;
    for (const FakeBlePeripheral& p : peripherals) report(BleScanResult{p.deviceId, p.name});
  });
}

QCoro::Task<void> FakeBleCentral::stopScan() {
  operations_.push_back(QStringLiteral("scan-stop"));
  ++scanStops_;
  co_await pass(FakeBleOperation::stopScan);
  scanning_ = false;
}

QCoro::Task<void> FakeBleCentral::connect(QString deviceId) {
  operations_.push_back(QStringLiteral("connect ") + deviceId);
  co_await pass(FakeBleOperation::connect);
  if (peripheral(deviceId) == nullptr) throw BleException(QStringLiteral("Unknown device: ") + deviceId);
  connected_.insert(deviceId);
}

QCoro::Task<std::vector<BleService>> FakeBleCentral::discoverServices(QString deviceId) {
  operations_.push_back(QStringLiteral("discover ") + deviceId);
  co_await pass(FakeBleOperation::discover);
  requireConnected(deviceId);
  // The pointer cannot be null here: connected_ holds only ids that connect() found, and
  // peripherals are never removed.
  std::vector<BleService> services = peripheral(deviceId)->services;
  for (BleService& service : services) {
    service.uuid = bleUuidText(service.uuid);
    for (BleCharacteristic& c : service.characteristics) c.uuid = bleUuidText(c.uuid);
  }
  co_return services;
}

QCoro::Task<QByteArray> FakeBleCentral::read(BleCharacteristicRef characteristic) {
  operations_.push_back(QStringLiteral("read ") + characteristic.characteristicUuid);
  co_await pass(FakeBleOperation::read);
  requireConnected(characteristic.deviceId);
  // The key is the UUID text as passed, so readValues needs lower-case keys to answer UUIDs taken
  // from discoverServices(). A missing key reads as an empty array.
  co_return peripheral(characteristic.deviceId)->readValues.value(characteristic.characteristicUuid);
}

QCoro::Task<void> FakeBleCentral::write(BleCharacteristicRef characteristic, QByteArray value, BleWriteType type) {
  operations_.push_back(QStringLiteral("write ") + characteristic.characteristicUuid);
  co_await pass(FakeBleOperation::write);
  requireConnected(characteristic.deviceId);
  const auto failure = writeFailures_.find(characteristic.characteristicUuid);
  if (failure != writeFailures_.end()) throw BleException(failure->second);
  FakeBleWrite written{characteristic, value, type};
  // Recorded after the failure checks: writes() lists completed writes only, while operations()
  // also lists failed ones.
  writes_.push_back(written);
  const auto reaction = reactions_.find(characteristic.characteristicUuid);
  if (reaction == reactions_.end()) co_return;
  std::weak_ptr<bool> alive = alive_;
  // The copy keeps this reaction for this write even if onWrite() replaces it before the next
  // turn.
  auto react = reaction->second;
  postToNextTurn([this, alive, react, written] {
    if (!alive.expired()) react(*this, written);
  });
}

QCoro::Task<void> FakeBleCentral::setNotifications(BleCharacteristicRef characteristic, bool enabled) {
  operations_.push_back((enabled ? QStringLiteral("notify-on ") : QStringLiteral("notify-off ")) +
                        characteristic.characteristicUuid);
  co_await pass(FakeBleOperation::setNotifications);
  requireConnected(characteristic.deviceId);
  if (enabled) {
    notifying_.insert(characteristic);
  } else {
    notifying_.erase(characteristic);
  }
}

BroadcastStream<QByteArray>& FakeBleCentral::values(const BleCharacteristicRef& characteristic) {
  return values_.of(characteristic);
}

QCoro::Task<void> FakeBleCentral::disconnect(QString deviceId) {
  operations_.push_back(QStringLiteral("disconnect ") + deviceId);
  co_await pass(FakeBleOperation::disconnect);
  connected_.erase(deviceId);
  // Notifications end with the connection, so after a reconnect they must be switched on again.
  std::erase_if(notifying_, [&](const BleCharacteristicRef& c) { return c.deviceId == deviceId; });
}

}  // namespace platform
