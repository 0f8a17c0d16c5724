#pragma once

// An arm's connection as tests hand it to the providers: loopback address, bridge port 8889,
// the serial as display name, and the given slot, arm id and camera id.

#include "core/models/arm_connection.h"

#include <optional>

namespace core::testing_fakes {

inline ArmConnection testArmConnection(ArmSlot slot, const QString& serial, const QString& armId,
                                       std::optional<QString> cameraId = std::nullopt) {
  ArmConnection c;
  c.slot = slot;
  c.ip = QStringLiteral("127.0.0.1");
  c.serial = serial;
  c.wsPort = 8889;
  c.displayName = serial;
  c.armId = armId;
  c.cameraId = std::move(cameraId);
  c.connectionId = QStringLiteral("conn-") + serial;
  c.stateSeq = 5;
  return c;
}

}  // namespace core::testing_fakes
