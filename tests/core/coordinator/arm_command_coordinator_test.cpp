// The coordinator's core on an in-memory link: incoming messages, state frames, owners, the
// failure reporting rule, runtime changes, link loss and rebinding, disposal and the cache.

#include "coordinator_fixture.h"

#include "core/services/arm_command/arm_command_coordinator_cache.h"
#include "platform/async/next_turn.h"

namespace coordinator_test {
namespace {

using namespace std::chrono_literals;
using platform::ScopedDurationOverride;

// The anchor fields lie flat in the frame itself, and their id "frame-anchor" differs from the one
// in hello(), so a test can tell from freezeTargetAnchor() which of the two messages was taken
// last.
Json stateFrame(const std::string& runtime = kRuntime) {
  return Json{{"type", "full_arm_state"},
              {"serial_number", "SIMARM0001"},
              {"runtime_id", runtime},
              {"state_epoch", "epoch-1"},
              {"state_seq", 1},
              {"anchor_id", "frame-anchor"},
              {"device_t_anchor", 77},
              {"valid_for_ns", 2'000'000'000}};
}

// Here the anchor is nested under "time_anchor", unlike in a state frame. Its own id,
// "hello-anchor", shows whether a later message has replaced it.
Json hello(const std::string& runtime) {
  return Json{{"type", "session_hello"},
              {"runtime_id", runtime},
              {"time_anchor", {{"anchor_id", "hello-anchor"}, {"device_t_anchor", 5}, {"valid_for_ns", 1'500'000'000}}}};
}

TEST_F(CoordinatorTest, MovesAJointCommandThroughSessionRequestAndReply) {
  // No session exists yet, so this first send has to open one before the command itself can go
  // out.
  const ArmCommandResult result = runTask(coordinator->send(Json{{"type", "set_gripper"}, {"target_pos", 0.5}},
                                                            QStringLiteral("tessel_gui:gripper:1")));
  EXPECT_EQ(result.type, ArmCommandResultType::accepted);
  EXPECT_EQ(*result.operationId, operationId(1));
  // Two frames in order: the session_open, then the gripper command. A command sent ahead of its
  // session would fail the check on the first frame below.
  ASSERT_EQ(link->sentFrames().size(), 2u);
  EXPECT_EQ(link->sent()[0]["type"], "session_open");
  EXPECT_EQ(coordinator->pendingReplyCount(), 0u);
  // The acceptance callback fires once, with the same result that the caller of send() receives;
  // the session opening does not count as an acceptance.
  ASSERT_EQ(acceptances.size(), 1u);
  EXPECT_EQ(acceptances[0], result);
  EXPECT_TRUE(failures.empty());
}

TEST_F(CoordinatorTest, ReadsHellosTimeAnchorsAndRepliesForTheirAnchor) {
  // "kind" alone is enough to mark a hello, even when "type" says something else. This one brings
  // no anchor, only another runtime id.
  link->inject(Json{{"type", "other"}, {"kind", "session_hello"}, {"runtime_id", kOtherRuntime}});
  EXPECT_EQ(coordinator->effectiveRuntimeId(), QString::fromStdString(kOtherRuntime));
  // A hello marked by "type" moves the runtime id back, so the latest hello decides, and its
  // nested anchor becomes the one used for freezing targets.
  link->inject(hello(kRuntime));
  EXPECT_EQ(coordinator->effectiveRuntimeId(), QString::fromStdString(kRuntime));
  EXPECT_EQ(coordinator->freezeTargetAnchor()["anchor_id"], "hello-anchor");

  // Announced only by "kind", a time anchor is not read.
  link->inject(Json{{"kind", "time_anchor"}, {"time_anchor", {{"anchor_id", "kind-only"}}}});
  EXPECT_EQ(coordinator->freezeTargetAnchor()["anchor_id"], "hello-anchor");
  link->inject(Json{{"type", "time_anchor"}, {"time_anchor", {{"anchor_id", "typed"}}}});
  EXPECT_EQ(coordinator->freezeTargetAnchor()["anchor_id"], "typed");
  // A reply nobody waits for is dropped, but its anchor is taken.
  link->inject(Json{{"type", "request_result"}, {"request_id", "nobody"}, {"time_anchor", {{"anchor_id", "late"}}}});
  EXPECT_EQ(coordinator->freezeTargetAnchor()["anchor_id"], "late");
  // Frames that are no JSON object, or too deeply nested, change nothing.
  link->injectText(QStringLiteral("{\"type\": \"time_anchor\", \"time_anchor\": {\"anchor_id\": \"x\""));
  link->injectText(QString(200, QLatin1Char('[')));
  // This text is complete, valid JSON, and the anchor stands before the deep member. A reader that
  // took the anchor before finding the nesting too deep would leave "deep" behind instead of
  // "late".
  std::string deep = R"({"type": "time_anchor", "time_anchor": {"anchor_id": "deep"}, "x": )";
  deep += std::string(200, '[') + std::string(200, ']') + "}";
  link->injectText(QString::fromStdString(deep));
  EXPECT_EQ(coordinator->freezeTargetAnchor()["anchor_id"], "late");
}

TEST_F(CoordinatorTest, AcceptsOnlyStateFramesOfItsArmAndRuntime) {
  std::vector<Json> seen;
  auto subscription = coordinator->stateFrames().listen([&](const Json& frame) { seen.push_back(frame); });
  // Only the serial number differs from the frame that is accepted further down, so it alone must
  // be the cause of the refusal.
  Json otherSerial = stateFrame();
  otherSerial["serial_number"] = "SIMARM0002";
  link->injectStateFrame(otherSerial);
  // A message of another type and an empty object are valid JSON but no state frames: they must
  // neither reach the listeners nor become the last state frame.
  link->inject(Json{{"type", "pong"}, {"timestamp", 5}});
  link->injectText(QStringLiteral("{}"));
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(coordinator->lastStateFrame());

  // An accepted frame has two effects: it goes to the stateFrames() listeners and its anchor
  // becomes the current one.
  link->injectStateFrame(stateFrame());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(coordinator->freezeTargetAnchor()["anchor_id"], "frame-anchor");

  // Once the runtime is known, frames of another runtime are passed over.
  link->inject(hello(kRuntime));
  // The frame carries "frame-anchor". Had any part of it been taken, the anchor would have moved
  // back from "hello-anchor", so the check below covers more than the listener count.
  link->injectStateFrame(stateFrame(kOtherRuntime));
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(coordinator->freezeTargetAnchor()["anchor_id"], "hello-anchor");
}

TEST_F(CoordinatorTest, KeepsTheLast64TerminalKeysOfItsSession) {
  // Opens session-1, the session the events below have to name in order to be counted.
  runTask(coordinator->send(Json{{"type", "recover_fault"}}, QStringLiteral("owner")));
  // The runtime goes both into the event and into its operation id, so an event made for another
  // runtime is consistent in itself and is refused for its runtime, not for a mismatch between the
  // two.
  const auto event = [](int sequence, const char* state, const std::string& session = "session-1",
                        const std::string& runtime = kRuntime) {
    return Json{{"type", "operation_event"},
                {"runtime_id", runtime},
                {"session_id", session},
                {"operation_id", operationId(sequence, runtime)},
                {"state", state}};
  };
  // Each of these four events misses one condition: the state is not terminal, the session is
  // another, the runtime is another, or the operation id holds a malformed runtime id. None may
  // leave a key.
  link->inject(event(1, "RUNNING"));
  link->inject(event(1, "SUCCEEDED", "session-2"));
  link->inject(event(1, "SUCCEEDED", "session-1", kOtherRuntime));
  link->inject(Json{{"type", "operation_event"}, {"runtime_id", kRuntime}, {"session_id", "session-1"},
                    {"operation_id", {{"runtime_id", "short"}, {"sequence", "1"}}}, {"state", "FAILED"}});
  EXPECT_TRUE(coordinator->terminalKeys().empty());

  // Fills the list exactly to its limit of 64, with sequence 1 as the oldest key.
  for (int i = 1; i <= 64; ++i) link->inject(event(i, "SUCCEEDED"));
  // A second terminal event for operation 5 adds no entry, though its state differs. If it were
  // stored again, key 1 would drop out here and key 2 at the next event, and the front checked
  // below would be 3 instead of 2.
  link->inject(event(5, "FAILED"));
  EXPECT_EQ(coordinator->terminalKeys().size(), 64u);
  // Operation 65 is the first over the limit: key 1 is dropped, leaving 2 to 65. The event is
  // marked by "kind" only, and CANCELED counts as terminal like SUCCEEDED.
  link->inject(Json{{"kind", "operation_event"}, {"runtime_id", kRuntime}, {"session_id", "session-1"},
                    {"operation_id", operationId(65)}, {"state", "CANCELED"}});
  ASSERT_EQ(coordinator->terminalKeys().size(), 64u);
  EXPECT_EQ(coordinator->terminalKeys().front(), QString::fromStdString(kRuntime + ":session-1:2"));
  EXPECT_EQ(coordinator->terminalKeys().back(), QString::fromStdString(kRuntime + ":session-1:65"));
}

// A reply and an operation event are taken alike however they are written: plainly (read in
// place), with escapes (left to the full decoder), or with a key written twice (the last wins).
TEST_F(CoordinatorTest, TakesRepliesAndOperationEventsAlikeHoweverTheyAreWritten) {
  // The name also goes into the anchor id of the row's reply, so each row expects a different
  // anchor and cannot pass on the one left by the row before.
  struct Row {
    const char* name;
    std::function<std::string(const Json& message)> write;
  };
  // In the last row the early values would do harm if they won: a reply with request id "other"
  // would match no waiting request, and an event in state RUNNING with runtime id 7 would leave no
  // terminal key.
  const std::vector<Row> rows = {
      {"plain", [](const Json& m) { return m.dump(); }},
      {"escaped", [](const Json& m) { return m.dump(-1, ' ', true); }},
      {"escaped key",
       [](const Json& m) {
         std::string text = m.dump();
         text.replace(text.find("\"kind\""), 6, "\"\\u006bind\"");
         return text;
       }},
      {"key written twice",
       [](const Json& m) {
         // An earlier value of each identifying member that the later one overrides.
         return "{\"request_id\":\"other\",\"state\":\"RUNNING\",\"runtime_id\":7," + m.dump().substr(1);
       }},
  };
  Json held;
  // Returning an empty Json makes the fake controller stay silent. The test keeps the request and
  // writes the reply itself, in the form of the current row.
  controller.handlers["set_gripper"] = [&](const Json& request) {
    held = request;
    return Json();
  };
  int sequence = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared for each row, otherwise the wait below would end at once on the previous row's
    // request and the reply would answer a command that is already finished.
    held = Json();
    auto sent = coordinator->send(Json{{"type", "set_gripper"}, {"target_pos", 0.5}}, QStringLiteral("tessel_gui:gripper:1"));
    // The reply is built from the request, so it can only be written once the command has reached
    // the controller.
    ASSERT_TRUE(testing_support::waitUntil([&] { return !held.is_null(); }));
    Json reply = FakeController::replyTo(held, "request_result", "accepted");
    reply["operation_id"] = operationId(++sequence);
    reply["time_anchor"] = Json{{"anchor_id", std::string("anchor-") + row.name}, {"valid_for_ns", 3'000'000'000}};
    // Without a character outside ASCII the escaping writer would produce the same text as the
    // plain one, and the "escaped" row would test nothing of its own.
    reply["detail"] = "\u00e9t\u00e9";  // written as escapes by the escaping writer
    link->injectText(QString::fromStdString(row.write(reply)));
    const ArmCommandResult result = runTask(std::move(sent));
    EXPECT_EQ(result.type, ArmCommandResultType::accepted);
    EXPECT_EQ(result.operationId, operationId(sequence));
    EXPECT_EQ(coordinator->freezeTargetAnchor()["anchor_id"], std::string("anchor-") + row.name);

    // The event names the operation just accepted, so row n must leave the key ending in ":n" at
    // the back of the list.
    link->injectText(QString::fromStdString(row.write(Json{{"kind", "operation_event"},
                                                           {"runtime_id", kRuntime},
                                                           {"session_id", "session-1"},
                                                           {"operation_id", operationId(sequence)},
                                                           {"state", "SUCCEEDED"},
                                                           {"detail", "\u00e9t\u00e9"}})));
    ASSERT_FALSE(coordinator->terminalKeys().empty());
    EXPECT_EQ(coordinator->terminalKeys().back(),
              QString::fromStdString(kRuntime + ":session-1:" + std::to_string(sequence)));
  }
  // One key per row: neither the replies nor the overridden RUNNING values add any.
  EXPECT_EQ(coordinator->terminalKeys().size(), rows.size());
  EXPECT_EQ(coordinator->pendingReplyCount(), 0u);
}

TEST_F(CoordinatorTest, ReportsEachRevisionOnceAndNeverASupersededTargetThatStaysInForce) {
  // A stale rejection of an earlier revision that preserves control is not reported.
  EXPECT_THROW(coordinator->_rethrowCommandError(std::make_exception_ptr(ArmCommandException(QStringLiteral("ik_unreachable"))), -5),
               ArmCommandException);
  // The error still reached the caller as an exception. Rethrowing and reporting are separate: the
  // rules in this test decide only whether the failure callback hears of it.
  EXPECT_TRUE(failures.empty());

  // Reported once per revision, whatever fails after.
  const std::int64_t revision = coordinator->commandRevision();
  EXPECT_THROW(coordinator->_rethrowCommandError(std::make_exception_ptr(ArmCommandException(QStringLiteral("fault_active"))), revision),
               ArmCommandException);
  // A different reason under the same revision is thrown again, yet it is the revision that was
  // already reported, so "other" never reaches the list.
  EXPECT_THROW(coordinator->_rethrowCommandError(std::make_exception_ptr(ArmCommandException(QStringLiteral("other"))), revision),
               ArmCommandException);
  EXPECT_EQ(failureReasons(), std::vector<QString>{QStringLiteral("fault_active")});

  // Cancellations are never reported, except an expired candidate; neither is an owner's release.
  for (const char* reason : {"superseded_by_joint_intent", "command_revoked", "motion_command_cancelled",
                             "motion_completion_cancelled", "candidate_expired"}) {
    // No revision is passed here, so the report of "fault_active" above does not hold these back.
    // Of the five reasons only the last, "candidate_expired", is added to the list.
    EXPECT_THROW(coordinator->_rethrowCommandError(std::make_exception_ptr(ArmCommandException(QString::fromLatin1(reason)))),
                 ArmCommandException);
  }
  EXPECT_EQ(failureReasons(), (std::vector<QString>{QStringLiteral("fault_active"), QStringLiteral("candidate_expired")}));

  // Any other error becomes a failure whose reason is its text.
  try {
    // The leading "Exception: " is taken off the text, so "Exception: boom" gives the reason
    // "boom", both in the exception thrown and in the failure reported.
    coordinator->_rethrowCommandError(std::make_exception_ptr(std::runtime_error("Exception: boom")));
  } catch (const ArmCommandException& e) {
    EXPECT_EQ(e.reason(), QStringLiteral("boom"));
  }
  EXPECT_EQ(failures.back().reason(), QStringLiteral("boom"));
}

TEST_F(CoordinatorTest, ARejectedCandidateCarriesTheRetainedTargetAndIsNotReportedOnceSuperseded) {
  const QString owner = QStringLiteral("tessel_gui:manual_joint:1");
  // This accepted move to 0.1 is the target that must stay in force when the later ones are
  // refused.
  runTask(coordinator->send(jointMove(0.1), owner));
  ASSERT_TRUE(coordinator->acceptedTargetActive());

  // The next target is refused, but only after a newer command was sent (it waits behind it).
  Json held;
  controller.handlers["move_once"] = [&](const Json& request) {
    held = request;
    return Json();
  };
  // Calls the inner send directly so that the revision is taken at this point, before the gripper
  // command below is issued. That makes this target the older of the two when its rejection
  // arrives.
  auto refused = coordinator->_sendImpl(false, coordinator->_freezeDiscreteTarget(jointMove(0.2)),
                                        coordinator->_takeRevision(), owner, 0, coordinator->runtimeGeneration());
  auto newer = coordinator->send(Json{{"type", "set_gripper"}, {"target_pos", 1.0}}, owner);
  // Waits until the move is with the controller. The gripper command cannot go out until the move
  // has its answer, so the rejection has to be injected before waiting for "newer".
  ASSERT_TRUE(testing_support::waitUntil([&] { return !held.is_null(); }));
  link->inject(FakeController::rejection(held, "ik_unreachable"));
  const ArmCommandException error = failureOf(std::move(refused));
  EXPECT_EQ(error.reason(), QStringLiteral("ik_unreachable"));
  // Retained because the target 0.1 is still in force: the refusal of 0.2 takes nothing away from
  // the arm.
  EXPECT_TRUE(error.acceptedTargetRetained());
  EXPECT_TRUE(error.isCandidateRejection());
  EXPECT_EQ(error.sessionId(), QString(""));
  EXPECT_EQ(error.resultType(), ArmCommandResultType::rejected);
  // Finished before the check, so that the empty list covers both commands: the refusal stayed
  // silent and the gripper command succeeded.
  runTask(std::move(newer));
  EXPECT_TRUE(failures.empty());

  // The same rejection of the newest command is reported.
  held = Json();
  // The same steps with no newer command after them. Now the refused revision is the current one,
  // so the failure is reported even though the accepted target is retained.
  auto newest = coordinator->_sendImpl(false, coordinator->_freezeDiscreteTarget(jointMove(0.3)),
                                       coordinator->_takeRevision(), owner, 0, coordinator->runtimeGeneration());
  ASSERT_TRUE(testing_support::waitUntil([&] { return !held.is_null(); }));
  link->inject(FakeController::rejection(held, "ik_unreachable"));
  EXPECT_EQ(failureOf(std::move(newest)).reason(), QStringLiteral("ik_unreachable"));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].acceptedTargetRetained());
}

TEST_F(CoordinatorTest, ReleasingAnOwnerCancelsWhatItHasNotSent) {
  const QString page = QStringLiteral("tessel_gui:manual_joint:1");
  const QString other = QStringLiteral("tessel_gui:pose:2");
  Json held;
  // With its reply withheld, the first gripper command blocks the line, which keeps the page's
  // command unsent while its owner is released.
  controller.handlers["set_gripper"] = [&](const Json& request) {
    held = request;
    return Json();
  };
  auto slow = coordinator->send(Json{{"type", "set_gripper"}, {"target_pos", 1.0}}, other);
  auto queued = coordinator->send(Json{{"type", "set_gripper"}, {"target_pos", 2.0}}, page);
  // The release completes although the other owner's command has no reply yet, so it does not wait
  // for commands in front of it.
  EXPECT_TRUE(runTask(coordinator->releaseOwner(page)));
  // Another owner's command must survive the release: it still reaches the controller and
  // completes once it is answered.
  ASSERT_TRUE(testing_support::waitUntil([&] { return !held.is_null(); }));
  link->inject(controller.accepted(held));
  runTask(std::move(slow));
  EXPECT_EQ(failureOf(std::move(queued)).reason(), QStringLiteral("motion_command_cancelled"));
  // Only the other owner's frame was sent. The page's command was dropped from the queue, not sent
  // and then cancelled.
  EXPECT_EQ(link->sentOf("set_gripper").size(), 1u);
  EXPECT_EQ(failures.size(), 0u);

  // Releasing the owner that opened the session forgets the accepted target but keeps the session.
  runTask(coordinator->send(jointMove(), other));
  EXPECT_TRUE(coordinator->acceptedTargetActive());
  // The accepted target belongs to the other owner, so releasing the page a second time leaves it
  // active.
  runTask(coordinator->releaseOwner(page));
  EXPECT_TRUE(coordinator->acceptedTargetActive());
  runTask(coordinator->releaseOwner(other));
  EXPECT_FALSE(coordinator->acceptedTargetActive());
  EXPECT_TRUE(coordinator->session());
  EXPECT_EQ(coordinator->completionBindingCount(), 0u);
}

TEST_F(CoordinatorTest, ARuntimeChangeFailsPendingRequestsAndDropsTheSession) {
  runTask(coordinator->send(Json{{"type", "recover_fault"}}, QStringLiteral("owner")));
  // Silenced only after the first command has opened the session, so the next request stays
  // pending with a session in place.
  controller.handlers["recover_fault"] = [](const Json&) { return Json(); };
  auto pending = coordinator->send(Json{{"type", "recover_fault"}}, QStringLiteral("owner"));
  ASSERT_TRUE(testing_support::waitUntil([&] { return coordinator->pendingReplyCount() == 1; }));

  // Neither call is a change: the first names the runtime and epoch already in use, and the second
  // has an empty runtime id, which is passed over although its epoch is new.
  coordinator->invalidateForRuntimeChange(QString::fromStdString(kRuntime), QStringLiteral("epoch-1"));
  coordinator->invalidateForRuntimeChange(QString(), QStringLiteral("epoch-2"));
  EXPECT_EQ(coordinator->runtimeGeneration(), 0);
  EXPECT_EQ(coordinator->pendingReplyCount(), 1u);

  // The same runtime id with a new epoch does count as a restart. It raises the generation from 0
  // to 1, drops the session and fails the waiting request.
  coordinator->invalidateForRuntimeChange(QString::fromStdString(kRuntime), QStringLiteral("epoch-2"));
  EXPECT_EQ(coordinator->runtimeGeneration(), 1);
  EXPECT_FALSE(coordinator->session());
  EXPECT_EQ(failureOf(std::move(pending)).reason(), QStringLiteral("runtime_restarted"));
  EXPECT_EQ(coordinator->pendingReplyCount(), 0u);
}

TEST_F(CoordinatorTest, ALostLinkFailsPendingRequestsAndTheNextCommandResumesTheSession) {
  runTask(coordinator->send(Json{{"type", "recover_fault"}}, QStringLiteral("owner")));
  const auto opened = coordinator->session();
  controller.handlers["recover_fault"] = [](const Json&) { return Json(); };
  auto pending = coordinator->send(Json{{"type", "recover_fault"}}, QStringLiteral("owner"));
  ASSERT_TRUE(testing_support::waitUntil([&] { return coordinator->pendingReplyCount() == 1; }));
  // Ending the link fails the pending request but keeps the session, unlike a runtime change. It
  // is only marked as needing a resume.
  link->end();
  EXPECT_EQ(failureOf(std::move(pending)).reason(), QStringLiteral("command_result_stream_closed"));
  EXPECT_TRUE(coordinator->transportLost());
  EXPECT_TRUE(coordinator->needsResume());
  EXPECT_EQ(coordinator->session(), opened);

  // The same link again changes nothing; a new link is bound and the session resumed on it.
  runTask(coordinator->rebindCommunicator(link));
  // The lost state stays, because handing over the link already bound does not bind it afresh.
  EXPECT_TRUE(coordinator->transportLost());
  auto next = std::make_shared<FakeRobotLink>();
  FakeController nextController(next);
  runTask(coordinator->rebindCommunicator(next));
  EXPECT_FALSE(coordinator->transportLost());
  // The session is not resumed by the rebinding alone but ahead of the next command, so the new
  // link sees two frames: "resume", then the command. There is no second session_open.
  runTask(coordinator->send(Json{{"type", "recover_fault"}}, QStringLiteral("owner")));
  ASSERT_EQ(next->sent().size(), 2u);
  EXPECT_EQ(next->sent()[0]["type"], "resume");
  EXPECT_EQ(next->sent()[0]["session_id"], "session-1");
  EXPECT_EQ(next->sent()[0]["resume_secret"], "secret-1");
  // The resumed session equals the one saved before the loss, so its identity carries over from
  // link to link.
  EXPECT_EQ(coordinator->session(), opened);
  EXPECT_FALSE(coordinator->needsResume());
}

TEST_F(CoordinatorTest, RebindingToANewLinkFailsPendingRequestsAsClosed) {
  controller.handlers["recover_fault"] = [](const Json&) { return Json(); };
  auto pending = coordinator->send(Json{{"type", "recover_fault"}}, QStringLiteral("owner"));
  // The request must be on the old link before the rebinding. Here that link has not ended, so it
  // is the rebinding itself that fails the request.
  ASSERT_TRUE(testing_support::waitUntil([&] { return link->sentOf("recover_fault").size() == 1; }));
  auto next = std::make_shared<FakeRobotLink>();
  runTask(coordinator->rebindCommunicator(next));
  EXPECT_EQ(failureOf(std::move(pending)).reason(), QStringLiteral("command_result_stream_closed"));
  // Frames of the old link no longer reach the coordinator.
  link->inject(Json{{"type", "time_anchor"}, {"time_anchor", {{"anchor_id", "old-link"}}}});
  EXPECT_NE(coordinator->freezeTargetAnchor()["anchor_id"], "old-link");
}

TEST_F(CoordinatorTest, TakesANewConnectionRecordAndNewCallbacks) {
  // Opens a session so there is one to compare after the connection record changes.
  runTask(coordinator->send(Json{{"type", "recover_fault"}}, QStringLiteral("o")));
  const auto session = coordinator->session();
  core::ArmConnection next = testConnection();
  next.runtimeId = QString::fromStdString(kOtherRuntime);
  next.stateEpoch = QStringLiteral("epoch-2");
  next.anchorId = QStringLiteral("anchor-2");
  next.validForNs = 2'000'000'000;
  coordinator->rebindConnection(next);
  EXPECT_EQ(coordinator->effectiveRuntimeId(), QString::fromStdString(kOtherRuntime));
  EXPECT_EQ(coordinator->freezeTargetAnchor()["anchor_id"], "anchor-2");
  // A new record updates the runtime id and the anchor, but it is no restart: unlike
  // invalidateForRuntimeChange(), it keeps both the session and the generation.
  EXPECT_EQ(coordinator->session(), session);  // the session is kept
  EXPECT_EQ(coordinator->runtimeGeneration(), 0);

  std::vector<QString> heard;
  // All three callbacks are replaced together. The new operational check returns false, so the
  // next command must be refused by it and heard by the new failure callback, not by the
  // fixture's, whose list stays empty.
  coordinator->rebindCallbacks([&](const ArmCommandResult&) { heard.push_back(QStringLiteral("accepted")); },
                               [&](const ArmCommandException& e) { heard.push_back(e.reason()); },
                               [] { return false; });
  EXPECT_EQ(failureOf(coordinator->send(Json{{"type", "set_gripper"}, {"target_pos", 1}}, QStringLiteral("o"))).reason(),
            QStringLiteral("arm_not_operational"));
  EXPECT_EQ(heard, std::vector<QString>{QStringLiteral("arm_not_operational")});
  EXPECT_TRUE(failures.empty());
}

TEST_F(CoordinatorTest, DisposalFailsEveryWaiterAndLaterRequests) {
  // Both replies are withheld, so neither request can finish by itself before the disposal.
  controller.handlers["recover_fault"] = [](const Json&) { return Json(); };
  controller.handlers["get_status"] = [](const Json&) { return Json(); };
  auto first = coordinator->send(Json{{"type", "recover_fault"}}, QStringLiteral("a"));
  auto queued = coordinator->send(Json{{"type", "get_status"}}, QStringLiteral("b"));
  // Ensures that the disposal meets a request that has already been sent and is waiting for its
  // reply.
  ASSERT_TRUE(testing_support::waitUntil([&] { return link->sentOf("recover_fault").size() == 1; }));
  runTask(coordinator->dispose());
  runTask(coordinator->dispose());  // a second call returns at once
  EXPECT_EQ(failureOf(std::move(first)).reason(), QStringLiteral("coordinator_disposed"));
  EXPECT_EQ(failureOf(std::move(queued)).reason(), QStringLiteral("coordinator_disposed"));
  // Sending after disposal still returns a task; the refusal arrives as its failure.
  EXPECT_EQ(failureOf(coordinator->send(Json{{"type", "get_status"}}, QStringLiteral("c"))).reason(),
            QStringLiteral("coordinator_disposed"));
  EXPECT_EQ(coordinator->pendingReplyCount(), 0u);
  EXPECT_TRUE(coordinator->stateFrames().isClosed());
  // The coordinator has also given up its subscription to the link, which outlives it and is used
  // again below.
  EXPECT_FALSE(link->rawMessageStream().hasListeners());

  // Nothing keeps the coordinator alive once its work has ended.
  std::weak_ptr<ArmCommandCoordinator> weak = coordinator;
  // Replacing the fixture's pointer drops the test's last strong reference to the old coordinator;
  // only the weak one remains.
  coordinator = makeCoordinator(link);
  // Lets work that has just ended release what it holds. A reference kept by a callback or a task
  // would show as a weak pointer that has not expired.
  runTask(platform::nextTurn());
  EXPECT_TRUE(weak.expired());
}

TEST(ArmCommandCoordinatorCacheTest, OwnsAndDisposesWhatItHolds) {
  auto link = std::make_shared<FakeRobotLink>();
  const auto make = [&]() {
    return ArmCommandCoordinator::create(link, testConnection(), []() { return true; });
  };
  core::ArmCommandCoordinatorCache cache;
  const auto left = make();
  const auto right = make();
  // The left coordinator is held under two keys, its arm id and its slot, while the right one is
  // held by slot only.
  cache.putArm(QStringLiteral("left_arm"), left);
  cache.putSlot(core::ArmSlot::left, left);
  cache.putSlot(core::ArmSlot::right, right);
  EXPECT_EQ(cache.arm(QStringLiteral("left_arm")), left);
  EXPECT_EQ(cache.slot(core::ArmSlot::right), right);
  EXPECT_EQ(cache.arm(QStringLiteral("none")), nullptr);

  const auto replacement = make();
  cache.putSlot(core::ArmSlot::right, replacement);  // replacing does not dispose
  EXPECT_FALSE(right->disposed());
  // Removing, unlike replacing, does dispose the coordinator. The call does not wait for it, so
  // the test gives it a turn before checking.
  cache.removeSlot(core::ArmSlot::right);
  runTask(platform::nextTurn());
  EXPECT_TRUE(replacement->disposed());
  EXPECT_EQ(cache.slot(core::ArmSlot::right), nullptr);

  // Disposing the cache empties both lookups. The left coordinator is reached through two keys
  // here, which its dispose() allows, as a repeated call returns at once.
  runTask(cache.dispose());
  EXPECT_TRUE(left->disposed());
  EXPECT_EQ(cache.arm(QStringLiteral("left_arm")), nullptr);
  EXPECT_EQ(cache.slot(core::ArmSlot::left), nullptr);
  // The cache let go of this one undisposed when it was replaced, so ending it falls to whoever
  // still holds it, here the test.
  runTask(right->dispose());
}

}  // namespace
}  // namespace coordinator_test
