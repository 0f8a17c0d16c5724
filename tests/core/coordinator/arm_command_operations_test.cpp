// Operations past their acceptance on an in-memory link: terminal commands and their cancel,
// waits for a stop, custom end-effector waits, sequences and frozen time anchors.

#include "coordinator_fixture.h"

#include "platform/async/clock.h"

namespace coordinator_test {
namespace {

using namespace std::chrono_literals;
using platform::ScopedDurationOverride;
using testing_support::waitUntil;

// The owner most commands here are sent under. Tests set it against "other" or the custom
// end-effector owner wherever the coordinator must tell owners apart.
const QString kOperationsOwner = QStringLiteral("tessel_gui:manual_joint:1");

// Adds quick polling and a view of the sent polls to the shared fixture. Operation ends are
// scripted through controller.snapshots, keyed by the operation's sequence number as a string; an
// operation without an entry is answered as succeeded.
class OperationsTest : public CoordinatorTest {
 protected:
  // Holds for the fixture's lifetime. Each 500 ms step of letTimePass is far longer than this
  // interval, so a poll falls due in every step.
  ScopedDurationOverride fastPoll{core::kArmOperationPollInterval, 1ms};

  // Returns every get_operation frame sent since the test began, for all operations together.
  // Tests therefore compare against an earlier count or allow for the polls of previous steps.
  std::vector<Json> polls() const { return link->sentOf("get_operation"); }

  // Lets `total` pass on the manual clock in steps shorter than the reply limit, with the event
  // loop answering the polls in between.
  static void letTimePass(platform::ManualClock& clock, std::chrono::milliseconds total) {
    // One large advance would run past the reply limit before the pending poll could be answered,
    // and the wait would fail for the wrong reason. A total that is no multiple of 500 ms is
    // rounded up.
    for (auto passed = 0ms; passed < total; passed += 500ms) {
      clock.advance(500ms);
      testing_support::spinFor(2ms);
    }
  }
};

TEST_F(OperationsTest, FollowsATerminalMoveUntilItSucceeds) {
  controller.snapshots["1"] = snapshot("RUNNING", "MOVING");
  auto move = coordinator->send(jointMove(), kOperationsOwner);
  // A second poll shows that a RUNNING answer keeps the wait going instead of ending it.
  ASSERT_TRUE(waitUntil([&] { return polls().size() >= 2; }));
  EXPECT_TRUE(coordinator->hasActiveOperation(kOperationsOwner));
  EXPECT_FALSE(coordinator->hasActiveOperation(QStringLiteral("other")));
  EXPECT_TRUE(acceptances.empty());  // a terminal command reports its acceptance at its end
  // Any command but a stop or a query waits for the running one.
  EXPECT_EQ(failureOf(coordinator->send(Json{{"type", "set_gripper"}, {"target_pos", 1}}, kOperationsOwner)).reason(),
            QStringLiteral("motion_busy"));
  EXPECT_TRUE(failures.empty());
  runTask(coordinator->send(Json{{"type", "get_status"}}, kOperationsOwner));

  controller.snapshots["1"] = snapshot("SUCCEEDED", "MOVING");  // no confirmed stop needed without a cancel
  const ArmCommandResult result = runTask(std::move(move));
  EXPECT_EQ(result.type, ArmCommandResultType::completed);
  EXPECT_EQ(*result.operationId, operationId(1));
  EXPECT_TRUE(acceptances.empty());  // the query sent meanwhile is the newer command
  // Success ends the operation but not its target: the arm still holds the accepted target, so
  // operation 1 stays the current motion target while no terminal operation is active.
  EXPECT_TRUE(coordinator->acceptedTargetActive());
  EXPECT_FALSE(coordinator->activeTerminalOperation());
  EXPECT_TRUE(coordinator->isCurrentMotionTarget(operationId(1)));
  EXPECT_FALSE(coordinator->isCurrentMotionTarget(operationId(2)));

  // A poll is an ordinary request of the session: it carries the session, the command's owner and
  // its own request number, which has moved on from the first.
  const Json poll = polls().back();
  EXPECT_EQ(poll["params"], (Json{{"operation_id", operationId(1)}}));
  EXPECT_EQ(poll["session_id"], "session-1");
  EXPECT_EQ(poll["owner"], kOperationsOwner.toStdString());
  EXPECT_GT(poll["request_seq"].get<int>(), 1);

  // An enable_hold ends with the accepted target no longer in force; being the newest command,
  // its completion is reported as accepted.
  const ArmCommandResult held = runTask(coordinator->send(Json{{"type", "enable_hold"}}, kOperationsOwner));
  EXPECT_FALSE(coordinator->acceptedTargetActive());
  ASSERT_EQ(acceptances.size(), 1u);
  EXPECT_EQ(acceptances[0], held);
  EXPECT_EQ(held.type, ArmCommandResultType::completed);
}

TEST_F(OperationsTest, FailsAMoveThatEndsOtherwise) {
  struct Row {
    Json snapshot;
    const char* reason;
    std::optional<QString> deviceReason;
  };
  // The controller's own reason is passed on only when there is one: the FAILED row keeps
  // "joint_following_error", while a missing or empty reason gives no device reason.
  const Row rows[] = {
      {snapshot("CANCELED"), "motion_operation_canceled", std::nullopt},
      {snapshot("FAILED", "CONFIRMED", "joint_following_error"), "motion_operation_failed",
       QStringLiteral("joint_following_error")},
      {snapshot("INTERRUPTED", "CONFIRMED", ""), "motion_operation_interrupted", std::nullopt},
  };
  // Each accepted move takes the next operation number, so the rows are scripted under "1", "2"
  // and "3", and the value left after the loop, 4, serves the unknown operation below.
  int sequence = 1;
  for (const Row& row : rows) {
    controller.snapshots[std::to_string(sequence++)] = row.snapshot;
    // Cleared for each row so that the count of one below belongs to this row's move alone.
    failures.clear();
    const ArmCommandException error = failureOf(coordinator->send(jointMove(), kOperationsOwner));
    EXPECT_EQ(error.reason(), QString::fromLatin1(row.reason)) << row.reason;
    EXPECT_EQ(error.deviceReason(), row.deviceReason) << row.reason;
    ASSERT_EQ(failures.size(), 1u) << row.reason;
    // The ended operation must be let go, or the next row's move would be refused as motion_busy.
    EXPECT_FALSE(coordinator->activeTerminalOperation()) << row.reason;
  }
  // An operation the controller does not know stays the arm's active one: its end is unknown.
  controller.snapshots[std::to_string(sequence)] = Json{{"knowledge", "UNKNOWN"}};
  EXPECT_EQ(failureOf(coordinator->send(jointMove(), kOperationsOwner)).reason(), QStringLiteral("operation_id_unknown"));
  EXPECT_TRUE(coordinator->activeTerminalOperation());
}

TEST_F(OperationsTest, AnUnansweredPollKeepsTheArmBusyUntilItsOwnerCancels) {
  // Must be short, because the first send returns only after its poll has gone unanswered for this
  // long.
  ScopedDurationOverride shortReply(core::kArmCommandReplyTimeout, 20ms);
  // An empty Json from a handler means that the controller sends no reply at all.
  controller.handlers["get_operation"] = [](const Json&) { return Json(); };
  // The move was accepted: an unanswered poll says nothing of where the arm is.
  EXPECT_EQ(failureOf(coordinator->send(jointMove(), kOperationsOwner)).reason(), QStringLiteral("motion_completion_unconfirmed"));
  ASSERT_TRUE(coordinator->activeTerminalOperation());
  EXPECT_EQ(failureOf(coordinator->send(jointMove(0.3), QStringLiteral("other"))).reason(),
            QStringLiteral("motion_busy"));
  // Another owner's cancel gives false rather than an exception and sends nothing: the single
  // cancel_operation counted below is the real owner's.
  EXPECT_FALSE(runTask(coordinator->cancelActiveOperation(QStringLiteral("other"))));

  // The cancel starts a fresh wait, which now needs the stop confirmed.
  controller.handlers.erase("get_operation");
  // The state is already final but the stop is not confirmed. For a wait after a cancel that is
  // not enough, so polling must go on.
  controller.snapshots["1"] = snapshot("CANCELED", "STOPPING");
  auto cancel = coordinator->cancelActiveOperation(kOperationsOwner);
  // The count includes the poll left unanswered before the cancel. With one such poll, the third
  // is the second of the new wait, sent after a STOPPING answer was seen.
  ASSERT_TRUE(waitUntil([&] { return polls().size() >= 3; }));
  EXPECT_FALSE(cancel.isReady());
  controller.snapshots["1"] = snapshot("CANCELED", "CONFIRMED");
  EXPECT_TRUE(runTask(std::move(cancel)));
  ASSERT_EQ(link->sentOf("cancel_operation").size(), 1u);
  EXPECT_EQ(link->sentOf("cancel_operation")[0]["params"], (Json{{"operation_id", operationId(1)}}));
  EXPECT_FALSE(coordinator->activeTerminalOperation());
  EXPECT_EQ(runTask(coordinator->send(jointMove(0.3), QStringLiteral("other"))).type,
            ArmCommandResultType::completed);
}

TEST_F(OperationsTest, CancelsShareOneAttemptAndARefusedCancelIsSentAgain) {
  controller.snapshots["1"] = snapshot("RUNNING", "MOVING");
  auto move = coordinator->send(jointMove(), kOperationsOwner);
  // A cancel names the operation's id, which is known only once the move has been accepted.
  ASSERT_TRUE(waitUntil([&] { return coordinator->hasActiveOperation(kOperationsOwner); }));

  // A refused cancel fails for its caller but leaves the move running, and must not be remembered
  // as the attempt that later callers join.
  controller.handlers["cancel_operation"] = [](const Json& r) { return FakeController::rejection(r, "busy", "failed"); };
  EXPECT_EQ(failureOf(coordinator->cancelActiveOperation(kOperationsOwner)).reason(), QStringLiteral("busy"));
  // The snapshot changes inside the handler, so the move can be seen as canceled only after the
  // second cancel request has reached the controller.
  controller.handlers["cancel_operation"] = [&](const Json& r) {
    controller.snapshots["1"] = snapshot("CANCELED", "CONFIRMED");
    return controller.accepted(r);
  };
  // Both calls are made before either is run to its end, so the second finds the first one's
  // attempt in progress and shares its outcome.
  auto first = coordinator->cancelActiveOperation(kOperationsOwner);
  auto second = coordinator->cancelActiveOperation(kOperationsOwner);
  EXPECT_TRUE(runTask(std::move(first)));
  EXPECT_TRUE(runTask(std::move(second)));
  EXPECT_EQ(link->sentOf("cancel_operation").size(), 2u);  // the refused one and one for both callers
  EXPECT_EQ(failureOf(std::move(move)).reason(), QStringLiteral("motion_operation_canceled"));
  // Only the refused cancel is reported as a failure. The move still fails for its caller, but an
  // end the owner asked for is not reported, unlike the unrequested CANCELED in
  // FailsAMoveThatEndsOtherwise.
  EXPECT_EQ(failureReasons(), std::vector<QString>{QStringLiteral("busy")});
}

TEST_F(OperationsTest, AnOwnerReleasedBeforeTheAcceptanceGetsItAndTheOperationIsForgotten) {
  // Keeps the unanswered request so that its acceptance can be injected after the owner is
  // released. It stays null until the request arrives, which is what the wait below checks.
  Json held;
  controller.handlers["move_once"] = [&](const Json& r) {
    held = r;
    return Json();
  };
  auto move = coordinator->send(jointMove(), kOperationsOwner);
  ASSERT_TRUE(waitUntil([&] { return !held.is_null(); }));
  runTask(coordinator->releaseOwner(kOperationsOwner));
  link->inject(controller.accepted(held));
  const ArmCommandResult result = runTask(std::move(move));
  // The caller gets "accepted", not "completed": nobody owns the operation any more, so it is
  // neither polled nor kept as the active one.
  EXPECT_EQ(result.type, ArmCommandResultType::accepted);
  EXPECT_FALSE(coordinator->activeTerminalOperation());
  EXPECT_TRUE(polls().empty());
  EXPECT_TRUE(acceptances.empty());
}

TEST_F(OperationsTest, WaitsForAStopWithinItsLimit) {
  runTask(coordinator->send(Json{{"type", "recover_fault"}}, kOperationsOwner));
  // Operations 7, 8 and 9 exist only as scripted snapshots. waitForOperationStopped takes an id
  // and does not need the coordinator to have started that operation.
  controller.snapshots["7"] = snapshot("FAILED", "CONFIRMED", "overcurrent");
  // A failed operation that has come to a confirmed stop is a normal result here, not an
  // exception. The caller has to ask hasOperationError() to learn that it went wrong.
  const core::ArmOperationStopResult stopped = runTask(coordinator->waitForOperationStopped(operationId(7), kOperationsOwner));
  EXPECT_EQ(stopped.state, QStringLiteral("FAILED"));
  EXPECT_EQ(stopped.reason, QStringLiteral("overcurrent"));
  EXPECT_TRUE(stopped.hasOperationError());

  // An id from another runtime is told apart from one that cannot be matched: the first means the
  // controller restarted, while an id with only a sequence is unknown.
  EXPECT_EQ(failureOf(coordinator->waitForOperationStopped(operationId(7, kOtherRuntime), kOperationsOwner)).reason(),
            QStringLiteral("runtime_restarted"));
  EXPECT_EQ(failureOf(coordinator->waitForOperationStopped(Json{{"sequence", "7"}}, kOperationsOwner)).reason(),
            QStringLiteral("operation_id_unknown"));

  // Releasing the waiting owner ends the wait.
  controller.snapshots["9"] = snapshot("RUNNING", "MOVING");
  auto released = coordinator->waitForOperationStopped(operationId(9), kOperationsOwner);
  runTask(coordinator->releaseOwner(kOperationsOwner));
  EXPECT_EQ(failureOf(std::move(released)).reason(), QStringLiteral("motion_command_cancelled"));

  // A stop that is never confirmed fails once the limit has passed on the clock.
  platform::ManualClock clock;
  // From here time passes only through letTimePass, so the stop limit is crossed without really
  // waiting for it.
  platform::ScopedClockOverride useClock(clock);
  controller.snapshots["8"] = snapshot("CANCELED", "STOPPING");
  const std::size_t before = polls().size();
  auto wait = coordinator->waitForOperationStopped(operationId(8), kOperationsOwner);
  // The first poll shows that the wait has begun before the clock is moved; otherwise the limit
  // would be counted from a later start.
  ASSERT_TRUE(waitUntil([&] { return polls().size() > before; }));
  // Stops 500 ms short of the limit, where the wait must still be pending. The next second carries
  // it 500 ms past.
  letTimePass(clock, core::kArmOperationStopTimeout.get() - 500ms);
  EXPECT_FALSE(wait.isReady());
  letTimePass(clock, 1s);
  EXPECT_EQ(failureOf(std::move(wait)).reason(), QStringLiteral("motion_completion_timeout"));
}

TEST_F(OperationsTest, WaitsForTheCustomEndEffectorOwnersOperationOnly) {
  const QString custom = QString::fromLatin1(core::kCustomEndEffectorOwner);
  const ArmCommandResult other = runTask(coordinator->send(Json{{"type", "set_gripper"}, {"target_pos", 1}}, kOperationsOwner));
  const std::size_t pollsBefore = polls().size();
  EXPECT_EQ(failureOf(coordinator->waitForOperationSucceeded(*other.operationId)).reason(),
            QStringLiteral("completion_owner_mismatch"));
  // The owner is checked before anything is sent, so the mismatch costs no poll.
  EXPECT_EQ(polls().size(), pollsBefore);

  const ArmCommandResult mine = runTask(coordinator->send(Json{{"type", "set_gripper"}, {"target_pos", 2}}, custom));
  runTask(coordinator->waitForOperationSucceeded(*mine.operationId));
  // Exactly one more poll: sending set_gripper returns on acceptance without polling, and the
  // wait's first answer is already a success.
  EXPECT_EQ(polls().size(), pollsBefore + 1);

  const ArmCommandResult canceled = runTask(coordinator->send(Json{{"type", "set_gripper"}, {"target_pos", 3}}, custom));
  // The snapshot can be scripted after the send because nothing polls a gripper operation until
  // the wait starts. The key is read from the returned id.
  controller.snapshots[(*canceled.operationId)["sequence"].get<std::string>()] = snapshot("CANCELED");
  EXPECT_EQ(failureOf(coordinator->waitForOperationSucceeded(*canceled.operationId)).reason(),
            QStringLiteral("motion_operation_canceled"));
}

TEST_F(OperationsTest, RefusesABadSequenceBeforeSendingAnything) {
  const core::ArmStateCompletionTarget fine;
  core::ArmStateCompletionTarget badTolerance;
  badTolerance.positionTolerance = 0.0;
  core::ArmStateCompletionTarget badJoint;
  badJoint.joints[5] = 1.6;
  struct Row {
    std::vector<Json> commands;
    core::ArmStateCompletionTarget target;
    std::chrono::milliseconds timeout;
    const char* reason;
  };
  // Each row breaks one thing. In the second the first command is valid and only the later one is
  // bad, so an empty link proves that the whole sequence is checked before its first command goes
  // out.
  const Row rows[] = {
      {{}, fine, 1s, "empty_command_sequence"},
      {{jointMove(), Json{{"type", "get_status"}, {"x", 1}}}, fine, 1s, "invalid_command_payload"},
      {{jointMove()}, badTolerance, 1s, "invalid_completion_target"},
      {{jointMove()}, badJoint, 1s, "invalid_completion_target"},
      {{jointMove()}, fine, 0ms, "invalid_completion_timeout"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(failureOf(coordinator->sendSequenceAndWait(row.commands, kOperationsOwner, row.target, row.timeout)).reason(),
              QString::fromLatin1(row.reason));
  }
  // Not even a session_open was sent, and a sequence refused this way reaches only its caller, not
  // the reported failures.
  EXPECT_TRUE(link->sentFrames().empty());
  EXPECT_TRUE(failures.empty());
}

TEST_F(OperationsTest, SendsASequenceInOrderAndWaitsForItsLastOperation) {
  // The move follows the gripper command's acceptance; the gripper operation is still running.
  controller.snapshots["1"] = snapshot("RUNNING", "MOVING");
  const std::vector<Json> commands = {Json{{"type", "set_gripper"}, {"target_pos", 1}}, jointMove()};
  const ArmCommandResult moved = runTask(coordinator->sendSequenceAndWait(commands, kOperationsOwner, {}, 1s));
  EXPECT_EQ(moved.type, ArmCommandResultType::completed);
  EXPECT_EQ(*moved.operationId, operationId(2));
  const std::vector<Json> sent = link->sent();
  std::vector<std::string> methods;
  // Frames that carry no method are listed by their type.
  for (const Json& frame : sent) methods.push_back(frame.value("method", frame.value("type", std::string())));
  // The single poll belongs to the move, operation 2. The gripper's operation 1 is still RUNNING
  // and is never asked about, because only the last operation is waited for.
  EXPECT_EQ(methods, (std::vector<std::string>{"session_open", "set_gripper", "move_once", "get_operation"}));
  // Both commands carry the anchor frozen when the sequence was taken.
  EXPECT_EQ(sent[1]["anchor_id"], "anchor-1");
  EXPECT_EQ(sent[2]["anchor_id"], "anchor-1");

  // A sequence that ends with a gripper command returns once that operation has succeeded.
  controller.snapshots["3"] = snapshot("RUNNING", "MOVING");
  auto gripper = coordinator->sendSequenceAndWait({Json{{"type", "set_gripper"}, {"target_pos", 2}}}, kOperationsOwner, {}, 1s);
  // The move above already used one poll, so three in all means two for operation 3, the second
  // sent after a RUNNING answer.
  ASSERT_TRUE(waitUntil([&] { return polls().size() >= 3; }));
  EXPECT_FALSE(gripper.isReady());
  controller.snapshots["3"] = snapshot("SUCCEEDED", "MOVING");
  EXPECT_EQ(*runTask(std::move(gripper)).operationId, operationId(3));

  // The final wait is bounded by the sequence's limit and reported once.
  platform::ManualClock clock;
  platform::ScopedClockOverride useClock(clock);
  controller.snapshots["4"] = snapshot("RUNNING", "MOVING");
  const std::size_t before = polls().size();
  auto stuck = coordinator->sendSequenceAndWait({Json{{"type", "set_gripper"}, {"target_pos", 3}}}, kOperationsOwner, {}, 5s);
  ASSERT_TRUE(waitUntil([&] { return polls().size() > before; }));
  // Eleven steps of 500 ms, which ends one step past the 5 s limit.
  letTimePass(clock, 5500ms);
  EXPECT_EQ(failureOf(std::move(stuck)).reason(), QStringLiteral("motion_completion_timeout"));
  // The list covers the whole test, so it also shows that the two earlier sequences reported no
  // failure.
  EXPECT_EQ(failureReasons(), std::vector<QString>{QStringLiteral("motion_completion_timeout")});
}

TEST_F(OperationsTest, FreezesTheAnchorOfDiscreteTargets) {
  EXPECT_EQ(coordinator->freezeTargetAnchor(), (Json{{"anchor_id", "anchor-1"}, {"valid_for_ns", 1'000'000'000}}));
  // Freezing writes the current anchor and its validity into the command itself, so an anchor that
  // arrives later cannot change what the operator's target was tied to.
  const Json frozen = coordinator->_freezeDiscreteTarget(jointMove());
  EXPECT_EQ(frozen["_frozen_anchor_id"], "anchor-1");
  EXPECT_EQ(frozen["_frozen_valid_for_ns"], 1'000'000'000);
  link->inject(Json{{"type", "time_anchor"}, {"time_anchor", {{"anchor_id", "newer"}, {"valid_for_ns", 3'000'000'000}}}});
  EXPECT_EQ(coordinator->_freezeDiscreteTarget(frozen)["_frozen_anchor_id"], "anchor-1");  // the first stays
  // Switching the torque off and enable_hold carry no target that could go stale, so both come
  // back unchanged.
  const Json off = {{"type", "set_gripper_torque"}, {"enable", false}};
  EXPECT_EQ(coordinator->_freezeDiscreteTarget(off), off);
  EXPECT_EQ(coordinator->_freezeDiscreteTarget(Json{{"type", "enable_hold"}}), (Json{{"type", "enable_hold"}}));

  struct Row {
    std::int64_t lifetime;
    std::int64_t validity;
    const char* reason;  // "" when it freezes
  };
  // The anchor must stay valid for at least the target's lifetime: 1,000,000 ns left for a
  // 2,000,000 ns target is refused, exactly 2,000,000 is enough. A lifetime of 0 is refused
  // however long the anchor is valid.
  const Row rows[] = {
      {2'000'000, 0, "device_time_anchor_expired"},
      {2'000'000, 1'000'000, "device_time_anchor_expired"},
      {2'000'000, 2'000'000, ""},
      {0, 2'000'000, "target_ttl_unadvertised"},
  };
  for (const Row& row : rows) {
    core::ArmConnection c = testConnection();
    c.discreteTargetTtlNs = row.lifetime;
    c.validForNs = row.validity;
    auto other = ArmCommandCoordinator::create(std::make_shared<FakeRobotLink>(), c, [] { return true; });
    try {
      EXPECT_EQ(other->freezeTargetAnchor()["valid_for_ns"], row.lifetime);
      // Reached only when freezing succeeded, so a row that expects a reason fails here instead of
      // passing unnoticed.
      EXPECT_STREQ(row.reason, "");
    } catch (const ArmCommandException& e) {
      EXPECT_EQ(e.reason(), QString::fromLatin1(row.reason)) << row.lifetime << " " << row.validity;
    }
    // Runs after either outcome, since the expected exception is caught above; each row has its
    // own link and coordinator.
    runTask(other->dispose());
  }
}

}  // namespace
}  // namespace coordinator_test
