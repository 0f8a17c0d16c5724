// A maintenance runtime against the simulated controller: a coordinator on the arm's running
// runtime, outside the arm-state providers.

#include "core/services/maintenance/firmware_maintenance_runtime.h"

#include "../live_sim_fixture.h"

namespace live_sim {
namespace {

core::ProductArm profileArm(LiveSim& w, int arm) {
  const arm_sim::ArmSpec& spec = w.sim->arm(arm).spec();
  core::ProductArm a;
  a.armId = QString::fromStdString(spec.armId);
  a.role = QString::fromStdString(spec.role);
  a.sn = QString::fromStdString(spec.serial);
  a.model = QString::fromStdString(spec.model);
  a.mount = QString::fromStdString(spec.mount);
  a.bridgePort = w.sim->bridgePort(arm);
  a.sdkSlot = QString::fromStdString(spec.sdkSlot);
  return a;
}

TEST_F(LiveSimTest, MaintenanceRuntimeCommandsTheRunningArmAndLetsGoOfIt) {
  const core::ProductArm arm = profileArm(*this, 1);
  const core::FirmwareMaintenanceRuntime runtime =
      finish(Background(core::connectMaintenanceRuntime(arm, QStringLiteral("127.0.0.1"))));
  const core::ArmConnection& c = runtime.coordinator->connection();
  EXPECT_EQ(c.serial, arm.sn);
  EXPECT_EQ(c.armId, arm.armId);
  EXPECT_EQ(c.displayName, arm.armId);
  EXPECT_EQ(c.wsPort, arm.bridgePort);
  EXPECT_EQ(c.slot, core::ArmSlot::right);
  EXPECT_EQ(c.cameraConnectionMode, core::CameraConnectionMode::disconnected);
  EXPECT_EQ(c.runtimeId, QString::fromStdString(sim->arm(1).runtimeId()));
  EXPECT_EQ(c.resource, QString::fromStdString(sim->arm(1).resource()));
  EXPECT_FALSE(c.cameraId.has_value());
  // Nothing of it is a connected arm; it moves the arm without the listener's readiness.
  EXPECT_TRUE(container.read(core::connectedArmsProvider).empty());
  EXPECT_EQ(finish(Background(runtime.coordinator->send(jointMove(1, 0.1), kOwner))).type,
            core::ArmCommandResultType::completed);
  EXPECT_EQ(sim->bridgeConnectionCount(1), 1);

  finish(Background(runtime.dispose()));
  EXPECT_TRUE(runtime.coordinator->disposed());
  EXPECT_TRUE(stepUntil([&] { return sim->bridgeConnectionCount(1) == 0; }, 1s));
}

TEST_F(LiveSimTest, MaintenanceRuntimeWithoutASessionFailsAfterTenSecondsAndClosesItsLink) {
  sim->setHelloMode(0, arm_sim::HelloMode::Omit);
  const qint64 startedAt = clock.monotonicMicros();
  const Background opening(core::connectMaintenanceRuntime(profileArm(*this, 0), QStringLiteral("127.0.0.1")));
  // The link opens over real sockets while the stepped clock stands still: the wait for the
  // session starts at `startedAt` however long the loopback handshake takes.
  ASSERT_TRUE(testing_support::waitUntil([&] { return sim->bridgeConnectionCount(0) == 1; }));
  ASSERT_TRUE(stepUntil([&] { return opening.done(); }, 11s, 100ms));
  EXPECT_EQ(opening.failureReason(), QStringLiteral("state_sync_timeout"));
  EXPECT_GE(opening.endedAtMicros() - startedAt, 10'000'000);
  EXPECT_LE(opening.endedAtMicros() - startedAt, 10'100'000);
  EXPECT_TRUE(stepUntil([&] { return sim->bridgeConnectionCount(0) == 0; }, 1s));
}

}  // namespace
}  // namespace live_sim
