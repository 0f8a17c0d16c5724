// Target sessions on an in-memory link: latest target wins, shared drain results, refused
// candidates, the final target, closing and fencing, waiting for arrival, cancelling, and the
// coordinator's target send path and input-rejection report.

#include "core/services/arm_command/arm_target_session.h"

#include "coordinator_fixture.h"
#include "tests/support/recording_diagnostics.h"

namespace coordinator_test {
namespace {

using core::ArmTargetSession;
using testing_support::RecordingDiagnostics;

const QString kSessionOwner = QStringLiteral("tessel_gui:manual_joint:1");

Json jointTarget(double q) { return Json{{"type", "JOINT"}, {"q_rad", {q, 0.0, 0.0, 0.0, 0.0, 0.0}}}; }

class TargetSessionTest : public CoordinatorTest {
 protected:
  std::shared_ptr<ArmTargetSession> session = ArmTargetSession::create(coordinator, kSessionOwner, Json{{"speed_scale", 0.5}});
  // Requests whose reply the test gives by hand (see holdReplies).
  std::vector<Json> held;

  // From now on, "move_once" replies wait in `held` until release().
  void holdReplies() {
    controller.handlers["move_once"] = [this](const Json& request) {
      held.push_back(request);
      return Json();
    };
  }

  std::vector<double> sentFirstJoints() const {
    std::vector<double> out;
    for (const Json& move : link->sentOf("move_once"))
      out.push_back(move["params"]["target"]["q_rad"][0].get<double>());
    return out;
  }
};

TEST_F(TargetSessionTest, UpdatesMadeDuringOneDrainShareItsResultAndOnlyTheNewestPendingIsSent) {
  auto a = session->update(jointTarget(0.1));
  auto b = session->update(jointTarget(0.2));
  auto c = session->update(jointTarget(0.3), Json{{"speed_scale", 0.8}});
  const ArmCommandResult ra = runTask(std::move(a));
  EXPECT_EQ(runTask(std::move(b)), ra);
  EXPECT_EQ(runTask(std::move(c)), ra);
  // A went at once, B was replaced by C while A was in flight, and the drain ended with C's result.
  EXPECT_EQ(sentFirstJoints(), (std::vector<double>{0.1, 0.3}));
  EXPECT_EQ(*ra.operationId, operationId(2));
  EXPECT_EQ(*session->lastOperationId(), operationId(2));

  // Given requirements hold for every later target; each move carries the frozen anchor.
  runTask(session->update(jointTarget(0.4)));
  const std::vector<Json> moves = link->sentOf("move_once");
  EXPECT_EQ(moves[0]["params"]["requirements"], (Json{{"speed_scale", 0.5}}));
  EXPECT_EQ(moves[1]["params"]["requirements"], (Json{{"speed_scale", 0.8}}));
  EXPECT_EQ(moves[2]["params"]["requirements"], (Json{{"speed_scale", 0.8}}));
  EXPECT_EQ(moves[2]["anchor_id"], "anchor-1");
  EXPECT_EQ(moves[2]["valid_for_ns"], 1'000'000'000);
  EXPECT_EQ(session->requirements(), (Json{{"speed_scale", 0.8}}));

  // A target is not tracked as an operation: no polls, and the newest acceptance is reported.
  EXPECT_TRUE(link->sentOf("get_operation").empty());
  EXPECT_FALSE(coordinator->activeTerminalOperation());
  EXPECT_TRUE(coordinator->acceptedTargetActive());
  ASSERT_FALSE(acceptances.empty());
  EXPECT_EQ(*acceptances.back().operationId, operationId(3));
  EXPECT_TRUE(failures.empty());
}

TEST_F(TargetSessionTest, ATargetWaitingBehindAnotherCommandIsReplacedByANewerOneAndNeverSent) {
  // A query holds the coordinator's turn until its reply is given by hand.
  std::vector<Json> queries;
  controller.handlers["get_status"] = [&](const Json& request) {
    queries.push_back(request);
    return Json();
  };
  auto query = coordinator->send(Json{{"type", "get_status"}}, kSessionOwner);
  ASSERT_EQ(queries.size(), 1u);

  auto a = session->update(jointTarget(0.1));
  // Waiting for its dispatch: an update and the direct replacement both take its place.
  EXPECT_TRUE(session->replacePending(jointTarget(0.2)));
  auto c = session->update(jointTarget(0.3));
  EXPECT_TRUE(link->sentOf("move_once").empty());

  link->injectLater(controller.accepted(queries[0]));
  runTask(std::move(query));
  const ArmCommandResult result = runTask(std::move(a));
  EXPECT_EQ(runTask(std::move(c)), result);
  EXPECT_EQ(sentFirstJoints(), (std::vector<double>{0.3}));

  // Nothing waits once the target is on its way: a replacement is refused and changes nothing.
  holdReplies();
  auto d = session->update(jointTarget(0.4));
  EXPECT_FALSE(session->replacePending(jointTarget(0.5)));
  EXPECT_EQ(sentFirstJoints(), (std::vector<double>{0.3, 0.4}));
  link->injectLater(controller.accepted(held[0]));
  runTask(std::move(d));
  EXPECT_EQ(sentFirstJoints(), (std::vector<double>{0.3, 0.4}));
}

TEST_F(TargetSessionTest, ARefusedCandidateIsSkippedForANewerTargetAndOtherwiseFailsTheDrain) {
  int moves = 0;
  controller.handlers["move_once"] = [&](const Json& request) {
    return ++moves == 1 || moves == 3 ? FakeController::rejection(request, "ik_unreachable")
                                      : controller.accepted(request);
  };
  auto a = session->update(jointTarget(0.1));
  auto b = session->update(jointTarget(0.2));
  const ArmCommandResult result = runTask(std::move(a));
  EXPECT_EQ(runTask(std::move(b)), result);
  EXPECT_EQ(sentFirstJoints(), (std::vector<double>{0.1, 0.2}));

  // With nothing newer pending the refusal ends the drain for every waiting update.
  const ArmCommandException refused = failureOf(session->update(jointTarget(0.3)));
  EXPECT_EQ(refused.reason(), QStringLiteral("ik_unreachable"));
  EXPECT_TRUE(refused.acceptedTargetRetained());
  // The session stays open.
  EXPECT_EQ(runTask(session->update(jointTarget(0.4))).type, ArmCommandResultType::accepted);
  EXPECT_EQ(sentFirstJoints().size(), 4u);
}

TEST_F(TargetSessionTest, TheFinalTargetEqualToTheLastUpdateSendsNothingNew) {
  const ArmCommandResult last = runTask(session->update(jointTarget(0.2)));
  EXPECT_EQ(runTask(session->finishInput(jointTarget(0.2))), last);
  EXPECT_EQ(sentFirstJoints().size(), 1u);
  EXPECT_NE(runTask(session->finishInput(jointTarget(0.25))), last);
  EXPECT_EQ(sentFirstJoints(), (std::vector<double>{0.2, 0.25}));
}

TEST_F(TargetSessionTest, ClosedOrRestartedSessionsTakeNoInput) {
  EXPECT_EQ(failureOf(session->waitUntilComplete()).reason(), QStringLiteral("operation_id_unknown"));
  runTask(session->update(jointTarget(0.1)));

  coordinator->invalidateForRuntimeChange(QString::fromStdString(kOtherRuntime), QStringLiteral("epoch-2"));
  EXPECT_EQ(failureOf(session->update(jointTarget(0.2))).reason(), QStringLiteral("runtime_restarted"));
  EXPECT_EQ(failureOf(session->finishInput(jointTarget(0.2))).reason(), QStringLiteral("target_input_closed"));
  EXPECT_FALSE(session->isCurrentEndpoint());

  // A session made after the change works once the new runtime's anchor is known, until cancelled.
  auto fresh = ArmTargetSession::create(coordinator, kSessionOwner);
  EXPECT_EQ(failureOf(fresh->update(jointTarget(0.2))).reason(), QStringLiteral("target_ttl_unadvertised"));
  link->inject(
      Json{{"type", "time_anchor"}, {"time_anchor", {{"anchor_id", "anchor-2"}, {"valid_for_ns", 3'000'000'000}}}});
  EXPECT_EQ(runTask(fresh->update(jointTarget(0.2))).type, ArmCommandResultType::accepted);
  EXPECT_TRUE(fresh->isCurrentEndpoint());
  runTask(fresh->cancel());
  EXPECT_TRUE(fresh->closed());
  EXPECT_EQ(failureOf(fresh->update(jointTarget(0.3))).reason(), QStringLiteral("target_input_closed"));
  EXPECT_EQ(failureOf(fresh->finishInput(jointTarget(0.3))).reason(), QStringLiteral("target_input_closed"));
}

TEST_F(TargetSessionTest, FencedInputsCloseTheSessionsMadeBeforeTheFence) {
  runTask(session->update(jointTarget(0.1)));
  coordinator->_fenceShutdownInputs();
  EXPECT_EQ(failureOf(session->update(jointTarget(0.2))).reason(), QStringLiteral("target_input_closed"));
  EXPECT_EQ(failureOf(session->finishInput(jointTarget(0.2))).reason(), QStringLiteral("target_input_closed"));
  EXPECT_FALSE(session->isCurrentEndpoint());
  // A session made behind the fence reaches the coordinator, which refuses its targets unreported.
  auto behind = ArmTargetSession::create(coordinator, kSessionOwner);
  EXPECT_EQ(failureOf(behind->update(jointTarget(0.2))).reason(), QStringLiteral("arm_quiescing"));
  EXPECT_EQ(sentFirstJoints().size(), 1u);
  EXPECT_TRUE(failures.empty());
}

TEST_F(TargetSessionTest, WaitsForTheLastAcceptedTargetToArriveWithItsStopConfirmed) {
  runTask(session->update(jointTarget(0.1)));
  runTask(session->update(jointTarget(0.2)));
  controller.snapshots["2"] = snapshot("SUCCEEDED");
  runTask(session->waitUntilComplete());
  const std::vector<Json> polls = link->sentOf("get_operation");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0]["params"]["operation_id"], operationId(2));

  // Replaced by a newer target on the arm: the wait fails with the operation's end.
  controller.snapshots["2"] = snapshot("CANCELED", "CONFIRMED", "superseded_by_joint_intent");
  const ArmCommandException replaced = failureOf(session->waitUntilComplete());
  EXPECT_EQ(replaced.reason(), QStringLiteral("motion_operation_canceled"));
  EXPECT_EQ(replaced.deviceReason(), QStringLiteral("superseded_by_joint_intent"));
}

TEST_F(TargetSessionTest, CancelWaitsForTheTargetInFlightThenStopsItOnceForAllCallers) {
  holdReplies();
  auto update = session->update(jointTarget(0.1));
  auto later = session->update(jointTarget(0.2));  // pending; dropped by the cancel
  ASSERT_TRUE(testing_support::waitUntil([&] { return held.size() == 1; }));
  auto first = session->cancel();
  auto second = session->cancel();
  EXPECT_TRUE(link->sentOf("cancel_operation").empty());

  link->inject(controller.accepted(held[0]));
  runTask(std::move(first));
  runTask(std::move(second));
  EXPECT_EQ(runTask(std::move(update)).operationId, operationId(1));
  EXPECT_EQ(runTask(std::move(later)).operationId, operationId(1));
  const std::vector<Json> cancels = link->sentOf("cancel_operation");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["params"]["operation_id"], operationId(1));
  EXPECT_EQ(cancels[0]["owner"], kSessionOwner.toStdString());
  EXPECT_EQ(held.size(), 1u);  // the pending target never left
  EXPECT_FALSE(link->sentOf("get_operation").empty());

  // A cancel after the stop ended starts another.
  runTask(session->cancel());
  EXPECT_EQ(link->sentOf("cancel_operation").size(), 2u);
}

TEST_F(TargetSessionTest, AnotherOwnersMoveEndsTheEndpoint) {
  runTask(session->update(jointTarget(0.1)));
  EXPECT_TRUE(session->isCurrentEndpoint());
  runTask(coordinator->send(jointMove(0.3), QStringLiteral("tessel_gui:pose:1")));
  EXPECT_FALSE(session->isCurrentEndpoint());
  // Its motion is no longer the session's to stop.
  runTask(session->cancel());
  EXPECT_TRUE(link->sentOf("cancel_operation").empty());
}

TEST_F(TargetSessionTest, TheTargetPathsGatesAreNotReported) {
  platform::ScopedDurationOverride polls(core::kArmOperationPollInterval, std::chrono::milliseconds(0));
  EXPECT_EQ(failureOf(coordinator->sendTarget(Json{{"type", "set_gripper"}, {"target_pos", 0.5}}, kSessionOwner)).reason(),
            QStringLiteral("target_command_required"));
  controller.snapshots["1"] = snapshot("RUNNING");
  auto tracked = coordinator->send(jointMove(0.3), QStringLiteral("tessel_gui:pose:1"));
  ASSERT_TRUE(
      testing_support::waitUntil([&] { return coordinator->hasActiveOperation(QStringLiteral("tessel_gui:pose:1")); }));
  EXPECT_EQ(failureOf(session->update(jointTarget(0.1))).reason(), QStringLiteral("motion_busy"));
  EXPECT_TRUE(failures.empty());
  controller.snapshots["1"] = snapshot("SUCCEEDED");
  runTask(std::move(tracked));
}

TEST_F(TargetSessionTest, ACaughtCandidateRejectionIsReportedUnderAFreshRevision) {
  runTask(session->update(jointTarget(0.1)));
  const std::int64_t revision = coordinator->commandRevision();
  coordinator->reportInputRejection(ArmCommandException(QStringLiteral("motion_busy")));
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(coordinator->commandRevision(), revision);

  coordinator->reportInputRejection(ArmCommandException(QStringLiteral("ik_unreachable"),
                                                        ArmCommandResultType::rejected, QStringLiteral("req-9"),
                                                        QStringLiteral("s"), false));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].reason(), QStringLiteral("ik_unreachable"));
  EXPECT_EQ(failures[0].resultType(), ArmCommandResultType::rejected);
  EXPECT_EQ(failures[0].requestId(), QStringLiteral("req-9"));
  EXPECT_EQ(failures[0].sessionId(), QString(""));
  EXPECT_TRUE(failures[0].acceptedTargetRetained());  // the session's target is in force
  EXPECT_EQ(coordinator->commandRevision(), revision + 1);
}

TEST_F(TargetSessionTest, RecordsEveryTargetInputWithItsDispatch) {
  RecordingDiagnostics::Installed recorder;
  auto a = session->update(jointTarget(0.1), Json::object(), Json{{"source", "slider"}});
  auto b = session->update(jointTarget(0.2));
  runTask(std::move(a));
  runTask(std::move(b));
  const std::vector<Json> inputs = recorder->of(QStringLiteral("target_input"));
  const std::vector<Json> dispatches = recorder->of(QStringLiteral("target_dispatch"));
  ASSERT_EQ(inputs.size(), 2u);
  const std::int64_t first = inputs[0]["input_id"].get<std::int64_t>();
  EXPECT_EQ(inputs[0], (Json{{"input_id", first},
                             {"runtime_id", kRuntime},
                             {"owner", kSessionOwner.toStdString()},
                             {"anchor_id", "anchor-1"},
                             {"valid_for_ns", 1'000'000'000},
                             {"target", jointTarget(0.1)},
                             {"context", {{"source", "slider"}}}}));
  EXPECT_EQ(inputs[1]["input_id"], first + 1);
  ASSERT_EQ(dispatches.size(), 2u);
  EXPECT_EQ(dispatches[0]["input_id"], first);
  EXPECT_EQ(dispatches[1]["input_id"], first + 1);
}

}  // namespace
}  // namespace coordinator_test
