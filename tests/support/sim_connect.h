#pragma once

// The connect step against an arm of the simulated controller, for tests and benchmarks that need
// a real bridge link: the link on loopback with the arm's serial sent first, the wait for its
// operational session, the arm's connection record, and the hand-over to the providers.

#include "core/communication/ws_communicator.h"
#include "core/providers/arm_state_providers.h"
#include "core/services/discovery/arm_connect_handover.h"
#include "core/services/arm_command/arm_session_readiness.h"
#include "platform/providers/providers.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace testing_support {

// Where an arm's bridge listens on loopback and what the arm is called.
struct SimArmAddress {
  core::ArmSlot slot = core::ArmSlot::left;
  quint16 bridgePort = 0;
  QString serial;
  QString armId;
  QString displayName;
  QString host = QStringLiteral("127.0.0.1");  // the controller's address the link is opened to
  std::optional<QString> cameraId;             // the arm's end camera, as discovery names it (none: none)
};

// The arm's bridge link, its serial sent first.
inline QCoro::Task<core::RobotCommunicatorPtr> openSimBridge(const SimArmAddress& arm) {
  return core::createCommunicator(core::TextMap{{QStringLiteral("ip"), arm.host},
                                                {QStringLiteral("ws_port"), QString::number(arm.bridgePort)},
                                                {QStringLiteral("serial"), arm.serial}});
}

// The wait for the arm's operational session on `link`, with the connect step's limit.
inline QCoro::Task<core::ArmOperationalSession> waitForSimSession(core::RobotCommunicatorPtr link,
                                                                  const SimArmAddress& arm) {
  return core::waitForOperationalArmSession(std::move(link), std::nullopt, arm.serial,
                                            core::kArmSessionConnectTimeout.get());
}

// The arm's connection record from its session, as the connect step makes it.
inline core::ArmConnection simArmConnection(const SimArmAddress& arm, const core::ArmOperationalSession& session) {
  core::ArmConnection base;
  base.slot = arm.slot;
  base.ip = arm.host;
  base.serial = arm.serial;
  base.wsPort = arm.bridgePort;
  base.displayName = arm.displayName;
  base.armId = arm.armId;
  base.cameraId = arm.cameraId;
  return core::armConnectionWithSession(base, session);
}

// The connect step from the bridge link on: the slot's statuses, the link (given to `opened` as
// soon as it is open), the session wait, and the hand-over of the arm's connection and link.
inline QCoro::Task<core::ArmConnection> connectSimArm(
    platform::ProviderContainer& container, SimArmAddress arm,
    std::function<void(const core::RobotCommunicatorPtr&)> opened = {}) {
  core::writeArmConnecting(container, arm.slot);
  const core::RobotCommunicatorPtr link = co_await openSimBridge(arm);
  if (opened) opened(link);
  core::writeArmStateSyncing(container, arm.slot);
  const core::ArmOperationalSession session = co_await waitForSimSession(link, arm);
  const core::ArmConnection connection = simArmConnection(arm, session);
  core::writeOperationalArm(container, connection, link);
  co_return connection;
}

}  // namespace testing_support
