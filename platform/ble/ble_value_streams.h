#pragma once

// The value streams of a central, one per device and characteristic, made on first use and kept
// for the central's life (a listener may subscribe before the peripheral is connected).

#include "platform/ble/ble_central.h"

#include <map>
#include <memory>

namespace platform {

class BleValueStreams {
 public:
  BroadcastStream<QByteArray>& of(const BleCharacteristicRef& characteristic);
  // Delivers `value` to the characteristic's listeners (none made: nothing happens).
  void deliver(const BleCharacteristicRef& characteristic, const QByteArray& value);

 private:
  std::map<BleCharacteristicRef, std::unique_ptr<BroadcastStream<QByteArray>>> streams_;
};

}  // namespace platform
