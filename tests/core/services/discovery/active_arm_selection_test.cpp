/*
 * Checks how the choice of active arm, the list of command targets and the clearing of a
 * connection keep the container's providers in agreement. Arms enter through writeOperationalArm
 * with a fake link, which fills the slot maps, the arm-id maps and the single-arm providers. Each
 * test then changes some of that shared state and reads the rest back. Targets come from
 * connectedRobotTargets, whose result is what clearRobotConnectionState takes, so a clear works on
 * the targets found just before it. Order matters throughout: the arm connected last is active
 * until another is selected.
 */
#include "core/services/discovery/active_arm_selection.h"

#include "core/providers/arm_session_status_label.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/discovery/arm_connect_handover.h"
#include "core/services/discovery/product_providers.h"
#include "platform/providers/providers.h"
#include "tests/core/services/arm_connection_fixture.h"
#include "tests/support/fake_robot_link.h"

#include <gtest/gtest.h>

namespace core {
namespace {

using testing_support::FakeRobotLink;

ArmConnection arm(ArmSlot slot, const QString& serial, const QString& armId) {
  return testing_fakes::testArmConnection(slot, serial, armId);
}

class ActiveArmSelectionTest : public ::testing::Test {
 protected:
  // Runs the real hand-over, so every call also makes its arm the active one. The returned pointer
  // lets a test check that a provider holds this very link and not just some link.
  RobotCommunicatorPtr connect(const ArmConnection& connection) {
    auto link = std::make_shared<FakeRobotLink>();
    writeOperationalArm(container, connection, link);
    return link;
  }

  // The two arms differ in slot, serial and arm id, so a value taken from the wrong arm shows up
  // in whichever of these a test compares.
  ArmConnection left = arm(ArmSlot::left, QStringLiteral("SNL"), QStringLiteral("left_arm"));
  ArmConnection right = arm(ArmSlot::right, QStringLiteral("SNR"), QStringLiteral("right_arm"));
  platform::ProviderContainer container;
};

TEST_F(ActiveArmSelectionTest, SelectingASlotOrAnArmId) {
  const RobotCommunicatorPtr leftLink = connect(left);
  const RobotCommunicatorPtr rightLink = connect(right);
  // Right was connected last and is active, so selecting left below is a real change and not a
  // repeat.
  ASSERT_EQ(container.read(activeArmIdProvider), QStringLiteral("right_arm"));
  // Only the slot map is changed; the arm-id map keeps the status from the hand-over. The syncing
  // text expected after selecting by slot can therefore come only from the slot's status.
  container.notifier(armSessionStatusBySlotProvider)
      .update([](auto map) { return map.with(ArmSlot::left, ArmSessionStatus::waitingForFreshState()); });

  setActiveArmSlot(container, ArmSlot::left);
  EXPECT_EQ(container.read(activeArmSlotProvider), ArmSlot::left);
  EXPECT_EQ(container.read(activeArmIdProvider), QStringLiteral("left_arm"));
  EXPECT_EQ(container.read(communicatorProvider), leftLink);
  // The selected-robot map is rebuilt from the chosen arm's connection, so it has to move together
  // with the link.
  EXPECT_EQ(container.read(selectedRobotProvider), left.toSelectedRobotMap());
  EXPECT_EQ(container.read(connectionStatusProvider), QStringLiteral("状态同步中"));

  // Selecting by arm id has to find the arm's slot as well. The status text expected here is
  // worked out from the arm-id map, the counterpart of the slot case above.
  setActiveArmId(container, QStringLiteral("right_arm"));
  EXPECT_EQ(container.read(activeArmSlotProvider), ArmSlot::right);
  EXPECT_EQ(container.read(communicatorProvider), rightLink);
  EXPECT_EQ(container.read(connectionStatusProvider),
            armSessionStatusLabel(container.read(armSessionStatusByArmIdProvider).value(QStringLiteral("right_arm"))));

  // An arm id that is not connected changes nothing.
  setActiveArmId(container, QStringLiteral("nobody"));
  // The unknown id is not stored, and the arm selected before keeps its link.
  EXPECT_EQ(container.read(activeArmIdProvider), QStringLiteral("right_arm"));
  EXPECT_EQ(container.read(communicatorProvider), rightLink);

  // A slot without an arm changes only the active slot.
  container.notifier(connectedArmsProvider).set(BySlot<ArmConnection>{{ArmSlot::right, right}});
  setActiveArmSlot(container, ArmSlot::left);
  EXPECT_EQ(container.read(activeArmSlotProvider), ArmSlot::left);
  // Slot and arm id disagree from here on: the slot says left while the id, link and selected map
  // still describe right. Code that reads the active slot cannot assume that an arm is connected
  // there.
  EXPECT_EQ(container.read(activeArmIdProvider), QStringLiteral("right_arm"));
  EXPECT_EQ(container.read(communicatorProvider), rightLink);
  EXPECT_EQ(container.read(selectedRobotProvider), right.toSelectedRobotMap());
}

TEST_F(ActiveArmSelectionTest, TargetsByArmIdThenBySlotThenTheLegacyLink) {
  const RobotCommunicatorPtr leftLink = connect(left);
  const RobotCommunicatorPtr rightLink = connect(right);
  // An arm-id entry without a link is no target.
  container.notifier(connectedArmInstancesProvider).update([](auto map) {
    // The ghost entry names the left slot, which does have a link in the slot map. Two targets
    // below, not three, show that a slot's link is not lent to an arm-id entry that has none of
    // its own.
    return map.with(QStringLiteral("ghost"), arm(ArmSlot::left, QStringLiteral("SNG"), QStringLiteral("ghost")));
  });
  std::vector<ConnectedRobotTarget> targets = connectedRobotTargets(container);
  const ArmCommandCoordinatorPtr leftCoordinator = container.read(armCommandCoordinatorForArmIdProvider("left_arm"));
  const ArmCommandCoordinatorPtr rightCoordinator = container.read(armCommandCoordinatorForArmIdProvider("right_arm"));
  // Without this check, a missing left coordinator would be null on both sides of the comparison
  // below and go unnoticed.
  ASSERT_NE(leftCoordinator, nullptr);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], (ConnectedRobotTarget{leftLink, leftCoordinator, ArmSlot::left, QStringLiteral("left_arm")}));
  EXPECT_EQ(targets[1], (ConnectedRobotTarget{rightLink, rightCoordinator, ArmSlot::right, QStringLiteral("right_arm")}));

  // By slot: left then right; a slot lacking its link is no target.
  container.notifier(connectedArmInstancesProvider).set({});
  // Emptying the arm-id maps leaves the slot maps as the next source of targets.
  container.notifier(communicatorByArmIdProvider).set({});
  // Both arms are still listed in connectedArmsProvider, but only right has a link now, so two
  // connected arms give one target.
  container.notifier(communicatorBySlotProvider).set(BySlot<RobotCommunicatorPtr>{{ArmSlot::right, rightLink}});
  targets = connectedRobotTargets(container);
  ASSERT_EQ(targets.size(), 1u);
  // The arm id is still filled in, taken from the slot's connection, while the coordinator is now
  // the one looked up by slot.
  EXPECT_EQ(targets[0], (ConnectedRobotTarget{rightLink, container.read(armCommandCoordinatorForSlotProvider(ArmSlot::right)),
                                              ArmSlot::right, QStringLiteral("right_arm")}));

  // Only the legacy link: a target without slot, arm id or coordinator, when the selected map
  // has "ip" and "serial".
  container.notifier(connectedArmsProvider).set({});
  // With the slot maps empty too, what remains is communicatorProvider and selectedRobotProvider,
  // which still hold the right arm from its hand-over.
  container.notifier(communicatorBySlotProvider).set({});
  targets = connectedRobotTargets(container);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0], (ConnectedRobotTarget{container.read(communicatorProvider), nullptr, std::nullopt, std::nullopt}));
  // The link is still set, but the new map has "ip" and no "serial", and that alone leaves no
  // target.
  container.notifier(selectedRobotProvider).set(TextMap{{QStringLiteral("ip"), QStringLiteral("127.0.0.1")}});
  EXPECT_TRUE(connectedRobotTargets(container).empty());
}

// Two arms connected by arm id (and by slot), one disconnected: it vanishes from every map and
// the other becomes active through its slot; the last one resets the single-arm state.
TEST_F(ActiveArmSelectionTest, ClearingArmsOneAfterTheOther) {
  connect(left);
  const RobotCommunicatorPtr rightLink = connect(right);
  // The hand-over is not relied on for this per-arm state, so it is seeded here. Empty joint
  // states are enough, since only the presence of the key is checked.
  container.notifier(jointStatesByArmIdProvider).set(ByArmId<JointStates>{{"left_arm", {}}, {"right_arm", {}}});
  container.notifier(stateHzBySlotProvider).set(BySlot<double>{{ArmSlot::left, 50.0}, {ArmSlot::right, 50.0}});
  // The controller address belongs to no single arm: it has to survive the first clear and go with
  // the last one.
  container.notifier(connectedControllerIpProvider).set(QStringLiteral("127.0.0.1"));
  // Left must be active before it is cleared; otherwise right would already be active and the
  // switch would prove nothing.
  setActiveArmSlot(container, ArmSlot::left);

  std::vector<ConnectedRobotTarget> targets = connectedRobotTargets(container);
  // Targets are ordered left then right, so the first one is the left arm and right stays
  // connected.
  clearRobotConnectionState(container, {targets[0]});
  EXPECT_FALSE(container.read(connectedArmInstancesProvider).contains(QStringLiteral("left_arm")));
  EXPECT_FALSE(container.read(communicatorByArmIdProvider).contains(QStringLiteral("left_arm")));
  EXPECT_FALSE(container.read(armSessionStatusByArmIdProvider).contains(QStringLiteral("left_arm")));
  EXPECT_FALSE(container.read(jointStatesByArmIdProvider).contains(QStringLiteral("left_arm")));
  EXPECT_FALSE(container.read(connectedArmsProvider).contains(ArmSlot::left));
  EXPECT_FALSE(container.read(stateHzBySlotProvider).contains(ArmSlot::left));
  EXPECT_FALSE(container.read(armSessionStatusBySlotProvider).contains(ArmSlot::left));
  EXPECT_EQ(container.read(activeArmSlotProvider), ArmSlot::right);
  EXPECT_EQ(container.read(activeArmIdProvider), QStringLiteral("right_arm"));
  EXPECT_EQ(container.read(communicatorProvider), rightLink);
  // The text is taken again from the remaining arm's own status, not left over from the arm that
  // went.
  EXPECT_EQ(container.read(connectionStatusProvider),
            armSessionStatusLabel(container.read(armSessionStatusBySlotProvider).value(ArmSlot::right)));
  EXPECT_EQ(container.read(connectedControllerIpProvider), QStringLiteral("127.0.0.1"));

  // Only right is left by now, so this list holds one target and the clear empties the container
  // of arms.
  clearRobotConnectionState(container, connectedRobotTargets(container));
  EXPECT_TRUE(container.read(connectedArmsProvider).empty());
  EXPECT_TRUE(container.read(connectedArmInstancesProvider).empty());
  EXPECT_EQ(container.read(communicatorProvider), nullptr);
  EXPECT_EQ(container.read(selectedRobotProvider), std::nullopt);
  EXPECT_EQ(container.read(connectionStatusProvider), QStringLiteral("未连接"));
  // The active slot goes back to left although the arm just cleared was on the right.
  EXPECT_EQ(container.read(activeArmSlotProvider), ArmSlot::left);
  EXPECT_EQ(container.read(activeArmIdProvider), std::nullopt);
  EXPECT_TRUE(container.read(armSessionStatusBySlotProvider).empty());
  EXPECT_EQ(container.read(connectedControllerIpProvider), std::nullopt);
  EXPECT_EQ(container.read(connectedProductProfileProvider), std::nullopt);
}

// Only the legacy link: clearing it resets the single-arm state and keeps the active slot.
TEST_F(ActiveArmSelectionTest, ClearingTheLegacyLinkKeepsTheActiveSlot) {
  // The single-arm providers are set directly and no slot or arm-id map is filled, so
  // connectedRobotTargets finds just the legacy link. The map below needs both "ip" and "serial"
  // for that.
  container.notifier(communicatorProvider).set(std::make_shared<FakeRobotLink>());
  container.notifier(selectedRobotProvider)
      .set(TextMap{{QStringLiteral("ip"), QStringLiteral("127.0.0.1")}, {QStringLiteral("serial"), QStringLiteral("S")}});
  container.notifier(connectionStatusProvider).set(QStringLiteral("已连接"));
  // Right is the telling value: clearing the last slotted arm sets left, so a slot that was
  // wrongly reset here would be noticed.
  container.notifier(activeArmSlotProvider).set(ArmSlot::right);
  // A pose is set first so that its absence afterwards is an effect of the clear.
  container.notifier(endEffectorPoseProvider).set(Pose{});
  clearRobotConnectionState(container, connectedRobotTargets(container));
  EXPECT_EQ(container.read(communicatorProvider), nullptr);
  EXPECT_EQ(container.read(selectedRobotProvider), std::nullopt);
  EXPECT_EQ(container.read(connectionStatusProvider), QStringLiteral("未连接"));
  EXPECT_EQ(container.read(endEffectorPoseProvider), std::nullopt);
  EXPECT_EQ(container.read(activeArmSlotProvider), ArmSlot::right);
}

// Watchers see a clear whole: the active connection never points at an arm that is gone.
TEST_F(ActiveArmSelectionTest, WatchersSeeTheClearInOneChange) {
  connect(left);
  connect(right);
  setActiveArmSlot(container, ArmSlot::left);
  std::vector<std::optional<QString>> seen;
  // Listening starts after both hand-overs and the selection, so just the changes made by the
  // clear are recorded.
  auto subscription = container.listen(activeArmConnectionProvider, [&](const std::optional<ArmConnection>& c) {
    seen.push_back(c ? std::optional<QString>(c->serial) : std::nullopt);
  });
  clearRobotConnectionState(container, {connectedRobotTargets(container)[0]});
  // Exactly one entry is allowed. Clearing map by map could have added an empty connection before
  // "SNR", and a watcher would have reacted to a state in which no arm was active.
  EXPECT_EQ(seen, (std::vector<std::optional<QString>>{QStringLiteral("SNR")}));
}

}  // namespace
}  // namespace core
