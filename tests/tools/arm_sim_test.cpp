// Drives the simulated controller in stepped time through its control port and a bridge port,
// with a bare WebSocket client, the way the application's link talks to a real controller.

#include "tests/tools/arm_sim_fixture.h"

#include "core/services/maintenance/controller_write_guards.h"
#include "core/utils/arm_geometry.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTcpSocket>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <regex>

using namespace std::chrono_literals;
using namespace sim_test;

namespace {

// Nothing has been selected yet, so this also shows that the bridge ports are announced before a
// runtime is started.
TEST_F(ArmSimTest, ListArmsDescribesControllerProductAndBridges) {
  const Json list = control.request({{"type", "list_arms"}}, "arms_list");
  ASSERT_TRUE(list.is_object());
  EXPECT_EQ(list["controller_id"], sim->options().controllerId);
  EXPECT_EQ(list["gui_protocol_version"], 1);
  EXPECT_EQ(list["sdk_protocol_version"], 3);
  EXPECT_EQ(list["available_sns"], Json::array({serial(0), serial(1)}));
  EXPECT_EQ(list["product_summary"]["provisioned"], true);
  // This refers into the list and does not copy it; the list lives until the end of the test.
  const Json& profile = list["product_profile"];
  EXPECT_EQ(profile["product_kind"], "halvorn");
  ASSERT_EQ(profile["arms"].size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(profile["arms"][static_cast<std::size_t>(i)]["sn"], serial(i));
    // The options asked for port 0, so the profile has to name the ports that were really bound.
    EXPECT_EQ(profile["arms"][static_cast<std::size_t>(i)]["bridge_port"], sim->bridgePort(i));
  }
  EXPECT_EQ(profile["arms"][1]["role"], "right");
  EXPECT_EQ(profile["peripherals"][0]["attached_to"], "left_arm");
}

TEST_F(ArmSimTest, ControlMessagesAnswerWithTheirReplyTypes) {
  // A request, the type its reply must have, and one field of that reply which tells the outcome.
  // The field is needed because several different refusals share the type "error".
  struct Case {
    Json request;
    std::string replyType;
    std::string field;
    Json expected;
  };
  const std::string sn = serial(0);
  const std::string cid = sim->options().controllerId;
  // The rows share one connection and run in order: the first display name is stored with its
  // outer blanks trimmed, and the next row clears it. The rows about the initial pose differ in
  // one point at a time: a wrong confirmation with good positions, then two positions where six
  // are needed with the right confirmation.
  const Case cases[] = {
      {{{"type", "ping"}, {"timestamp", 1234}}, "pong", "timestamp", 1234},
      {{{"type", "get_product_profile"}}, "product_profile", "status", "ready"},
      {{{"type", "select_sn"}, {"sn", "NOPE"}}, "select_error", "reason", "invalid_sn"},
      {{{"type", "warp_drive"}}, "error", "reason", "unknown_message_type"},
      {{{"type", "set_display_name"}, {"sn", sn}, {"display_name", "  Bench  "}}, "display_name_ack", "display_name", "Bench"},
      {{{"type", "set_display_name"}, {"sn", sn}, {"display_name", ""}}, "display_name_ack", "status", "cleared"},
      {{{"type", "set_display_name"}, {"display_name", "x"}}, "display_name_error", "reason", "missing_sn"},
      {{{"type", "save_initial_pose"}, {"sn", sn}, {"slot", "left"}, {"mount", "upright"}, {"arm_model", "v4"},
        {"positions", {0.0, 0.1, -0.2, 0.0, 0.3, 0.0}}, {"confirm", core::kSaveInitialPoseConfirmation}},
       "initial_pose_saved", "requires_restart", true},
      {{{"type", "save_initial_pose"}, {"sn", sn}, {"positions", {0.0, 0.1, -0.2, 0.0, 0.3, 0.0}}, {"confirm", "yes"}},
       "error", "reason", "confirmation_required"},
      {{{"type", "save_initial_pose"}, {"sn", sn}, {"positions", {0.0, 0.1}}, {"confirm", core::kSaveInitialPoseConfirmation}},
       "error", "reason", "invalid_positions"},
      {{{"type", "get_end_effector_config"}, {"request_id", "r1"}, {"controller_id", cid}, {"arm_id", "left_arm"}, {"sn", sn}},
       "end_effector_config", "status", "ready"},
      {{{"type", "get_motor_tuning"}, {"sn", sn}, {"arm_model", "v4"}}, "motor_tuning", "sn", sn},
      {{{"type", "save_motor_tuning"}, {"sn", sn}, {"confirm", "wrong"}, {"tuning", Json::object()}}, "error", "reason",
       "confirmation_required"},
      {{{"type", "maintenance_begin"}, {"controller_id", "rdk-0000000000000000"}}, "maintenance_error", "reason",
       "controller_identity_mismatch"},
  };
  for (const Case& c : cases) {
    const Json reply = control.request(c.request, c.replyType);
    ASSERT_TRUE(reply.is_object()) << c.request.dump();
    EXPECT_EQ(reply[c.field], c.expected) << c.request.dump() << " -> " << reply.dump();
  }
  control.sendText(QStringLiteral("{not json"));
  // The search starts at the present message count, because the table has already left error
  // replies behind and one of those would match.
  EXPECT_EQ(control.waitForType("error", control.count()).value("reason", ""), "invalid_json");
}

// The second arm is selected, so the last check can show that the first one was not started along
// with it.
TEST_F(ArmSimTest, SelectStartsTheRuntimeOnce) {
  const Json first = control.request({{"type", "select_sn"}, {"sn", serial(1)}, {"arm_id", "right_arm"}}, "select_ack");
  EXPECT_EQ(first["status"], "started");
  EXPECT_EQ(first["bridge_port"], sim->bridgePort(1));
  // Repeating the selection is not an error: it is acknowledged again, and the status tells that
  // the runtime was already there.
  const Json second = control.request({{"type", "select_sn"}, {"sn", serial(1)}, {"arm_id", "right_arm"}}, "select_ack");
  EXPECT_EQ(second["status"], "already_started");
  EXPECT_TRUE(sim->arm(1).runtimeRunning());
  EXPECT_FALSE(sim->arm(0).runtimeRunning());
}

TEST_F(ArmSimTest, BridgeHelloThenStateFramesWithIncreasingSequence) {
  SimClient bridge;
  const Json hello = connectBridge(bridge);
  ASSERT_TRUE(hello.is_object());
  EXPECT_EQ(hello["protocol_version"], 3);
  EXPECT_EQ(hello["serial"], serial());
  EXPECT_FALSE(hello["resource"].get<std::string>().empty());
  EXPECT_TRUE(std::regex_match(hello["runtime_id"].get<std::string>(), std::regex("^[0-9a-f]{32}$")));
  EXPECT_GT(hello["capabilities"]["discrete_target_ttl_ns"].get<std::int64_t>(), 0);
  EXPECT_EQ(hello["capabilities"]["initial_joint_positions_rad"].size(), 6u);
  // command() sends the discrete lifetime together with an anchor by default, so an anchor must
  // stay valid at least that long.
  EXPECT_GE(hello["time_anchor"]["valid_for_ns"].get<std::int64_t>(),
            hello["capabilities"]["discrete_target_ttl_ns"].get<std::int64_t>());
  EXPECT_EQ(hello["motion_limits"]["cartesian"].size(), 6u);

  step(bridge, 200ms);
  // Starting from 0 also requires the first sequence number to be positive.
  std::int64_t lastSeq = 0;
  int frames = 0;
  for (const Json& m : bridge.messages()) {
    if (m.value("type", Json()) != Json("state_frame")) continue;
    // The connection id is part of the wrapper, while the arm's own state is in the inner frame.
    EXPECT_EQ(m["bridge_connection_id"], hello["connection_id"]);
    // The wrapper holds the frame as JSON text and not as a nested object, so it has to be parsed
    // a second time.
    const Json inner = Json::parse(m["frame"].get<std::string>());
    EXPECT_EQ(inner["type"], "full_arm_state");
    EXPECT_EQ(inner["serial_number"], serial());
    EXPECT_EQ(inner["runtime_id"], hello["runtime_id"]);
    // Repeated or swapped frames fail here, while a gap in the numbers would pass.
    EXPECT_GT(inner["state_seq"].get<std::int64_t>(), lastSeq);
    lastSeq = inner["state_seq"].get<std::int64_t>();
    ++frames;
  }
  // 200 ms at 20 ms a frame make ten frames; nine leaves room for one at the edge of the interval.
  EXPECT_GE(frames, 9);  // 50 Hz over 200 ms

  const Json frame = latestFrame(bridge);
  ASSERT_EQ(frame["joints"].size(), 6u);
  arm_geometry::JointVector q;
  for (int i = 0; i < 6; ++i) {
    const Json& joint = frame["joints"][static_cast<std::size_t>(i)];
    // CAN ids count from 1 while the array counts from 0.
    EXPECT_EQ(joint["can_id"], i + 1);
    EXPECT_EQ(joint["valid"], true);
    for (const char* key : {"position", "velocity", "torque", "enable", "mode"}) EXPECT_TRUE(joint.contains(key)) << key;
    q[i] = joint["position"].get<double>();
  }
  // The pose is computed again from the joints of the same frame, so both must describe the same
  // instant. The tolerance of 1e-9 leaves room for rounding alone.
  const auto pose = arm_geometry::forwardKinematics(arm_geometry::defaultArmGeometry(), q);
  EXPECT_NEAR(frame["eef_pose"]["x"].get<double>(), pose.translation().x(), 1e-9);
  EXPECT_NEAR(frame["eef_pose"]["z"].get<double>(), pose.translation().z(), 1e-9);
  EXPECT_EQ(frame["operational_detail"]["feedback_fresh"], true);
  EXPECT_EQ(frame["execution"]["stop_state"], "CONFIRMED");
  EXPECT_EQ(frame["driver"]["active_fault_flags"], 0);
}

// A simulator that shares a busy test's event loop stretches its time contracts, and says so.
class ArmSimStretchedTest : public ArmSimTest {
 protected:
  // SetUp() calls this after the object has been constructed, so the virtual call reaches the
  // override. It changes one value and keeps the free ports and the stepped time of the base.
  arm_sim::SimOptions makeOptions() override {
    arm_sim::SimOptions options = ArmSimTest::makeOptions();
    options.timeContractScale = 4.0;
    return options;
  }
};

TEST_F(ArmSimStretchedTest, TargetAndAnchorLifetimesAreStretchedAndAdvertised) {
  SimClient bridge;
  const Json hello = connectBridge(bridge);
  ASSERT_TRUE(hello.is_object());
  // A default-constructed set holds the lifetimes before stretching, so the checks follow the
  // defaults and need no numbers of their own.
  const arm_sim::MotionSettings own;
  EXPECT_EQ(hello["capabilities"]["discrete_target_ttl_ns"].get<std::int64_t>(), 4 * own.discreteTargetTtlNs);
  EXPECT_EQ(hello["capabilities"]["stream_target_ttl_ns"].get<std::int64_t>(), 4 * own.streamTargetTtlNs);
  EXPECT_EQ(hello["time_anchor"]["valid_for_ns"].get<std::int64_t>(), 4 * own.anchorValidNs);
  // The hello announces the lifetimes once, but the state frames carry the anchor's lifetime too,
  // so a frame is needed to compare it.
  step(bridge, 100ms);
  EXPECT_EQ(latestFrame(bridge)["valid_for_ns"].get<std::int64_t>(), 4 * own.anchorValidNs);
}

TEST_F(ArmSimTest, WrongSerialClosesTheBridge) {
  SimClient bridge;
  // The link is opened by hand, because connectBridge() would send the right serial.
  ASSERT_TRUE(bridge.open(static_cast<quint16>(select())));
  bridge.sendText(QStringLiteral("SOMEONE-ELSE"));
  EXPECT_TRUE(testing_support::waitUntil([&] { return bridge.closed(); }));
  // The refusal is the one message sent before the close. The count must hold before the first
  // entry is read.
  ASSERT_EQ(bridge.count(), 1u);
  EXPECT_EQ(bridge.messages()[0]["reason"], "serial_mismatch");
  EXPECT_EQ(sim->bridgeConnectionCount(0), 0);
}

// Frames leave at once, as from a controller's server: a reply that follows a frame never waits
// for the client's delayed acknowledgement. The accepted sockets have it from the listening ones.
TEST_F(ArmSimTest, AcceptedSocketsSendWithoutDelay) {
  SimClient bridge;
  ASSERT_TRUE(connectBridge(bridge).is_object());
  // The simulator's children are searched at all depths, so the sockets are found wherever below
  // it they are kept.
  const QList<QTcpSocket*> sockets = sim->findChildren<QTcpSocket*>();
  ASSERT_EQ(sockets.size(), 2);  // the control client's and the bridge client's
  for (QTcpSocket* socket : sockets) EXPECT_EQ(socket->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
}

TEST_F(ArmSimTest, JointMoveRunsToCompletionInSteppedTime) {
  SimClient bridge;
  const Json hello = connectBridge(bridge);
  openSession(bridge, hello);
  const std::vector<double> goal{0.3, 0.2, -0.5, 0.1, 0.6, -0.2};
  const Json reply = command(bridge, "move_once", jointMove(goal));
  ASSERT_EQ(reply.value("result", ""), "accepted") << reply.dump();
  EXPECT_EQ(reply["type"], "request_result");
  EXPECT_EQ(reply["runtime_id"], runtimeId);
  ASSERT_TRUE(isOperationId(reply["operation_id"]));

  // 100 ms into the move the arm is still under way, so the frame must show the operation as
  // active and the stop as not yet confirmed.
  const Json moving = step(bridge, 100ms);
  EXPECT_EQ(moving["operation"]["active"], true);
  EXPECT_EQ(moving["execution"]["stop_state"], "MOVING");

  const Json snap = runToEnd(bridge, reply["operation_id"]);
  EXPECT_EQ(snap["state"], "SUCCEEDED");
  // Joint 1 now rests at 0.3, so the target of 1.3 asks for the full turn while the other joints
  // stay where they are.
  Json tooSlow = jointMove({1.3, 0.2, -0.5, 0.1, 0.6, -0.2}, 0.15);
  tooSlow["max_duration_ns"] = 2'000'000'000;  // a 1 rad turn at 0.18 rad/s needs more than 5 s
  // Two seconds at that speed cover just 0.36 rad. The request is refused before anything moves,
  // and the position check below still finds the arm at its first goal.
  EXPECT_EQ(command(bridge, "move_once", tooSlow)["reason"], "trajectory_infeasible");
  const Json frame = step(bridge, 40ms);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(frame["joints"][static_cast<std::size_t>(i)]["position"].get<double>(), goal[static_cast<std::size_t>(i)], 1e-9);
  EXPECT_EQ(frame["operation"]["active"], false);
  // Besides the snapshot and the frames, the end of an operation is announced by a message that
  // was not asked for and that names the session it belonged to.
  const Json event = bridge.waitFor([&](const Json& m) {
    return m.value("type", Json()) == Json("operation_event") && m["operation_id"] == reply["operation_id"];
  });
  EXPECT_EQ(event["state"], "SUCCEEDED");
  EXPECT_EQ(event["session_id"], sessionId);
}

TEST_F(ArmSimTest, PoseMoveReachesThePoseAndUnreachablePoseIsRejected) {
  SimClient bridge;
  const Json hello = connectBridge(bridge);
  openSession(bridge, hello);
  arm_geometry::JointVector qGoal;
  // The goal starts as joint angles and is turned into a pose by forward kinematics, so it is
  // known to be reachable.
  qGoal << -0.4, 0.5, -0.9, 0.2, 0.5, 0.3;
  const auto pose = arm_geometry::forwardKinematics(arm_geometry::defaultArmGeometry(), qGoal);
  const Eigen::Quaterniond quat(pose.linear());
  // Builds a move to a given position with the orientation of the goal, so the reachable and the
  // unreachable request differ in position alone. The tool is the one the hello names.
  auto poseMove = [&](const Eigen::Vector3d& p) {
    return Json{{"target",
                 {{"type", "POSE"}, {"frame", "base"}, {"tool_id", hello["eef_name"]},
                  {"position_m", {p.x(), p.y(), p.z()}}, {"orientation_xyzw", {quat.x(), quat.y(), quat.z(), quat.w()}}}},
                {"requirements", {{"path", "CARTESIAN"}, {"mode", 1}, {"speed_scale", 1.0}}}};
  };
  const Json reply = command(bridge, "move_once", poseMove(pose.translation()));
  ASSERT_EQ(reply.value("result", ""), "accepted") << reply.dump();
  EXPECT_EQ(runToEnd(bridge, reply["operation_id"])["state"], "SUCCEEDED");
  const Json eef = step(bridge, 40ms)["eef_pose"];
  // The pose is compared and not the joints, since different joint angles can give the same pose.
  // The tolerance is a millimetre, wider than for a pose recomputed from known joints.
  EXPECT_NEAR(eef["x"].get<double>(), pose.translation().x(), 1e-3);
  EXPECT_NEAR(eef["y"].get<double>(), pose.translation().y(), 1e-3);
  EXPECT_NEAR(eef["z"].get<double>(), pose.translation().z(), 1e-3);
  // The dot product of two unit quaternions has magnitude 1 when they describe the same
  // orientation. The absolute value is needed because a quaternion and its negative are the same
  // rotation.
  EXPECT_NEAR(std::abs(eef["qw"].get<double>() * quat.w() + eef["qx"].get<double>() * quat.x() +
                       eef["qy"].get<double>() * quat.y() + eef["qz"].get<double>() * quat.z()),
              1.0, 1e-5);

  const Json far = command(bridge, "move_once", poseMove(Eigen::Vector3d(1.5, 0.0, 0.2)));
  EXPECT_EQ(far["result"], "rejected");
  EXPECT_EQ(far["reason"], "ik_unreachable");
  // The request is refused before an operation exists, so there is no id that a client could
  // follow or cancel.
  EXPECT_FALSE(far.contains("operation_id"));
}

TEST_F(ArmSimTest, CancelStopsTheArmShortOfItsTarget) {
  SimClient bridge;
  const Json hello = connectBridge(bridge);
  openSession(bridge, hello);
  // Half speed and a far target leave the move well under way when it is cancelled after 300 ms.
  const Json reply = command(bridge, "move_once", jointMove({1.5, -0.4, 0.8, 0.0, -0.4, 0.0}, 0.5));
  ASSERT_EQ(reply.value("result", ""), "accepted");
  step(bridge, 300ms);
  // The last argument leaves out the anchor and the lifetime, which a cancellation does not need.
  const Json cancel = command(bridge, "cancel_operation", {{"operation_id", reply["operation_id"]}}, false);
  EXPECT_EQ(cancel["result"], "accepted");
  // The reply names the operation being cancelled and not a new one.
  EXPECT_EQ(cancel["operation_id"], reply["operation_id"]);
  // Acceptance does not mean that the arm has stopped; runToEnd() steps on until the state is
  // terminal and the stop is confirmed.
  const Json snap = runToEnd(bridge, reply["operation_id"]);
  EXPECT_EQ(snap["state"], "CANCELED");
  EXPECT_EQ(snap["execution"]["stop_state"], "CONFIRMED");
  const Json frame = step(bridge, 40ms);
  EXPECT_LT(frame["joints"][0]["position"].get<double>(), 1.0);
  EXPECT_EQ(frame["joints"][0]["velocity"], 0.0);
  EXPECT_EQ(frame["operation"]["active"], false);
  // Cancelling keeps the joints enabled, unlike "disable" in the next test.
  EXPECT_EQ(frame["execution"]["enabled_state"], "ALL_ENABLED");

  // No operation with this sequence was started. The cancellation is refused, while asking for its
  // snapshot is answered with UNKNOWN and not with an error.
  const Json unknown = command(bridge, "cancel_operation", {{"operation_id", {{"runtime_id", runtimeId}, {"sequence", "999"}}}}, false);
  EXPECT_EQ(unknown["result"], "rejected");
  EXPECT_EQ(snapshot(bridge, {{"runtime_id", runtimeId}, {"sequence", "999"}})["knowledge"], "UNKNOWN");
}

TEST_F(ArmSimTest, DisableShowsInFramesAndHoldEnablesAgain) {
  SimClient bridge;
  const Json hello = connectBridge(bridge);
  openSession(bridge, hello);
  // The move is still running when the arm is disabled, so its final state can be checked as well.
  const Json move = command(bridge, "move_once", jointMove({1.0, -0.4, 0.8, 0.0, -0.4, 0.0}, 0.5));
  step(bridge, 200ms);
  const Json disable = command(bridge, "disable", Json::object(), false);
  EXPECT_EQ(disable["result"], "accepted");
  // Disabling takes effect without an operation of its own, so nothing has to be followed to its
  // end.
  EXPECT_FALSE(disable.contains("operation_id"));
  const Json frame = step(bridge, 40ms);
  EXPECT_EQ(frame["execution"]["enabled_state"], "DISABLED");
  EXPECT_EQ(frame["execution"]["stop_state"], "CONFIRMED");
  EXPECT_EQ(frame["end_effector"]["enable"], false);
  for (const Json& joint : frame["joints"]) EXPECT_EQ(joint["enable"], false);
  // The move ends as INTERRUPTED and not as CANCELED, so a client can tell a disabled arm from a
  // cancellation it asked for.
  EXPECT_EQ(snapshot(bridge, move["operation_id"])["state"], "INTERRUPTED");

  // A move does not enable the arm by itself; "enable_hold" has to come first.
  EXPECT_EQ(command(bridge, "move_once", jointMove({0.0, -0.4, 0.8, 0.0, -0.4, 0.0}))["reason"], "NOT_ENABLED");
  const Json hold = command(bridge, "enable_hold", Json::object());
  ASSERT_EQ(hold.value("result", ""), "accepted") << hold.dump();
  EXPECT_EQ(runToEnd(bridge, hold["operation_id"])["state"], "SUCCEEDED");
  EXPECT_EQ(step(bridge, 40ms)["execution"]["enabled_state"], "ALL_ENABLED");
}

TEST_F(ArmSimTest, SessionRulesAnchorsAndResume) {
  SimClient bridge;
  const Json hello = connectBridge(bridge);
  openSession(bridge, hello);
  // A stale anchor, a replayed sequence number and a foreign session are refused.
  Json stale = command(bridge, "move_once", jointMove({0.1, -0.4, 0.8, 0.0, -0.4, 0.0}), false);
  // command() left the anchor out because its last argument is false, and a move without one gets
  // this reason.
  EXPECT_EQ(stale["reason"], "time_anchor_not_current");
  // command() raises the counter before using it, so stepping it back makes the next request reuse
  // the number just sent.
  --requestSeq;
  const Json replayed = command(bridge, "disable", Json::object(), false);
  EXPECT_EQ(replayed["reason"], "request_seq_not_increasing");
  // A refused request is remembered too: its outcome can be asked for by request id and holds the
  // reply exactly as it was sent. An id that was never sent gives UNKNOWN.
  const Json outcome = query(bridge, "get_request_outcome", {{"request_id", replayed["request_id"]}})["outcome"];
  EXPECT_EQ(outcome["knowledge"], "KNOWN");
  EXPECT_EQ(outcome["reply"], replayed);
  EXPECT_EQ(query(bridge, "get_request_outcome", {{"request_id", "never-sent"}})["outcome"]["knowledge"], "UNKNOWN");
  // The real session id is put back afterwards, because the resume below depends on it.
  const std::string realSession = sessionId;
  sessionId = "0123";
  EXPECT_EQ(command(bridge, "enable_hold", Json::object())["reason"], "session_not_current");
  sessionId = realSession;

  // A new link resumes the same session.
  SimClient second;
  // The second link goes straight to the bridge port, as the runtime already runs and needs no
  // selection. The first link stays open meanwhile.
  ASSERT_TRUE(second.open(sim->bridgePort(0)));
  second.sendText(QString::fromStdString(serial()));
  const Json hello2 = second.waitForType("session_hello");
  EXPECT_NE(hello2["connection_id"], hello["connection_id"]);
  // The resume belongs to the session and not to the link: it names the session and its secret
  // from the first link, and the same session id must come back although the connection id
  // differs.
  const Json resumed = second.requestById({{"protocol_version", 3}, {"type", "resume"}, {"serial", serial()},
                                           {"resource", resource}, {"owner", "tessel_gui:test:1"},
                                           {"session_id", sessionId}, {"resume_secret", secret},
                                           {"runtime_id", runtimeId}, {"request_id", nextId()}});
  EXPECT_EQ(resumed["result"], "accepted");
  EXPECT_EQ(resumed["session_id"], sessionId);
  const Json badResume = second.requestById({{"protocol_version", 3}, {"type", "resume"}, {"session_id", sessionId},
                                             {"resume_secret", "nope"}, {"runtime_id", runtimeId},
                                             {"request_id", nextId()}});
  EXPECT_EQ(badResume["result"], "rejected");
}

TEST_F(ArmSimTest, RuntimeRestartBringsNewIdentityAndDropsSession) {
  SimClient bridge;
  const Json hello = connectBridge(bridge);
  openSession(bridge, hello);
  step(bridge, 40ms);
  // This operation is started so that its id can be asked for after the restart.
  const Json hold = command(bridge, "enable_hold", Json::object());
  const Json before = latestFrame(bridge);

  sim->restartRuntime(0);
  // The link stays open across the restart: frames go on with the same connection id but with a
  // new runtime id and a new state epoch.
  const Json after = step(bridge, 40ms);
  EXPECT_NE(after["runtime_id"], before["runtime_id"]);
  EXPECT_NE(after["state_epoch"], before["state_epoch"]);
  EXPECT_EQ(after["bridge_connection_id"], hello["connection_id"]);
  EXPECT_TRUE(std::regex_match(after["runtime_id"].get<std::string>(), std::regex("^[0-9a-f]{32}$")));

  // The request still names the old runtime, which is checked before the session.
  const Json old = command(bridge, "enable_hold", Json::object());
  EXPECT_EQ(old["result"], "rejected");
  EXPECT_EQ(old["reason"], "runtime_mismatch");
  // With the new runtime id the requests pass the runtime check and reach the next one. The
  // session went with the old runtime, and so did its operations.
  runtimeId = after["runtime_id"].get<std::string>();
  EXPECT_EQ(snapshot(bridge, hold["operation_id"])["knowledge"], "UNKNOWN");
  EXPECT_EQ(command(bridge, "enable_hold", Json::object())["reason"], "session_not_current");
  // No second hello is used here. openSession() reads the resource and the runtime id, and of
  // these the runtime id alone has to be replaced.
  Json newHello = hello;
  newHello["runtime_id"] = runtimeId;
  openSession(bridge, newHello);
  EXPECT_EQ(command(bridge, "enable_hold", Json::object())["result"], "accepted");
}

TEST_F(ArmSimTest, InjectedReplyFaults) {
  SimClient bridge;
  const Json hello = connectBridge(bridge);
  openSession(bridge, hello);

  // Without a count the rejection applies to a single request.
  sim->rejectRequests("get_status", "busy_elsewhere");
  Json r = query(bridge, "get_status", Json::object());
  EXPECT_EQ(r["result"], "rejected");
  EXPECT_EQ(r["reason"], "busy_elsewhere");
  EXPECT_EQ(query(bridge, "get_status", Json::object())["result"], "accepted");  // only once

  sim->replyWithForeignRuntime("get_status");
  r = query(bridge, "get_status", Json::object());
  EXPECT_NE(r["runtime_id"], runtimeId);

  // Replies on one socket arrive in order, so once a later reply is in, an earlier one is
  // either there or withheld.
  auto answered = [&](const char* id) {
    // Looks through the messages received so far and does not wait. Entries that are not objects
    // are passed over, because value() throws on them.
    return std::any_of(bridge.messages().begin(), bridge.messages().end(),
                       [&](const Json& m) { return m.is_object() && m.value("request_id", Json()) == Json(id); });
  };
  sim->dropReplies("get_status");
  // The request is built by hand and sent without waiting, because query() would wait for the
  // reply that is being withheld.
  Json dropped{{"protocol_version", 3}, {"type", "api_request"}, {"runtime_id", runtimeId}, {"request_id", "dropped-1"},
               {"request_seq", ++querySeq}, {"method", "get_status"}, {"params", Json::object()}};
  bridge.send(dropped);
  EXPECT_EQ(query(bridge, "get_status", Json::object())["result"], "accepted");
  EXPECT_FALSE(answered("dropped-1"));

  sim->delayReplies("get_status", 500ms);
  // The copy has a new request id but keeps the sequence number, which is by now lower than that
  // of the query in between. It is answered all the same, unlike a command with a repeated number.
  Json delayed = dropped;
  delayed["request_id"] = "delayed-1";
  bridge.send(delayed);
  // The delay was used up by the request before, so this query is answered at once and overtakes
  // it.
  EXPECT_EQ(query(bridge, "get_status", Json::object())["result"], "accepted");
  EXPECT_FALSE(answered("delayed-1"));
  // The delay runs in simulated time: 400 of the 500 ms are not enough, and the next 200 ms bring
  // it to 600.
  step(bridge, 400ms);
  EXPECT_FALSE(answered("delayed-1"));
  step(bridge, 200ms);
  EXPECT_EQ(bridge.waitFor([](const Json& m) { return m.value("request_id", Json()) == Json("delayed-1"); })["result"], "accepted");
}

TEST_F(ArmSimTest, InjectedControlRejectionsAnswerInTheRequestsReplyForm) {
  struct Case {
    Json request;
    std::string replyType;
  };
  const std::string cid = sim->options().controllerId;
  // Control messages have no common form for a refusal. Some have an error type of their own, two
  // answer in their normal reply type with an error status, and saving the initial pose uses the
  // general "error".
  const Case cases[] = {
      {{{"type", "select_sn"}, {"sn", serial()}, {"arm_id", "left_arm"}}, "select_error"},
      {{{"type", "select_existing_runtime"}, {"controller_id", cid}, {"sn", serial()}, {"arm_id", "left_arm"}}, "select_error"},
      {{{"type", "maintenance_begin"}, {"controller_id", cid}}, "maintenance_error"},
      {{{"type", "shutdown_control"}, {"controller_id", cid}, {"sn", serial()}, {"arm_id", "left_arm"}}, "shutdown_error"},
      {{{"type", "set_display_name"}, {"sn", serial()}, {"display_name", "A"}}, "display_name_error"},
      {{{"type", "get_end_effector_config"}, {"request_id", "e-1"}, {"controller_id", cid}, {"arm_id", "left_arm"},
        {"sn", serial()}},
       "end_effector_config"},
      {{{"type", "setup_single_arm"}, {"request_id", "s-1"}, {"controller_id", cid}, {"sn", serial()}}, "single_arm_setup"},
      {{{"type", "save_initial_pose"}, {"sn", serial()}}, "error"},
  };
  for (const Case& c : cases) {
    const std::string type = c.request["type"].get<std::string>();
    // The rejection is tied to the type of the request and set anew for each row, as it applies
    // once.
    sim->rejectRequests(type, "busy_elsewhere");
    const Json reply = control.request(c.request, c.replyType);
    ASSERT_TRUE(reply.is_object()) << type;
    EXPECT_EQ(reply["reason"], "busy_elsewhere") << type;
    // A request that carries an id gets it back with the refusal, so the client can match the two.
    if (c.request.contains("request_id")) {
      EXPECT_EQ(reply["request_id"], c.request["request_id"]) << type;
      EXPECT_EQ(reply["status"], "error") << type;
      EXPECT_EQ(reply["sn"], serial()) << type;
    }
  }
  EXPECT_FALSE(sim->arm(0).runtimeRunning());  // the refused select started nothing
}

TEST_F(ArmSimTest, InjectedArmFaultsShowInFrames) {
  SimClient bridge;
  const Json hello = connectBridge(bridge);
  openSession(bridge, hello);

  // A driver fault stays latched after the driver stops asserting it, until "recover_fault" is
  // accepted; a recovery while the bit is still asserted is refused and changes nothing.
  sim->setFaultFlags(0, 0x4);
  // No reason was given with the flags, so the frames show a general one; a reason passed with the
  // fault command would stand here in its place.
  Json frame = step(bridge, 40ms);
  EXPECT_EQ(frame["operational"], false);
  EXPECT_EQ(frame["state_reason"], "driver_reported_fault");
  EXPECT_EQ(frame["driver"]["active_fault_flags"], 4);
  EXPECT_EQ(frame["operational_detail"]["fault_flags"], 4);
  EXPECT_EQ(frame["fault_diagnostic"]["reason"], "driver_reported_fault");
  EXPECT_EQ(frame["fault_diagnostic"]["runtime_id"], runtimeId);
  // The latched fault blocks enabling, and it still does after the driver has stopped asserting
  // it, as the repeated check further down shows.
  EXPECT_EQ(command(bridge, "enable_hold", Json::object())["reason"], "fault_active");
  EXPECT_EQ(command(bridge, "recover_fault", Json::object(), false)["reason"], "RECOVERY_UNCONFIRMED");
  // This ends the active bits; the next frame must show them as 0 next to latched flags that are
  // still 4.
  sim->setFaultFlags(0, 0);
  frame = step(bridge, 40ms);
  EXPECT_EQ(frame["driver"]["active_fault_flags"], 0);
  EXPECT_EQ(frame["driver"]["fault_flags"], 4);
  EXPECT_EQ(frame["operational_detail"]["driver_active_fault_flags"], 0);
  EXPECT_EQ(frame["operational"], false);
  EXPECT_EQ(command(bridge, "enable_hold", Json::object())["reason"], "fault_active");
  // A device that accepts the clear but never carries it out keeps the fault latched.
  sim->setRecoveryNeverClears(0, true);
  // The reply is "accepted" although the flags stay, so a client has to look at the frames to know
  // whether the recovery worked.
  EXPECT_EQ(command(bridge, "recover_fault", Json::object(), false)["result"], "accepted");
  EXPECT_EQ(step(bridge, 40ms)["driver"]["fault_flags"], 4);
  sim->setRecoveryNeverClears(0, false);
  EXPECT_EQ(command(bridge, "recover_fault", Json::object(), false)["result"], "accepted");
  frame = step(bridge, 40ms);
  EXPECT_EQ(frame["operational"], true);
  EXPECT_EQ(frame["driver"]["fault_flags"], 0);
  // Once the fault is gone its fields are left out of the frame and not sent empty, so a reader
  // has to test whether they are there.
  EXPECT_FALSE(frame.contains("fault_diagnostic"));
  EXPECT_FALSE(frame.contains("state_reason"));

  // Joints are numbered from 1 here, so joint 4 appears at index 3. One disabled joint among
  // enabled ones makes the arm's state MIXED.
  sim->setJointEnabled(0, 4, false);
  frame = step(bridge, 40ms);
  EXPECT_EQ(frame["execution"]["enabled_state"], "MIXED");
  EXPECT_EQ(frame["joints"][3]["enable"], false);
  EXPECT_EQ(frame["joints"][2]["enable"], true);

  const auto frames = [&] {
    return std::count_if(bridge.messages().begin(), bridge.messages().end(),
                         [](const Json& m) { return m.value("type", Json()) == Json("state_frame"); });
  };
  sim->setFramesPaused(0, true);
  const auto before = frames();
  // Time is advanced directly, because step() waits for a frame to arrive. At 50 frames a second,
  // ten would be due in this interval.
  sim->advance(200ms);
  query(bridge, "get_status", Json::object());  // anything sent during the advance arrives before this reply
  EXPECT_EQ(frames(), before);
  sim->setFramesPaused(0, false);
  EXPECT_FALSE(step(bridge, 40ms).is_null());

  sim->closeBridgeConnections(0);
  // The simulator closes its end first; the client learns of it when its event loop runs, hence
  // the wait.
  EXPECT_TRUE(testing_support::waitUntil([&] { return bridge.closed(); }));
  EXPECT_EQ(sim->bridgeConnectionCount(0), 0);
}

TEST_F(ArmSimTest, MalformedHellos) {
  // The check receives a client that has just sent its serial, and returns whether the hello
  // arrived with the expected defect.
  struct Case {
    arm_sim::HelloMode mode;
    std::function<bool(SimClient&)> check;
  };
  // In most rows the hello arrives as a message with one field wrong or absent. The hello that is
  // not JSON has no type to wait for, so its raw text is awaited, and the client must have
  // recorded null as the message.
  const Case cases[] = {
      {arm_sim::HelloMode::WrongProtocol, [](SimClient& c) { return c.waitForType("session_hello").value("protocol_version", 0) == 2; }},
      {arm_sim::HelloMode::MissingConnectionId,
       [](SimClient& c) { return !c.waitForType("session_hello").contains("connection_id"); }},
      {arm_sim::HelloMode::NotJson,
       [](SimClient& c) { return testing_support::waitUntil([&] { return !c.texts().empty(); }) && c.messages()[0].is_null(); }},
      {arm_sim::HelloMode::WrongSerial,
       [this](SimClient& c) { return c.waitForType("session_hello").value("serial", "") != serial(); }},
      {arm_sim::HelloMode::RuntimeIdNotText,
       [](SimClient& c) { return c.waitForType("session_hello")["runtime_id"].is_number_integer(); }},
      {arm_sim::HelloMode::TtlNotInteger,
       [](SimClient& c) { return c.waitForType("session_hello")["capabilities"]["discrete_target_ttl_ns"].is_string(); }},
  };
  for (const Case& c : cases) {
    // The mode has to be set before the serial is sent, because the hello answers the serial.
    // Every row replaces the mode of the one before.
    sim->setHelloMode(0, c.mode);
    SimClient bridge;
    // The link is opened by hand, since connectBridge() waits for a proper hello and would use up
    // the message that the check wants to see.
    ASSERT_TRUE(bridge.open(static_cast<quint16>(select())));
    bridge.sendText(QString::fromStdString(serial()));
    EXPECT_TRUE(c.check(bridge));
  }
}

TEST_F(ArmSimTest, StreamFollowsUpdatesAndStopsWhenTheyLapse) {
  SimClient bridge;
  const Json hello = connectBridge(bridge);
  openSession(bridge, hello);
  // Stream targets have a lifetime of their own. It is passed with the stream commands below, as
  // command() would otherwise send the one for discrete targets.
  const std::int64_t ttl = hello["capabilities"]["stream_target_ttl_ns"].get<std::int64_t>();
  // Joint 1 varies and the others keep their initial angles, so the progress of the stream can be
  // read from a single joint.
  auto joint = [](double q1) { return Json{{"type", "JOINT"}, {"q_rad", {q1, -0.4, 0.8, 0.0, -0.4, 0.0}}}; };
  const Json start = command(bridge, "start_stream",
                             {{"target_type", "JOINT"}, {"first_target", {{"seq", 1}, {"target", joint(0.5)}}},
                              {"requirements", {{"speed_scale", 1.0}}}},
                             true, ttl);
  ASSERT_EQ(start.value("result", ""), "accepted") << start.dump();
  // The first target was number 1, so the updates continue at 2.
  const Json update = command(bridge, "stream_update",
                              {{"operation_id", start["operation_id"]}, {"seq", 2}, {"target", joint(1.0)}}, true, ttl);
  EXPECT_EQ(update["type"], "stream_update_result");
  EXPECT_EQ(update["operation_id"], start["operation_id"]);
  // The same number with another target is refused, so an update sent twice or overtaken by a
  // newer one cannot replace the current target.
  const Json repeat = command(bridge, "stream_update",
                              {{"operation_id", start["operation_id"]}, {"seq", 2}, {"target", joint(0.2)}}, true, ttl);
  EXPECT_EQ(repeat["reason"], "stream_seq_not_increasing");
  // The advertised lifetime is the upper limit: one nanosecond more and the request is refused as
  // malformed. The stream already running is not disturbed, as the next check shows.
  EXPECT_EQ(command(bridge, "start_stream", {{"target_type", "JOINT"}, {"first_target", {{"seq", 1}, {"target", joint(0.1)}}}},
                    true, ttl + 1)["reason"],
            "invalid_command_payload");
  EXPECT_EQ(snapshot(bridge, start["operation_id"])["state"], "RUNNING");

  // No update within the target's lifetime: the stream ends and the arm stops short of the target.
  const Json snap = runToEnd(bridge, start["operation_id"], 3s);
  // A stream without updates does not end as a success or a cancellation; the reason in its result
  // tells that the target ran out.
  EXPECT_EQ(snap["state"], "INTERRUPTED");
  EXPECT_EQ(snap["result"]["reason"], "REFERENCE_EXPIRED");
  EXPECT_EQ(snap["execution"]["stop_state"], "CONFIRMED");
  const Json frame = step(bridge, 40ms);
  // The last accepted target was 1.0. A position below 0.6 shows that the arm braked when the
  // target lapsed and did not finish the way to it.
  EXPECT_LT(frame["joints"][0]["position"].get<double>(), 0.6);
  EXPECT_EQ(frame["joints"][0]["velocity"], 0.0);
  // The number is higher than the last one, but the stream has ended and a late update cannot
  // revive it.
  EXPECT_EQ(command(bridge, "stream_update", {{"operation_id", start["operation_id"]}, {"seq", 3}, {"target", joint(1.0)}},
                    true, ttl)["reason"],
            "stream_target_expired");
}

TEST_F(ArmSimTest, GripperCommandsFollowTheEndEffectorConfiguration) {
  SimClient bridge;
  const Json hello = connectBridge(bridge);
  openSession(bridge, hello);
  const Json grip = command(bridge, "set_gripper", {{"target_pos", 1.2}, {"target_vel", 2.0}});
  ASSERT_EQ(grip.value("result", ""), "accepted") << grip.dump();
  EXPECT_EQ(runToEnd(bridge, grip["operation_id"])["state"], "SUCCEEDED");
  const Json ee = step(bridge, 40ms)["end_effector"];
  EXPECT_EQ(ee["type"], "gripper");
  EXPECT_EQ(ee["enable"], true);
  EXPECT_NEAR(ee["position"].get<double>(), 1.2, 1e-9);
  // A gripper is fitted, so a screwdriver command is refused whatever values it carries.
  EXPECT_EQ(command(bridge, "set_screwdriver", {{"target_vel", 3.0}, {"enable", true}})["reason"],
            "invalid_end_effector_target");
  // Switching off needs no anchor. Unlike "disable", it runs as an operation that has to be
  // followed to its end.
  const Json off = command(bridge, "set_gripper_torque", {{"enable", false}, {"target_tau", 0.0}}, false);
  EXPECT_EQ(runToEnd(bridge, off["operation_id"])["state"], "SUCCEEDED");
  EXPECT_EQ(step(bridge, 40ms)["end_effector"]["enable"], false);
}

TEST_F(ArmSimTest, SpinningScrewdriverLeavesTheStopConfirmedAndAFaultStopsIt) {
  const Json screwdriver{{"type", "screwdriver"}, {"default_vel", "5.0"}, {"max_vel", "20.0"}};
  // The tool is configured before the arm is selected, because the change is refused while the
  // arm's runtime is running.
  const Json configured = control.request({{"type", "configure_end_effector"}, {"request_id", "eef-s"},
                                           {"controller_id", sim->options().controllerId}, {"arm_id", "left_arm"},
                                           {"sn", serial()}, {"end_effector", screwdriver}},
                                          "end_effector_config");
  ASSERT_EQ(configured["status"], "ready");
  SimClient bridge;
  const Json hello = connectBridge(bridge);
  openSession(bridge, hello);
  const Json spin = command(bridge, "set_screwdriver", {{"target_vel", 10.0}, {"enable", true}});
  ASSERT_EQ(spin.value("result", ""), "accepted") << spin.dump();
  // Half a second is enough to reach the asked speed, and the operation ends there while the tool
  // goes on spinning.
  const Json spinning = step(bridge, 500ms);
  EXPECT_NEAR(spinning["end_effector"]["velocity"].get<double>(), 10.0, 1e-9);
  // Its operation ended at speed; the arm stands still, so a stop can be confirmed (and the
  // screwdriver then switched off by "disable").
  EXPECT_EQ(snapshot(bridge, spin["operation_id"])["state"], "SUCCEEDED");
  EXPECT_EQ(spinning["operation"]["active"], false);
  EXPECT_EQ(spinning["execution"]["stop_state"], "CONFIRMED");

  sim->setFaultFlags(0, 0x4);
  const Json frame = step(bridge, 500ms);
  // The fault brings the tool to an exact standstill without any command.
  EXPECT_EQ(frame["end_effector"]["velocity"], 0.0);
  EXPECT_EQ(frame["execution"]["stop_state"], "CONFIRMED");
  EXPECT_EQ(command(bridge, "set_screwdriver", {{"target_vel", 10.0}, {"enable", true}})["reason"], "fault_active");
  // The fault is still set here: spinning up is refused during a fault, but switching the tool off
  // is accepted.
  const Json off = command(bridge, "set_screwdriver", {{"enable", false}}, false);
  ASSERT_EQ(off.value("result", ""), "accepted") << off.dump();
  EXPECT_EQ(runToEnd(bridge, off["operation_id"])["state"], "SUCCEEDED");
  EXPECT_EQ(step(bridge, 40ms)["end_effector"]["enable"], false);
}

TEST_F(ArmSimTest, MaintenanceStopsTheRuntimeBeforeEndEffectorConfiguration) {
  SimClient bridge;
  // Connecting selects the arm and thereby starts its runtime, which the first configuration
  // attempt must run into.
  connectBridge(bridge);
  const std::string cid = sim->options().controllerId;
  const Json custom{{"type", "custom"}, {"model", "DM4340"}, {"strength", 3}, {"stroke_min", 0.01}, {"stroke_max", 2.0}};
  // The same request is sent twice without a change: now, when it is refused, and again after the
  // runtime has been stopped.
  Json configure{{"type", "configure_end_effector"}, {"request_id", "eef-1"}, {"controller_id", cid},
                 {"arm_id", "left_arm"}, {"sn", serial()}, {"end_effector", custom}};
  EXPECT_EQ(control.request(configure, "end_effector_config")["reason"], "runtime_running");

  // The acknowledgement lists both arms with their state, so a client sees what it still has to
  // stop. The second arm was never selected and is not running.
  const Json ack = control.request({{"type", "maintenance_begin"}, {"controller_id", cid}}, "maintenance_ack");
  ASSERT_EQ(ack["resources"].size(), 2u);
  EXPECT_EQ(ack["resources"][0]["running"], true);
  EXPECT_EQ(ack["resources"][0]["runtime_states"]["arm_runtime"], "RUNNING");
  EXPECT_EQ(ack["resources"][1]["running"], false);
  // This form of selection finds a runtime that is already up and starts none, so it is allowed
  // during maintenance. The plain selection below could start one and is refused.
  const Json existing = control.request(
      {{"type", "select_existing_runtime"}, {"controller_id", cid}, {"sn", serial()}, {"arm_id", "left_arm"}}, "select_ack");
  EXPECT_EQ(existing["selection"], "existing_only");
  EXPECT_EQ(existing["status"], "already_started");
  EXPECT_EQ(control.request({{"type", "select_sn"}, {"sn", serial(1)}}, "select_error")["reason"], "maintenance_active");

  const Json stopped = control.request({{"type", "shutdown_control"}, {"maintenance", true}, {"controller_id", cid},
                                        {"sn", serial()}, {"arm_id", "left_arm"}},
                                       "shutdown_ack");
  EXPECT_EQ(stopped["status"], "stopped");
  EXPECT_EQ(stopped["maintenance"], true);
  EXPECT_EQ(stopped["runtime_states"], Json({{"arm_runtime", "STOPPED"}, {"bridge", "STOPPED"}}));
  // The bridge goes down with the runtime, which closes the client's link.
  EXPECT_TRUE(testing_support::waitUntil([&] { return bridge.closed(); }));

  // The request id is the one refused before. The request is judged afresh, and the earlier
  // refusal is not repeated.
  const Json configured = control.request(configure, "end_effector_config");
  EXPECT_EQ(configured["status"], "ready");
  EXPECT_EQ(configured["request_id"], "eef-1");
  EXPECT_EQ(configured["end_effector"], custom);
  EXPECT_EQ(control.request({{"type", "maintenance_end"}}, "maintenance_end_ack")["type"], "maintenance_end_ack");

  SimClient again;
  // With maintenance over, selecting is allowed again and starts the runtime anew; its frames must
  // show the newly configured tool.
  connectBridge(again);
  EXPECT_EQ(step(again, 40ms)["end_effector"]["type"], "custom");
}

TEST_F(ArmSimTest, MaintenanceIsHeldOnceUntilItsEndOrItsConnectionCloses) {
  const std::string cid = sim->options().controllerId;
  const Json begin{{"type", "maintenance_begin"}, {"controller_id", cid}};
  control.request(begin, "maintenance_ack");
  EXPECT_TRUE(sim->maintenanceActive());
  // A second begin is refused even on the connection that holds the maintenance.
  EXPECT_EQ(control.request(begin, "maintenance_error")["reason"], "maintenance_active");
  control.request({{"type", "maintenance_end"}}, "maintenance_end_ack");
  EXPECT_FALSE(sim->maintenanceActive());
  control.request(begin, "maintenance_ack");

  // Another client cannot take it over; once its own connection closes it is over.
  SimClient other;
  ASSERT_TRUE(other.open(sim->controlPort()));
  EXPECT_EQ(other.request(begin, "maintenance_error")["reason"], "maintenance_active");
  // This client was refused, so closing it must not end a maintenance that belongs to another
  // connection.
  other.socket().close();
  // The simulator has to notice the close first, or the check that follows would hold for no
  // reason.
  ASSERT_TRUE(testing_support::waitUntil([&] { return sim->controlConnectionCount() == 1; }));
  EXPECT_TRUE(sim->maintenanceActive());
  // The holder leaves without sending an end, and the close alone must release the maintenance.
  control.socket().close();
  EXPECT_TRUE(testing_support::waitUntil([&] { return !sim->maintenanceActive(); }));
  // The types are recorded in order of arrival, refused requests included: the second and the last
  // entry are begins that were turned down.
  EXPECT_EQ(sim->controlRequestTypes(), (std::vector<std::string>{"maintenance_begin", "maintenance_begin", "maintenance_end",
                                                                  "maintenance_begin", "maintenance_begin"}));
}

TEST_F(ArmSimTest, RewrittenRepliesLeaveInTheirNewForm) {
  // The first rewrite changes one field and the second replaces the whole reply, which is possible
  // because the function gets the reply by reference.
  sim->rewriteReplies("select_existing_runtime", [](Json& reply) { reply["runtime_states"]["camera"] = "RUNNING"; });
  sim->rewriteReplies("list_arms", [](Json& reply) { reply = Json{{"type", "error"}}; }, 1, 0);  // bridge arm 0 only
  const std::string cid = sim->options().controllerId;
  const Json select{{"type", "select_existing_runtime"}, {"controller_id", cid}, {"sn", serial()}, {"arm_id", "left_arm"}};
  SimClient bridge;
  // Connecting selects with a different message type, so it does not use up the rewrite. It also
  // starts the runtime, whose states the reply then lists.
  connectBridge(bridge);
  EXPECT_EQ(control.request(select, "select_ack")["runtime_states"],
            Json({{"arm_runtime", "RUNNING"}, {"bridge", "RUNNING"}, {"camera", "RUNNING"}}));
  EXPECT_EQ(control.request(select, "select_ack")["runtime_states"].size(), 2u);  // used up
  // The list is asked for on the control port, so the rewrite meant for a bridge leaves it alone.
  EXPECT_EQ(control.request({{"type", "list_arms"}}, "arms_list")["controller_id"], cid);
}

TEST_F(ArmSimTest, TwoArmsRunIndependently) {
  SimClient left;
  SimClient right;
  const Json leftHello = connectBridge(left, 0);
  const Json rightHello = connectBridge(right, 1);
  EXPECT_NE(leftHello["runtime_id"], rightHello["runtime_id"]);
  EXPECT_NE(leftHello["resource"], rightHello["resource"]);
  openSession(left, leftHello, 0);
  ASSERT_EQ(command(left, "move_once", jointMove({0.5, -0.4, 0.8, 0.0, -0.4, 0.0}))["result"], "accepted");
  step(left, 500ms);
  // step() has waited for the left arm's frames alone. The right arm's link may lag behind, so its
  // newest frame is awaited by its sequence number.
  const std::int64_t rightSeq = sim->arm(1).stateSeq();
  right.waitFor([&](const Json& m) {
    return m.value("type", Json()) == Json("state_frame") &&
           Json::parse(m["frame"].get<std::string>()).value("state_seq", std::int64_t(0)) == rightSeq;
  });
  const Json rightFrame = latestFrame(right);
  EXPECT_EQ(rightFrame["serial_number"], serial(1));
  EXPECT_EQ(rightFrame["bridge_connection_id"], rightHello["connection_id"]);
  // The right arm must still be exactly at its initial angle, although the same simulated time has
  // passed for it.
  EXPECT_EQ(rightFrame["joints"][0]["position"], 0.0);
  EXPECT_EQ(rightFrame["execution"]["stop_state"], "CONFIRMED");
  EXPECT_GT(latestFrame(left)["joints"][0]["position"].get<double>(), 0.0);
}

class UnprovisionedArmSimTest : public ArmSimTest {
 protected:
  // A controller with one arm and no product profile, which also asks for the arm's model file
  // before it completes a setup.
  arm_sim::SimOptions makeOptions() override {
    arm_sim::SimOptions options = ArmSimTest::makeOptions();
    options.armCount = 1;
    options.provisioned = false;
    options.requireModelUpload = true;
    return options;
  }
};

TEST_F(UnprovisionedArmSimTest, SingleArmSetupWritesTheProfile) {
  const Json list = control.request({{"type", "list_arms"}}, "arms_list");
  EXPECT_EQ(list["product_summary"]["provisioned"], false);
  EXPECT_EQ(list["product_summary"]["reason"], "profile_not_provisioned");
  EXPECT_FALSE(list.contains("product_profile"));
  // The serial is listed even without a profile, since the setup needs it to name the arm.
  EXPECT_EQ(list["available_sns"], Json::array({serial()}));
  EXPECT_EQ(control.request({{"type", "get_product_profile"}}, "product_profile")["status"], "unprovisioned");
  EXPECT_EQ(control.request({{"type", "select_sn"}, {"sn", serial()}}, "select_error")["reason"], "profile_not_provisioned");

  // One request object serves the whole sequence; the steps below change its fields, so each sends
  // what the earlier ones left in it.
  Json setup{{"type", "setup_single_arm"}, {"request_id", "1-1"}, {"controller_id", sim->options().controllerId},
             {"sn", serial()}, {"model", "v3"}, {"mount", "side"}, {"side", "right"}, {"stage", "prepare"}};
  const Json asked = control.request(setup, "single_arm_setup");
  EXPECT_EQ(asked["status"], "upload_required");
  // With no profile there is nothing to hash, and the word "absent" takes the place of the hash.
  // The client sends it back as the profile it expects to replace.
  EXPECT_EQ(asked["profile_sha256"], "absent");
  const QByteArray urdf("<robot name=\"sim\"/>");
  // The size and the hash describe the decoded file and not its base64 text, because the
  // controller compares them with what it decodes.
  Json upload{{"metadata", {{"full_sn", serial()}, {"short_sn", serial().substr(0, 8)}, {"size", urdf.size()},
                            {"sha256", QCryptographicHash::hash(urdf, QCryptographicHash::Sha256).toHex().toStdString()}}},
              {"data_base64", urdf.toBase64().toStdString()}};
  setup["expected_profile_sha256"] = "absent";
  // A copy is sent, so the prepared request keeps its own id and stage.
  Json early = setup;  // committing before the model file arrived
  early["request_id"] = "1-early";
  early["stage"] = "commit";
  EXPECT_EQ(control.request(early, "single_arm_setup")["reason"], "urdf_upload_required");
  setup["request_id"] = "1-2";
  setup["upload"] = upload;
  // The setup already holds its own copy of the upload, so this spoils the second request alone.
  // It claims 3 bytes for a file of 19 and must fail the verification.
  upload["metadata"]["size"] = 3;
  Json badSetup = setup;
  badSetup["upload"] = upload;
  EXPECT_EQ(control.request(badSetup, "single_arm_setup")["reason"], "urdf_verify_failed");
  // The correct upload is accepted after the failed one, under the same request id.
  const Json prepared = control.request(setup, "single_arm_setup");
  EXPECT_EQ(prepared["status"], "ready");
  // Preparing writes no profile yet; the hash stays "absent" until the commit.
  EXPECT_EQ(prepared["profile_sha256"], "absent");
  // The commit goes without the file, which the controller has kept from the prepare stage.
  setup.erase("upload");
  setup["request_id"] = "1-3";
  setup["stage"] = "commit";
  // A commit that expects another profile than the present one is refused, so a client cannot
  // overwrite a profile it has not seen.
  setup["expected_profile_sha256"] = "0000";
  EXPECT_EQ(control.request(setup, "single_arm_setup")["reason"], "stale_product_profile");
  setup["expected_profile_sha256"] = "absent";
  const Json committed = control.request(setup, "single_arm_setup");
  EXPECT_EQ(committed["status"], "configured");
  // This refers into the reply, which lives until the end of the test. The side given in the setup
  // comes back as the arm's role.
  const Json& arm = committed["profile"]["arms"][0];
  EXPECT_EQ(arm["sn"], serial());
  EXPECT_EQ(arm["model"], "v3");
  EXPECT_EQ(arm["mount"], "side");
  EXPECT_EQ(arm["role"], "right");
  EXPECT_TRUE(std::regex_match(committed["profile_sha256"].get<std::string>(), std::regex("^[a-f0-9]{64}$")));
  // The selection that was refused at the start now succeeds.
  EXPECT_EQ(select(), sim->bridgePort(0));
}

class RealTimeArmSimTest : public ArmSimTest {
 protected:
  // Simulated time follows the clock here, so these tests wait for frames and never call step().
  arm_sim::SimOptions makeOptions() override {
    arm_sim::SimOptions options = ArmSimTest::makeOptions();
    options.steppedTime = false;
    return options;
  }
};

TEST_F(RealTimeArmSimTest, FramesFlowWithoutStepping) {
  SimClient bridge;
  const Json hello = connectBridge(bridge);
  ASSERT_TRUE(hello.is_object());
  const auto frames = [&] {
    return std::count_if(bridge.messages().begin(), bridge.messages().end(),
                         [](const Json& m) { return m.value("type", Json()) == Json("state_frame"); });
  };
  EXPECT_TRUE(testing_support::waitUntil([&] { return frames() >= 3; }));
  // Time has moved on although nothing advanced it.
  EXPECT_GT(sim->nowNs(), 0);
}

TEST_F(RealTimeArmSimTest, FramesAfterAStallCarryTheTimesOfTheirStates) {
  SimClient bridge;
  ASSERT_TRUE(connectBridge(bridge).is_object());
  // Collects the publishing times of the frames received so far, in order of arrival. It reads the
  // whole message list anew on each call, so the counts taken before and after the stall can be
  // compared.
  const auto stamps = [&] {
    std::vector<std::int64_t> out;
    for (const Json& m : bridge.messages()) {
      if (m.value("type", Json()) != Json("state_frame")) continue;
      out.push_back(Json::parse(m["frame"].get<std::string>())["published_at_ns"].get<std::int64_t>());
    }
    return out;
  };
  ASSERT_TRUE(testing_support::waitUntil([&] { return stamps().size() >= 2; }));
  // The stall itself: the loop that runs the simulator is held for three frame periods.
  const std::size_t before = stamps().size();
  QElapsedTimer held;
  held.start();
  // The loop is empty on purpose: it does not process events, so neither the simulator's timers
  // nor the sockets run. 60 ms are three periods of 20 ms.
  while (held.elapsed() < 60) {
  }
  // Four more frames cover those that fell due during the stall and at least one after it.
  ASSERT_TRUE(testing_support::waitUntil([&] { return stamps().size() >= before + 4; }));
  // At 50 frames a second the states are 20 ms apart, and so are the stamps, burst or not.
  const std::vector<std::int64_t> all = stamps();
  for (std::size_t i = 1; i < all.size(); ++i) {
    const std::int64_t gap = all[i] - all[i - 1];
    EXPECT_GT(gap, 0) << "frame " << i;
    // Each gap has to be a whole number of periods. A stamp taken when a delayed frame is sent,
    // say 3 ms after the one before, would leave a remainder of 3,000,000 ns and fail.
    EXPECT_EQ(gap % 20'000'000, 0) << "frame " << i << ": " << gap << " ns after the one before";
  }
}

}  // namespace
