// Every fault the simulated controller injects, against each of a session open (a page's first
// move on a fresh connection), a joint move and a cancel of a running move: the caller gets the
// failure it should (a move that left before its answer was lost may be running: "may still be
// moving", never "not sent"), within its limit; nothing is reported done that was not; no wait is left
// behind; and the arm stands still at the end.

#include "live_sim_fixture.h"

#include "platform/async/uncaught_error.h"

#include <functional>
#include <string>

namespace live_sim {
namespace {

using core::ArmCommandResultType;

enum Op { kSessionOpen, kJointMove, kCancel };
const char* const kOpNames[] = {"session open", "JOINT move", "cancel"};
// The request of each operation that the fault strikes.
const char* const kOpRequests[] = {"session_open", "move_once", "cancel_operation"};

struct Expected {
  const char* reason;  // "" for success
  milliseconds limit;  // the caller has its answer within this time
};

struct FaultRow {
  const char* name;
  std::function<void(LiveSim&, const std::string& request)> inject;
  Expected expected[3];  // by Op
};

// The simulated operation named by a result's operation id, when it is the arm's current runtime's.
const arm_sim::SimArm::Operation* simOperation(LiveSim& w, const core::ArmCommandResult& result) {
  if (!result.operationId || (*result.operationId)["runtime_id"] != w.sim->arm(0).runtimeId()) return nullptr;
  return w.sim->arm(0).operation(std::stoll((*result.operationId)["sequence"].get<std::string>()));
}

TEST(ArmFaultMatrixSimTest, EveryFaultAgainstEveryOperation) {
  const milliseconds reply = core::kArmCommandReplyTimeout.get();
  const milliseconds connectLimit = core::kArmSessionConnectTimeout.get();
  const milliseconds atOnce = 50ms;
  const milliseconds moveTime = 1s;  // the moves of a session open and a joint move take less
  const FaultRow rows[] = {
      {"reply dropped",
       [](LiveSim& w, const std::string& request) { w.sim->dropReplies(request, 1, 0); },
       {{"command_result_timeout", reply}, {"motion_completion_unconfirmed", reply}, {"command_result_timeout", reply}}},
      {"reply delayed past its limit",
       [](LiveSim& w, const std::string& request) { w.sim->delayReplies(request, 3s, 1, 0); },
       {{"command_result_timeout", reply}, {"motion_completion_unconfirmed", reply}, {"command_result_timeout", reply}}},
      {"foreign runtime id",
       [](LiveSim& w, const std::string& request) { w.sim->replyWithForeignRuntime(request, 1, 0); },
       {{"invalid_command_result_identity", atOnce},
        {"invalid_command_result_identity", atOnce},
        {"invalid_command_result_identity", atOnce}}},
      {"rejection",
       [](LiveSim& w, const std::string& request) { w.sim->rejectRequests(request, "fault_active", 1, 0); },
       {{"fault_active", atOnce}, {"fault_active", atOnce}, {"fault_active", atOnce}}},
      {"runtime restart",
       [](LiveSim& w, const std::string& request) {
         w.sim->restartOnRequest(request, arm_sim::PendingOnRestart::Drop, 1, 0);
       },
       {{"runtime_restarted", atOnce}, {"runtime_restarted", atOnce}, {"runtime_restarted", atOnce}}},
      // The controller completes what it accepted; the state goes stale after it (checked below).
      {"frames stopped",
       [](LiveSim& w, const std::string& request) { w.sim->stopFramesOnRequest(request, 1, 0); },
       {{"", moveTime}, {"", moveTime}, {"", moveTime}}},
      // The controller drops the link at the request, and its next hello is malformed: the
      // operation fails at once and the connect step that follows never hands over a session.
      {"malformed hello",
       [](LiveSim& w, const std::string& request) {
         w.sim->closeOnRequest(request, 1, 0);
         w.sim->setHelloMode(0, arm_sim::HelloMode::RuntimeIdNotText);
       },
       {{"command_result_stream_closed", atOnce},
        {"motion_completion_unconfirmed", atOnce},
        {"command_result_stream_closed", atOnce}}},
      {"socket closed",
       [](LiveSim& w, const std::string& request) { w.sim->closeOnRequest(request, 1, 0); },
       {{"command_result_stream_closed", atOnce},
        {"motion_completion_unconfirmed", atOnce},
        {"command_result_stream_closed", atOnce}}},
  };

  QStringList reports;
  const platform::UncaughtErrorSink previousSink = platform::setUncaughtErrorSink(
      [&reports](const QString& context, const QString& message) { reports << context + QStringLiteral(": ") + message; });
  for (const FaultRow& row : rows) {
    for (const Op op : {kSessionOpen, kJointMove, kCancel}) {
      const std::string cell = std::string(row.name) + " / " + kOpNames[op];
      SCOPED_TRACE(cell);
      const Expected& expected = row.expected[op];
      const bool linkLost = std::string(row.name) == "socket closed" || std::string(row.name) == "malformed hello";
      reports.clear();
      LiveSim w;
      w.connect(0);
      w.step(50ms);
      const core::ArmCommandCoordinatorPtr coordinator = w.coordinator(0);
      ASSERT_NE(coordinator, nullptr);

      // The operation under test; for a cancel, the move it cancels runs first.
      std::optional<Background<core::ArmCommandResult>> move;
      std::optional<Background<core::ArmCommandResult>> operation;
      std::optional<Background<bool>> cancel;
      if (op != kSessionOpen) w.finish(Background(coordinator->send(w.jointMove(0, 0.05), kOwner)));
      if (op == kCancel) {
        move.emplace(coordinator->send(w.jointMove(0, 1.0, 0.2), kOwner));
        ASSERT_TRUE(w.stepUntil([&] { return coordinator->hasActiveOperation(kOwner); }, 1s));
      }
      row.inject(w, kOpRequests[op]);
      const qint64 startedAt = w.clock.monotonicMicros();
      if (op == kCancel) {
        cancel.emplace(coordinator->cancelActiveOperation(kOwner));
      } else {
        operation.emplace(coordinator->send(w.jointMove(0, op == kSessionOpen ? 0.1 : 0.15), kOwner));
      }
      const auto answered = [&] { return op == kCancel ? cancel->done() : operation->done(); };
      if (!w.stepUntil(answered, expected.limit + LiveSim::kStep)) {
        ADD_FAILURE() << "no answer within its limit";
        continue;
      }
      const qint64 after = (op == kCancel ? cancel->endedAtMicros() : operation->endedAtMicros()) - startedAt;
      const bool timedOut = expected.limit == reply;
      if (timedOut) EXPECT_GE(after, std::chrono::microseconds(expected.limit).count()) << "failed before its limit";

      // The answer, and nothing reported done that was not.
      if (op == kCancel) {
        EXPECT_EQ(cancel->failureReason(), QString::fromLatin1(expected.reason));
        if (cancel->result().has_value()) {
          EXPECT_TRUE(*cancel->result());
          EXPECT_TRUE(w.standingStill(0)) << "a cancel reported done while the arm moves";
        }
      } else {
        EXPECT_EQ(operation->failureReason(), QString::fromLatin1(expected.reason));
        if (operation->result().has_value()) {
          EXPECT_EQ(operation->result()->type, ArmCommandResultType::completed);
          const auto* done = simOperation(w, *operation->result());
          ASSERT_NE(done, nullptr);
          EXPECT_EQ(done->state, "SUCCEEDED");
        }
      }
      if (move) {
        ASSERT_TRUE(w.stepUntil([&] { return move->done(); }, 10s, 50ms)) << "the cancelled move still waits";
        if (move->result().has_value()) {
          const auto* done = simOperation(w, *move->result());
          EXPECT_TRUE(done != nullptr && done->state == "SUCCEEDED") << "a move reported done that was not";
        }
        if (cancel->result().has_value()) EXPECT_EQ(move->failureReason(), QStringLiteral("motion_operation_canceled"));
      }

      if (std::string(row.name) == "frames stopped") {
        // Stale within a watchdog tick past half a second; motion is refused, a stop is not.
        w.step(750ms);
        EXPECT_EQ(w.status(0)->phase, core::ArmConnectionPhase::stale);
        const Background refused(coordinator->send(w.jointMove(0, 0.2), kOwner));
        w.step(LiveSim::kStep);
        EXPECT_EQ(refused.failureReason(), QStringLiteral("arm_not_operational"));
      }
      if (std::string(row.name) == "malformed hello") {
        const core::RobotCommunicatorPtr previousLink = w.newestLink[0];
        const Background reconnect(w.connectTask(0));
        // The link opens over real sockets with the clock standing still; the session wait and
        // its limit begin once it is open.
        ASSERT_TRUE(testing_support::waitUntil([&] { return w.newestLink[0] != previousLink || reconnect.done(); }));
        const qint64 reconnectStarted = w.clock.monotonicMicros();
        ASSERT_TRUE(w.stepUntil([&] { return reconnect.done(); }, connectLimit + 100ms, 100ms));
        EXPECT_EQ(reconnect.failureReason(), QStringLiteral("state_sync_timeout"));
        EXPECT_GE(reconnect.endedAtMicros() - reconnectStarted, std::chrono::microseconds(connectLimit).count());
        EXPECT_LE(reconnect.endedAtMicros() - reconnectStarted, std::chrono::microseconds(connectLimit + 100ms).count());
        // Nothing of the refused hello was taken: the arm keeps the session it had.
        EXPECT_EQ(w.coordinator(0), coordinator);
        EXPECT_EQ(coordinator->effectiveRuntimeId(), QString::fromStdString(w.sim->arm(0).runtimeId()));
      }

      // No wait is left behind, and the arm stands still.
      EXPECT_TRUE(w.stepUntil([&] { return w.standingStill(0); }, 10s, 50ms));
      w.step(3s, 100ms);  // past every limit that could still be running
      EXPECT_EQ(coordinator->pendingReplyCount(), 0u);
      // A move whose end the link took with it stays on record (a new move is refused until a
      // cancel reaches the controller), but nothing waits on it.
      if (const auto unfinished = coordinator->activeTerminalOperation()) {
        EXPECT_TRUE(linkLost) << "a move left on record";
        EXPECT_TRUE(unfinished->waitFailed);
      }
      // Only the state watchdog may still wait (a link that ended has stopped it).
      EXPECT_LE(w.clock.pendingTimers(), 1u);
      EXPECT_TRUE(w.standingStill(0));
      // Nothing escaped to the uncaught-error sink but the refused hello, once.
      if (std::string(row.name) == "malformed hello") {
        ASSERT_EQ(reports.size(), 1);
        EXPECT_TRUE(reports[0].contains(QLatin1String("runtime_id"))) << reports[0].toStdString();
      } else {
        EXPECT_TRUE(reports.isEmpty()) << reports.join(QLatin1Char('\n')).toStdString();
      }
    }
  }
  platform::setUncaughtErrorSink(previousSink);
}

}  // namespace
}  // namespace live_sim
