// A page's capture of an arm through the real arm-state and coordinator providers: what can be
// captured, when a capture stops being current (an arm switch, a runtime change, a reconnection
// under a new state epoch, a lost link), the "same arm" rule and the live readings.

#include "core/services/arm_command/active_control_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "coordinator_fixture.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/arm_motion_notice.h"
#include "platform/providers/providers.h"

namespace core {
namespace {

using coordinator_test::armConnection;
using platform::ProviderReader;
using testing_support::FakeRobotLink;
using testing_support::runTask;

const QString kLeft = QStringLiteral("left_arm");
const QString kRight = QStringLiteral("right_arm");

// Two calls with the same position have to compare equal, because the tests build the expected
// reading separately from the one they store.
MotorState motor(double position) {
  MotorState m;
  m.position = position;
  m.enable = true;
  return m;
}

class ActiveControlSessionTest : public ::testing::Test {
 protected:
  // What the connect step hands over, as far as captures read it.
  void connect(const ArmConnection& c, bool makeActive = true) {
    // Index 0 is the left link and 1 the right one. Connecting the same side again reuses the same
    // link object, as the reconnection test needs.
    auto& link = links[c.slot == ArmSlot::left ? 0 : 1];
    // The batch lasts until the function returns and encloses the one in activate(), so the arm
    // maps, the communicator and the active arm belong to one change.
    platform::ProviderBatch batch(container);
    container.notifier(connectedArmsProvider).update([&](auto arms) { return arms.with(c.slot, c); });
    container.notifier(connectedArmInstancesProvider).update([&](auto arms) { return arms.with(c.armId, c); });
    container.notifier(communicatorByArmIdProvider).update([&](auto byArm) {
      return byArm.with(c.armId, std::static_pointer_cast<RobotCommunicator>(link));
    });
    if (makeActive) activate(c);
  }
  // Slot and id have to move together: with only one of them set, the active arm would be
  // described by the side of one arm and the id of another.
  void activate(const ArmConnection& c) {
    platform::ProviderBatch batch(container);
    container.notifier(activeArmSlotProvider).set(c.slot);
    // An arm without an id becomes active by its slot alone. The id is cleared rather than left at
    // that of the previously active arm.
    container.notifier(activeArmIdProvider).set(c.armId.isEmpty() ? std::nullopt : std::optional<QString>(c.armId));
  }
  // Gives a reader of the container as it stands, for one-off checks. The rebuild test uses
  // ProviderReader::watching instead, to follow changes.
  ProviderReader read() { return ProviderReader::reading(container); }

  platform::ProviderContainer container;
  // Held as the fake type so that a test can call end(). The container shares ownership of the
  // same objects through the cast in connect().
  std::shared_ptr<FakeRobotLink> links[2] = {std::make_shared<FakeRobotLink>(), std::make_shared<FakeRobotLink>()};
  const ArmConnection left = armConnection(ArmSlot::left, kLeft);
  const ArmConnection right = armConnection(ArmSlot::right, kRight);
};

// A capture without a slot takes the active arm, one with a slot names its side. Either yields an
// empty optional when that arm is absent or its coordinator is unusable.
TEST_F(ActiveControlSessionTest, NothingToCaptureWithoutAnArmOrAUsableCoordinator) {
  EXPECT_FALSE(ActiveControlSession::capture(read()));
  EXPECT_FALSE(ActiveControlSession::capture(read(), ArmSlot::left));
  connect(left);
  ASSERT_TRUE(ActiveControlSession::capture(read()));
  EXPECT_FALSE(ActiveControlSession::capture(read(), ArmSlot::right));

  // Taken before the link ends, so the check below concerns the very coordinator the capture above
  // could use. It reports the loss straight after end(), with no task run in between.
  const ArmCommandCoordinatorPtr coordinator = container.read(activeArmCommandCoordinatorProvider);
  links[0]->end();  // the socket ended
  EXPECT_TRUE(coordinator->transportLost());
  EXPECT_FALSE(ActiveControlSession::capture(read()));

  // Makes the right arm active, so capturing works again although the left link has ended. That
  // isolates the second cause, a disposed coordinator.
  connect(right);
  ASSERT_TRUE(ActiveControlSession::capture(read()));
  // Disposal is a coroutine and has to run to its end before the next capture is tried.
  runTask(container.read(activeArmCommandCoordinatorProvider)->dispose());
  EXPECT_FALSE(ActiveControlSession::capture(read()));
}

TEST_F(ActiveControlSessionTest, AnArmSwitchEndsTheActiveCaptureButNotASlotCapture) {
  // The right arm is registered first and left inactive, so the later activate(right) changes the
  // active arm and nothing else.
  connect(right, /*makeActive=*/false);
  connect(left);
  const auto active = ActiveControlSession::capture(read());
  const auto bySlot = ActiveControlSession::capture(read(), ArmSlot::left);
  ASSERT_TRUE(active && bySlot);
  EXPECT_EQ(active->connection(), left);
  EXPECT_EQ(active->coordinator(), container.read(armCommandCoordinatorForArmIdProvider(kLeft)));
  // An active capture records no slot. sameSession() below still accepts the slot capture, since
  // both hold the same arm and coordinator.
  EXPECT_FALSE(active->slot().has_value());
  EXPECT_EQ(*active->currentConnection(read()), left);
  EXPECT_TRUE(active->sameSession(bySlot));

  // The active capture compares itself with whichever arm is active now, while the slot capture
  // looks up the left side and so is not affected.
  activate(right);
  EXPECT_FALSE(active->isCurrent(read()));
  EXPECT_TRUE(bySlot->isCurrent(read()));
  EXPECT_TRUE(active->ownsCoordinatorRuntime());  // the arm itself is untouched
  const auto other = ActiveControlSession::capture(read());
  ASSERT_TRUE(other);
  EXPECT_FALSE(active->sameSession(other));

  // Being current is worked out anew on each call and not remembered as lost, so returning to the
  // left arm makes the old capture valid again.
  activate(left);  // the same arm, coordinator and runtime again
  EXPECT_TRUE(active->isCurrent(read()));
}

TEST_F(ActiveControlSessionTest, ARuntimeChangeEndsOwnershipOfTheSameCoordinator) {
  connect(left);
  const auto before = ActiveControlSession::capture(read());
  ASSERT_TRUE(before);
  // The coordinator object stays and only its runtime and epoch change. Comparing coordinator
  // pointers alone would let the old capture pass as current, hence the separate ownership check.
  before->coordinator()->invalidateForRuntimeChange(QString::fromStdString(coordinator_test::kOtherRuntime),
                                                    QStringLiteral("epoch-2"));
  EXPECT_FALSE(before->ownsCoordinatorRuntime());
  EXPECT_FALSE(before->isCurrent(read()));
  // The arm record in the providers has not been touched, yet a fresh capture is accepted and
  // current: it takes the coordinator's runtime as it is now.
  const auto after = ActiveControlSession::capture(read());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->coordinator(), before->coordinator());
  EXPECT_TRUE(after->isCurrent(read()));
  // Checked in both directions, because the comparison must not depend on which capture is the
  // older. An absent session is never the same as a present one.
  EXPECT_FALSE(before->sameSession(after));
  EXPECT_FALSE(after->sameSession(before));
  EXPECT_FALSE(after->sameSession(std::nullopt));
}

TEST_F(ActiveControlSessionTest, AReconnectionUnderANewStateEpochIsAnotherArmWhoseReadingsStillFollow) {
  connect(left);
  const auto before = ActiveControlSession::capture(read());
  ASSERT_TRUE(before);
  // Differs from the first record in the state epoch alone, so that field must account for every
  // difference below.
  ArmConnection again = left;
  again.stateEpoch = QStringLiteral("epoch-2");
  connect(again);
  // Same device session: the providers keep the coordinator and rebind it to the new record.
  ASSERT_EQ(container.read(activeArmCommandCoordinatorProvider), before->coordinator());
  EXPECT_FALSE(before->isCurrent(read()));
  EXPECT_FALSE(before->ownsCoordinatorRuntime());
  const auto after = ActiveControlSession::capture(read());
  ASSERT_TRUE(after);
  EXPECT_FALSE(before->sameSession(after));

  // Readings are filed by arm id, which the reconnection kept. The outdated capture therefore
  // finds the new value of 0.5, and jointStates() does not refuse it.
  container.notifier(jointStatesByArmIdProvider).update([](auto byArm) {
    return byArm.with(kLeft, JointStates{{1, motor(0.5)}});
  });
  EXPECT_EQ(before->jointStates(read()), (JointStates{{1, motor(0.5)}}));  // so a page must check first
}

TEST_F(ActiveControlSessionTest, IsCurrentSaysWhatCurrentConnectionSays) {
  connect(right, /*makeActive=*/false);
  connect(left);
  const auto active = ActiveControlSession::capture(read());
  const auto leftSlot = ActiveControlSession::capture(read(), ArmSlot::left);
  const auto rightSlot = ActiveControlSession::capture(read(), ArmSlot::right);
  ASSERT_TRUE(active && leftSlot && rightSlot);
  // The display name plays no part in the same-arm rule, so replacing the record with this one
  // must leave all captures valid.
  ArmConnection renamed = left;
  renamed.displayName = QStringLiteral("renamed");
  // Steps build on each other and their order matters. The active capture is already false at the
  // ended left link because the step before made the right arm active.
  struct Step {
    const char* name;
    std::function<void()> change;
    bool active, left, right;  // which captures still hold after it
  };
  // The changes run in the loop below, not while the table is built, so the last one fetches the
  // right arm's coordinator only when its turn comes.
  const Step steps[] = {
      {"nothing changed", [] {}, true, true, true},
      {"the arm's record changes beyond what makes it the same arm", [&] { connect(renamed); }, true, true, true},
      {"another arm made active", [&] { activate(right); }, false, true, true},
      {"the left arm's link ends", [&] { links[0]->end(); }, false, false, true},
      {"the right arm's coordinator disposed",
       [&] { runTask(container.read(armCommandCoordinatorForSlotProvider(ArmSlot::right))->dispose()); }, false, false,
       false},
  };
  for (const Step& step : steps) {
    step.change();
    const std::pair<const std::optional<ActiveControlSession>*, bool> captures[] = {
        {&active, step.active}, {&leftSlot, step.left}, {&rightSlot, step.right}};
    // Both questions share one expected value, so the test fails if the yes-or-no answer and the
    // returned connection ever follow different rules.
    for (const auto& [session, holds] : captures) {
      EXPECT_EQ((*session)->isCurrent(read()), holds) << step.name;
      EXPECT_EQ((*session)->currentConnection(read()).has_value(), holds) << step.name;
    }
  }
}

TEST_F(ActiveControlSessionTest, TheSameArmRule) {
  // Without an arm id, the arm is known only by its side, and other fields such as the serial have
  // to tell it apart.
  const ArmConnection slotOnly = armConnection(ArmSlot::left, QString());
  struct Row {
    const char* name;
    ArmConnection a;
    ArmConnection b;
    bool same;
  };
  // Takes the connection by value, so each row gets a changed copy and the fixture's arms stay as
  // they are for the next row.
  const auto with = [](ArmConnection c, auto change) {
    change(c);
    return c;
  };
  // When both have an id, it is compared and the slot ignored; an id on one side only never
  // matches. Runtime, state epoch and end effector must agree as well, while a different
  // connection id is accepted.
  const Row rows[] = {
      {"identical", left, left, true},
      {"arm id decides, whatever the slot", left, with(left, [](auto& c) { c.slot = ArmSlot::right; }), true},
      {"another arm id", left, right, false},
      {"an arm id and a slot-only arm alike otherwise", left, slotOnly, false},
      {"a slot-only arm and an arm-id arm", slotOnly, left, false},
      {"slot-only arms alike", slotOnly, slotOnly, true},
      {"slot-only arms of another serial", slotOnly, with(slotOnly, [](auto& c) { c.serial = QStringLiteral("X"); }),
       false},
      {"another runtime", left, with(left, [](auto& c) { c.runtimeId = QStringLiteral("r2"); }), false},
      {"another state epoch", left, with(left, [](auto& c) { c.stateEpoch = QStringLiteral("e2"); }), false},
      {"another end effector", left, with(left, [](auto& c) { c.eefName = QStringLiteral("gripper"); }), false},
      {"another link only", left, with(left, [](auto& c) { c.connectionId = QStringLiteral("bridge-9"); }), true},
  };
  for (const Row& row : rows) EXPECT_EQ(_matchesConnection(row.a, row.b), row.same) << row.name;
}

TEST_F(ActiveControlSessionTest, ReadsTheCapturedArmsLiveStateAndRebuildsOnlyForItsOwnChanges) {
  // The second arm is there to produce changes that the captured one must ignore.
  connect(right, /*makeActive=*/false);
  connect(left);
  const auto session = ActiveControlSession::capture(read());
  ASSERT_TRUE(session);
  // Before any state arrives, joints read as an empty map, whereas pose and gripper read as empty
  // optionals.
  EXPECT_TRUE(session->jointStates(read()).empty());
  EXPECT_FALSE(session->pose(read()));
  EXPECT_FALSE(session->gripper(read()));

  int builds = 0;
  // The count rises on each rebuild, which shows more than the listener does: a rebuild giving an
  // equal value could otherwise go unnoticed. The value -1.0 stands for joint 1 being absent.
  const platform::Provider<double> firstJoint{[&](platform::Ref& ref) {
    ++builds;
    return session->selectJoints(ProviderReader::watching(ref), [](const JointStates& states) {
      const auto joint = states.find(1);
      return joint != states.end() ? joint->second.position : -1.0;
    });
  }};
  std::vector<double> seen;
  // The last argument asks for an immediate first call, which is why -1.0 is seen before any state
  // is set. The subscription is kept in a variable for as long as changes are expected.
  platform::Subscription watch = container.listen(
      firstJoint, [&](const double& q) { seen.push_back(q); }, true);
  EXPECT_EQ(seen, (std::vector<double>{-1.0}));
  const auto setJoints = [&](const QString& armId, JointStates states) {
    // Replaces the arm's whole joint map, so an update meant to alter joint 2 has to repeat joint
    // 1.
    container.notifier(jointStatesByArmIdProvider).update([&](auto byArm) { return byArm.with(armId, states); });
  };
  // The right arm's 0.7 leaves the selected value at -1.0, the left arm's 0.2 causes the second
  // build, and moving joint 2 from 0.0 to 0.9 selects 0.2 again, so builds stays at 2.
  setJoints(kRight, {{1, motor(0.7)}});
  setJoints(kLeft, {{1, motor(0.2)}, {2, motor(0.0)}});
  setJoints(kLeft, {{1, motor(0.2)}, {2, motor(0.9)}});  // joint 1 unchanged
  EXPECT_EQ(seen, (std::vector<double>{-1.0, 0.2}));
  EXPECT_EQ(builds, 2);

  Pose pose;
  pose.x = 0.3;
  container.notifier(endEffectorPoseByArmIdProvider).update([&](auto byArm) { return byArm.with(kLeft, pose); });
  // Only the right arm gets a gripper state, so the left capture must still report none.
  container.notifier(gripperStateByArmIdProvider).update([&](auto byArm) { return byArm.with(kRight, motor(1.0)); });
  EXPECT_EQ(session->pose(read()), pose);
  EXPECT_FALSE(session->gripper(read()));  // the other arm's
}

TEST_F(ActiveControlSessionTest, ASlotOnlyArmIsReadBySlot) {
  const ArmConnection slotOnly = armConnection(ArmSlot::right, QString());
  // Active by slot with no id, so this plain capture has to find the arm through its side.
  connect(slotOnly);
  const auto session = ActiveControlSession::capture(read());
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->isCurrent(read()));
  // Only the maps keyed by slot are filled here; a lookup by arm id would find neither reading.
  container.notifier(jointStatesBySlotProvider)->updateAll(ArmSlot::right, JointStates{{3, motor(0.4)}});
  container.notifier(gripperStateBySlotProvider).update([](auto bySlot) {
    return bySlot.with(ArmSlot::right, motor(0.6));
  });
  EXPECT_EQ(session->jointStates(read()), (JointStates{{3, motor(0.4)}}));
  EXPECT_EQ(session->gripper(read()), motor(0.6));
}

// A notice that the arm may still be moving holds until fresh state of that arm shows it stopped;
// other notices carry no check. The arm is found by its id, or by its side when it has none.
TEST_F(ActiveControlSessionTest, AMotionNoticeHoldsUntilFreshStateOfItsArmShowsItStopped) {
  // One arm has an id and the other only a side, so the loop below covers both ways of finding the
  // status.
  ArmConnection bySide = armConnection(ArmSlot::right, QString());
  // Neither arm is made active: the notice follows the arm of the session it is given, hence the
  // captures by slot.
  connect(left, false);
  connect(bySide, false);
  const auto statusOf = [](ArmConnectionPhase phase, const char* stopState) {
    ArmSessionStatus status;
    status.phase = phase;
    status.stopState = QString::fromLatin1(stopState);
    return status;
  };
  struct Row {
    const char* name;
    std::optional<ArmSessionStatus> status;
    bool holds;
  };
  // Only the last row lifts the notice. A confirmed stop counts just in the operational phase;
  // with stale or disconnected state it may describe the arm before the latest motion.
  const Row rows[] = {
      {"no state yet", std::nullopt, true},
      {"frames still away", statusOf(ArmConnectionPhase::stale, "CONFIRMED"), true},
      {"link lost", statusOf(ArmConnectionPhase::disconnected, "CONFIRMED"), true},
      {"fresh state, moving", statusOf(ArmConnectionPhase::operational, "RUNNING"), true},
      {"fresh state, stop unknown", statusOf(ArmConnectionPhase::operational, "UNKNOWN"), true},
      {"fresh state, stopped", statusOf(ArmConnectionPhase::operational, "CONFIRMED"), false},
  };
  for (const ArmSlot slot : {ArmSlot::left, ArmSlot::right}) {
    const std::optional<ActiveControlSession> session = ActiveControlSession::capture(read(), slot);
    ASSERT_TRUE(session);
    // Checks that the returned function itself is empty, meaning this reason has nothing to
    // re-check. It is not the result of calling it.
    EXPECT_FALSE(armMotionNoticeStillTrue(container, ArmCommandException(QStringLiteral("fault_active")), session));
    for (const char* reason : {"motion_state_unconfirmed", "motion_completion_unconfirmed"}) {
      // Built once and then called after each status change, so it has to read the container at
      // every call and not keep the status it first saw.
      const std::function<bool()> holds =
          armMotionNoticeStillTrue(container, ArmCommandException(QString::fromLatin1(reason)), session);
      ASSERT_TRUE(holds) << reason;
      // The first row removes the status, so the confirmed stop left by the previous reason's last
      // row does not carry over.
      for (const Row& row : rows) {
        // The left arm's status is read by its id, the right one's by its side.
        if (slot == ArmSlot::left) {
          container.notifier(armSessionStatusByArmIdProvider).update([&](auto byArm) {
            return row.status ? byArm.with(kLeft, *row.status) : byArm.without(kLeft);
          });
        } else {
          container.notifier(armSessionStatusBySlotProvider).update([&](auto bySlot) {
            return row.status ? bySlot.with(slot, *row.status) : bySlot.without(slot);
          });
        }
        EXPECT_EQ(holds(), row.holds) << name(slot).toStdString() << " " << reason << ": " << row.name;
      }
    }
  }
}

}  // namespace
}  // namespace core
