// The send path on an in-memory link: envelopes, ordering, reply matching and evaluation,
// sessions, time anchors, queries and completion bindings.

#include "coordinator_fixture.h"

#include "platform/async/next_turn.h"
#include "platform/testing/test_support.h"
#include "tests/support/recording_diagnostics.h"

#include <set>

namespace coordinator_test {
namespace {

using namespace std::chrono_literals;
using platform::ScopedDurationOverride;
using testing_support::RecordingDiagnostics;
using testing_support::waitUntil;

// Stands for the anchored kind of command: it goes out with a time anchor and a lifetime, where
// recover_fault goes without an anchor. Tests pick one or the other depending on whether anchors
// matter to them.
const Json kGripper = Json{{"type", "set_gripper"}, {"target_pos", 0.5}};

// Returns the member names in the order Json holds them. The expected lists are not alphabetical,
// so the comparisons rely on Json keeping the order of the text; a type that sorts its keys would
// break them.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST_F(CoordinatorTest, WritesSessionAndRequestEnvelopesInTheirOrder) {
  runTask(coordinator->send(kGripper, QStringLiteral("tessel_gui:a:1")));
  runTask(coordinator->send(Json{{"type", "recover_fault"}}, QStringLiteral("tessel_gui:b:2")));
  const std::vector<Json> sent = link->sent();
  // Two commands make three frames, because the first command has to open the session before it
  // can go out itself.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(keysOf(sent[0]), (std::vector<std::string>{"protocol_version", "type", "serial", "resource", "owner",
                                                        "runtime_id", "request_id"}));
  EXPECT_EQ(sent[0]["owner"], "tessel_gui:a:1");
  EXPECT_EQ(sent[0]["runtime_id"], kRuntime);

  EXPECT_EQ(keysOf(sent[1]), (std::vector<std::string>{"protocol_version", "type", "kind", "runtime_id", "session_id",
                                                        "resume_secret", "resource", "serial", "owner", "request_id",
                                                        "request_seq", "anchor_id", "valid_for_ns", "method",
                                                        "params"}));
  EXPECT_EQ(sent[1]["protocol_version"], 3);
  EXPECT_EQ(sent[1]["session_id"], "session-1");
  EXPECT_EQ(sent[1]["request_seq"], 1);
  EXPECT_EQ(sent[1]["anchor_id"], "anchor-1");
  EXPECT_EQ(sent[1]["valid_for_ns"], 1'000'000'000);
  EXPECT_EQ(sent[1]["params"], (Json{{"target_pos", 0.5}}));
  const std::string requestId = sent[1]["request_id"];
  // 32 hexadecimal digits are 128 bits, the same length as a runtime id.
  EXPECT_EQ(requestId.size(), 32u);
  EXPECT_EQ(requestId.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Another owner's command travels in the session of the owner that opened it.
  EXPECT_EQ(sent[2]["owner"], "tessel_gui:a:1");
  // The session envelope has no request_seq, so the count starts with the first command:
  // set_gripper takes 1 and recover_fault takes 2.
  EXPECT_EQ(sent[2]["request_seq"], 2);
  EXPECT_FALSE(sent[2].contains("anchor_id"));
  EXPECT_NE(sent[2]["request_id"], sent[1]["request_id"]);
}

// Every request's text is exactly what the JSON library writes for its members, also where the
// texts hold quotes, backslashes, control characters, DEL and characters beyond ASCII.
TEST_F(CoordinatorTest, WritesEachRequestAsTheJsonLibraryWould) {
  // Ends with a two-byte and a three-byte UTF-8 character. A hex escape in C++ takes in every hex
  // digit that follows, so the blank or colon after an escape also marks its end; a digit there
  // would change the character.
  const QString owner = QString::fromUtf8("tessel_gui:\"q\"\\\b\f\n\r\t\x01\x1f\x7f \xc3\xa9 \xe4\xb8\xad:1");
  runTask(coordinator->send(Json{{"type", "set_gripper"}, {"target_pos", 0.5}}, owner));
  runTask(coordinator->send(Json{{"type", "recover_fault"}}, owner));
  // The opening of the session, the anchored gripper command and the unanchored recovery: three
  // different envelope layouts pass through the check below.
  ASSERT_EQ(link->sentFrames().size(), 3u);
  for (const QString& frame : link->sentFrames()) {
    const std::string text = frame.toStdString();
    const Json request = Json::parse(text);
    // Parsing accepts many spellings of the same value, so the text is compared with a fresh dump.
    // Extra blanks, a different escape form or another number format would fail here although the
    // request still parses.
    EXPECT_EQ(text, request.dump());
    // The comparison above would also pass if the owner had been altered before it was written, so
    // its characters are checked separately.
    EXPECT_EQ(request["owner"], owner.toStdString());
  }
}

// Request ids are 32 lower-case hexadecimal digits and never repeat, also across the draws of
// random digits that serve several requests each.
TEST_F(CoordinatorTest, RequestIdsNeverRepeat) {
  std::set<std::string> ids;
  constexpr int kRequests = 100;
  // get_status opens no session, so 100 calls give exactly 100 frames and the set below can be
  // compared with kRequests.
  for (int i = 0; i < kRequests; ++i) runTask(coordinator->send(Json{{"type", "get_status"}}, QStringLiteral("o")));
  for (const Json& request : link->sent()) {
    const std::string id = request["request_id"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  // The set drops duplicates, so a single repeated id would leave 99 entries.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRequests));
}

TEST_F(CoordinatorTest, QueriesNeedNoSessionAndCountOnTheirOwn) {
  const ArmCommandResult status = runTask(coordinator->send(Json{{"type", "get_status"}}, QStringLiteral("o")));
  EXPECT_EQ(status.type, ArmCommandResultType::accepted);
  runTask(coordinator->send(Json{{"type", "get_request_outcome"}, {"request_id", "abc"}}, QStringLiteral("o")));
  const std::vector<Json> sent = link->sent();
  // Two frames for two calls: no session was opened on the way, and the query envelope below has
  // no session, secret or owner members.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(keysOf(sent[0]), (std::vector<std::string>{"protocol_version", "type", "kind", "runtime_id",
                                                        "request_id", "request_seq", "method", "params"}));
  EXPECT_EQ(sent[0]["params"], Json::object());
  // Queries are numbered although there is no session to count in: the second one carries 2.
  EXPECT_EQ(sent[1]["request_seq"], 2);
  EXPECT_EQ(sent[1]["params"], (Json{{"request_id", "abc"}}));
  EXPECT_FALSE(coordinator->session());

  // Has the right length of 32 digits but upper-case letters, which is enough for the id to count
  // as unknown, for a query as well as for a command that needs a session.
  connection.runtimeId = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
  auto upper = makeCoordinator(link);
  EXPECT_EQ(failureOf(upper->send(Json{{"type", "get_status"}}, QStringLiteral("o"))).reason(),
            QStringLiteral("runtime_id_unknown"));
  EXPECT_EQ(failureOf(upper->send(kGripper, QStringLiteral("o"))).reason(), QStringLiteral("runtime_id_unknown"));
  // This coordinator was made in the test body and shares the link with the fixture's one, so the
  // test disposes of it itself.
  runTask(upper->dispose());
}

TEST_F(CoordinatorTest, SendsOneCommandAtATimeInCallOrder) {
  // Opens the session first, so that what holds back the second gripper command below can be
  // nothing but the first one's missing reply.
  runTask(coordinator->send(Json{{"type", "recover_fault"}}, QStringLiteral("o")));
  std::vector<Json> held;
  controller.handlers["set_gripper"] = [&](const Json& request) {
    held.push_back(request);
    // A null Json makes the fake controller send nothing. The command stays pending until the test
    // injects an answer.
    return Json();
  };
  // Both calls are made before either is awaited: a QCoro task starts running when it is called,
  // so the two sends compete for the link in this order.
  auto first = coordinator->send(Json{{"type", "set_gripper"}, {"target_pos", 1.0}}, QStringLiteral("o"));
  auto second = coordinator->send(Json{{"type", "set_gripper"}, {"target_pos", 2.0}}, QStringLiteral("o"));
  ASSERT_TRUE(waitUntil([&] { return held.size() == 1; }));
  // Lets the event loop run on for a while. Without this, the check below would pass before a
  // wrongly early second command had a chance to arrive.
  testing_support::spinFor(5ms);
  EXPECT_EQ(held.size(), 1u);
  // Answering the first command is what lets the second one out; its target of 2.0 then shows that
  // call order was kept.
  link->inject(controller.accepted(held[0]));
  ASSERT_TRUE(waitUntil([&] { return held.size() == 2; }));
  EXPECT_EQ(held[1]["params"]["target_pos"], 2.0);
  link->inject(controller.accepted(held[1]));
  EXPECT_EQ(runTask(std::move(first)).type, ArmCommandResultType::accepted);
  EXPECT_EQ(runTask(std::move(second)).type, ArmCommandResultType::accepted);
}

struct ReplyRow {
  const char* name;
  // Builds the controller's answer from the request as sent, since the reply has to repeat ids
  // that are drawn anew for each request. A null result means no answer.
  std::function<Json(FakeController&, const Json& request)> reply;
  const char* reason;  // "" for success
};

TEST_F(CoordinatorTest, MatchesAndEvaluatesReplies) {
  // Some rows end in a timeout and wait out the whole reply limit, so it is cut to 30 ms for the
  // length of this test.
  ScopedDurationOverride shortReply(core::kArmCommandReplyTimeout, 30ms);
  // With the session already open, each row's outcome depends on the gripper reply alone.
  runTask(coordinator->send(Json{{"type", "recover_fault"}}, QStringLiteral("o")));
  // A reply with a foreign request id is not matched and ends in a timeout; a matched one is
  // judged by its runtime, result and operation id. Result names are case-sensitive, so "ACCEPTED"
  // is unreadable. A reason given by the controller is passed on, and "command_failed" stands in
  // when there is none.
  const ReplyRow rows[] = {
      {"accepted", [](FakeController& c, const Json& r) { return c.accepted(r); }, ""},
      {"another request id",
       [](FakeController& c, const Json& r) {
         Json reply = c.accepted(r);
         reply["request_id"] = "ffffffffffffffffffffffffffffffff";
         return reply;
       },
       "command_result_timeout"},
      {"another runtime id",
       [](FakeController& c, const Json& r) {
         Json reply = c.accepted(r);
         // The request id still fits, so this reply does reach its waiter and fails the command at
         // once instead of letting it time out.
         reply["runtime_id"] = kOtherRuntime;
         return reply;
       },
       "invalid_command_result_identity"},
      {"rejected", [](FakeController&, const Json& r) { return FakeController::rejection(r, "fault_active"); },
       "fault_active"},
      {"failed without reason",
       [](FakeController&, const Json& r) { return FakeController::replyTo(r, "request_result", "failed"); },
       "command_failed"},
      {"unreadable result",
       [](FakeController&, const Json& r) { return FakeController::replyTo(r, "request_result", "ACCEPTED"); },
       "invalid_command_result"},
      {"accepted without operation id",
       [](FakeController&, const Json& r) { return FakeController::replyTo(r, "request_result", "accepted"); },
       "operation_id_unknown"},
      {"operation id of 31 digits",
       [](FakeController& c, const Json& r) {
         Json reply = c.accepted(r);
         // Dropping the first digit leaves 31 of 32. A malformed id counts as missing, while the
         // well-formed id of another runtime in the next row counts as a wrong identity.
         reply["operation_id"]["runtime_id"] = kRuntime.substr(1);
         return reply;
       },
       "operation_id_unknown"},
      {"operation id of another runtime",
       [](FakeController& c, const Json& r) {
         Json reply = c.accepted(r);
         reply["operation_id"]["runtime_id"] = kOtherRuntime;
         return reply;
       },
       "invalid_command_result_identity"},
      {"no reply", [](FakeController&, const Json&) { return Json(); }, "command_result_timeout"},
  };
  for (const ReplyRow& row : rows) {
    // Captures row and controller by reference, which holds because each send is awaited before
    // the loop moves on.
    controller.handlers["set_gripper"] = [&](const Json& request) { return row.reply(controller, request); };
    // Emptied for each row, so that the check for one report counts this row's failure alone.
    failures.clear();
    try {
      const ArmCommandResult result = runTask(coordinator->send(kGripper, QStringLiteral("o")));
      // Reached when the send succeeded; a row that expected a failure is caught here by its
      // non-empty reason.
      EXPECT_STREQ(row.reason, "") << row.name << ": succeeded";
      EXPECT_EQ(result.type, ArmCommandResultType::accepted) << row.name;
    } catch (const ArmCommandException& e) {
      EXPECT_EQ(e.reason(), QString::fromLatin1(row.reason)) << row.name;
      ASSERT_EQ(failures.size(), 1u) << row.name << ": reported once";
      EXPECT_EQ(failures[0].reason(), e.reason()) << row.name;
    }
    // The waiter must be gone after every outcome, also after a timeout, where no reply came to
    // remove it.
    EXPECT_EQ(coordinator->pendingReplyCount(), 0u) << row.name;
  }

  // A rejection carries the reply's identity.
  controller.handlers["set_gripper"] = [](const Json& r) { return FakeController::rejection(r, "fault_active"); };
  const ArmCommandException rejected = failureOf(coordinator->send(kGripper, QStringLiteral("o")));
  EXPECT_EQ(rejected.resultType(), ArmCommandResultType::rejected);
  // The coordinator draws the id itself, so the expected value is read back from the last frame it
  // sent.
  EXPECT_EQ(rejected.requestId(), QString::fromStdString(link->sentOf("set_gripper").back()["request_id"]));
  // Qt treats a null and an empty string as equal, so this holds for either.
  EXPECT_EQ(rejected.sessionId(), QString(""));
  EXPECT_FALSE(rejected.acceptedTargetRetained());

  // A reply that comes after its limit finds no waiter; the next command is not confused by it.
  Json late;
  controller.handlers["set_gripper"] = [&](const Json& r) {
    // A fully valid acceptance, kept back until the command has timed out, so that lateness is its
    // one flaw.
    late = controller.accepted(r);
    return Json();
  };
  EXPECT_EQ(failureOf(coordinator->send(kGripper, QStringLiteral("o"))).reason(),
            QStringLiteral("command_result_timeout"));
  link->inject(late);
  // Removing the handler brings back the fake controller's own answer, which accepts the command.
  controller.handlers.erase("set_gripper");
  EXPECT_EQ(runTask(coordinator->send(kGripper, QStringLiteral("o"))).type, ArmCommandResultType::accepted);

  // "recover_fault" and "disable" may come back without an operation id.
  EXPECT_FALSE(runTask(coordinator->send(Json{{"type", "disable"}}, QStringLiteral("o"))).operationId);
}

TEST_F(CoordinatorTest, JudgesAReplyThatComesAfterItsOwnerWasReleased) {
  const QString page = QStringLiteral("tessel_gui:manual_joint:1");
  // Opens the session before the rows start, so each row has just its gripper request in flight
  // when the owner is released.
  runTask(coordinator->send(jointMove(), page));
  // Pairs what the controller says with what the caller sees. Once the owner is gone,
  // "ik_unreachable" becomes a plain cancellation and goes unreported, "command_revoked" keeps its
  // reason but also goes unreported, and "fault_active" is still reported because it concerns the
  // arm and not just that owner's target.
  struct Row {
    const char* reason;  // of the controller's rejection; null: accepted
    const char* failure;
    bool reported;
  };
  const Row rows[] = {
      {"ik_unreachable", "motion_command_cancelled", false},
      {"superseded_by_joint_intent", "motion_command_cancelled", false},
      {"command_revoked", "command_revoked", false},
      {"fault_active", "fault_active", true},
      {nullptr, "", false},
  };
  for (const Row& row : rows) {
    // Each row sends under a name of its own, so no row uses an owner that an earlier one has
    // released.
    const QString owner = page + QString::fromLatin1(row.reason ? row.reason : "accepted");
    Json held;
    controller.handlers["set_gripper"] = [&](const Json& r) {
      held = r;
      return Json();
    };
    failures.clear();
    acceptances.clear();
    // The joint move and earlier rows may have left bindings, so the check below compares with
    // this count and not with zero.
    const std::size_t bindings = coordinator->completionBindingCount();
    auto sending = coordinator->send(kGripper, owner);
    // The release must come after the request has reached the controller. Otherwise the row would
    // test a command cancelled in the queue and not a reply judged late.
    ASSERT_TRUE(waitUntil([&] { return !held.is_null(); }));
    runTask(coordinator->releaseOwner(owner));
    link->inject(row.reason ? FakeController::rejection(held, row.reason) : controller.accepted(held));
    if (row.reason) {
      EXPECT_EQ(failureOf(std::move(sending)).reason(), QString::fromLatin1(row.failure)) << row.reason;
    } else {
      EXPECT_EQ(runTask(std::move(sending)).type, ArmCommandResultType::accepted);
      EXPECT_EQ(coordinator->completionBindingCount(), bindings) << "no binding for a released owner";
    }
    EXPECT_EQ(failures.size(), row.reported ? 1u : 0u) << row.failure;
    // Holds for the accepted row too: the caller gets its result, but the acceptance is not
    // announced for an owner that has gone.
    EXPECT_TRUE(acceptances.empty()) << row.failure;
  }
}

TEST_F(CoordinatorTest, WhileInputsAreFencedOnlyStopsRecoveryAndQueriesPass) {
  const QString page = QStringLiteral("tessel_gui:manual_joint:1");
  runTask(coordinator->send(Json{{"type", "recover_fault"}}, page));
  // A command the page queued before the fence is cancelled by it.
  Json held;
  controller.handlers["get_status"] = [&](const Json& r) {
    held = r;
    return Json();
  };
  // Another owner's unanswered query occupies the send queue, so the page's command behind it is
  // still unsent when the fence comes down.
  auto slow = coordinator->send(Json{{"type", "get_status"}}, QStringLiteral("other"));
  // "disable" is among the commands that pass the fence further down, so its cancellation comes
  // from having been queued before the fence and not from its type.
  auto queued = coordinator->send(Json{{"type", "disable"}}, page);
  ASSERT_TRUE(waitUntil([&] { return !held.is_null(); }));
  coordinator->_fenceShutdownInputs();
  // The query was already on the wire, so it still completes normally; its answer also frees the
  // queue for the cancelled command to end.
  link->inject(FakeController::replyTo(held, "status_result", "accepted"));
  runTask(std::move(slow));
  EXPECT_EQ(failureOf(std::move(queued)).reason(), QStringLiteral("motion_command_cancelled"));
  controller.handlers.erase("get_status");

  EXPECT_EQ(failureOf(coordinator->send(jointMove(), page)).reason(), QStringLiteral("arm_quiescing"));
  EXPECT_EQ(failureOf(coordinator->send(kGripper, page)).reason(), QStringLiteral("arm_quiescing"));
  // The gripper is let through for switching its torque off, while the position command above is
  // refused.
  for (const Json& command : {Json{{"type", "disable"}}, Json{{"type", "recover_fault"}}, Json{{"type", "get_status"}},
                              Json{{"type", "set_gripper_torque"}, {"enable", false}},
                              Json{{"type", "cancel_operation"}, {"operation_id", operationId(1)}}}) {
    EXPECT_NO_THROW(runTask(coordinator->send(command, page))) << command.dump();
  }
  // Neither the cancelled command nor the two refused with "arm_quiescing" count as reportable
  // failures.
  EXPECT_TRUE(failures.empty());
}

TEST_F(CoordinatorTest, RefusesASendThatCannotReachTheLink) {
  // A query is used below because it needs no session, so the link's error hits the command itself
  // and not a handshake.
  link->sendError = QStringLiteral("socket refused");
  EXPECT_EQ(failureOf(coordinator->send(Json{{"type", "get_status"}}, QStringLiteral("o"))).reason(),
            QStringLiteral("transport_send_failed"));
  // A reply that can no longer come must not leave a waiter behind.
  EXPECT_EQ(coordinator->pendingReplyCount(), 0u);
}

TEST_F(CoordinatorTest, RefusesCommandsBeforeTheWireWhenTheArmCannotTakeThem) {
  // Validation failures are reported at once and nothing is sent.
  EXPECT_EQ(failureOf(coordinator->send(Json{{"type", "MOVE_ONCE"}}, QStringLiteral("o"))).reason(),
            QStringLiteral("invalid_command_type"));
  EXPECT_EQ(failureReasons(), std::vector<QString>{QStringLiteral("invalid_command_type")});
  operational = false;
  EXPECT_EQ(failureOf(coordinator->send(kGripper, QStringLiteral("o"))).reason(),
            QStringLiteral("arm_not_operational"));
  // Switching a motor off needs no readiness.
  runTask(coordinator->send(Json{{"type", "set_gripper_torque"}, {"enable", false}}, QStringLiteral("o")));
  operational = true;

  const Json poseWithLimits = {{"type", "move_once"},
                               {"target", {{"type", "POSE"}, {"position_m", {0.1, 0, 0.3}}}},
                               {"requirements", Json::object()},
                               {"max_vel", 0.1}};
  // Cleared before the second coordinator is made from this connection, so max_vel in the pose
  // command asks for something that the arm does not advertise.
  connection.tfLimitsContract.reset();
  auto plain = makeCoordinator(link);
  // The direct calls to _sendImpl in these tests pass the target through _freezeDiscreteTarget
  // first.
  EXPECT_EQ(failureOf(plain->_sendImpl(false, plain->_freezeDiscreteTarget(poseWithLimits), 1, QStringLiteral("o"), 0, 0))
                .reason(),
            QStringLiteral("tf_limits_capability_missing"));
  runTask(plain->dispose());
  EXPECT_TRUE(link->sentOf("move_once").empty());
  EXPECT_TRUE(link->sentOf("set_gripper").empty());
}

TEST_F(CoordinatorTest, ChoosesTheTimeAnchorAndTargetLifetime) {
  // Anchored stream commands: the lifetime is the advertised maximum or what the command asks.
  const Json stream = {{"type", "start_stream"},
                       {"target_type", "JOINT"},
                       {"first_target", {{"seq", 1}, {"produced_at_ns", 5}, {"target", {{"q_rad", Json::array()}, {"deadline_monotonic_ns", 9}}}}},
                       {"requirements", Json::object()}};
  runTask(coordinator->send(stream, QStringLiteral("o")));
  Json sent = link->sentOf("start_stream").back();
  // The command asks for no lifetime, so the advertised maximum of 250 ms is filled in, both in
  // the envelope and in the two params members below.
  EXPECT_EQ(sent["valid_for_ns"], 250'000'000);
  EXPECT_EQ(sent["params"]["valid_for_ns"], 250'000'000);
  EXPECT_EQ(sent["params"]["max_target_valid_for_ns"], 250'000'000);
  // produced_at_ns and deadline_monotonic_ns are taken out before sending; the lifetime travels as
  // valid_for_ns instead.
  EXPECT_EQ(sent["params"]["first_target"], (Json{{"seq", 1}, {"target", {{"q_rad", Json::array()}}}}));

  Json asking = stream;
  // 100 ms lies below the maximum of 250 ms and is used as asked.
  asking["max_target_valid_for_ns"] = 100'000'000;
  runTask(coordinator->send(asking, QStringLiteral("o")));
  EXPECT_EQ(link->sentOf("start_stream").back()["valid_for_ns"], 100'000'000);
  // Zero and one nanosecond above the maximum: a lifetime out of range is refused, not clamped to
  // the nearest allowed value.
  for (const std::int64_t bad : {std::int64_t(0), std::int64_t(250'000'001)}) {
    asking["max_target_valid_for_ns"] = bad;
    EXPECT_EQ(failureOf(coordinator->send(asking, QStringLiteral("o"))).reason(),
              QStringLiteral("target_ttl_unadvertised"));
  }

  // After a lost link no anchor is known until the controller names one again.
  link->end();
  auto next = std::make_shared<FakeRobotLink>();
  FakeController nextController(next);
  runTask(coordinator->rebindCommunicator(next));
  // The refused lifetimes above must not add to the count of two below.
  failures.clear();
  EXPECT_EQ(failureOf(coordinator->send(kGripper, QStringLiteral("o"))).reason(),
            QStringLiteral("target_ttl_unadvertised"));
  EXPECT_EQ(failureOf(coordinator->send(stream, QStringLiteral("o"))).reason(),
            QStringLiteral("target_ttl_unadvertised"));
  EXPECT_EQ(failures.size(), 2u);
  // Three seconds cover both the one-second gripper lifetime and the 250 ms of a stream, so
  // targets can go out again.
  next->inject(Json{{"type", "time_anchor"},
                    {"time_anchor", {{"anchor_id", "fresh"}, {"device_t_anchor", 1}, {"valid_for_ns", 3'000'000'000}}}});
  runTask(coordinator->send(kGripper, QStringLiteral("o")));
  EXPECT_EQ(next->sentOf("set_gripper").back()["anchor_id"], "fresh");

  // An anchor valid for less than the target's lifetime is refused.
  connection.discreteTargetTtlNs = 2'000'000;
  coordinator->rebindConnection(connection);
  next->inject(Json{{"type", "time_anchor"}, {"time_anchor", {{"anchor_id", "short"}, {"valid_for_ns", 1'000'000}}}});
  EXPECT_EQ(failureOf(coordinator->send(kGripper, QStringLiteral("o"))).reason(),
            QStringLiteral("device_time_anchor_expired"));
}

TEST_F(CoordinatorTest, RecordsTheDispatchOfATargetInput) {
  RecordingDiagnostics::Installed recorder;
  Json move = jointMove();
  // The tag is set before the target is frozen and stays with the command up to its dispatch,
  // where it goes into the diagnostic event and not onto the wire.
  move["_diagnostic_input_id"] = 42;
  move = coordinator->_freezeDiscreteTarget(move);
  runTask(coordinator->_sendImpl(false, move, coordinator->_takeRevision(), QStringLiteral("o"), 0, 0));
  // The recorder is closed before its events are read.
  runTask(recorder->close());
  const Json sent = link->sentOf("move_once").back();
  EXPECT_FALSE(sent["params"].contains("_diagnostic_input_id"));
  EXPECT_FALSE(sent["params"].contains("_frozen_anchor_id"));
  ASSERT_EQ(recorder->events.size(), 1u);
  EXPECT_EQ(recorder->events[0].kind, QStringLiteral("target_dispatch"));
  // Ties the input to the request id and anchor that were really sent, so one input can be
  // followed to its frame.
  EXPECT_EQ(recorder->events[0].data, (Json{{"input_id", 42},
                                              {"request_id", sent["request_id"]},
                                              {"anchor_id", "anchor-1"},
                                              {"valid_for_ns", 1'000'000'000}}));
}

TEST_F(CoordinatorTest, ASessionThatCannotBeOpenedOrResumedFailsItsCommand) {
  controller.handlers["session_open"] = [](const Json& r) {
    Json reply = FakeController::replyTo(r, "session_result", "accepted");
    reply["session_id"] = "s";  // not fence-confirmed, no secret
    return reply;
  };
  EXPECT_EQ(failureOf(coordinator->send(kGripper, QStringLiteral("o"))).reason(),
            QStringLiteral("session_open_rejected"));
  // When the controller gives a reason, it replaces the general "session_open_rejected".
  controller.handlers["session_open"] = [](const Json& r) { return FakeController::rejection(r, "owner_missing"); };
  EXPECT_EQ(failureOf(coordinator->send(kGripper, QStringLiteral("o"))).reason(), QStringLiteral("owner_missing"));
  // A session reply may leave out the runtime, but must not name another one.
  std::optional<std::string> answeredRuntime = kOtherRuntime;
  controller.handlers["session_open"] = [&](const Json& r) {
    Json reply = FakeController::replyTo(r, "session_result", "accepted");
    reply["fence_confirmed"] = true;
    reply["session_id"] = "session-1";
    reply["resume_secret"] = "secret-1";
    if (answeredRuntime) reply["runtime_id"] = *answeredRuntime; else reply.erase("runtime_id");
    return reply;
  };
  EXPECT_EQ(failureOf(coordinator->send(kGripper, QStringLiteral("o"))).reason(),
            QStringLiteral("invalid_command_result_identity"));
  // None of the three failed openings may leave a half-made session behind.
  EXPECT_FALSE(coordinator->session());
  answeredRuntime.reset();
  runTask(coordinator->send(kGripper, QStringLiteral("o")));
  ASSERT_TRUE(coordinator->session());
  // The reply named no runtime, so the session takes the one the coordinator already knew.
  EXPECT_EQ(coordinator->session()->runtimeId, QString::fromStdString(kRuntime));
  controller.handlers.erase("session_open");

  // A resume answered for another session drops the session; the next command opens a new one.
  link->end();
  auto next = std::make_shared<FakeRobotLink>();
  FakeController nextController(next);
  // Differs from the first session's id, so the last check can tell a newly opened session from a
  // resumed one.
  nextController.sessionId = "session-2";
  nextController.handlers["resume"] = [](const Json& r) {
    Json reply = FakeController::replyTo(r, "session_result", "accepted");
    reply["fence_confirmed"] = true;
    // Accepted and fence-confirmed, so the foreign session id is the one thing wrong with this
    // reply.
    reply["session_id"] = "someone-else";
    return reply;
  };
  runTask(coordinator->rebindCommunicator(next));
  next->inject(Json{{"type", "time_anchor"}, {"time_anchor", {{"anchor_id", "a2"}, {"valid_for_ns", 3'000'000'000}}}});
  EXPECT_EQ(failureOf(coordinator->send(Json{{"type", "recover_fault"}}, QStringLiteral("o"))).reason(),
            QStringLiteral("session_resume_rejected"));
  EXPECT_FALSE(coordinator->session());
  runTask(coordinator->send(Json{{"type", "recover_fault"}}, QStringLiteral("o")));
  EXPECT_EQ(coordinator->session()->sessionId, QStringLiteral("session-2"));
}

TEST_F(CoordinatorTest, ARuntimeChangeWhileTheSessionIsAnsweredKeepsNothingOfTheOldRuntime) {
  // The controller takes the session, and the runtime changes before the command goes on.
  const auto raceWithRestart = [this](FakeRobotLink& on, QString epoch) {
    // The change runs in a later turn, after this handler has returned, so epoch is captured by
    // value; the link is held by reference and has to outlive the handler.
    return [this, &on, epoch](const Json& request) {
      Json reply = FakeController::replyTo(request, "session_result", "accepted");
      reply["fence_confirmed"] = true;
      // A resume request names its session and gets the same id back, so the resume itself is
      // valid; an opening names none and gets "session-old".
      reply["session_id"] = request.value("session_id", Json("session-old"));
      reply["resume_secret"] = "secret-old";
      on.injectLater(reply);
      platform::postToNextTurn([this, epoch] {
        coordinator->invalidateForRuntimeChange(QString::fromStdString(kOtherRuntime), epoch);
      });
      // The answer is already on its way through injectLater, so the controller must not send a
      // second one.
      return Json();
    };
  };
  const Json recover = {{"type", "recover_fault"}};

  controller.handlers["session_open"] = raceWithRestart(*link, QStringLiteral("epoch-2"));
  EXPECT_EQ(failureOf(coordinator->send(recover, QStringLiteral("o"))).reason(), QStringLiteral("runtime_restarted"));
  EXPECT_FALSE(coordinator->session());
  // The command is dropped and not sent again by itself under the new runtime; the caller has to
  // repeat it, as happens next.
  EXPECT_TRUE(link->sentOf("recover_fault").empty());
  controller.handlers.erase("session_open");
  runTask(coordinator->send(recover, QStringLiteral("o")));
  // The old session was not kept, so the repeated command opens one that names the new runtime.
  EXPECT_EQ(link->sentOf("session_open").back()["runtime_id"], kOtherRuntime);
  EXPECT_EQ(link->sentOf("recover_fault").back()["runtime_id"], kOtherRuntime);

  // The same while a session is resumed on a new link.
  auto next = std::make_shared<FakeRobotLink>();
  FakeController nextController(next);
  // The runtime id passed is the one already in force since the first race, so here the new epoch
  // alone marks the restart.
  nextController.handlers["resume"] = raceWithRestart(*next, QStringLiteral("epoch-3"));
  runTask(coordinator->rebindCommunicator(next));
  EXPECT_EQ(failureOf(coordinator->send(recover, QStringLiteral("o"))).reason(), QStringLiteral("runtime_restarted"));
  EXPECT_FALSE(coordinator->session());
  EXPECT_TRUE(next->sentOf("recover_fault").empty());
}

TEST_F(CoordinatorTest, AResumeCutShortByARuntimeChangeLeavesTheOldAnchorUnused) {
  runTask(coordinator->send(Json{{"type", "recover_fault"}}, QStringLiteral("o")));
  auto next = std::make_shared<FakeRobotLink>();
  FakeController nextController(next);
  // Leaves the resume unanswered, so that the runtime change finds it still waiting.
  nextController.handlers["resume"] = [](const Json&) { return Json(); };
  runTask(coordinator->rebindCommunicator(next));
  auto resuming = coordinator->send(Json{{"type", "recover_fault"}}, QStringLiteral("o"));
  // The one pending reply is that of the resume; changing the runtime earlier would miss the
  // handshake.
  ASSERT_TRUE(waitUntil([&] { return coordinator->pendingReplyCount() == 1; }));
  coordinator->invalidateForRuntimeChange(QString::fromStdString(kOtherRuntime), QStringLiteral("epoch-2"));
  // The change itself ends the wait, without a reply or a timeout.
  EXPECT_EQ(failureOf(std::move(resuming)).reason(), QStringLiteral("runtime_restarted"));

  // The handshake's anchor belongs to the runtime that has gone: a target waits for a new one.
  EXPECT_EQ(failureOf(coordinator->send(kGripper, QStringLiteral("o"))).reason(),
            QStringLiteral("target_ttl_unadvertised"));
  EXPECT_TRUE(next->sentOf("set_gripper").empty());
}

TEST_F(CoordinatorTest, BoundsTheCompletionBindings) {
  const QString custom = QString::fromLatin1(core::kCustomEndEffectorOwner);
  // Fills the bindings to their limit of 256 with operations 1 to 256, none of them waited on.
  for (int i = 0; i < 256; ++i) runTask(coordinator->send(kGripper, custom));
  ASSERT_EQ(coordinator->completionBindingCount(), 256u);
  // One more accepted operation evicts the oldest idle binding.
  runTask(coordinator->send(kGripper, custom));
  EXPECT_EQ(coordinator->completionBindingCount(), 256u);
  // Operation 1 was the oldest, so its binding went to make room for operation 257, and nobody can
  // wait for it any more.
  EXPECT_EQ(failureOf(coordinator->waitForOperationSucceeded(operationId(1))).reason(),
            QStringLiteral("completion_owner_mismatch"));

  // With every binding waited on, a new physical command fails before it is sent.
  controller.handlers["get_operation"] = [](const Json&) { return Json(); };
  std::vector<QCoro::Task<void>> waits;
  // Operations 2 to 257 are exactly the 256 still bound. Each task begins waiting as soon as it is
  // called, so afterwards no binding is idle and none can be evicted.
  for (int sequence = 2; sequence <= 257; ++sequence) {
    waits.push_back(coordinator->waitForOperationSucceeded(operationId(sequence)));
  }
  const std::size_t sentBefore = link->sentOf("set_gripper").size();
  EXPECT_EQ(failureOf(coordinator->send(kGripper, custom)).reason(), QStringLiteral("completion_binding_capacity"));
  // The capacity is checked before sending: otherwise the arm would carry out an operation whose
  // completion could not be followed.
  EXPECT_EQ(link->sentOf("set_gripper").size(), sentBefore);
  // Disposing ends the open waits with an error, so each task can be finished below without an
  // answer from the controller.
  runTask(coordinator->dispose());
  for (auto& wait : waits) EXPECT_EQ(failureOf(std::move(wait)).reason(), QStringLiteral("coordinator_disposed"));
}

// Describes a healthy arm: fresh feedback, no faults and six valid, enabled joints. The operation
// and the enabled state are left to the caller, so a changed outcome comes from these two.
Json handoffFrame(const Json& operation, const char* enabledState) {
  Json joints = Json::array();
  for (int i = 1; i <= 6; ++i) joints.push_back(Json{{"can_id", i}, {"valid", true}, {"enabled", true}});
  return Json{{"type", "full_arm_state"},
              {"serial_number", "SIMARM0001"},
              {"runtime_id", kRuntime},
              {"operational", true},
              {"feedback_age_ms", 2.0},
              {"operational_detail", {{"feedback_fresh", true}, {"all_feedback_valid", true}}},
              {"driver", {{"fault_flags", 0}, {"active_fault_flags", 0}}},
              {"execution", {{"enabled_state", enabledState}}},
              {"joints", joints},
              {"operation", operation}};
}

TEST_F(CoordinatorTest, KeepsTheTargetInForceWhenAModeHandoffIsRefusedMidMotion) {
  runTask(coordinator->send(jointMove(0.1), QStringLiteral("o")));
  // The id exists because the move before it was accepted; the frames below use it to show that
  // this same motion is still running.
  const Json current = *coordinator->currentMotionOperationId();
  controller.handlers["move_once"] = [](const Json& r) { return FakeController::rejection(r, "NOT_ENABLED"); };
  // Sends a second move with a fresh revision and returns its failure. The controller's rejection
  // is the same each time, so the differences below come from the state frame injected before the
  // call.
  const auto refusal = [&]() {
    return failureOf(coordinator->_sendImpl(false, coordinator->_freezeDiscreteTarget(jointMove(0.2)),
                                            coordinator->_takeRevision(), QStringLiteral("o"), 0, 0));
  };
  const Json running = {{"operation_id", current}, {"active", true}, {"state", "RUNNING"}};
  // "MIXED" together with the running operation marks a refusal in the middle of a mode handoff:
  // the new target fails, but the earlier one stays in force.
  link->injectStateFrame(handoffFrame(running, "MIXED"));
  const ArmCommandException retained = refusal();
  EXPECT_TRUE(retained.acceptedTargetRetained());
  EXPECT_TRUE(retained.preservesControl());

  // The same motion is running, but with everything enabled there is no handoff to explain the
  // refusal, so the target is not reported as retained.
  link->injectStateFrame(handoffFrame(running, "ALL_ENABLED"));
  EXPECT_FALSE(refusal().acceptedTargetRetained());
  // Now the frame names another operation and not the one from the first move, so it gives no
  // evidence that the earlier target is still in force.
  link->injectStateFrame(handoffFrame(Json{{"operation_id", operationId(99)}}, "ALL_ENABLED"));
  EXPECT_FALSE(refusal().acceptedTargetRetained());  // frames arrived since the move was accepted
}

}  // namespace
}  // namespace coordinator_test
