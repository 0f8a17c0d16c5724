#pragma once

// Connecting arms of the simulated controller as the connect step does, for tests that need a
// real operational arm in the providers: the simulator on free loopback ports, the bridge link,
// the session handshake and the hand-over.

#include "core/communication/ws_communicator.h"
#include "core/providers/arm_state_providers.h"
#include "core/services/arm_connect_handover.h"
#include "core/services/arm_session_readiness.h"
#include "platform/providers/providers.h"
#include "tools/arm_sim/arm_simulator.h"
#include "tools/arm_sim/sim_arm.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <vector>

namespace sim_connect {

// A simulator in real time on free loopback ports with the runtimes of both arms started; none
// (and `error` set) when it cannot listen.
inline std::unique_ptr<arm_sim::ArmSimulator> startSimulator(double stateRateHz, QString* error) {
  arm_sim::SimOptions options;
  options.controlPort = 0;
  options.bridgeBasePort = 0;
  options.stateRateHz = stateRateHz;
  auto sim = std::make_unique<arm_sim::ArmSimulator>(options);
  if (!sim->start(error)) return nullptr;
  sim->startRuntime(0);
  sim->startRuntime(1);
  return sim;
}

inline QString serialOf(arm_sim::ArmSimulator& sim, int arm) { return QString::fromStdString(sim.arm(arm).serial()); }

// The arm's bridge link, its serial sent first.
inline QCoro::Task<core::RobotCommunicatorPtr> openBridge(arm_sim::ArmSimulator& sim, int arm) {
  co_return co_await core::createCommunicator(
      core::TextMap{{QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                    {QStringLiteral("ws_port"), QString::number(sim.bridgePort(arm))},
                    {QStringLiteral("serial"), serialOf(sim, arm)}});
}

// The connect step from the bridge link on: the slot's statuses, the session wait, and the
// hand-over of the arm's connection and link. The link is added to `links` as soon as it opens.
inline QCoro::Task<core::ArmConnection> connectArm(platform::ProviderContainer& container,
                                                   arm_sim::ArmSimulator& sim, int arm, core::ArmSlot slot,
                                                   std::vector<core::RobotCommunicatorPtr>& links) {
  core::writeArmConnecting(container, slot);
  core::RobotCommunicatorPtr link = co_await openBridge(sim, arm);
  links.push_back(link);
  core::writeArmStateSyncing(container, slot);
  const core::ArmOperationalSession session = co_await core::waitForOperationalArmSession(
      link, std::nullopt, serialOf(sim, arm), core::kArmSessionConnectTimeout.get());
  core::ArmConnection base;
  base.slot = slot;
  base.ip = QStringLiteral("127.0.0.1");
  base.serial = serialOf(sim, arm);
  base.wsPort = sim.bridgePort(arm);
  base.displayName = QString::fromStdString(sim.arm(arm).spec().displayName);
  base.armId = QString::fromStdString(sim.arm(arm).spec().armId);
  const core::ArmConnection connection = core::armConnectionWithSession(base, session);
  core::writeOperationalArm(container, connection, link);
  co_return connection;
}

}  // namespace sim_connect
