// Stop, parking and maintenance on an in-memory link: which state frames count, what confirms a
// stop or a disable, which operations a stop cancels, the shared stop-and-disable attempt, the
// last command before a disconnect, the maintenance reservation, and the parking commands.

#include "coordinator_fixture.h"
#include "parking_support.h"

#include "core/services/arm_command/arm_motion_time.h"
#include "core/services/arm_command/arm_parking.h"
#include "platform/async/clock.h"
#include "platform/async/errors.h"

#include <QTimer>

#include <array>
#include <cmath>
#include <limits>
#include <set>

namespace coordinator_test {
namespace {

using namespace std::chrono_literals;
using testing_support::waitUntil;

// What the fake arm reports in its frames.
struct FakeArm {
  // The state epoch in a frame follows this value: kRuntime gives "epoch-1", another value gives
  // "epoch-2". Setting this one field therefore moves both ids together, as a restart would.
  std::string runtime = kRuntime;
  // Index i is the joint with can id i + 1, so index 2 is joint 3.
  std::array<bool, 6> enabled{true, true, true, true, true, true};
  std::string stopState = "CONFIRMED";
  Json armActivity;  // operation id of an active arm operation, or null
  Json effectorActivity;
  // Written to both fault_flags and active_fault_flags of the driver map, so the two never
  // disagree unless a test edits the frame.
  std::int64_t activeFaultFlags = 0;

  // Builds the frame from the fields as they are at the moment of the call, so a change made by a
  // handler shows from the next frame on. The sequence comes from the caller, because the struct
  // keeps no count of its own.
  Json frame(std::int64_t seq) const {
    Json joints = Json::array();
    for (int i = 0; i < 6; ++i) joints.push_back(Json{{"can_id", i + 1}, {"valid", true}, {"enable", enabled[i]}});
    // The summary is derived from the single joints, so it can't contradict them: joints 1, 3 and
    // 5 on and the rest off make both tests false, which gives "MIXED".
    const bool all = std::all_of(enabled.begin(), enabled.end(), [](bool e) { return e; });
    const bool none = std::none_of(enabled.begin(), enabled.end(), [](bool e) { return e; });
    const bool active = !armActivity.is_null() || !effectorActivity.is_null();
    // A null id gives an inactive activity that still carries a null operation_id, so both keys
    // are present in each frame.
    const auto activity = [](const Json& id) { return Json{{"active", !id.is_null()}, {"operation_id", id}}; };
    // The top-level operation_id has room for one operation. When the arm and the end effector are
    // both active it names the arm's, and the end effector's is found only under "activity".
    return Json{{"type", "full_arm_state"},
                {"serial_number", "SIMARM0001"},
                {"bridge_connection_id", "bridge-1"},
                {"runtime_id", runtime},
                {"state_epoch", runtime == kRuntime ? "epoch-1" : "epoch-2"},
                {"state_seq", seq},
                {"operational_detail", {{"feedback_fresh", true}, {"all_feedback_valid", true}}},
                {"feedback_age_ms", 1.0},
                {"joints", joints},
                {"execution",
                 {{"stop_state", stopState}, {"enabled_state", all ? "ALL_ENABLED" : none ? "DISABLED" : "MIXED"}}},
                {"operation",
                 {{"active", active},
                  {"active_operation", active},
                  {"operation_id", !armActivity.is_null() ? armActivity : effectorActivity},
                  {"activity", {{"arm", activity(armActivity)}, {"end_effector", activity(effectorActivity)}}}}},
                {"driver", {{"fault_flags", activeFaultFlags}, {"active_fault_flags", activeFaultFlags}}},
                {"end_effector", {{"can_id", 0}, {"type", "none"}, {"valid", true}, {"enable", false}}}};
  }
};

// Closes the loop between commands and feedback. A request handler changes the fake arm and the
// timer sends that state back as a frame, so a stop or disable is confirmed here the way a real
// one would be: by a later frame and not by the reply to the command.
class ParkingTest : public CoordinatorTest {
 protected:
  FakeArm arm;
  // Raised before each frame and never reset, not even when a test switches the runtime, so each
  // frame is newer than the last.
  std::int64_t seq = 0;
  QTimer feeder;
  // Holds can ids, 1 to 6, not indexes into FakeArm::enabled.
  std::set<int> stuckJoints;  // joints that "disable" leaves enabled

  void SetUp() override {
    // The controller: a disable switches every joint off, a cancel ends the operation.
    controller.handlers["disable"] = [this](const Json& request) {
      // Rewrites all six flags. With stuckJoints = {3} only index 2 stays true and the next frame
      // says "MIXED"; a stuck joint would even come on if it had been off before.
      for (int i = 0; i < 6; ++i) arm.enabled[i] = stuckJoints.contains(i + 1);
      return controller.accepted(request);
    };
    // Replaces the fake's handling of a cancel. The reply only accepts the request; the
    // operation's end shows in its stored snapshot and in the next frame.
    controller.handlers["cancel_operation"] = [this](const Json& request) {
      const Json id = request["params"]["operation_id"];
      // Snapshots are keyed by the sequence as text. A waiting command learns that it was
      // cancelled when it next asks for its operation.
      controller.snapshots[id["sequence"].get<std::string>()] = snapshot("CANCELED");
      // The whole id is compared, so cancelling an end-effector operation leaves the arm's
      // activity in place, and the other way round.
      if (arm.armActivity == id) arm.armActivity = nullptr;
      if (arm.effectorActivity == id) arm.effectorActivity = nullptr;
      return controller.accepted(request);
    };
    // A frame every millisecond, as long as the test runs the event loop.
    QObject::connect(&feeder, &QTimer::timeout, [this] { link->injectStateFrame(arm.frame(++seq)); });
    // A QTimer runs on real time. Frames keep arriving while a test holds a ManualClock still,
    // provided that the event loop gets to run.
    feeder.start(1);
  }

  // Moves the clock in steps shorter than a reply's limit, each request answered before the next.
  void advanceAnswered(platform::ManualClock& clock, std::chrono::milliseconds total) {
    // A total of 1200 ms is spent as 500, 500 and 200: the last step is cut to what is left, and
    // the loop ends once left is below zero. The result of the wait isn't checked here, so the
    // calling test has to assert the outcome itself.
    for (auto left = total; left > 0ms; left -= 500ms) {
      clock.advance(std::min(left, std::chrono::milliseconds(500)));
      waitUntil([&] { return coordinator->pendingReplyCount() == 0; });
    }
  }

  // Picks out the queries a stop makes about operations. They are told apart from the polls of a
  // waiting command by carrying no session_id.
  std::vector<Json> shutdownQueries() const {
    std::vector<Json> out;
    for (const Json& q : link->sentOf("get_operation")) {
      if (!q.contains("session_id")) out.push_back(q["params"]["operation_id"]);
    }
    return out;
  }
  // Keeps the order of sending and any repeats, so comparing it with a list of one id also proves
  // that no second cancel went out.
  std::vector<Json> cancelled() const {
    std::vector<Json> out;
    for (const Json& c : link->sentOf("cancel_operation")) out.push_back(c["params"]["operation_id"]);
    return out;
  }
};

// Sequence 11 is one above the 10 that the tests pass as last seen, so the unchanged frame just
// counts. Joints are on, the stop is confirmed and nothing is active.
Json countingFrame() {
  FakeArm arm;
  return arm.frame(11);
}

// Each row breaks one thing in a fresh frame that would otherwise count, so a wrong answer points
// to one check.
TEST(ShutdownFrames, CountOnlyWhenNewerFromThisConnectionAndComplete) {
  auto link = std::make_shared<testing_support::FakeRobotLink>();
  const auto coordinator = ArmCommandCoordinator::create(link, testConnection(), [] { return true; });
  struct Row {
    const char* name;
    std::function<void(Json&)> change;
    bool counts;
  };
  // Types are judged by field: a sequence of 11.0 is refused, while a can id of 1.0 counts. The
  // largest unsigned 64-bit sequence must count as newer than 10; read as a signed number it would
  // turn into -1 and look old.
  const std::vector<Row> rows = {
      {"as sent", [](Json&) {}, true},
      {"same sequence as the last seen", [](Json& f) { f["state_seq"] = 10; }, false},
      {"sequence as a float", [](Json& f) { f["state_seq"] = 11.0; }, false},
      {"huge unsigned sequence", [](Json& f) { f["state_seq"] = std::numeric_limits<std::uint64_t>::max(); }, true},
      {"another bridge connection", [](Json& f) { f["bridge_connection_id"] = "bridge-2"; }, false},
      {"another state epoch", [](Json& f) { f["state_epoch"] = "epoch-2"; }, false},
      {"another runtime", [](Json& f) { f["runtime_id"] = kOtherRuntime; }, false},
      {"stale feedback", [](Json& f) { f["operational_detail"]["feedback_fresh"] = false; }, false},
      {"invalid feedback", [](Json& f) { f["operational_detail"]["all_feedback_valid"] = false; }, false},
      {"no detail map", [](Json& f) { f["operational_detail"] = Json::array(); }, false},
      {"negative feedback age", [](Json& f) { f["feedback_age_ms"] = -1; }, false},
      {"feedback age as text", [](Json& f) { f["feedback_age_ms"] = "1"; }, false},
      {"five joints", [](Json& f) { f["joints"].erase(5); }, false},
      {"two joints with one can id", [](Json& f) { f["joints"][5]["can_id"] = 5; }, false},
      {"can id as text", [](Json& f) { f["joints"][0]["can_id"] = "1"; }, false},
      {"can id as a whole float", [](Json& f) { f["joints"][0]["can_id"] = 1.0; }, true},
      {"a joint without enable", [](Json& f) { f["joints"][2].erase("enable"); }, false},
      {"a joint not valid", [](Json& f) { f["joints"][3]["valid"] = false; }, false},
  };
  for (const Row& row : rows) {
    Json frame = countingFrame();
    row.change(frame);
    EXPECT_EQ(coordinator->_shutdownFrameCounts(frame, 10), row.counts) << row.name;
  }
  // There is no fixture here to own the coordinator, so the test disposes of it before the link
  // goes.
  runTask(coordinator->dispose());
}

// The predicates are static and look at the frame alone, so no coordinator or link is needed. Each
// row gives the four answers for one frame, which shows where they differ: a fault leaves the stop
// confirmed but rules out maintenance.
TEST(ShutdownFrames, PredicatesOfStopDisableAndMaintenance) {
  struct Row {
    const char* name;
    std::function<void(Json&)> change;
    bool stopConfirmed;
    bool effectorDisabled;
    bool disabled;
    const char* maintenance;  // "idle" or the failure reason
  };
  // Both places have to change, because a disable is confirmed only when the joints and the
  // reported enabled_state agree. The row with one joint back on and the row without enabled_state
  // each break one half of that.
  const auto allOff = [](Json& f) {
    for (Json& j : f["joints"]) j["enable"] = false;
    f["execution"]["enabled_state"] = "DISABLED";
  };
  // A missing map isn't read the same way everywhere. Without "execution" the stop is unconfirmed;
  // without "operation" the stop still counts but maintenance is refused; without "end_effector"
  // the effector counts as disabled. Enabled joints or a gripper that is on don't stand in the way
  // of maintenance.
  const std::vector<Row> rows = {
      {"enabled and still", [](Json&) {}, true, true, false, "idle"},
      {"disabled and still", allOff, true, true, true, "idle"},
      {"one joint left on", [&](Json& f) { allOff(f); f["joints"][2]["enable"] = true; }, true, true, false, "idle"},
      {"enabled state not reported", [&](Json& f) { allOff(f); f["execution"].erase("enabled_state"); }, true, true, false, "idle"},
      {"stopping", [&](Json& f) { allOff(f); f["execution"]["stop_state"] = "STOPPING"; }, false, true, false,
       "maintenance_runtime_not_idle"},
      {"no execution map", [](Json& f) { f.erase("execution"); }, false, true, false, "maintenance_runtime_not_idle"},
      {"operation active", [](Json& f) { f["operation"]["active"] = true; }, false, true, false,
       "maintenance_runtime_not_idle"},
      {"effector activity", [](Json& f) { f["operation"]["activity"]["end_effector"]["active"] = true; }, false, true,
       false, "maintenance_runtime_not_idle"},
      {"no operation map", [](Json& f) { f.erase("operation"); }, true, true, false, "maintenance_runtime_not_idle"},
      {"active fault", [](Json& f) { f["driver"]["active_fault_flags"] = 4; }, true, true, false,
       "maintenance_fault_or_unknown"},
      {"no driver map", [](Json& f) { f.erase("driver"); }, true, true, false, "maintenance_fault_or_unknown"},
      {"gripper on", [&](Json& f) { allOff(f); f["end_effector"] = Json{{"can_id", 7}, {"type", "gripper"}, {"valid", true}, {"enable", true}}; },
       true, false, false, "idle"},
      {"gripper off", [&](Json& f) { allOff(f); f["end_effector"] = Json{{"can_id", 7}, {"type", "gripper"}, {"valid", true}, {"enable", false}}; },
       true, true, true, "idle"},
      {"gripper feedback invalid", [&](Json& f) { allOff(f); f["end_effector"] = Json{{"can_id", 7}, {"type", "gripper"}, {"valid", false}, {"enable", false}}; },
       true, false, false, "idle"},
      {"no effector map", [&](Json& f) { allOff(f); f.erase("end_effector"); }, true, true, true, "idle"},
  };
  for (const Row& row : rows) {
    Json frame = countingFrame();
    row.change(frame);
    EXPECT_EQ(ArmCommandCoordinator::_shutdownStopConfirmed(frame), row.stopConfirmed) << row.name;
    EXPECT_EQ(ArmCommandCoordinator::_shutdownEndEffectorDisabled(frame), row.effectorDisabled) << row.name;
    EXPECT_EQ(ArmCommandCoordinator::_shutdownDisabled(frame), row.disabled) << row.name;
    // A normal return leaves "idle" in place and a refusal overwrites it with its reason, so one
    // comparison covers both outcomes.
    QString maintenance = QStringLiteral("idle");
    try {
      ArmCommandCoordinator::_maintenanceIdle(frame);
    } catch (const ArmCommandException& e) {
      maintenance = e.reason();
    }
    EXPECT_EQ(maintenance, QString::fromLatin1(row.maintenance)) << row.name;
  }
}

TEST_F(ParkingTest, StopForParkingTellsWhetherTheJointsStayEnabled) {
  struct Row {
    std::array<bool, 6> enabled;
    std::optional<bool> answer;  // none: fails
  };
  const std::vector<Row> rows = {{{true, true, true, true, true, true}, true},
                                 {{false, false, false, false, false, false}, false},
                                 {{true, false, true, false, true, false}, std::nullopt}};
  // The rows share one coordinator, so the second and third stops start with inputs already fenced
  // and must still run in full.
  for (const Row& row : rows) {
    // Made anew for each row, so that the phases compared below belong to this stop alone.
    ShutdownRecorder recorder;
    arm.enabled = row.enabled;
    if (row.answer) {
      // True means that the joints are still on and can hold the arm, false that they are all off.
      // A mixture fits neither answer and fails.
      EXPECT_EQ(runTask(coordinator->stopForParking()), *row.answer);
    } else {
      EXPECT_EQ(failureOf(coordinator->stopForParking()).reason(), QStringLiteral("shutdown_feedback_unconfirmed"));
    }
    // The stop itself was confirmed by a frame in every case.
    EXPECT_EQ(shutdownPhases(*recorder), (std::vector<std::string>{"input_fenced", "stop_confirmed"}));
    // The fence stays up after the mixed row too: a failed stop must not let inputs through again.
    EXPECT_TRUE(coordinator->quiescing());
  }
  EXPECT_TRUE(failures.empty());  // a stop for parking reports nothing itself
  EXPECT_EQ(failureOf(coordinator->send(jointMove(), QStringLiteral("page"))).reason(), QStringLiteral("arm_quiescing"));
  // Each of the three stops raised the epoch by one, also the one that failed.
  EXPECT_EQ(coordinator->inputEpoch(), 3);
}

TEST_F(ParkingTest, AStopCancelsOnlyTheOperationsStillRunning) {
  const QString page = QStringLiteral("tessel_gui:page:1");
  // The latest arm operation still runs; the latest end-effector one was reported finished in
  // this session; the frame shows another end-effector operation active that has ended since.
  const Json gravity = *runTask(coordinator->send(Json{{"type", "start_gravity_compensation"}}, page)).operationId;
  // The two sends get sequences 1 and 2, which is why the gravity operation's snapshot is stored
  // under "1" below.
  const Json gripper = *runTask(coordinator->send(Json{{"type", "set_gripper"}, {"target_pos", 0.5}}, page)).operationId;
  // The event carries the current runtime and session along with the gripper's id. Because of it
  // the stop has no need to ask about operation 2.
  link->inject(Json{{"type", "operation_event"},
                    {"runtime_id", kRuntime},
                    {"session_id", controller.sessionId},
                    {"operation_id", gripper},
                    {"state", "SUCCEEDED"}});
  controller.snapshots["1"] = snapshot("RUNNING", "MOVING");
  arm.armActivity = gravity;
  arm.effectorActivity = operationId(7);
  // Replaces the default answer so that operation 7 ends at the moment it is queried. The frame
  // that made the stop ask about it is then out of date, and the stop has to go by the reply.
  controller.handlers["get_operation"] = [this](const Json& request) {
    Json reply = FakeController::replyTo(request, "operation_result", "accepted");
    const std::string sequence = request["params"]["operation_id"]["sequence"];
    if (sequence == "7") {  // ended once it was asked about
      arm.effectorActivity = nullptr;
      reply["snapshot"] = snapshot("SUCCEEDED");
    } else {
      // Looks before indexing, since indexing a missing key would add an empty entry. Operation 1
      // answers RUNNING until the cancel handler stores CANCELED for it.
      reply["snapshot"] = controller.snapshots.contains(sequence) ? controller.snapshots[sequence] : snapshot("SUCCEEDED");
    }
    return reply;
  };
  EXPECT_TRUE(runTask(coordinator->stopForParking()));
  // The arm's operation is asked about first, then the one known only from the frame. Sequence 2
  // is absent because its end was already reported.
  EXPECT_EQ(shutdownQueries(), (std::vector<Json>{gravity, operationId(7)}));
  EXPECT_EQ(cancelled(), std::vector<Json>{gravity});
  EXPECT_TRUE(failures.empty());
}

TEST_F(ParkingTest, StopAndDisableJoinsOneAttemptAndCancelsAPagesMove) {
  ShutdownRecorder recorder;
  const QString page = QStringLiteral("tessel_gui:manual_joint:1");
  controller.snapshots["1"] = snapshot("RUNNING", "MOVING");
  Background<ArmCommandResult> move(coordinator->send(jointMove(), page));
  // The operation must be known before the stop begins, or there would be nothing for the stop to
  // cancel.
  ASSERT_TRUE(waitUntil([&] { return coordinator->hasActiveOperation(page); }));
  // The fake arm doesn't follow moves by itself, so the test marks the activity by hand. The
  // cancel handler clears it, and only then can a frame confirm the stop.
  arm.armActivity = operationId(1);

  Background<void> first(coordinator->stopAndDisable(false));
  // The second call arrives while the first is under way and asks for the opposite fence setting.
  // The single disable and the single run of phases below show that it joined the first attempt
  // and started none of its own.
  Background<void> second(coordinator->stopAndDisable(true));
  ASSERT_TRUE(waitUntil([&] { return first.done() && second.done() && move.done(); }));
  first.value();
  second.value();
  // The move ends through its own polling, which finds the CANCELED snapshot left by the stop's
  // cancel.
  EXPECT_EQ(move.reason(), QStringLiteral("motion_operation_canceled"));
  EXPECT_EQ(cancelled(), std::vector<Json>{operationId(1)});
  EXPECT_EQ(link->sentOf("disable").size(), 1u);
  EXPECT_TRUE(coordinator->shutdownDisabled());
  EXPECT_TRUE(coordinator->quiescing());  // the second caller asked to keep inputs fenced
  EXPECT_FALSE(coordinator->activeTerminalOperation());
  EXPECT_EQ(failureOf(coordinator->send(jointMove(), page)).reason(), QStringLiteral("arm_quiescing"));
  EXPECT_TRUE(failures.empty());

  ASSERT_EQ(shutdownPhases(*recorder), (std::vector<std::string>{"input_fenced", "stop_confirmed", "disabled_confirmed"}));
  const Json& disabled = recorder->events[2].data;
  EXPECT_EQ(disabled["serial"], "SIMARM0001");
  EXPECT_EQ(disabled["resource"], "left_arm");
  EXPECT_EQ(disabled["runtime_id"], kRuntime);
  EXPECT_EQ(disabled["execution"]["enabled_state"], "DISABLED");
  // The disable has to be confirmed by a frame newer than the one that confirmed the stop; one
  // frame can't serve for both.
  EXPECT_GT(disabled["state_seq"].get<std::int64_t>(), recorder->events[1].data["state_seq"].get<std::int64_t>());
  EXPECT_FALSE(disabled.contains("error"));

  // Alone, a caller that does not keep inputs fenced opens them again on success.
  runTask(coordinator->stopAndDisable(false));
  // The fence left up by the joined attempt is opened here, so an earlier request to keep it
  // doesn't outlast that attempt.
  EXPECT_FALSE(coordinator->quiescing());
}

TEST_F(ParkingTest, AJointLeftEnabledFailsTheAttemptOnceAndKeepsInputsFenced) {
  platform::ManualClock clock;
  platform::ScopedClockOverride useClock(clock);
  ShutdownRecorder recorder;
  // The stop is confirmed as usual, but each frame after the disable says "MIXED", so the second
  // wait can only run out.
  stuckJoints = {3};
  Background<void> attempt(coordinator->stopAndDisable());
  ASSERT_TRUE(waitUntil([&] { return link->sentOf("disable").size() == 1 && coordinator->pendingReplyCount() == 0; }));
  // Real time for the attempt to take in the reply and begin waiting for frames, so that the clock
  // moves below count against that wait.
  testing_support::spinFor(20ms);
  // The frames keep coming while the clock moves (a jump would leave the arm's state stale).
  for (auto left = core::kArmShutdownStateTimeout.get() - 1ms; left > 0ms; left -= 100ms) {
    clock.advance(std::min(left, std::chrono::milliseconds(100)));
    // Three milliseconds of event loop let the 1 ms timer deliver fresh frames after each step of
    // the clock.
    testing_support::spinFor(3ms);
  }
  // One millisecond is still missing from the limit here; the next advance supplies it, which pins
  // the time-out to its exact value.
  EXPECT_FALSE(attempt.done());
  clock.advance(1ms);
  ASSERT_TRUE(waitUntil([&] { return attempt.done(); }));
  EXPECT_EQ(attempt.reason(), QStringLiteral("shutdown_feedback_unconfirmed"));
  // The caller gets the precise reason, while the failure report carries the broader one, and only
  // once.
  EXPECT_EQ(failureReasons(), std::vector<QString>{QStringLiteral("stop_disable_unconfirmed")});
  ASSERT_EQ(shutdownPhases(*recorder), (std::vector<std::string>{"input_fenced", "stop_confirmed", "failed"}));
  EXPECT_EQ(recorder->events[2].data["error"], "shutdown_feedback_unconfirmed");
  // No frame confirmed the disable, so the event has no sequence to name and carries the error
  // instead.
  EXPECT_FALSE(recorder->events[2].data.contains("state_seq"));
  EXPECT_TRUE(coordinator->quiescing());
  EXPECT_FALSE(coordinator->shutdownDisabled());
}

TEST_F(ParkingTest, AWaitForFramesEndsWhenTheCoordinatorGoesOrTheRuntimeRestarts) {
  // No frame ever confirms the stop; what ends the wait is the coordinator's own change.
  arm.stopState = "STOPPING";
  Background<bool> restarted(coordinator->stopForParking());
  testing_support::spinFor(5ms);
  coordinator->invalidateForRuntimeChange(QString::fromStdString(kOtherRuntime), QStringLiteral("epoch-2"));
  // The coordinator now expects the new runtime, so the frames must carry it too. The stop state
  // is still "STOPPING", which makes the next attempt wait in the same way.
  arm.runtime = kOtherRuntime;
  ASSERT_TRUE(waitUntil([&] { return restarted.done(); }));
  EXPECT_EQ(restarted.reason(), QStringLiteral("runtime_restarted"));

  Background<void> disposed(coordinator->stopAndDisable());
  testing_support::spinFor(5ms);
  runTask(coordinator->dispose());
  ASSERT_TRUE(waitUntil([&] { return disposed.done(); }));
  EXPECT_EQ(disposed.reason(), QStringLiteral("coordinator_disposed"));
  // The attempt was ended while it waited for the stop, before it got as far as the disable.
  EXPECT_TRUE(link->sentOf("disable").empty());
}

TEST_F(ParkingTest, AStopWithoutFeedbackStillCommandsTheRunningMoveToStop) {
  platform::ManualClock clock;
  platform::ScopedClockOverride useClock(clock);
  // The move's own wait outlasts the stop's.
  platform::ScopedDurationOverride longMove(core::kArmMoveWaitFloor, 60s);
  const QString page = QStringLiteral("tessel_gui:manual_joint:1");
  controller.snapshots["1"] = snapshot("RUNNING", "MOVING");
  Background<ArmCommandResult> move(coordinator->send(jointMove(), page));
  ASSERT_TRUE(waitUntil([&] { return coordinator->hasActiveOperation(page); }));
  // Stopped only after the move is active, so what the coordinator knows of it comes from its own
  // send and polls, not from a frame.
  feeder.stop();  // no frame ever comes

  Background<void> attempt(coordinator->stopAndDisable());
  // Covers two waits in a row: the one for the stop, then the one for the disabled state. Small
  // steps keep the move's polls answered, so that no reply limit runs out and ends the move for
  // another reason.
  advanceAnswered(clock, core::kArmStopConfirmWait.get() + core::kArmShutdownStateTimeout.get());
  ASSERT_TRUE(waitUntil([&] { return attempt.done(); }));
  EXPECT_EQ(attempt.reason(), QStringLiteral("shutdown_feedback_unconfirmed"));
  // Nothing is confirmed, but the move this coordinator knows to run was commanded to stop, and
  // the disable followed.
  EXPECT_EQ(cancelled(), std::vector<Json>{operationId(1)});
  EXPECT_EQ(link->sentOf("disable").size(), 1u);
  // The attempt has failed, yet it still counts as pending, because no frame ever showed the arm
  // disabled.
  EXPECT_TRUE(coordinator->stopAndDisablePending());
  // One more poll is needed for the move to learn that it was cancelled.
  advanceAnswered(clock, core::kArmOperationPollInterval.get());
  ASSERT_TRUE(waitUntil([&] { return move.done(); }));
  EXPECT_EQ(move.reason(), QStringLiteral("motion_operation_canceled"));
}

TEST_F(ParkingTest, AnOperationTheControllerForgotDoesNotSpareTheOthersFromTheirCancel) {
  const QString page = QStringLiteral("tessel_gui:manual_joint:1");
  // An old gripper operation the controller no longer knows, then a move that still runs.
  runTask(coordinator->send(Json{{"type", "set_gripper"}, {"target_pos", 0.5}}, page));
  // Set after the send has returned, so the gripper command itself succeeds and only the stop's
  // later question meets an unknown id.
  controller.snapshots["1"] = Json{{"knowledge", "UNKNOWN"}};
  controller.snapshots["2"] = snapshot("RUNNING", "MOVING");
  Background<ArmCommandResult> move(coordinator->send(jointMove(), page));
  ASSERT_TRUE(waitUntil([&] { return coordinator->hasActiveOperation(page); }));
  arm.armActivity = operationId(2);

  // The unknown id still fails the stop, but the cancel of operation 2 goes out all the same.
  // Giving up at the first error would leave the move running.
  EXPECT_EQ(failureOf(coordinator->stopForParking()).reason(), QStringLiteral("operation_id_unknown"));
  EXPECT_EQ(cancelled(), std::vector<Json>{operationId(2)});
  ASSERT_TRUE(waitUntil([&] { return move.done(); }));
  EXPECT_EQ(move.reason(), QStringLiteral("motion_operation_canceled"));
}

TEST_F(ParkingTest, ParkingCommandsPassTheFenceAndGiveTheirCompletion) {
  connection.initialJointPositionsRad = std::array<double, 6>{0.1, -0.2, 0.3, 0.0, 0.5, -0.6};
  coordinator->rebindConnection(connection);
  // With all joints off the stop answers false, which is the case in which the arm has to be
  // enabled again by the hold before it can move back.
  arm.enabled.fill(false);
  ASSERT_FALSE(runTask(coordinator->stopForParking()));

  // The fence is up at this point, and an ordinary send would be refused with "arm_quiescing". The
  // parking call is let through and returns only when its command has completed.
  const ArmCommandResult hold =
      runTask(coordinator->parkAndQuiesce(core::armParkingHoldCommand(), core::kArmParkingHoldTimeout.get()));
  EXPECT_EQ(hold.type, ArmCommandResultType::completed);
  const ArmCommandResult back = runTask(
      coordinator->parkAndQuiesce(core::armParkingReturnCommand(connection), core::kArmParkingReturnTimeout.get()));
  EXPECT_EQ(back.type, ArmCommandResultType::completed);
  // The limit sent to the controller is 55 s in nanoseconds, five less than the 60 s the caller
  // waits, so the move's own limit is reached before the wait gives up.
  const Json sent = link->sentOf("move_once").back();
  EXPECT_EQ(sent["params"], (Json{{"max_duration_ns", 55'000'000'000},
                                  {"target", {{"type", "JOINT"}, {"q_rad", {0.1, -0.2, 0.3, 0.0, 0.5, -0.6}}}},
                                  {"requirements", {{"path", "JOINT"}, {"mode", 4}, {"speed_scale", 0.15}}}}));
  EXPECT_EQ(sent["owner"], "tessel_gui:disconnect");
  EXPECT_TRUE(coordinator->quiescing());
  EXPECT_TRUE(failures.empty());
}

TEST_F(ParkingTest, AParkRefusedBeforeSendingIsNotReported) {
  const QString page = QStringLiteral("page");
  controller.snapshots["1"] = snapshot("RUNNING", "MOVING");
  Background<ArmCommandResult> move(coordinator->send(jointMove(), page));
  ASSERT_TRUE(waitUntil([&] { return coordinator->hasActiveOperation(page); }));
  // Refused because the page's move is still active; no stop came first in this test.
  EXPECT_EQ(failureOf(coordinator->parkAndQuiesce(core::armParkingHoldCommand(), 15s)).reason(),
            QStringLiteral("motion_busy"));
  // The command has no target, and that is the reason given even though the arm is also busy.
  EXPECT_EQ(failureOf(coordinator->parkAndQuiesce(Json{{"type", "move_once"}}, 15s)).reason(),
            QStringLiteral("invalid_motion_target"));
  EXPECT_TRUE(failures.empty());
  // A refused park must not put up the fence, or the page would lose its inputs although nothing
  // was parked.
  EXPECT_FALSE(coordinator->quiescing());
  runTask(coordinator->dispose());
  // Disposing ends the move's wait; the test waits for that so the background task is finished
  // before it goes out of scope.
  ASSERT_TRUE(waitUntil([&] { return move.done(); }));
}

TEST_F(ParkingTest, AParkThatTimesOutIsReportedOnceAlsoWhenItsCancelIsRefused) {
  // Done before the clock is replaced, so the stop runs on ordinary time.
  ASSERT_TRUE(runTask(coordinator->stopForParking()));
  platform::ManualClock clock;
  platform::ScopedClockOverride useClock(clock);
  controller.snapshots["1"] = snapshot("RUNNING", "MOVING");
  // The operation's snapshot isn't touched here, so it stays RUNNING after the refused cancel.
  controller.handlers["cancel_operation"] = [](const Json& request) {
    return FakeController::rejection(request, "operation_not_cancellable");
  };
  Background<ArmCommandResult> park(coordinator->parkAndQuiesce(core::armParkingHoldCommand(), 15s));
  ASSERT_TRUE(waitUntil([&] { return !link->sentOf("get_operation").empty() && coordinator->pendingReplyCount() == 0; }));
  // One poll interval beyond the 15 s leaves room for a wait that looks at its limit only when it
  // polls.
  advanceAnswered(clock, 15s + core::kArmOperationPollInterval.get());
  ASSERT_TRUE(waitUntil([&] { return park.done(); }));
  EXPECT_EQ(park.reason(), QStringLiteral("motion_completion_timeout"));
  EXPECT_EQ(cancelled(), std::vector<Json>{operationId(1)});
  // Each problem is reported once, the time-out first and then the refused cancel. The caller gets
  // only the time-out, since that is why the park ended.
  EXPECT_EQ(failureReasons(), (std::vector<QString>{QStringLiteral("motion_completion_timeout"),
                                                    QStringLiteral("operation_not_cancellable")}));
}

TEST_F(ParkingTest, AParkCommandStillQueuedWhenInputsAreFencedAgainIsNeverSent) {
  ASSERT_TRUE(runTask(coordinator->stopForParking()));
  platform::ManualClock clock;
  platform::ScopedClockOverride useClock(clock);
  // A recovery whose reply never comes holds the queue for its 2 s.
  controller.handlers["recover_fault"] = [](const Json&) { return Json(); };
  Background<ArmCommandResult> recovery(coordinator->send(Json{{"type", "recover_fault"}}, "page"));
  ASSERT_TRUE(waitUntil([&] { return !link->sentOf("recover_fault").empty(); }));
  // Waits in the queue behind the recovery. The stop on the next line fences inputs again after
  // this park was asked for, which is what makes the park out of date.
  Background<ArmCommandResult> park(coordinator->parkAndQuiesce(core::armParkingHoldCommand(), 15s));
  Background<void> attempt(coordinator->stopAndDisable());
  testing_support::spinFor(5ms);
  // Ends the recovery's wait for its reply and frees the queue. The park's turn comes now, and it
  // has to notice the newer fence instead of sending.
  clock.advance(core::kArmCommandReplyTimeout.get());
  ASSERT_TRUE(waitUntil([&] { return park.done() && recovery.done(); }));
  EXPECT_EQ(park.reason(), QStringLiteral("motion_command_cancelled"));
  EXPECT_TRUE(link->sentOf("enable_hold").empty());
  ASSERT_TRUE(waitUntil([&] { return attempt.done(); }));
  // Rethrows if the attempt failed, so this line is the check that the stop and disable still went
  // through.
  attempt.value();
}

TEST_F(ParkingTest, MaintenanceIsReservedStoppedDisabledAndConfirmed) {
  EXPECT_EQ(failureOf(coordinator->confirmMaintenanceDisabled()).reason(),
            QStringLiteral("maintenance_disable_unconfirmed"));
  runTask(coordinator->reserveForMaintenance());
  ASSERT_TRUE(coordinator->maintenanceSession());
  // Maintenance has no second session beside the ordinary one: the reserved session becomes the
  // coordinator's current one.
  EXPECT_EQ(coordinator->maintenanceSession(), coordinator->session());
  EXPECT_EQ(link->sentOf("session_open").back()["owner"], "tessel_gui:ota_maintenance");
  EXPECT_TRUE(coordinator->quiescing());
  // The reservation fenced inputs exactly once, and the refused confirmation before it left the
  // epoch alone.
  EXPECT_EQ(coordinator->inputEpoch(), 1);
  // Not yet stopped and disabled: refused at once.
  EXPECT_EQ(failureOf(coordinator->confirmMaintenanceDisabled()).reason(),
            QStringLiteral("maintenance_disable_unconfirmed"));

  runTask(coordinator->stopAndDisable());
  runTask(coordinator->confirmMaintenanceDisabled());

  // A lost link leaves the session to be resumed: maintenance no longer holds the arm.
  link->end();
  EXPECT_EQ(failureOf(coordinator->confirmMaintenanceDisabled()).reason(), QStringLiteral("maintenance_ownership_lost"));
  // Once the session is lost, a new reservation is refused too and isn't quietly opened again.
  EXPECT_EQ(failureOf(coordinator->reserveForMaintenance()).reason(), QStringLiteral("maintenance_ownership_lost"));
}

TEST_F(ParkingTest, MaintenanceIsRefusedByTheFirstFrameThatIsNotIdle) {
  struct Row {
    std::function<void(FakeArm&)> change;
    const char* reason;
  };
  const std::vector<Row> rows = {
      {[](FakeArm& a) { a.activeFaultFlags = 4; }, "maintenance_fault_or_unknown"},
      {[](FakeArm& a) { a.armActivity = operationId(9); }, "maintenance_runtime_not_idle"},
      {[](FakeArm& a) { a.stopState = "STOPPING"; }, "maintenance_runtime_not_idle"},
  };
  for (const Row& row : rows) {
    // Starts each row from an idle arm, so only one condition is wrong. The event loop doesn't run
    // between the reset and the change, so no frame shows the arm half set up.
    arm = FakeArm();
    row.change(arm);
    EXPECT_EQ(failureOf(coordinator->reserveForMaintenance()).reason(), QString::fromLatin1(row.reason));
    EXPECT_FALSE(coordinator->maintenanceSession());
    // The idle check comes before the session is opened, so a refusal leaves nothing to give back.
    EXPECT_TRUE(link->sentOf("session_open").empty());
  }
}

TEST_F(ParkingTest, AMaintenanceReservationEndsWithinItsBudget) {
  platform::ManualClock clock;
  platform::ScopedClockOverride useClock(clock);
  // With replies allowed an hour, the stuck command can't free the queue in time, and only the
  // reservation's own budget can end the wait.
  platform::ScopedDurationOverride slowReplies(core::kArmCommandReplyTimeout, 1h);
  // A command whose reply never comes holds the queue.
  controller.handlers["set_gripper"] = [](const Json&) { return Json(); };
  Background<ArmCommandResult> stuck(coordinator->send(Json{{"type", "set_gripper"}, {"target_pos", 0.5}}, "page"));
  ASSERT_TRUE(waitUntil([&] { return !link->sentOf("set_gripper").empty(); }));
  Background<void> reservation(coordinator->reserveForMaintenance());
  testing_support::spinFor(5ms);
  clock.advance(core::kArmMaintenanceReserveBudget.get());
  ASSERT_TRUE(waitUntil([&] { return reservation.done(); }));
  // The queue's time-out is a plain one, not a command failure.
  EXPECT_THROW(reservation.value(), platform::TimeoutError);
  EXPECT_FALSE(coordinator->maintenanceSession());
  // The stuck command would otherwise wait for its hour on a clock that no longer moves.
  runTask(coordinator->dispose());
  ASSERT_TRUE(waitUntil([&] { return stuck.done(); }));
}

TEST(ArmParkingCommands, ReturnToTheInitialPoseBySpeedScaleModeAndLimit) {
  core::ArmConnection connection = testConnection();
  connection.initialJointPositionsRad = std::array<double, 6>{0.0, 0.5, -0.5, 1.0, 0.0, 0.25};
  const Json expected = {{"type", "move_once"},
                         {"max_duration_ns", 55'000'000'000},
                         {"target", {{"type", "JOINT"}, {"q_rad", {0.0, 0.5, -0.5, 1.0, 0.0, 0.25}}}},
                         {"requirements", {{"path", "JOINT"}, {"mode", 4}, {"speed_scale", 0.15}}}};
  // Comparing the text is stricter than comparing the values: 0 in place of 0.0 would be equal as
  // a number but differs here.
  EXPECT_EQ(core::armParkingReturnCommand(connection).dump(), expected.dump());
  // The mode depends on the arm model: 4 for the model of the test connection, 1 for v3.
  connection.armModel = core::ArmModel::v3;
  EXPECT_EQ(core::armParkingReturnCommand(connection)["requirements"]["mode"], 1);
  EXPECT_EQ(core::armParkingHoldCommand().dump(), R"({"type":"enable_hold"})");
  EXPECT_EQ(core::kArmParkingHoldTimeout.get(), 15s);
  EXPECT_EQ(core::kArmParkingReturnTimeout.get(), 60s);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // No pose at all, a NaN in the middle and an infinity in the last joint: each of the six values
  // must be finite before a move is built from them.
  for (const std::optional<std::array<double, 6>>& pose :
       {std::optional<std::array<double, 6>>{}, std::optional(std::array<double, 6>{0, 0, nan, 0, 0, 0}),
        std::optional(std::array<double, 6>{0, 0, 0, 0, 0, -inf})}) {
    connection.initialJointPositionsRad = pose;
    try {
      core::armParkingReturnCommand(connection);
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the remaining poses are still tried.
      ADD_FAILURE() << "a command without a usable initial pose";
    } catch (const ArmCommandException& e) {
      EXPECT_EQ(e.reason(), QStringLiteral("initial_pose_unavailable"));
    }
  }
}

TEST(ArmParking, AnArmWithoutCoordinatorStopsNothing) {
  auto link = std::make_shared<testing_support::FakeRobotLink>();
  const auto coordinator = ArmCommandCoordinator::create(link, testConnection(), [] { return true; });
  // The usable coordinator stands first in the list on purpose. It stays unfenced with nothing
  // sent, which shows that the whole list is checked before the first arm is stopped.
  EXPECT_EQ(failureOf(core::parkAndDisableArms({coordinator, nullptr})).reason(),
            QStringLiteral("control_coordinator_unavailable"));
  EXPECT_FALSE(coordinator->quiescing());
  EXPECT_TRUE(link->sentFrames().empty());
  // An empty list is no error: the task simply completes.
  runTask(core::parkAndDisableArms({}));
  runTask(coordinator->dispose());
}

}  // namespace
}  // namespace coordinator_test
