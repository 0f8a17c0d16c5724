/*
 * Follows an arm from the start of its connect to the hand-over that makes it usable. A slot first
 * gets a connecting status, then a syncing one; armConnectionWithSession merges the handshake's
 * session into the connection, and writeOperationalArm publishes the result with its link. The
 * tests read the container's providers back to check that slot maps, arm-id maps and active-arm
 * providers describe the same arm. They also check that a watcher sees the hand-over as a single
 * change and that an arm without an id is left out of the arm-id maps.
 */
#include "core/services/discovery/arm_connect_handover.h"

#include "core/providers/arm_state_providers.h"
#include "core/services/arm_command/arm_session_readiness.h"
#include "platform/async/clock.h"
#include "platform/providers/providers.h"
#include "tests/core/services/arm_connection_fixture.h"
#include "tests/support/fake_robot_link.h"

#include <gtest/gtest.h>

#include <memory>

namespace core {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeRobotLink;

// The software version is set here so that the merge test has a value that the session does not
// carry and must not wipe.
ArmConnection baseConnection(ArmSlot slot, const QString& serial, const QString& armId) {
  ArmConnection c = testing_fakes::testArmConnection(slot, serial, armId);
  c.softwareVersion = QStringLiteral("3.4.0");
  return c;
}

// Only the connection id and sequence number vary between tests. The other fields get fixed,
// recognisable values, so one that the merge forgets to copy fails its comparison.
ArmOperationalSession session(const QString& connectionId, std::int64_t seq) {
  ArmOperationalSession s;
  s.connectionId = connectionId;
  s.resource = QStringLiteral("arm-res");
  s.stateEpoch = QStringLiteral("epoch-1");
  s.stateSeq = seq;
  s.runtimeId = QStringLiteral("0123456789abcdef0123456789abcdef");
  s.eefName = QStringLiteral("tool0");
  s.anchorId = QStringLiteral("anchor-1");
  s.deviceTAnchor = 77;
  s.validForNs = 3'000'000'000;
  // The two target lifetimes differ on purpose of comparison: 1'000'000'000 against 250'000'000,
  // so copying one into the other's place is caught.
  s.discreteTargetTtlNs = 1'000'000'000;
  s.streamTargetTtlNs = 250'000'000;
  s.tfLimitsContract = QStringLiteral("kestrix.tf_limits.v1");
  s.cartesianLimits = platform::ordered_json{{"max_vel", 0.4}};
  // Each joint has its own value, so a changed order would be noticed as well as a missing array.
  s.initialJointPositionsRad = std::array<double, 6>{0, 1, 2, 3, 4, 5};
  return s;
}

// What a page sees of the active arm: its serial, its link's identity and its phase.
const platform::Provider<QString> activeArmViewProvider{[](platform::Ref& ref) {
  // Watching three separate providers makes this view sensitive to partial updates: a change in
  // any of them that alters the text reaches the listener.
  const std::optional<ArmConnection> connection = ref.watch(activeArmConnectionProvider);
  const RobotCommunicatorPtr link = ref.watch(activeCommunicatorProvider);
  const std::optional<ArmSessionStatus> status = ref.watch(activeArmSessionStatusProvider);
  // The active link counts as the arm's own only if the slot map holds the same pointer for that
  // connection's slot. A missing connection or link gives false, and so does a slot without an
  // entry, because an empty optional never equals a link.
  const bool linkOfThisArm =
      connection && link && ref.watch(communicatorBySlotProvider).value(connection->slot) == link;
  // A fully connected arm with serial SN1 reads "SN1/own link/operational". With no connection,
  // link or status it reads "none/other link/not operational".
  return (connection ? connection->serial : QStringLiteral("none")) +
         (linkOfThisArm ? QStringLiteral("/own link") : QStringLiteral("/other link")) +
         (status && status->phase == ArmConnectionPhase::operational ? QStringLiteral("/operational")
                                                                     : QStringLiteral("/not operational"));
}};

class ArmConnectHandoverTest : public ::testing::Test {
 protected:
  platform::ManualClock clock{1'700'000'000'000'000};
  // Declared after the clock, so it is destroyed first and the override ends while the clock still
  // exists. The container comes last and lives wholly under the manual time.
  platform::ScopedClockOverride useClock{clock};
  platform::ProviderContainer container;
};

TEST_F(ArmConnectHandoverTest, ConnectionTakesEverythingTheHandshakeEstablished) {
  const ArmConnection base = baseConnection(ArmSlot::right, QStringLiteral("SN1"), QStringLiteral("arm-b"));
  const ArmOperationalSession s = session(QStringLiteral("conn-1"), 41);
  const ArmConnection c = armConnectionWithSession(base, s);
  // Everything the controller told the connect flow stays.
  EXPECT_EQ(c.slot, ArmSlot::right);
  EXPECT_EQ(c.serial, base.serial);
  // The port comes with the fixture's connection; the session built above sets none.
  EXPECT_EQ(c.wsPort, 8889);
  EXPECT_EQ(c.armId, base.armId);
  EXPECT_EQ(c.softwareVersion, base.softwareVersion);
  // Everything the handshake established is taken.
  EXPECT_EQ(c.connectionId, s.connectionId);
  EXPECT_EQ(c.resource, s.resource);
  EXPECT_EQ(c.stateEpoch, s.stateEpoch);
  // The sequence number given to session() replaces the one in the base connection.
  EXPECT_EQ(c.stateSeq, 41);
  EXPECT_EQ(c.runtimeId, s.runtimeId);
  EXPECT_EQ(c.eefName, s.eefName);
  EXPECT_EQ(c.anchorId, s.anchorId);
  EXPECT_EQ(c.deviceTAnchor, 77);
  EXPECT_EQ(c.validForNs, s.validForNs);
  EXPECT_EQ(c.discreteTargetTtlNs, s.discreteTargetTtlNs);
  EXPECT_EQ(c.streamTargetTtlNs, s.streamTargetTtlNs);
  EXPECT_EQ(c.tfLimitsContract, s.tfLimitsContract);
  EXPECT_EQ(c.cartesianLimits, s.cartesianLimits);
  EXPECT_EQ(c.initialJointPositionsRad, s.initialJointPositionsRad);
}

TEST_F(ArmConnectHandoverTest, StatusesBeforeTheWait) {
  // These calls take a slot and no connection, because the handshake has not yet produced one.
  writeArmConnecting(container, ArmSlot::left);
  ArmSessionStatus status = *container.read(armSessionStatusBySlotProvider).value(ArmSlot::left);
  EXPECT_EQ(status.phase, ArmConnectionPhase::connecting);
  EXPECT_EQ(status.reason, QStringLiteral("connecting"));
  EXPECT_EQ(status.stateSeq, 0);
  EXPECT_FALSE(status.motionReady);
  // No arm is connected yet, so the shared status text follows this attempt.
  EXPECT_EQ(container.read(connectionStatusProvider), QStringLiteral("连接中"));

  writeArmStateSyncing(container, ArmSlot::left);
  status = *container.read(armSessionStatusBySlotProvider).value(ArmSlot::left);
  // The whole status is compared, so nothing of the earlier connecting status may linger in the
  // slot.
  EXPECT_EQ(status, ArmSessionStatus::waitingForFreshState());
  EXPECT_EQ(container.read(connectionStatusProvider), QStringLiteral("状态同步中"));
  // A slot alone gives no arm id, so the arm-id map gets its first entry at the hand-over.
  EXPECT_EQ(container.read(armSessionStatusByArmIdProvider).size(), 0u);

  // With an arm already connected, its status text stays.
  writeOperationalArm(container, armConnectionWithSession(baseConnection(ArmSlot::left, "SN1", "arm-a"), session("c1", 1)),
                      std::make_shared<FakeRobotLink>());
  // The right slot still gets its own connecting status. Only the shared text is held back, so
  // that a working left arm is not shown as connecting.
  writeArmConnecting(container, ArmSlot::right);
  EXPECT_EQ(container.read(armSessionStatusBySlotProvider).value(ArmSlot::right)->phase, ArmConnectionPhase::connecting);
  EXPECT_EQ(container.read(connectionStatusProvider), QStringLiteral("已连接"));
  writeArmStateSyncing(container, ArmSlot::right);
  EXPECT_EQ(container.read(connectionStatusProvider), QStringLiteral("已连接"));
}

TEST_F(ArmConnectHandoverTest, HandOverFillsEveryHolderOfTheArm) {
  auto link = std::make_shared<FakeRobotLink>();
  const ArmConnection c =
      armConnectionWithSession(baseConnection(ArmSlot::right, "SN1", "arm-b"), session(QStringLiteral("conn-1"), 41));
  // Puts the syncing status in place first, as in a real connect, so the hand-over has to replace
  // it and not merely fill an empty slot.
  writeArmStateSyncing(container, ArmSlot::right);
  writeOperationalArm(container, c, link);

  EXPECT_EQ(container.read(connectedArmsProvider).value(ArmSlot::right), c);
  EXPECT_EQ(container.read(connectedArmInstancesProvider).value("arm-b"), c);
  EXPECT_EQ(container.read(activeArmSlotProvider), ArmSlot::right);
  EXPECT_EQ(container.read(activeArmIdProvider), QStringLiteral("arm-b"));
  EXPECT_EQ(container.read(communicatorBySlotProvider).value(ArmSlot::right), link);
  EXPECT_EQ(container.read(communicatorByArmIdProvider).value("arm-b"), link);
  EXPECT_EQ(container.read(communicatorProvider), link);
  // The single-arm providers are filled too, for readers that know neither slot nor arm id.
  EXPECT_EQ(container.read(selectedRobotProvider), c.toSelectedRobotMap());
  EXPECT_EQ(container.read(connectionStatusProvider), QStringLiteral("已连接"));
  // The status is stored twice, by slot and by arm id. Both copies go through the same checks,
  // since a reader may use either one.
  for (const ArmSessionStatus& status : {*container.read(armSessionStatusBySlotProvider).value(ArmSlot::right),
                                         *container.read(armSessionStatusByArmIdProvider).value("arm-b")}) {
    EXPECT_EQ(status.phase, ArmConnectionPhase::operational);
    EXPECT_EQ(status.reason, QStringLiteral("operational"));
    // This is the session's stateSeq, passed on through the merged connection.
    EXPECT_EQ(status.stateSeq, 41);
    // Nothing advances the manual clock in this test, so the time stamped during the hand-over
    // still equals the current reading, and an exact comparison is possible.
    EXPECT_EQ(status.lastOperationalAt, clock.wallMicros());
    EXPECT_FALSE(status.motionReady);
  }
  // The active providers now describe this arm; motion waits for the state listener.
  EXPECT_EQ(container.read(activeArmConnectionProvider), c);
  EXPECT_EQ(container.read(activeCommunicatorProvider), link);
  EXPECT_EQ(container.read(activeArmSessionStatusProvider)->phase, ArmConnectionPhase::operational);
  // The phase is already operational while this provider is false, in line with motionReady above.
  // The phase alone must not be taken as leave to move the arm.
  EXPECT_FALSE(container.read(activeArmOperationalProvider));
  // An arm with an id uses that id as its resource key; the last test shows the key of an arm that
  // has none.
  EXPECT_EQ(container.read(activeArmResourceKeyProvider), QStringLiteral("arm-b"));
}

TEST_F(ArmConnectHandoverTest, SecondArmIsAddedBesideTheFirst) {
  auto left = std::make_shared<FakeRobotLink>();
  auto right = std::make_shared<FakeRobotLink>();
  const ArmConnection a = armConnectionWithSession(baseConnection(ArmSlot::left, "SN1", "arm-a"), session("c1", 1));
  const ArmConnection b = armConnectionWithSession(baseConnection(ArmSlot::right, "SN2", "arm-b"), session("c2", 2));
  writeOperationalArm(container, a, left);
  // Fixes the starting view, so the entry recorded below is known to be a change from the first
  // arm to the second.
  EXPECT_EQ(container.read(activeArmViewProvider), QStringLiteral("SN1/own link/operational"));

  // Watchers see the second arm arrive whole: one change, never a mix of the two arms.
  QStringList seen;
  auto subscription = container.listen(activeArmViewProvider, [&](const QString& view) { seen << view; });
  writeOperationalArm(container, b, right);
  // If the new connection were published before its link, the list would gain an entry such as
  // "SN2/other link/operational". A single entry shows that slot, link and status changed together
  // for the watcher.
  EXPECT_EQ(seen, QStringList{QStringLiteral("SN2/own link/operational")});

  // Whole maps are compared, so the first arm's entry has to come through unchanged as well as the
  // second being added.
  EXPECT_EQ(container.read(connectedArmsProvider), (BySlot<ArmConnection>{{ArmSlot::left, a}, {ArmSlot::right, b}}));
  EXPECT_EQ(container.read(connectedArmInstancesProvider), (ByArmId<ArmConnection>{{"arm-a", a}, {"arm-b", b}}));
  EXPECT_EQ(container.read(communicatorByArmIdProvider),
            (ByArmId<RobotCommunicatorPtr>{{"arm-a", left}, {"arm-b", right}}));
  EXPECT_EQ(container.read(armSessionStatusByArmIdProvider).size(), 2u);
  // The arm connected last is the active one.
  EXPECT_EQ(container.read(activeArmIdProvider), QStringLiteral("arm-b"));
  EXPECT_EQ(container.read(communicatorProvider), right);
}

// An arm without a product-profile arm id is kept by slot only: an empty key would make two such
// arms overwrite each other in the arm-id maps.
TEST_F(ArmConnectHandoverTest, ArmWithoutArmIdIsKeptBySlot) {
  // A leftover id is planted first. Were it kept, the active id would name an arm other than the
  // one just connected.
  container.notifier(activeArmIdProvider).set(QStringLiteral("stale-id"));
  auto link = std::make_shared<FakeRobotLink>();
  // The empty third argument is the missing arm id; slot and serial are still present.
  const ArmConnection c = armConnectionWithSession(baseConnection(ArmSlot::left, "AB12", ""), session("c1", 3));
  writeOperationalArm(container, c, link);
  EXPECT_EQ(container.read(activeArmIdProvider), std::nullopt);
  EXPECT_TRUE(container.read(connectedArmInstancesProvider).empty());
  EXPECT_TRUE(container.read(communicatorByArmIdProvider).empty());
  EXPECT_TRUE(container.read(armSessionStatusByArmIdProvider).empty());
  // With the arm-id maps empty, the active providers have to find the arm through its slot.
  EXPECT_EQ(container.read(activeArmConnectionProvider), c);
  EXPECT_EQ(container.read(activeCommunicatorProvider), link);
  // Without an id the key is put together from the slot and the serial, here left and AB12, so
  // arms in different slots still get different keys.
  EXPECT_EQ(container.read(activeArmResourceKeyProvider), QStringLiteral("legacy:left:AB12"));
}

}  // namespace
}  // namespace core
