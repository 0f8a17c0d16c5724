// The coordinator providers: making, caching, rebinding and replacing each arm's coordinator,
// its callbacks, and the last command failure by slot.

#include "core/services/arm_command/arm_command_coordinator_providers.h"

#include "core/services/arm_command/arm_command_coordinator_cache.h"
#include "coordinator_fixture.h"
#include "platform/providers/providers.h"

#include <gtest/gtest.h>

namespace core {
namespace {

using coordinator_test::armConnection;
using coordinator_test::FakeController;
using coordinator_test::failureOf;
using coordinator_test::Json;
using coordinator_test::jointMove;
using testing_support::FakeRobotLink;
using testing_support::runTask;

const QString kLeftArm = QStringLiteral("left_arm");
const QString kRightArm = QStringLiteral("right_arm");
const QString kProvidersOwner = QStringLiteral("tessel_gui:test:1");

ArmSessionStatus status(bool motionReady) {
  ArmSessionStatus s;
  s.phase = ArmConnectionPhase::operational;
  s.reason = QStringLiteral("operational");
  s.motionReady = motionReady;
  return s;
}

class CoordinatorProvidersTest : public ::testing::Test {
 protected:
  // The parts of the connect step's hand-over that the providers read.
  void connect(const ArmConnection& c, const std::shared_ptr<FakeRobotLink>& link, bool makeActive = true) {
    platform::ProviderBatch batch(container);
    container.notifier(connectedArmsProvider).update([&](auto arms) { return arms.with(c.slot, c); });
    container.notifier(connectedArmInstancesProvider).update([&](auto arms) { return arms.with(c.armId, c); });
    if (link) setLink(c.armId, link);
    if (makeActive) {
      container.notifier(activeArmSlotProvider).set(c.slot);
      container.notifier(activeArmIdProvider).set(c.armId);
    }
  }
  void setLink(const QString& armId, const std::shared_ptr<FakeRobotLink>& link) {
    container.notifier(communicatorByArmIdProvider).update([&](auto links) {
      return links.with(armId, std::static_pointer_cast<RobotCommunicator>(link));
    });
  }
  void disconnect(const ArmConnection& c) {
    platform::ProviderBatch batch(container);
    container.notifier(connectedArmsProvider).update([&](auto arms) { return arms.without(c.slot); });
    container.notifier(connectedArmInstancesProvider).update([&](auto arms) { return arms.without(c.armId); });
    container.notifier(communicatorByArmIdProvider).update([&](auto links) { return links.without(c.armId); });
  }
  void setStatus(const QString& armId, bool motionReady) {
    container.notifier(armSessionStatusByArmIdProvider).update([&](auto s) { return s.with(armId, status(motionReady)); });
  }
  ArmCommandCoordinatorPtr forArm(const QString& armId) {
    return container.read(armCommandCoordinatorForArmIdProvider(armId));
  }

  platform::ProviderContainer container;
  std::shared_ptr<FakeRobotLink> link = std::make_shared<FakeRobotLink>();
  FakeController controller{link};
};

TEST_F(CoordinatorProvidersTest, MadeOnceTheConnectionAndTheLinkAreKnown) {
  const ArmConnection left = armConnection(ArmSlot::left, kLeftArm);
  // Watched like the shell does, so the member rebuilds when the link arrives.
  std::vector<ArmCommandCoordinatorPtr> seen;
  platform::Subscription watch = container.listen(
      activeArmCommandCoordinatorProvider, [&](const ArmCommandCoordinatorPtr& c) { seen.push_back(c); }, true);
  connect(left, nullptr);
  EXPECT_EQ(forArm(kLeftArm), nullptr);
  EXPECT_EQ(container.read(activeArmCommandCoordinatorProvider), nullptr);

  setLink(kLeftArm, link);
  const ArmCommandCoordinatorPtr made = forArm(kLeftArm);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->communicator(), link);
  EXPECT_EQ(made->connection(), left);
  EXPECT_EQ(seen.back(), made);
  EXPECT_EQ(container.read(armCommandCoordinatorForSlotProvider(ArmSlot::left)), made);
  EXPECT_EQ(container.read(armCommandCoordinatorCacheProvider)->arm(kLeftArm), made);
  // A slot without a connection has none; the right arm gets its own.
  EXPECT_EQ(container.read(armCommandCoordinatorForSlotProvider(ArmSlot::right)), nullptr);
  const auto rightLink = std::make_shared<FakeRobotLink>();
  connect(armConnection(ArmSlot::right, kRightArm), rightLink, /*makeActive=*/false);
  const ArmCommandCoordinatorPtr right = container.read(armCommandCoordinatorForSlotProvider(ArmSlot::right));
  ASSERT_NE(right, nullptr);
  EXPECT_NE(right, made);
  EXPECT_EQ(container.read(activeArmCommandCoordinatorProvider), made);
  // Without an active arm id the active slot decides.
  container.notifier(activeArmIdProvider).set(std::nullopt);
  container.notifier(activeArmSlotProvider).set(ArmSlot::right);
  EXPECT_EQ(container.read(activeArmCommandCoordinatorProvider), right);
}

TEST_F(CoordinatorProvidersTest, SameSessionReusesTheCoordinatorAnotherReplacesIt) {
  const ArmConnection left = armConnection(ArmSlot::left, kLeftArm);
  connect(left, link);
  const ArmCommandCoordinatorPtr first = forArm(kLeftArm);
  ASSERT_NE(first, nullptr);

  // Reconnected to the same runtime: new connection record and link, same coordinator.
  ArmConnection again = left;
  again.connectionId = QStringLiteral("bridge-2");
  again.stateSeq = 900;
  const auto secondLink = std::make_shared<FakeRobotLink>();
  disconnect(left);
  EXPECT_EQ(forArm(kLeftArm), first);  // a disconnected arm's coordinator stays cached
  EXPECT_EQ(container.read(armCommandCoordinatorForSlotProvider(ArmSlot::left)), nullptr);
  connect(again, secondLink);
  EXPECT_EQ(forArm(kLeftArm), first);
  EXPECT_FALSE(first->disposed());
  EXPECT_EQ(first->connection(), again);
  EXPECT_TRUE(testing_support::waitUntil([&] { return first->communicator() == secondLink; }));

  // The controller restarted (another runtime id): the old one is disposed, a new one made.
  ArmConnection restarted = again;
  restarted.runtimeId = QString::fromStdString(coordinator_test::kOtherRuntime);
  connect(restarted, secondLink);
  const ArmCommandCoordinatorPtr replacement = forArm(kLeftArm);
  ASSERT_NE(replacement, nullptr);
  EXPECT_NE(replacement, first);
  EXPECT_TRUE(testing_support::waitUntil([&] { return first->disposed(); }));
  EXPECT_EQ(replacement->connection(), restarted);

  // Disposing the scope disposes what the cache holds.
  runTask(container.disposeAsync());
  EXPECT_TRUE(replacement->disposed());
}

TEST_F(CoordinatorProvidersTest, OperationalCheckReadsTheArmsSessionOfTheCurrentBuild) {
  const ArmConnection left = armConnection(ArmSlot::left, kLeftArm);
  connect(left, link);
  platform::Subscription watch = container.listen(activeArmCommandCoordinatorProvider, [](const auto&) {});
  const ArmCommandCoordinatorPtr coordinator = forArm(kLeftArm);
  EXPECT_EQ(failureOf(coordinator->send(jointMove(), kProvidersOwner)).reason(), QStringLiteral("arm_not_operational"));
  setStatus(kLeftArm, /*motionReady=*/false);
  EXPECT_EQ(failureOf(coordinator->send(jointMove(), kProvidersOwner)).reason(), QStringLiteral("arm_not_operational"));
  setStatus(kLeftArm, /*motionReady=*/true);
  EXPECT_EQ(runTask(coordinator->send(jointMove(), kProvidersOwner)).type, ArmCommandResultType::completed);

  // A superseded build's callbacks are silent: an old Ref bound last reads "not operational".
  platform::Ref stale;
  {
    const platform::Provider<int> probe{[&stale](platform::Ref& ref) {
      stale = ref;
      return 0;
    }};
    platform::ProviderContainer other;
    other.read(probe);
  }
  _bindArmIdCoordinatorCallbacks(stale, kLeftArm, coordinator);
  EXPECT_EQ(failureOf(coordinator->send(jointMove(), kProvidersOwner)).reason(), QStringLiteral("arm_not_operational"));
  EXPECT_TRUE(container.read(armCommandErrorBySlotProvider).empty());
}

TEST_F(CoordinatorProvidersTest, LastFailureBySlotAndItsClearing) {
  const ArmConnection left = armConnection(ArmSlot::left, kLeftArm);
  connect(left, link);
  platform::Subscription watch = container.listen(activeArmCommandCoordinatorProvider, [](const auto&) {});
  const ArmCommandCoordinatorPtr coordinator = forArm(kLeftArm);
  int errorWrites = 0;
  platform::Subscription writes = container.listen(armCommandErrorBySlotProvider, [&](const auto&) { ++errorWrites; });

  // A failure of a controller reply carries the empty session id.
  controller.handlers["recover_fault"] = [](const Json& request) {
    return FakeController::rejection(request, "fault_active");
  };
  EXPECT_EQ(failureOf(coordinator->send(Json{{"type", "recover_fault"}}, kProvidersOwner)).reason(), QStringLiteral("fault_active"));
  std::optional<ArmCommandException> shown = container.read(activeArmCommandErrorProvider);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->reason(), QStringLiteral("fault_active"));
  EXPECT_EQ(shown->sessionId(), QString(""));
  EXPECT_EQ(container.read(armCommandErrorBySlotProvider).find(ArmSlot::left)->reason(), QStringLiteral("fault_active"));

  // Hidden while no arm is connected in the active slot, shown again once one is.
  disconnect(left);
  EXPECT_FALSE(container.read(activeArmCommandErrorProvider).has_value());
  connect(left, link);
  EXPECT_TRUE(container.read(activeArmCommandErrorProvider).has_value());
  // Another slot's failure is not the active arm's.
  container.notifier(activeArmSlotProvider).set(ArmSlot::right);
  EXPECT_FALSE(container.read(activeArmCommandErrorProvider).has_value());
  container.notifier(activeArmSlotProvider).set(ArmSlot::left);

  // The next accepted command clears it; every acceptance writes the map.
  controller.handlers.clear();
  const int before = errorWrites;
  runTask(coordinator->send(Json{{"type", "recover_fault"}}, kProvidersOwner));
  EXPECT_FALSE(container.read(activeArmCommandErrorProvider).has_value());
  runTask(coordinator->send(Json{{"type", "recover_fault"}}, kProvidersOwner));
  EXPECT_EQ(errorWrites, before + 2);

  // A failure raised before anything is sent has no session id and is shown as it is.
  EXPECT_EQ(failureOf(coordinator->send(Json{{"type", "move_once"}}, kProvidersOwner)).reason(),
            container.read(activeArmCommandErrorProvider)->reason());
  EXPECT_FALSE(container.read(activeArmCommandErrorProvider)->sessionId().has_value());
}

TEST_F(CoordinatorProvidersTest, SameDeviceComparesIdentityOnly) {
  const ArmConnection base = armConnection(ArmSlot::left, kLeftArm);
  ArmConnection other = base;
  other.connectionId = QStringLiteral("bridge-9");
  other.stateEpoch = QStringLiteral("epoch-9");
  other.displayName = QStringLiteral("renamed");
  EXPECT_TRUE(_sameCoordinatorDevice(base, other));
  const std::function<void(ArmConnection&)> changes[] = {
      [](ArmConnection& c) { c.armId = kRightArm; },
      [](ArmConnection& c) { c.serial = QStringLiteral("SIMARM0009"); },
      [](ArmConnection& c) { c.slot = ArmSlot::right; },
      [](ArmConnection& c) { c.resource = QStringLiteral("other"); },
      [](ArmConnection& c) { c.runtimeId = QString::fromStdString(coordinator_test::kOtherRuntime); },
  };
  int index = 0;
  for (const auto& change : changes) {
    ArmConnection changed = base;
    change(changed);
    EXPECT_FALSE(_sameCoordinatorDevice(base, changed)) << "change " << index;
    ++index;
  }
}

}  // namespace
}  // namespace core

namespace coordinator_test {
namespace {

// The coordinator keeps the state stream's own decode of a frame instead of a copy, and passes state
// frames by without reading them again; a state frame wrapper that also calls itself a hello is
// still read as the hello it claims to be.
TEST_F(CoordinatorTest, StateFramesAreSharedWithTheStateStreamAndHellosStillRead) {
  const Json inner{{"type", "full_arm_state"}, {"serial_number", "SIMARM0001"}, {"state_seq", 5}, {"runtime_id", kRuntime}};
  const QString text = QString::fromStdString(Json{{"type", "state_frame"}, {"frame", inner.dump()}}.dump());
  link->injectText(text);
  ASSERT_TRUE(coordinator->lastStateFrame());
  EXPECT_EQ(coordinator->lastStateFrame()->map(), inner);
  EXPECT_EQ(coordinator->lastStateFrame(), link->stateStream().frame(text));

  link->inject(Json{{"type", "state_frame"}, {"kind", "session_hello"}, {"runtime_id", kOtherRuntime}, {"frame", inner.dump()}});
  EXPECT_EQ(coordinator->effectiveRuntimeId(), QString::fromStdString(kOtherRuntime));
}

}  // namespace
}  // namespace coordinator_test
