/*
 * Supplies the ordering, UUID text form and per-characteristic streams that the centrals build on.
 * A stream is created when first asked for, while delivery only looks one up, so a value for a
 * characteristic nobody asked about leaves no entry behind.
 */
#include "platform/ble/ble_central.h"

#include "platform/ble/ble_value_streams.h"

#include <tuple>

namespace platform {

bool BleCharacteristicRef::operator<(const BleCharacteristicRef& other) const {
  return std::tie(deviceId, serviceUuid, characteristicUuid) <
         std::tie(other.deviceId, other.serviceUuid, other.characteristicUuid);
}

BleException::BleException(const QString& message) : std::runtime_error(message.toStdString()) {}

QString bleUuidText(const QString& uuid) {
  QString text = uuid.trimmed().toLower();
  // Only a matched pair of braces is cut: "{ABCD}" becomes "abcd", but "{abcd" keeps its brace.
  if (text.startsWith(QLatin1Char('{')) && text.endsWith(QLatin1Char('}'))) text = text.mid(1, text.size() - 2);
  return text;
}

BroadcastStream<QByteArray>& BleValueStreams::of(const BleCharacteristicRef& characteristic) {
  auto& stream = streams_[characteristic];
  if (!stream) stream = std::make_unique<BroadcastStream<QByteArray>>();
  return *stream;
}

void BleValueStreams::deliver(const BleCharacteristicRef& characteristic, const QByteArray& value) {
  const auto it = streams_.find(characteristic);
  if (it != streams_.end()) it->second->add(value);
}

}  // namespace platform
