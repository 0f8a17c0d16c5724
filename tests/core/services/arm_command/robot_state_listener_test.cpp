// The state listener on an in-memory link: the frame guard, the session status, joints, gripper,
// diagnostics, pose and rate, the watchdog, runtime changes and malformed frames. Time is a
// ManualClock.

#include "core/services/arm_command/robot_state_listener.h"

#include "core/providers/arm_state_providers.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/discovery/arm_connect_handover.h"
#include "core/services/arm_command/arm_state_session_guard.h"
#include "platform/async/clock.h"
#include "platform/async/uncaught_error.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "support/fake_robot_link.h"

#include <gtest/gtest.h>

#include <memory>

namespace core {
namespace {

using namespace std::chrono_literals;
using Json = platform::ordered_json;
using testing_support::FakeRobotLink;
using testing_support::runTask;

const std::string kRuntime = "0123456789abcdef0123456789abcdef";
const std::string kNewRuntime = "fedcba9876543210fedcba9876543210";

ArmConnection armConnection(ArmSlot slot, const QString& armId, const QString& serial) {
  ArmConnection c;
  c.slot = slot;
  c.ip = QStringLiteral("127.0.0.1");
  c.serial = serial;
  c.armId = armId;
  c.resource = armId.isEmpty() ? QStringLiteral("arm") : armId;
  c.connectionId = QStringLiteral("bridge-") + serial;
  c.stateEpoch = QStringLiteral("epoch-1");
  c.stateSeq = 10;
  c.runtimeId = QString::fromStdString(kRuntime);
  c.anchorId = QStringLiteral("anchor-1");
  c.validForNs = 3'000'000'000;
  c.discreteTargetTtlNs = 1'000'000'000;
  return c;
}

Json joint(const Json& canId, double position) {
  return Json{{"can_id", canId}, {"position", position}, {"velocity", 0.0}, {"torque", 0.0},
              {"enable", true},   {"mode", 1}};
}

Json motorJson(double position) {
  return Json{{"position", position}, {"velocity", 0.0}, {"torque", 0.0}, {"enable", true}, {"mode", 1}};
}

Json diagnostic(const char* code) {
  return Json{{"layer", "driver_layer"}, {"severity", "error"}, {"code", code}, {"can_id", 2},
              {"timestamp_us", 1}, {"sequence", 1}};
}

class RobotStateListenerTest : public ::testing::Test {
 protected:
  RobotStateListenerTest() {
    writeOperationalArm(container, left, link);
    live = container.listen(robotStateListenerProvider, [](const std::monostate&) {});
  }

  // A full state frame of `c`'s session with sequence `seq`, operational, six joints.
  static Json frame(const ArmConnection& c, std::int64_t seq) {
    Json joints = Json::array();
    for (int id = 1; id <= 6; ++id) joints.push_back(joint(id, 0.1 * id));
    return Json{{"type", "full_arm_state"},
                {"serial_number", c.serial.toStdString()},
                {"bridge_connection_id", c.connectionId.toStdString()},
                {"state_epoch", c.stateEpoch.toStdString()},
                {"state_seq", seq},
                {"runtime_id", c.runtimeId.toStdString()},
                {"operational", true},
                {"joints", joints}};
  }
  Json next(Json changes = Json::object(), const ArmConnection* of = nullptr) {
    Json f = frame(of != nullptr ? *of : left, ++seq);
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      if (it.value().is_null()) {
        f.erase(it.key());
      } else {
        f[it.key()] = it.value();
      }
    }
    return f;
  }
  void send(const Json& f, const std::shared_ptr<FakeRobotLink>& on = nullptr) { (on ? on : link)->injectStateFrame(f); }

  ArmSessionStatus slotStatus(ArmSlot slot = ArmSlot::left) {
    return container.read(armSessionStatusBySlotProvider).value(slot).value_or(ArmSessionStatus{});
  }
  ArmSessionStatus armStatus(const QString& armId = QStringLiteral("left_arm")) {
    return container.read(armSessionStatusByArmIdProvider).value(armId).value_or(ArmSessionStatus{});
  }

  platform::ManualClock clock{1'700'000'000'000'000, 5'000'000};
  platform::ScopedClockOverride useClock{clock};
  platform::ProviderContainer container;
  std::shared_ptr<FakeRobotLink> link = std::make_shared<FakeRobotLink>();
  ArmConnection left = armConnection(ArmSlot::left, QStringLiteral("left_arm"), QStringLiteral("SN-L"));
  std::int64_t seq = 10;
  platform::Subscription live;
};

TEST(ArmStateSessionGuardTest, DecisionsInTheirOrder) {
  const Json good{{"type", "full_arm_state"}, {"serial_number", "SN"}, {"bridge_connection_id", "b1"},
                  {"state_epoch", "e1"},      {"state_seq", 6}};
  struct Row {
    const char* name;
    Json changes;
    const char* reason;
  };
  const Row rows[] = {
      {"accepted", Json::object(), "state_frame"},
      {"other type", {{"type", "pong"}}, "wrong_serial_or_state_type"},
      {"other serial (and bridge)", {{"serial_number", "SX"}, {"bridge_connection_id", "b2"}}, "wrong_serial_or_state_type"},
      {"serial as number", {{"serial_number", 5}}, "wrong_serial_or_state_type"},
      {"other bridge (and epoch)", {{"bridge_connection_id", "b2"}, {"state_epoch", "e2"}}, "bridge_connection_mismatch"},
      {"other epoch (and sequence)", {{"state_epoch", "e2"}, {"state_seq", 1}}, "state_epoch_mismatch"},
      {"same sequence", {{"state_seq", 5}}, "state_sequence_not_increasing"},
      {"sequence as float", {{"state_seq", 6.0}}, "state_sequence_not_increasing"},
      {"sequence as text", {{"state_seq", "6"}}, "state_sequence_not_increasing"},
  };
  for (const Row& row : rows) {
    ArmStateSessionGuard guard(QStringLiteral("SN"), QStringLiteral("b1"), QStringLiteral("e1"), 5);
    Json f = good;
    f.update(row.changes);
    const ArmStateFrameDecision decision = guard.accept(f);
    EXPECT_EQ(decision.reason, QString::fromLatin1(row.reason)) << row.name;
    EXPECT_EQ(decision.accepted, std::string(row.reason) == "state_frame") << row.name;
    EXPECT_EQ(guard.stateSeq(), decision.accepted ? 6 : 5) << row.name;
  }
}

TEST(ParseCanIdTest, Forms) {
  const struct {
    Json value;
    std::optional<std::int64_t> id;
  } rows[] = {{3, 3}, {3.0, 3}, {3.9, 3}, {"0x03", 3}, {" 0X0a ", 10}, {" 7 ", 7}, {"-2", -2},
              {"0x", std::nullopt}, {"three", std::nullopt}, {"", std::nullopt}, {true, std::nullopt},
              {Json(), std::nullopt}, {Json::array({3}), std::nullopt}};
  for (const auto& row : rows) EXPECT_EQ(_parseCanId(row.value), row.id) << row.value.dump();
}

TEST_F(RobotStateListenerTest, SessionStatusFollowsTheFrames) {
  Json nineDiagnostics = Json::array({"not an object"});
  for (int i = 0; i < 9; ++i) nineDiagnostics.push_back(diagnostic(i == 8 ? "NINTH" : "DRIVER_STALE_COMMAND"));
  struct Row {
    const char* name;
    Json changes;
    const char* reason;
    bool motionReady;
    std::optional<std::int64_t> faultFlags;
    const char* stopState;
  };
  // Applied in order: each row's status builds on the one before.
  const Row rows[] = {
      {"not operational, no reason", {{"operational", false}}, "device_not_ready", false, std::nullopt, "UNKNOWN"},
      {"not operational with a reason", {{"operational", false}, {"state_reason", "estop"}}, "estop", false, std::nullopt, "UNKNOWN"},
      {"a reason that is no text", {{"operational", false}, {"state_reason", 7}}, "7", false, std::nullopt, "UNKNOWN"},
      {"an empty reason", {{"operational", false}, {"state_reason", ""}}, "device_not_ready", false, std::nullopt, "UNKNOWN"},
      {"operational wins over its reason", {{"state_reason", "estop"}}, "operational", true, std::nullopt, "UNKNOWN"},
      {"fault flags and stop state",
       {{"operational_detail", {{"fault_flags", 32}}}, {"execution", {{"stop_state", "CONFIRMED"}}}},
       "operational", true, 32, "CONFIRMED"},
      {"flags kept without a detail", Json::object(), "operational", true, 32, "UNKNOWN"},
      {"flags kept when not an integer", {{"operational_detail", {{"fault_flags", "8"}}}}, "operational", true, 32, "UNKNOWN"},
      {"flags 0 clear them", {{"operational_detail", {{"fault_flags", 0}}}}, "operational", true, 0, "UNKNOWN"},
  };
  for (const Row& row : rows) {
    send(next(row.changes));
    for (const ArmSessionStatus& s : {slotStatus(), armStatus()}) {
      EXPECT_EQ(s.phase, ArmConnectionPhase::operational) << row.name;
      EXPECT_EQ(s.reason, QString::fromLatin1(row.reason)) << row.name;
      EXPECT_EQ(s.motionReady, row.motionReady) << row.name;
      EXPECT_EQ(s.faultFlags, row.faultFlags) << row.name;
      EXPECT_EQ(s.stopState, QString::fromLatin1(row.stopState)) << row.name;
      EXPECT_EQ(s.stateSeq, seq) << row.name;
      EXPECT_EQ(s.lastOperationalAt, clock.wallMicros()) << row.name;
    }
  }
  EXPECT_EQ(container.read(connectionStatusProvider), QStringLiteral("已连接"));

  Json joints = frame(left, 0)["joints"];
  joints[1]["valid"] = false;
  send(next({{"controller_diagnostics", nineDiagnostics}, {"fault_diagnostic", {{"reason", "latched_fault"}}}, {"joints", joints}}));
  const ArmSessionStatus s = slotStatus();
  ASSERT_EQ(s.controllerDiagnostics.size(), 8u);
  EXPECT_EQ(s.controllerDiagnostics.back().code, QStringLiteral("DRIVER_STALE_COMMAND"));
  EXPECT_EQ(s.faultDiagnostic, Json({{"reason", "latched_fault"}}));
  EXPECT_EQ(s.invalidFeedbackJoints, std::vector<int>{2});
  // The next frame without them clears them.
  send(next());
  EXPECT_TRUE(slotStatus().controllerDiagnostics.empty());
  EXPECT_EQ(slotStatus().faultDiagnostic, Json::object());
  EXPECT_TRUE(slotStatus().invalidFeedbackJoints.empty());
}

TEST_F(RobotStateListenerTest, GuardDropsFramesOfOtherSessionsAndOldSequences) {
  send(next());
  const std::int64_t accepted = seq;
  int writes = 0;
  platform::Subscription count = container.listen(armSessionStatusBySlotProvider, [&](const auto&) { ++writes; });

  send(frame(left, accepted));  // the same sequence again
  Json lower = frame(left, accepted - 5);
  send(lower);
  send(next({{"serial_number", "SN-X"}}));
  send(next({{"bridge_connection_id", "bridge-X"}}));
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(slotStatus().stateSeq, accepted);

  // A frame of another epoch without a trustworthy identity (runtime id in capitals): stale.
  QString upper = QString::fromStdString(kNewRuntime).toUpper();
  send(next({{"state_epoch", "epoch-2"}, {"runtime_id", upper.toStdString()}}));
  EXPECT_EQ(slotStatus().phase, ArmConnectionPhase::stale);
  EXPECT_EQ(slotStatus().reason, QStringLiteral("state_epoch_mismatch"));
  EXPECT_EQ(slotStatus().stateSeq, accepted);
  EXPECT_FALSE(slotStatus().motionReady);
  EXPECT_EQ(container.read(connectionStatusProvider), QStringLiteral("状态超时"));
  // A later frame of the session is accepted again.
  send(next());
  EXPECT_EQ(slotStatus().phase, ArmConnectionPhase::operational);
  EXPECT_EQ(slotStatus().stateSeq, seq);
}

TEST_F(RobotStateListenerTest, NewRuntimeInvalidatesTheCoordinatorAndIsAccepted) {
  const ArmCommandCoordinatorPtr coordinator = container.read(activeArmCommandCoordinatorProvider);
  ASSERT_NE(coordinator, nullptr);
  send(next({{"joints", Json::array({joint(1, 0.5)})}}));
  // A request waiting for its reply (the link answers nothing).
  auto pending = coordinator->send(Json{{"type", "recover_fault"}}, QStringLiteral("tessel_gui:test:1"));
  ASSERT_TRUE(testing_support::waitUntil([&] { return coordinator->pendingReplyCount() == 1; }));
  const std::int64_t generation = coordinator->runtimeGeneration();

  // The controller restarted: new runtime and epoch, and its sequence starts again.
  seq = 1;
  Json restarted = next({{"runtime_id", kNewRuntime}, {"state_epoch", "epoch-9"}, {"joints", Json::array({joint(1, 0.7)})}});
  send(restarted);
  EXPECT_EQ(coordinator->runtimeGeneration(), generation + 1);
  EXPECT_EQ(coordinator->effectiveRuntimeId(), QString::fromStdString(kNewRuntime));
  try {
    runTask(std::move(pending));
    ADD_FAILURE() << "the pending request did not fail";
  } catch (const ArmCommandException& error) {
    EXPECT_EQ(error.reason(), QStringLiteral("runtime_restarted"));
  }
  EXPECT_EQ(slotStatus().phase, ArmConnectionPhase::operational);
  EXPECT_EQ(slotStatus().stateSeq, 2);
  EXPECT_EQ(container.read(activeJointStatesProvider).at(1).position, 0.7);
  // The new runtime's next frame tells the coordinator nothing more.
  send(next({{"runtime_id", kNewRuntime}, {"state_epoch", "epoch-9"}}));
  EXPECT_EQ(slotStatus().stateSeq, 3);
  EXPECT_EQ(coordinator->runtimeGeneration(), generation + 1);
}

TEST_F(RobotStateListenerTest, WatchdogMarksStaleOnceAndTheNextFrameRecovers) {
  send(next({{"operational_detail", {{"fault_flags", 8}}}, {"execution", {{"stop_state", "CONFIRMED"}}}}));
  const ArmSessionStatus before = slotStatus();
  int writes = 0;
  platform::Subscription count = container.listen(armSessionStatusBySlotProvider, [&](const auto&) { ++writes; });

  clock.advance(500ms);  // ticks at 250 and 500 ms: not more than 500 ms yet
  EXPECT_EQ(writes, 0);
  clock.advance(250ms);
  EXPECT_EQ(writes, 1);
  const ArmSessionStatus stale = slotStatus();
  EXPECT_EQ(stale.phase, ArmConnectionPhase::stale);
  EXPECT_EQ(stale.reason, QStringLiteral("state_timeout"));
  EXPECT_FALSE(stale.motionReady);
  // What the last operational status knew stays.
  EXPECT_EQ(stale.stateSeq, before.stateSeq);
  EXPECT_EQ(stale.lastOperationalAt, before.lastOperationalAt);
  EXPECT_EQ(stale.faultFlags, 8);
  EXPECT_EQ(stale.stopState, QStringLiteral("CONFIRMED"));
  EXPECT_EQ(armStatus().phase, ArmConnectionPhase::stale);
  EXPECT_EQ(container.read(connectionStatusProvider), QStringLiteral("状态超时"));
  EXPECT_FALSE(container.read(activeArmOperationalProvider));

  clock.advance(2s);  // more ticks write nothing
  EXPECT_EQ(writes, 1);
  send(next());
  EXPECT_EQ(slotStatus().phase, ArmConnectionPhase::operational);
  EXPECT_TRUE(container.read(activeArmOperationalProvider));
  // The end of the link marks the session lost on the next turn, with no state rate; the
  // watchdog does not rewrite it.
  link->end();
  ASSERT_TRUE(testing_support::waitUntil([&] { return slotStatus().phase == ArmConnectionPhase::disconnected; }));
  EXPECT_EQ(slotStatus().reason, QStringLiteral("link_lost"));
  EXPECT_EQ(armStatus().phase, ArmConnectionPhase::disconnected);
  EXPECT_EQ(container.read(connectionStatusProvider), QStringLiteral("未连接"));
  EXPECT_EQ(container.read(stateHzProvider), 0.0);
  clock.advance(750ms);
  EXPECT_EQ(slotStatus().phase, ArmConnectionPhase::disconnected);
}

// A held-up loop is not a silent controller: the frame that waited behind the hold-up, however
// long, is read before the next tick decides. A silence is still called by the tick after a late
// one, when that is late as well.
TEST_F(RobotStateListenerTest, ALateWatchdogTickAfterAHeldUpLoopLetsTheWaitingFrameInFirst) {
  send(next());          // the first frame starts the watchdog
  clock.stall(700ms);    // held up before its first tick
  clock.advance(0ms);    // the first tick runs late, 700 ms after the frame: late against the start
  EXPECT_EQ(slotStatus().phase, ArmConnectionPhase::operational);
  send(next());
  clock.advance(250ms);  // an on-time tick
  clock.stall(700ms);    // the loop is held up; the controller's frames wait unread
  clock.advance(0ms);    // the missed tick runs late, 950 ms after the last frame read
  EXPECT_EQ(slotStatus().phase, ArmConnectionPhase::operational);
  send(next());          // the waiting frame is read
  clock.advance(250ms);  // the next tick is on time and sees it
  EXPECT_EQ(slotStatus().phase, ArmConnectionPhase::operational);
  // A shorter hold-up over a tick's time is one as well.
  clock.advance(10ms);
  clock.stall(400ms);
  clock.advance(0ms);  // 160 ms late, 660 ms after the last frame read
  EXPECT_EQ(slotStatus().phase, ArmConnectionPhase::operational);
  send(next());
  clock.advance(250ms);
  EXPECT_EQ(slotStatus().phase, ArmConnectionPhase::operational);

  // Silence: the next on-time tick past the limit decides.
  clock.advance(500ms);
  EXPECT_EQ(slotStatus().phase, ArmConnectionPhase::stale);
  send(next());
  ASSERT_EQ(slotStatus().phase, ArmConnectionPhase::operational);

  // A hold-up far longer than the limit: the late tick still lets the waiting frame in first.
  clock.stall(2100ms);
  clock.advance(0ms);
  EXPECT_EQ(slotStatus().phase, ArmConnectionPhase::operational);
  send(next());
  clock.advance(250ms);
  EXPECT_EQ(slotStatus().phase, ArmConnectionPhase::operational);
  // A loop held up at every tick: no frame waited, and the tick after the late one decides.
  clock.stall(2100ms);
  clock.advance(0ms);
  EXPECT_EQ(slotStatus().phase, ArmConnectionPhase::operational);
  clock.stall(400ms);
  clock.advance(0ms);
  EXPECT_EQ(slotStatus().phase, ArmConnectionPhase::stale);
  EXPECT_EQ(slotStatus().reason, QStringLiteral("state_timeout"));
}

TEST_F(RobotStateListenerTest, LinkWithoutAcceptedFramesIsNeverMarkedStale) {
  send(next({{"bridge_connection_id", "bridge-X"}}));
  clock.advance(5s);
  EXPECT_EQ(slotStatus().phase, ArmConnectionPhase::operational);  // the hand-over's status
  EXPECT_EQ(slotStatus().reason, QStringLiteral("operational"));
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(RobotStateListenerTest, JointsGripperEndEffectorAndDiagnostics) {
  // Ids 3 in three forms (the last wins), 7 and a text that is no id dropped, a bad entry skipped.
  Json joints = Json::array({joint(3, 0.1), joint("0x03", 0.2), joint(3.0, 0.3), joint(7, 0.4), joint("x", 0.5),
                             Json{{"can_id", 1}, {"position", "bad"}}, "not an object"});
  send(next({{"joints", joints},
             {"gripper", motorJson(0.25)},
             {"end_effector", motorJson(0.5)},
             {"diagnostics", Json::array({diagnostic("DRIVER_STALE_COMMAND"), diagnostic("COM_DEADLINE_MISSED")})}}));
  JointStates states = container.read(activeJointStatesProvider);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states.at(3).position, 0.3);
  EXPECT_EQ(container.read(jointStatesByArmIdProvider).value("left_arm"), states);
  EXPECT_EQ(container.read(jointStatesBySlotProvider).value(ArmSlot::left), states);
  EXPECT_EQ(container.read(jointStatesProvider), states);
  EXPECT_EQ(container.read(activeGripperStateProvider)->position, 0.25);
  EXPECT_EQ(container.read(activeEndEffectorStateProvider)->position, 0.5);
  EXPECT_EQ(container.read(robotDiagnosticsByArmIdProvider).value("left_arm")->size(), 2u);
  EXPECT_EQ(container.read(latestRobotDiagnosticProvider)->code, QStringLiteral("COM_DEADLINE_MISSED"));

  // Only joint 0: the joints stay. A gripper reported as the end effector replaces the gripper
  // and removes the end-effector entries. No diagnostics: their entries go.
  Json gripperAsEndEffector = motorJson(0.9);
  gripperAsEndEffector["type"] = "gripper";
  send(next({{"joints", Json::array({joint(0, 1.0)})}, {"gripper", motorJson(0.1)}, {"end_effector", gripperAsEndEffector}}));
  EXPECT_EQ(container.read(activeJointStatesProvider), states);
  EXPECT_EQ(container.read(gripperStateBySlotProvider).value(ArmSlot::left)->position, 0.9);
  EXPECT_EQ(container.read(gripperStateByArmIdProvider).value("left_arm")->position, 0.9);
  EXPECT_EQ(container.read(gripperStateProvider)->position, 0.9);
  EXPECT_FALSE(container.read(endEffectorStateBySlotProvider).contains(ArmSlot::left));
  EXPECT_FALSE(container.read(endEffectorStateByArmIdProvider).contains("left_arm"));
  EXPECT_FALSE(container.read(endEffectorStateProvider).has_value());
  EXPECT_FALSE(container.read(robotDiagnosticsByArmIdProvider).contains("left_arm"));
  EXPECT_FALSE(container.read(robotDiagnosticsBySlotProvider).contains(ArmSlot::left));
  EXPECT_TRUE(container.read(robotDiagnosticsProvider).empty());
  EXPECT_FALSE(container.read(latestRobotDiagnosticProvider).has_value());
}

TEST_F(RobotStateListenerTest, PoseFromEveryMapAndRateAtMostOnceASecond) {
  const Json pose{{"x", 0.1}, {"y", 0.2}, {"z", 0.3}, {"qw", 2.0}, {"qx", 0}, {"qy", 0}, {"qz", 0}};
  send(next({{"eef_pose", pose}}));
  EXPECT_EQ(container.read(activeEndEffectorPoseProvider)->qw, 1.0);
  EXPECT_EQ(container.read(stateHzByArmIdProvider).value("left_arm"), 0.0);  // the first rate
  // Pongs and frames of other types reach the pose too.
  link->inject(Json{{"type", "pong"}, {"timestamp", 1}});
  link->injectStateFrame(Json{{"type", "arm_event"}, {"eef_pose", {{"x", 0.5}, {"y", 0}, {"z", 0}, {"qw", 1}, {"qx", 0}, {"qy", 0}, {"qz", 0}}}});
  EXPECT_EQ(container.read(endEffectorPoseBySlotProvider).value(ArmSlot::left)->x, 0.5);
  // 25 accepted frames in the 1,200 ms after the window started (the last one included).
  int rateWrites = 0;
  platform::Subscription count = container.listen(stateHzBySlotProvider, [&](const auto&) { ++rateWrites; });
  for (int i = 0; i < 24; ++i) {
    clock.advance(40ms);
    send(next());
  }
  EXPECT_EQ(rateWrites, 0);  // 960 ms: not a second yet
  clock.advance(240ms);
  send(next());
  EXPECT_EQ(rateWrites, 1);
  EXPECT_EQ(container.read(stateHzBySlotProvider).value(ArmSlot::left), 20.8);
  EXPECT_EQ(container.read(stateHzByArmIdProvider).value("left_arm"), 20.8);
  EXPECT_EQ(container.read(activeStateHzProvider), 20.8);
  // With only pongs the rate reads 0.
  clock.advance(1s);
  link->inject(Json{{"type", "pong"}, {"timestamp", 2}});
  EXPECT_EQ(container.read(activeStateHzProvider), 0.0);
  // A pose that does not read changes nothing.
  send(next({{"eef_pose", {{"x", "0.1"}}}}));
  EXPECT_EQ(container.read(endEffectorPoseProvider)->x, 0.5);
}

TEST_F(RobotStateListenerTest, EachFrameIsOneWaveForWatchers) {
  int builds = 0;
  const platform::Provider<int> everything{[&builds](platform::Ref& ref) {
    ref.watch(armSessionStatusByArmIdProvider);
    ref.watch(activeJointStatesProvider);
    ref.watch(activeGripperStateProvider);
    ref.watch(activeEndEffectorPoseProvider);
    ref.watch(robotDiagnosticsProvider);
    return ++builds;
  }};
  platform::Subscription watch = container.listen(everything, [](int) {});
  const int before = builds;
  const Json pose{{"x", 0.1}, {"y", 0.2}, {"z", 0.3}, {"qw", 1.0}, {"qx", 0}, {"qy", 0}, {"qz", 0}};
  for (int i = 0; i < 5; ++i) send(next({{"gripper", motorJson(0.1 * i)}, {"eef_pose", pose}}));
  EXPECT_EQ(builds, before + 5);
}

// A still arm: a frame that repeats the last report writes its session status (its sequence moved)
// and nothing else; a value that changes is written, in every copy, and only that one. Controller
// diagnostics that are there are written with every frame.
TEST_F(RobotStateListenerTest, AFrameThatRepeatsTheLastReportWritesOnlyTheSessionStatus) {
  int writes = 0;
  std::vector<platform::Subscription> watches;
  const auto count = [&](const auto& provider) {
    watches.push_back(container.listen(provider, [&](const auto&) { ++writes; }));
  };
  count(jointStatesByArmIdProvider);
  count(jointStatesBySlotProvider);
  count(jointStatesProvider);
  count(endEffectorPoseByArmIdProvider);
  count(endEffectorPoseBySlotProvider);
  count(endEffectorPoseProvider);
  count(gripperStateByArmIdProvider);
  count(gripperStateBySlotProvider);
  count(gripperStateProvider);
  count(endEffectorStateByArmIdProvider);
  count(endEffectorStateBySlotProvider);
  count(endEffectorStateProvider);
  count(robotDiagnosticsByArmIdProvider);
  count(robotDiagnosticsBySlotProvider);
  count(robotDiagnosticsProvider);
  count(latestRobotDiagnosticProvider);
  count(connectionStatusProvider);
  int statusWrites = 0;
  const platform::Subscription statusWatch =
      container.listen(armSessionStatusBySlotProvider, [&](const auto&) { ++statusWrites; });
  const Json pose{{"x", 0.1}, {"y", 0.2}, {"z", 0.3}, {"qw", 1.0}, {"qx", 0}, {"qy", 0}, {"qz", 0}};
  const Json still{{"gripper", motorJson(0.2)}, {"eef_pose", pose}};
  send(next(still));
  const int first = writes;
  EXPECT_GT(first, 0);
  for (int i = 0; i < 5; ++i) send(next(still));
  EXPECT_EQ(writes, first) << "a repeated report was written again";
  EXPECT_EQ(statusWrites, 6);
  EXPECT_EQ(slotStatus().stateSeq, seq);

  // The gripper moves: its three copies are written, nothing else.
  send(next({{"gripper", motorJson(0.3)}, {"eef_pose", pose}}));
  EXPECT_EQ(writes, first + 3);
  EXPECT_EQ(container.read(activeGripperStateProvider)->position, 0.3);
  // A diagnostic the controller keeps reporting: written with each frame, until it is gone.
  const int beforeDiagnostics = writes;
  send(next({{"gripper", motorJson(0.3)}, {"eef_pose", pose}, {"diagnostics", Json::array({diagnostic("DRIVER_X")})}}));
  send(next({{"gripper", motorJson(0.3)}, {"eef_pose", pose}, {"diagnostics", Json::array({diagnostic("DRIVER_X")})}}));
  EXPECT_EQ(writes, beforeDiagnostics + 8);
  send(next({{"gripper", motorJson(0.3)}, {"eef_pose", pose}}));
  EXPECT_EQ(writes, beforeDiagnostics + 12);
  EXPECT_FALSE(container.read(latestRobotDiagnosticProvider).has_value());
  send(next({{"gripper", motorJson(0.3)}, {"eef_pose", pose}}));
  EXPECT_EQ(writes, beforeDiagnostics + 12);
}

TEST_F(RobotStateListenerTest, MalformedFieldStopsItsFrameAndIsReportedOncePerCause) {
  QStringList reports;
  const platform::UncaughtErrorSink previous = platform::setUncaughtErrorSink(
      [&reports](const QString&, const QString& message) { reports << message; });
  const Json pose{{"x", 0.4}, {"y", 0}, {"z", 0}, {"qw", 1}, {"qx", 0}, {"qy", 0}, {"qz", 0}};

  // "joints" a text in every frame for 200 frames (2 s at 100 Hz): one report.
  for (int i = 0; i < 200; ++i) {
    clock.advance(10ms);
    send(next({{"joints", "broken"}, {"operational", i % 2 == 0}, {"eef_pose", pose}}));
  }
  EXPECT_EQ(reports.size(), 1);
  EXPECT_TRUE(reports.value(0).contains(QLatin1String("joints"))) << reports.value(0).toStdString();
  // What came before the bad field was written, what comes after was not.
  EXPECT_EQ(slotStatus().stateSeq, seq);
  EXPECT_FALSE(slotStatus().motionReady);
  EXPECT_FALSE(container.read(endEffectorPoseProvider).has_value());

  // Another cause is reported; the first again only after a second without it.
  send(next({{"gripper", Json::array()}}));
  EXPECT_EQ(reports.size(), 2);
  EXPECT_EQ(container.read(activeJointStatesProvider).size(), 6u);  // joints came before the gripper
  send(next({{"joints", "broken"}}));
  EXPECT_EQ(reports.size(), 2);
  clock.advance(1s);
  send(next());
  send(next({{"joints", "broken"}}));
  EXPECT_EQ(reports.size(), 3);
  // The subscription goes on: a proper frame is handled in full.
  send(next({{"eef_pose", pose}}));
  EXPECT_EQ(container.read(endEffectorPoseProvider)->x, 0.4);
  platform::setUncaughtErrorSink(previous);
}

TEST_F(RobotStateListenerTest, OtherArmsStayOutOfTheSingleArmProviders) {
  auto rightLink = std::make_shared<FakeRobotLink>();
  const ArmConnection right = armConnection(ArmSlot::right, QStringLiteral("right_arm"), QStringLiteral("SN-R"));
  writeOperationalArm(container, right, rightLink);
  // The left arm is made active again; the right one keeps streaming.
  container.notifier(activeArmSlotProvider).set(ArmSlot::left);
  container.notifier(activeArmIdProvider).set(QStringLiteral("left_arm"));
  send(next());
  const JointStates leftJoints = container.read(jointStatesProvider);
  container.notifier(connectionStatusProvider).set(QStringLiteral("marker"));

  std::int64_t rightSeq = 20;
  Json f = frame(right, ++rightSeq);
  f["joints"] = Json::array({joint(1, 2.0)});
  f["gripper"] = motorJson(0.6);
  f["operational"] = false;
  send(f, rightLink);
  EXPECT_EQ(container.read(jointStatesProvider), leftJoints);
  EXPECT_FALSE(container.read(gripperStateProvider).has_value());
  EXPECT_EQ(container.read(connectionStatusProvider), QStringLiteral("marker"));
  EXPECT_EQ(container.read(jointStatesByArmIdProvider).value("right_arm")->at(1).position, 2.0);
  EXPECT_EQ(armStatus(QStringLiteral("right_arm")).reason, QStringLiteral("device_not_ready"));
  // Switching the active arm takes effect at the next frame.
  container.notifier(activeArmIdProvider).set(QStringLiteral("right_arm"));
  send(frame(right, ++rightSeq), rightLink);
  EXPECT_EQ(container.read(jointStatesProvider).size(), 6u);
  EXPECT_EQ(container.read(connectionStatusProvider), QStringLiteral("已连接"));
}

TEST_F(RobotStateListenerTest, ArmIdLinksWinOverSlotLinks) {
  auto rightLink = std::make_shared<FakeRobotLink>();
  auto slotLink = std::make_shared<FakeRobotLink>();
  const ArmConnection right = armConnection(ArmSlot::right, QStringLiteral("right_arm"), QStringLiteral("SN-R"));
  writeOperationalArm(container, right, rightLink);
  // A slot-keyed link of an arm without an arm id is not followed while arm-id links exist.
  const ArmConnection plain = armConnection(ArmSlot::right, QString(), QStringLiteral("SN-P"));
  container.notifier(communicatorBySlotProvider).update([&](auto links) {
    return links.with(ArmSlot::right, std::static_pointer_cast<RobotCommunicator>(slotLink));
  });
  send(next());
  send(frame(right, 21), rightLink);
  int slotWrites = 0;
  platform::Subscription count = container.listen(armSessionStatusBySlotProvider, [&](const auto&) { ++slotWrites; });
  send(frame(plain, 5), slotLink);
  EXPECT_EQ(slotWrites, 0);
  EXPECT_EQ(armStatus(QStringLiteral("right_arm")).stateSeq, 21);
  EXPECT_EQ(armStatus(QStringLiteral("left_arm")).stateSeq, seq);

  // Without arm-id links, slot-keyed links are followed by slot.
  {
    platform::ProviderBatch batch(container);
    container.notifier(communicatorByArmIdProvider).set({});
    container.notifier(connectedArmsProvider).update([&](auto arms) { return arms.with(ArmSlot::right, plain); });
  }
  send(frame(plain, 11), slotLink);
  EXPECT_EQ(slotStatus(ArmSlot::right).stateSeq, 11);
  EXPECT_EQ(slotWrites, 1);
}

}  // namespace
}  // namespace core
