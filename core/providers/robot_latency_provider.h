#pragma once

// Link latency per arm key (the controller's address), written by the link's heartbeat and
// shown by the status bar.

// std::hash<QString> must be visible wherever the family is used, or translation units would
// disagree on how the family indexes its members.
#include <QHashFunctions>
#include <QString>

#include "core/communication/robot_communicator.h"
#include "core/communication/robot_latency.h"
#include "platform/providers/family.h"

namespace core {

// Keyed by the arm key; starts at latency 0, "检测中", grey.
extern const platform::StateProviderFamily<RobotLatency, QString> robotLatencyProvider;

// Starts the link's heartbeat writing into robotLatencyProvider(armKey) of the reference's (or
// the container's) scope.
inline void startLinkHeartbeat(RobotCommunicator& link, const QString& armKey, platform::Ref& ref) {
  link.startHeartbeatWith(armKey, ref.notifier(robotLatencyProvider(armKey)));
}
inline void startLinkHeartbeat(RobotCommunicator& link, const QString& armKey,
                               platform::ProviderContainer& container) {
  link.startHeartbeatWith(armKey, container.notifier(robotLatencyProvider(armKey)));
}

}  // namespace core
