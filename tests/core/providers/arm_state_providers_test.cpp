/*
 * Writes source values into a provider container and reads back what the providers for the active
 * arm derive from them, such as its connection, label, joint state, resource key and speed mode.
 * Several sources come in three forms, by arm id, by slot and for a single arm, and the tests pin
 * which form wins. Others count listener calls to pin when a write is heard. State builds up
 * within a container, so later expectations of a test depend on its earlier writes; two table
 * tests take a new container for each row instead.
 */
#include "core/providers/arm_state_providers.h"

#include "core/providers/arm_session_status_label.h"

#include "platform/providers/providers.h"

#include <gtest/gtest.h>

namespace core {
namespace {

ArmConnection connection(ArmSlot slot, const QString& serial, const QString& armId = {},
                         ArmModel model = ArmModel::v4) {
  ArmConnection c;
  c.slot = slot;
  c.ip = QStringLiteral("127.0.0.1");
  c.serial = serial;
  c.armId = armId;
  c.armModel = model;
  return c;
}

// Only the position varies, so the fallback tests use it to mark where a value came from: 1.0 for
// the arm id, 2.0 for the slot, 3.0 for the single arm.
MotorState motor(double position) { return MotorState{position, 0.0, 0.0, true, 1}; }

ArmSessionStatus operationalStatus(bool motionReady) {
  ArmSessionStatus s;
  s.phase = ArmConnectionPhase::operational;
  s.reason = QStringLiteral("operational");
  s.motionReady = motionReady;
  return s;
}

class ArmStateProvidersTest : public ::testing::Test {
 protected:
  template <typename P, typename V>
  void set(const P& provider, V value) {
    container.notifier(provider).set(std::move(value));
  }
  platform::ProviderContainer container;
};

// Reads on an untouched container fix the defaults: no value or an empty one for what an arm would
// supply, but a usable setting for speed mode, model and control mode.
TEST_F(ArmStateProvidersTest, NothingConnected) {
  EXPECT_FALSE(container.read(activeArmConnectionProvider).has_value());
  EXPECT_EQ(container.read(activeArmConnectionStatusProvider), QStringLiteral("未连接"));
  EXPECT_TRUE(container.read(activeJointStatesProvider).empty());
  EXPECT_EQ(container.read(activeStateHzProvider), 0.0);
  EXPECT_FALSE(container.read(activeArmOperationalProvider));
  EXPECT_FALSE(container.read(activeArmResourceKeyProvider).has_value());
  EXPECT_EQ(container.read(activeCommunicatorProvider), nullptr);
  EXPECT_EQ(container.read(activeSpeedModeProvider), QStringLiteral("normal"));
  EXPECT_EQ(container.read(activeArmModelProvider), ArmModel::v4);
  EXPECT_EQ(container.read(armControlModeProvider), ArmControlMode::dynamic);
}

TEST_F(ArmStateProvidersTest, ActiveEntriesFallBackFromArmIdToSlotToSingleArm) {
  // Per source: {by arm id present, by slot present} -> which value is expected.
  struct Case {
    bool byArmId;
    bool bySlot;
    double expected;  // 1: arm id entry, 2: slot entry, 3: single-arm value
  };
  const Case cases[] = {{true, true, 1.0}, {false, true, 2.0}, {false, false, 3.0}, {true, false, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.byArmId << c.bySlot);
    // A container per row, since entries left by an earlier row would satisfy a lookup that this
    // row expects to miss.
    platform::ProviderContainer fresh;
    fresh.notifier(activeArmIdProvider).set(QStringLiteral("arm-a"));
    fresh.notifier(activeArmSlotProvider).set(ArmSlot::right);
    // The single-arm values are present in each row, so 1.0 or 2.0 comes out only if the more
    // specific entry takes precedence.
    fresh.notifier(jointStatesProvider)->updateAll({{1, motor(3.0)}});
    fresh.notifier(stateHzProvider).set(3.0);
    fresh.notifier(endEffectorPoseProvider).set(Pose{3.0});
    if (c.byArmId) {
      fresh.notifier(jointStatesByArmIdProvider).set(ByArmId<JointStates>{}.with("arm-a", {{1, motor(1.0)}}));
      fresh.notifier(stateHzByArmIdProvider).set(ByArmId<double>{}.with("arm-a", 1.0));
      fresh.notifier(endEffectorPoseByArmIdProvider).set(ByArmId<Pose>{}.with("arm-a", Pose{1.0}));
    } else {
      // Another arm's entry must not be picked.
      fresh.notifier(stateHzByArmIdProvider).set(ByArmId<double>{}.with("arm-b", 9.0));
    }
    if (c.bySlot) {
      fresh.notifier(jointStatesBySlotProvider)->updateAll(ArmSlot::right, {{1, motor(2.0)}});
      fresh.notifier(stateHzBySlotProvider).set(BySlot<double>{}.with(ArmSlot::right, 2.0));
      fresh.notifier(endEffectorPoseBySlotProvider).set(BySlot<Pose>{}.with(ArmSlot::right, Pose{2.0}));
    } else {
      // The active slot is right, so an entry for left has to be passed over; taking it would give
      // 9.0 where 1.0 or 3.0 is expected.
      fresh.notifier(stateHzBySlotProvider).set(BySlot<double>{}.with(ArmSlot::left, 9.0));
    }
    EXPECT_EQ(fresh.read(activeJointStatesProvider).at(1).position, c.expected);
    EXPECT_EQ(fresh.read(activeStateHzProvider), c.expected);
    EXPECT_EQ(fresh.read(activeEndEffectorPoseProvider)->x, c.expected);
  }
}

// The connection is what turns the single-arm value off: the gripper reads 3.0 before it and
// nothing after it, then 2.0 from the slot and 1.0 from the arm id as those entries arrive.
TEST_F(ArmStateProvidersTest, GripperOfConnectedSlotWithoutEntryIsNoneNotTheSingleArmState) {
  set(gripperStateProvider, std::optional<MotorState>(motor(3.0)));
  set(endEffectorStateProvider, std::optional<MotorState>(motor(3.0)));
  EXPECT_EQ(container.read(activeGripperStateProvider)->position, 3.0);  // nothing connected
  set(activeArmSlotProvider, ArmSlot::right);
  set(connectedArmsProvider, BySlot<ArmConnection>{}.with(ArmSlot::right, connection(ArmSlot::right, "S1")));
  EXPECT_FALSE(container.read(activeGripperStateProvider).has_value());
  EXPECT_FALSE(container.read(activeEndEffectorStateProvider).has_value());
  set(gripperStateBySlotProvider, BySlot<MotorState>{}.with(ArmSlot::right, motor(2.0)));
  EXPECT_EQ(container.read(activeGripperStateProvider)->position, 2.0);
  set(activeArmIdProvider, std::optional<QString>("arm-a"));
  set(gripperStateByArmIdProvider, ByArmId<MotorState>{}.with("arm-a", motor(1.0)));
  EXPECT_EQ(container.read(activeGripperStateProvider)->position, 1.0);
}

TEST_F(ArmStateProvidersTest, ConnectionStatusAndSessionOfTheActiveArm) {
  set(connectionStatusProvider, QStringLiteral("已连接"));
  set(connectedArmsProvider, BySlot<ArmConnection>{}.with(ArmSlot::left, connection(ArmSlot::left, "S1")));
  // Connected but no status yet: the label of no status.
  EXPECT_EQ(container.read(activeArmConnectionStatusProvider), QStringLiteral("状态同步中"));
  set(armSessionStatusBySlotProvider, BySlot<ArmSessionStatus>{}.with(ArmSlot::left, operationalStatus(false)));
  EXPECT_EQ(container.read(activeArmConnectionStatusProvider), QStringLiteral("设备未就绪：等待状态确认"));
  EXPECT_FALSE(container.read(activeArmOperationalProvider));
  // The arm-id status wins over the slot status once an arm id is active.
  set(activeArmIdProvider, std::optional<QString>("arm-a"));
  set(connectedArmInstancesProvider, ByArmId<ArmConnection>{}.with("arm-a", connection(ArmSlot::left, "S1", "arm-a")));
  set(armSessionStatusByArmIdProvider, ByArmId<ArmSessionStatus>{}.with("arm-a", operationalStatus(true)));
  // The slot's status still says that motion is not ready; reading it here would keep the earlier
  // label.
  EXPECT_EQ(container.read(activeArmConnectionStatusProvider), QStringLiteral("已连接"));
  EXPECT_TRUE(container.read(activeArmOperationalProvider));
  EXPECT_EQ(container.read(activeArmConnectionProvider)->armId, QStringLiteral("arm-a"));
  // Without a connection the plain connection text is shown.
  set(connectedArmInstancesProvider, ByArmId<ArmConnection>{});
  set(connectedArmsProvider, BySlot<ArmConnection>{});
  // This is the text written to connectionStatusProvider at the start. The arm id and both status
  // maps are still set, so a leftover status does not stand in for a connection.
  EXPECT_EQ(container.read(activeArmConnectionStatusProvider), QStringLiteral("已连接"));
}

// A still arm's frames move only the status's frame clock: what shows or checks the status hears
// nothing of them, and hears at once of a frame that changes what it reads, by arm id or by slot.
TEST_F(ArmStateProvidersTest, FollowersOfTheShownStatusHearOnlyOfChangesBeyondTheFrameClock) {
  struct Step {
    const char* name;
    ArmSessionStatus::Changes changes;
    bool heard;
    QString label;
    bool operational;
    bool notice;
  };
  // A Changes object names just the fields to replace and copyWith keeps the others, so a fault is
  // cleared with an explicit 0 and not by leaving the flags out.
  ArmSessionStatus::Changes faulted;
  faulted.faultFlags = std::optional<std::int64_t>(4);
  ArmSessionStatus::Changes cleared;
  cleared.faultFlags = std::optional<std::int64_t>(0);
  ArmSessionStatus::Changes stale;
  stale.phase = ArmConnectionPhase::stale;
  stale.reason = QStringLiteral("state_timeout");
  ArmSessionStatus::Changes back;
  back.phase = ArmConnectionPhase::operational;
  back.reason = QStringLiteral("operational");
  // The steps run in order on one status and build on each other: the flag raised in the second is
  // still there in the third, whose empty change therefore keeps the fault label and is not heard.
  const std::vector<Step> steps{
      {"still frame", {}, false, QStringLiteral("已连接"), true, false},
      {"fault raised", faulted, true, QStringLiteral("已连接 · 故障未清除"), true, false},
      {"still faulted frame", {}, false, QStringLiteral("已连接 · 故障未清除"), true, false},
      {"fault cleared", cleared, true, QStringLiteral("已连接"), true, false},
      {"frames stopped", stale, true, QStringLiteral("状态超时"), false, true},
      {"frames again", back, true, QStringLiteral("已连接"), true, false},
      {"still frame after", {}, false, QStringLiteral("已连接"), true, false},
  };
  for (const bool byArmId : {false, true}) {
    platform::ProviderContainer c;
    const QString armId = QStringLiteral("arm-a");
    c.notifier(connectedArmsProvider).set(BySlot<ArmConnection>{}.with(ArmSlot::left, connection(ArmSlot::left, "S1")));
    if (byArmId) {
      c.notifier(activeArmIdProvider).set(std::optional<QString>(armId));
      c.notifier(connectedArmInstancesProvider)
          .set(ByArmId<ArmConnection>{}.with(armId, connection(ArmSlot::left, "S1", armId)));
    }
    ArmSessionStatus status = operationalStatus(true);
    std::int64_t seq = 1;
    const auto write = [&] {
      // The clock moves on every write, even for a step with no changes: seq goes from 1 to 2 on
      // the first write, with lastOperationalAt at 40,000, and reaches 9 after the seven steps.
      status = status.copyWith({.stateSeq = ++seq, .lastOperationalAt = std::optional<std::int64_t>(seq * 20'000)});
      // As a frame writes it: both maps, each frame, in one wave.
      platform::ProviderBatch batch(c);
      // The batch lasts until the lambda returns, so both maps change as one; without it a frame
      // in the arm-id pass could be heard twice.
      if (byArmId) c.notifier(armSessionStatusByArmIdProvider).set(ByArmId<ArmSessionStatus>{}.with(armId, status));
      c.notifier(armSessionStatusBySlotProvider).set(BySlot<ArmSessionStatus>{}.with(ArmSlot::left, status));
    };
    // The first status is written before anyone listens, so this write is in none of the counts.
    write();
    int shown = 0;
    int labels = 0;
    int operational = 0;
    int notices = 0;
    int frames = 0;
    const auto count = [](int& n) { return [&n](const auto&) { ++n; }; };
    auto s1 = c.listen(activeArmSessionStatusApartFromFrameClockProvider, count(shown));
    auto s2 = c.listen(activeArmConnectionStatusProvider, count(labels));
    auto s3 = c.listen(activeArmOperationalProvider, count(operational));
    auto s4 = c.listen(activeArmLinkNoticeProvider, count(notices));
    // Follows the full status, clock included, as the control: it proves that frames did arrive in
    // the steps the other four listeners do not hear.
    auto s5 = c.listen(activeArmSessionStatusProvider, count(frames));
    for (const Step& step : steps) {
      const std::string where = std::string(step.name) + (byArmId ? " (by arm id)" : " (by slot)");
      const int before = shown;
      status = status.copyWith(step.changes);
      write();
      EXPECT_EQ(shown - before, step.heard ? 1 : 0) << where;
      // The running totals must match, so these three are heard in the same steps as the shown
      // status, even when their own value stays the same: raising a fault leaves operational at
      // true and is still heard. Each total ends at 4.
      EXPECT_EQ(labels, shown) << where;
      EXPECT_EQ(operational, shown) << where;
      EXPECT_EQ(notices, shown) << where;
      EXPECT_EQ(c.read(activeArmConnectionStatusProvider), step.label) << where;
      EXPECT_EQ(c.read(activeArmOperationalProvider), step.operational) << where;
      EXPECT_EQ(c.read(activeArmLinkNoticeProvider).has_value(), step.notice) << where;
      // The shown status is the frame's but for its clock; the frame's own status has every frame.
      const auto shownStatus = c.read(activeArmSessionStatusApartFromFrameClockProvider);
      ASSERT_TRUE(shownStatus.has_value()) << where;
      EXPECT_TRUE(shownStatus->sameApartFromFrameClock(status)) << where;
      EXPECT_EQ(shownStatus->stateSeq, 0) << where;
      EXPECT_EQ(c.read(activeArmSessionStatusProvider)->stateSeq, seq) << where;
    }
    // Seven steps give seven calls, one for each frame, in the arm-id pass too, where a frame
    // writes two maps.
    EXPECT_EQ(frames, static_cast<int>(steps.size())) << (byArmId ? "by arm id" : "by slot");
  }
}

TEST_F(ArmStateProvidersTest, ResourceKeyTable) {
  struct Case {
    std::optional<QString> activeArmId;
    std::optional<ArmConnection> slotConnection;
    std::optional<QString> key;
  };
  // An arm id is used as the key unchanged, from the active id or else from the slot's connection.
  // Without one the key is put together from side and serial, as in legacy:right:AB12. A null
  // active id counts as unset, and with no connection either there is no key.
  const Case cases[] = {
      {std::nullopt, connection(ArmSlot::right, "AB12"), QStringLiteral("legacy:right:AB12")},
      {std::nullopt, connection(ArmSlot::right, "AB12", "arm-r"), QStringLiteral("arm-r")},
      {QStringLiteral("arm-a"), std::nullopt, QStringLiteral("arm-a")},
      {QString(), connection(ArmSlot::right, "AB12"), QStringLiteral("legacy:right:AB12")},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    platform::ProviderContainer fresh;
    fresh.notifier(activeArmSlotProvider).set(ArmSlot::right);
    fresh.notifier(activeArmIdProvider).set(c.activeArmId);
    if (c.slotConnection) {
      fresh.notifier(connectedArmsProvider).set(BySlot<ArmConnection>{}.with(ArmSlot::right, *c.slotConnection));
    }
    EXPECT_EQ(fresh.read(activeArmResourceKeyProvider), c.key) << c.key.value_or("none").toStdString();
  }
}

TEST_F(ArmStateProvidersTest, TheSpeedModeInForceIsTheOperatorsWhateverTheManualControlState) {
  set(connectedArmsProvider, BySlot<ArmConnection>{}.with(ArmSlot::left, connection(ArmSlot::left, "S1")));
  set(speedModeProvider, QStringLiteral("safe"));
  EXPECT_EQ(container.read(activeSpeedModeProvider), QStringLiteral("safe"));
  // Dereferenced without a check, which relies on the connection set above. That connection has no
  // arm id, so the key is legacy:left:S1.
  const QString key = *container.read(activeArmResourceKeyProvider);
  auto manual = container.notifier(armManualControlStatesProvider);
  // A page's hold and release create and keep the arm's entry: the chosen mode stays in force.
  manual->update(key, [](ArmManualControlState s) { return s.copyWith(true); });
  EXPECT_TRUE(container.read(activeArmManualControlStateProvider).armEnabled);
  EXPECT_EQ(container.read(activeSpeedModeProvider), QStringLiteral("safe"));
  // Releasing writes false into the entry but does not remove it, as the contains check shows; an
  // entry that holds false must not change the speed mode.
  manual->update(key, [](ArmManualControlState s) { return s.copyWith(false); });
  EXPECT_FALSE(manual->stateFor(key).armEnabled);
  EXPECT_TRUE(container.read(armManualControlStatesProvider).contains(key));
  EXPECT_EQ(container.read(activeSpeedModeProvider), QStringLiteral("safe"));
  set(speedModeProvider, QStringLiteral("sport"));
  EXPECT_EQ(container.read(activeSpeedModeProvider), QStringLiteral("sport"));
  manual->reset(key);
  EXPECT_EQ(container.read(activeSpeedModeProvider), QStringLiteral("sport"));
  EXPECT_FALSE(container.read(activeArmManualControlStateProvider).armEnabled);
}

TEST_F(ArmStateProvidersTest, SpeedParamsTable) {
  const auto params = container.read(speedParamsProvider);
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params.value("safe"), (SpeedParams{5.0, 5.0, 3.0}));
  EXPECT_EQ(params.value("normal"), (SpeedParams{30.0, 50.0, 10.0}));
  EXPECT_EQ(params.value("sport"), (SpeedParams{80.0, 100.0, 20.0}));
}

TEST_F(ArmStateProvidersTest, ArmModelAndControlMode) {
  set(requestedArmControlModeProvider, ArmControlMode::precise);
  // The request is honoured with the default v4 model. With v3 below, the mode in force is dynamic
  // although the request for precise is still stored.
  EXPECT_EQ(container.read(armControlModeProvider), ArmControlMode::precise);
  set(selectedRobotProvider, std::optional<TextMap>(TextMap{{"arm_model", "v3"}}));
  EXPECT_EQ(container.read(activeArmModelProvider), ArmModel::v3);
  EXPECT_EQ(container.read(armControlModeProvider), ArmControlMode::dynamic);
  set(selectedRobotProvider, std::optional<TextMap>(TextMap{{"arm_model", "V3"}}));
  // The model text is matched with its case: v3 selects v3, while V3 is not recognised and gives
  // the default v4.
  EXPECT_EQ(container.read(activeArmModelProvider), ArmModel::v4);
  // A connection's model wins over the selected-robot map.
  set(selectedRobotProvider, std::optional<TextMap>(TextMap{{"arm_model", "v4"}}));
  set(connectedArmsProvider,
      BySlot<ArmConnection>{}.with(ArmSlot::left, connection(ArmSlot::left, "S1", {}, ArmModel::v3)));
  EXPECT_EQ(container.read(activeArmModelProvider), ArmModel::v3);
  // The request is still precise from the start of the test; a v3 from the connection overrides it
  // just as the selected robot's did.
  EXPECT_EQ(container.read(armControlModeProvider), ArmControlMode::dynamic);
}

TEST_F(ArmStateProvidersTest, ConnectedSlotForSerialTakesTheFirstInserted) {
  const auto arms = BySlot<ArmConnection>{}
                        .with(ArmSlot::right, connection(ArmSlot::right, "SAME"))
                        .with(ArmSlot::left, connection(ArmSlot::left, "SAME"));
  EXPECT_EQ(connectedSlotForSerial(arms, "SAME"), ArmSlot::right);
  EXPECT_FALSE(connectedSlotForSerial(arms, "OTHER").has_value());
  EXPECT_FALSE(connectedSlotForSerial({}, "SAME").has_value());
}

TEST_F(ArmStateProvidersTest, NotifierWritesStoreNewMapsAndAlwaysNotify) {
  int notified = 0;
  auto subscription = container.listen(jointStatesBySlotProvider,
                                       [&](const BySlot<JointStates>&) { ++notified; });
  auto bySlot = container.notifier(jointStatesBySlotProvider);
  bySlot->updateAll(ArmSlot::left, {{1, motor(1.0)}});
  // A copy taken between two writes; it must still hold just the left slot after the right one is
  // added.
  const BySlot<JointStates> before = container.read(jointStatesBySlotProvider);
  bySlot->updateAll(ArmSlot::left, {{1, motor(1.0)}});  // equal value: still notifies
  bySlot->updateAll(ArmSlot::right, {{2, motor(2.0)}});
  // Three updates give three calls, the equal second one included; subscribing itself calls
  // nothing.
  EXPECT_EQ(notified, 3);
  EXPECT_EQ(before.size(), 1u);  // the earlier value was not changed in place
  bySlot->removeSlot(ArmSlot::left);
  const auto after = container.read(jointStatesBySlotProvider);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after.contains(ArmSlot::right));
  EXPECT_EQ(notified, 4);
}

}  // namespace
}  // namespace core
