// The simulated controller's failure cases and limits: what a controller refuses, how it stops,
// what it does to clients that misbehave, and every fault a test can inject, driven through
// its sockets with bare WebSocket clients in stepped time.

#include "tests/tools/arm_sim_fixture.h"

#include <QTcpSocket>

#include <functional>
#include <limits>

using namespace std::chrono_literals;
using namespace sim_test;

namespace {

// A deeply nested JSON list: "[[[...]]]".
std::string nestedList(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

// Each row goes through command() in one open session, so a refused limit must leave the session
// fit for the next row. The reply is read with value() and an empty default, so a reply without
// the field fails the comparison instead of throwing.
TEST_F(ArmSimTest, HoldLimitsBeyondTheirBoundsAreRefused) {
  SimClient bridge;
  openSession(bridge, connectBridge(bridge));
  struct Case {
    const char* method;
    Json params;
    std::string reason;  // empty: accepted
  };
  // The first row sits exactly on the three upper bounds, 40, 160 and 200, and is accepted, with
  // whole and fractional numbers mixed. The refused rows step just past a bound (40.0001, 160.5,
  // 201), or give zero, a negative number or text. A null limit is accepted, unlike a wrongly
  // typed one.
  const Case cases[] = {
      {"enable_hold", {{"max_vel", 40}, {"max_acc", 160.0}, {"max_jerk", 200}}, ""},
      {"enable_hold", {{"max_vel", 41}}, "motion_limit_out_of_range"},
      {"enable_hold", {{"max_vel", 40.0001}}, "motion_limit_out_of_range"},
      {"enable_hold", {{"max_acc", 160.5}}, "motion_limit_out_of_range"},
      {"enable_hold", {{"max_jerk", 0}}, "motion_limit_out_of_range"},
      {"enable_hold", {{"max_vel", -1}}, "motion_limit_out_of_range"},
      {"enable_hold", {{"max_vel", "fast"}}, "motion_limit_out_of_range"},
      {"enable_hold", {{"max_acc", nullptr}}, ""},
      {"start_gravity_compensation", {{"max_jerk", 201}}, "motion_limit_out_of_range"},
  };
  for (const Case& c : cases) {
    const Json reply = command(bridge, c.method, c.params);
    EXPECT_EQ(reply.value("result", ""), c.reason.empty() ? "accepted" : "rejected") << c.params.dump();
    if (!c.reason.empty()) EXPECT_EQ(reply.value("reason", ""), c.reason) << c.params.dump();
  }
}

// A command that switches nothing off gains nothing from "enable": false.
TEST_F(ArmSimTest, EnableFalseOnlyExemptsSwitchingOff) {
  SimClient bridge;
  openSession(bridge, connectBridge(bridge));
  step(bridge, 40ms);
  // The move would take the first joint to 0.3 rad. It carries "enable": false and is sent with
  // the same trailing false as the gripper command below, yet it is refused for its time anchor
  // while the gripper command is accepted.
  Json move = jointMove({0.3, -0.4, 0.8, 0.0, -0.4, 0.0});
  move["enable"] = false;
  EXPECT_EQ(command(bridge, "move_once", move, false)["reason"], "time_anchor_not_current");
  const Json huge{{"target_type", "JOINT"}, {"enable", false},
                  {"first_target", {{"seq", 1}, {"target", {{"type", "JOINT"}, {"q_rad", {0.1, -0.4, 0.8, 0.0, -0.4, 0.0}}}}}}};
  // The largest 64-bit integer goes in as the last argument. Adding any positive time to it would
  // overflow, and the expected answer is a plain payload refusal even though the request also says
  // "enable": false.
  EXPECT_EQ(command(bridge, "start_stream", huge, true, std::numeric_limits<std::int64_t>::max())["reason"],
            "invalid_command_payload");
  // With a fault flag raised a move is refused as fault_active, but switching the gripper torque
  // off must still get through, since that takes power away.
  sim->setFaultFlags(0, 0x20);
  EXPECT_EQ(command(bridge, "move_once", move)["reason"], "fault_active");
  EXPECT_EQ(command(bridge, "set_gripper_torque", {{"enable", false}, {"target_tau", 0.0}}, false)["result"], "accepted");
  // After another 100 ms the first joint still reads exactly 0.0, so none of the refused commands,
  // with targets of 0.3 and 0.1 rad, moved the arm.
  EXPECT_EQ(step(bridge, 100ms)["joints"][0]["position"], 0.0);
}

TEST_F(ArmSimTest, CustomEndEffectorStrengthMustBeOneToFive) {
  // 0 and 6 lie just outside the range. 3.0 lies inside it but is a floating-point number, and "3"
  // is text. 4294967297 is 2^32 + 1, which cut to 32 bits would pass as 1, and the largest
  // unsigned 64-bit value would turn into -1 if read as signed. The valid 5 comes last, after the
  // refusals.
  const Json strengths[] = {0, 6, 3.0, 4294967297LL, std::numeric_limits<std::uint64_t>::max(), "3", 5};
  for (const Json& strength : strengths) {
    const Json custom{{"type", "custom"}, {"model", "DM4310"}, {"strength", strength}, {"stroke_min", 0.0}, {"stroke_max", 1.0}};
    const Json reply = control.request({{"type", "configure_end_effector"}, {"request_id", nextId()},
                                        {"controller_id", sim->options().controllerId}, {"arm_id", "left_arm"},
                                        {"sn", serial()}, {"end_effector", custom}},
                                       "end_effector_config");
    const bool valid = strength == Json(5);
    EXPECT_EQ(reply["status"], valid ? "ready" : "error") << strength.dump();
    if (valid) EXPECT_EQ(reply["end_effector"]["strength"], 5);
  }
}

TEST_F(ArmSimTest, DeepOrBrokenJsonIsRefusedOnEveryPath) {
  SimClient bridge;
  openSession(bridge, connectBridge(bridge));
  // 48,000 opening and 48,000 closing brackets make about 96 kB of text. Code that parses, copies
  // or frees such a value recursively needs stack for each level, so the depth has to be caught
  // early.
  const std::string deep = nestedList(48'000);
  // Each text breaks a different rule: nesting depth, a number beyond the range of a double, bytes
  // after a complete object (a NUL and then text), and valid JSON whose top level is a list
  // instead of an object.
  const std::string cases[] = {
      R"({"type":"ping","timestamp":)" + deep + "}",
      R"({"type":"ping","timestamp":1e999})",
      std::string(R"({"type":"ping","timestamp":1})") + '\0' + "junk",
      "[1,2]",
  };
  for (const std::string& text : cases) {
    for (SimClient* client : {&control, &bridge}) {
      // The count is taken before sending, so the wait looks at messages from here on and cannot
      // be satisfied by the error reply to an earlier case.
      const std::size_t from = client->count();
      // The length is passed explicitly because one case holds a NUL. Without it the conversion
      // would stop there, and the simulator would receive a valid ping.
      client->sendText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
      EXPECT_EQ(client->waitForType("error", from).value("reason", ""), "invalid_json") << text.substr(0, 40);
    }
  }
  // Deep values inside a request the simulator would echo are refused before anything copies them.
  Json request{{"protocol_version", 3}, {"type", "api_request"}, {"runtime_id", runtimeId}, {"request_seq", 1},
               {"method", "get_status"}, {"params", Json::object()}};
  std::string text = request.dump();
  // The dumped object ends in a closing brace, so inserting at size - 1 adds one more member
  // inside it. A list 70 levels deep is enough to be refused here, far less than the 48,000 used
  // above.
  text.insert(text.size() - 1, R"(,"request_id":)" + nestedList(70));
  const std::size_t from = bridge.count();
  bridge.sendText(QString::fromStdString(text));
  EXPECT_NE(bridge.waitForType("error", from).value("details", "").find("nested deeper"), std::string::npos);
  // An accepted query on the same bridge shows that the refusal neither closed the connection nor
  // ended the session.
  EXPECT_EQ(query(bridge, "get_status", Json::object())["result"], "accepted");

  // The socket-free entry answers the same way.
  const std::vector<QString> replies = sim->handleFrame(0, QByteArray::fromStdString(cases[0]));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(Json::parse(replies[0].toStdString())["reason"], "invalid_json");
  EXPECT_EQ(Json::parse(sim->handleFrame(-1, R"({"type":"ping","timestamp":7})")[0].toStdString())["timestamp"], 7);
  // The byte 0xff cannot occur in UTF-8. Such input gets no reply at all, whereas broken JSON in
  // valid text gets an invalid_json error.
  EXPECT_TRUE(sim->handleFrame(-1, QByteArray("{\"type\":\"ping\",\"x\":\"\xff\"}")).empty());  // not UTF-8
}

TEST_F(ArmSimTest, OversizedFrameClosesOnlyItsOwnSocket) {
  SimClient left;
  SimClient right;
  connectBridge(left, 0);
  connectBridge(right, 1);
  const qint64 limit = sim->options().maxIncomingMessageBytes;
  const std::string head = R"({"type":"ping","timestamp":5,"pad":")";
  // Exactly at the limit: read and answered.
  const std::string fits = head + std::string(static_cast<std::size_t>(limit) - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(static_cast<qint64>(fits.size()), limit);
  EXPECT_EQ(left.request(Json::parse(fits), "pong")["timestamp"], 5);
  // One byte more: the socket is closed as too big, before the frame is read.
  left.sendText(QString::fromStdString(head + std::string(static_cast<std::size_t>(limit) - head.size() - 1, 'x') + "\"}"));
  EXPECT_TRUE(testing_support::waitUntil([&] { return left.closed(); }));
  EXPECT_EQ(left.socket().closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
  // The other arm's bridge still receives frames and the control socket still answers, so the
  // closure stayed with the socket that sent the large frame.
  EXPECT_FALSE(step(right, 40ms, 1).is_null());
  EXPECT_EQ(control.request({{"type", "ping"}, {"timestamp", 1}}, "pong")["timestamp"], 1);
}

TEST_F(ArmSimTest, BridgeClientWithoutSerialIsClosedAfterItsTimeOut) {
  select();
  SimClient silent;
  ASSERT_TRUE(silent.open(sim->bridgePort(0)));
  // Simulated time stops 100 ms short of the time-out, where the socket must still be open. The
  // later advance of 200 ms takes it 100 ms past the time-out.
  sim->advance(sim->options().serialTimeout - 100ms);
  bool ponged = false;  // a close would arrive before the answer to a later ping
  QObject::connect(&silent.socket(), &QWebSocket::pong, [&] { ponged = true; });
  silent.socket().ping();
  ASSERT_TRUE(testing_support::waitUntil([&] { return ponged || silent.closed(); }));
  EXPECT_FALSE(silent.closed());
  sim->advance(200ms);
  EXPECT_TRUE(testing_support::waitUntil([&] { return silent.closed(); }));
  EXPECT_EQ(silent.socket().closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
}

// Runs the simulator at 1000 frames per second with a 64 KiB output backlog and a one-second stall
// time-out. The high rate gives exact 1 ms spacing to check and fills the backlog of a client that
// does not read. Other options keep the values of the base fixture.
class FastArmSimTest : public ArmSimTest {
 protected:
  arm_sim::SimOptions makeOptions() override {
    arm_sim::SimOptions options = ArmSimTest::makeOptions();
    options.stateRateHz = 1000.0;
    options.outputBacklogBytes = 64 * 1024;
    options.stalledClientTimeout = 1s;
    return options;
  }
};

TEST_F(FastArmSimTest, FramesLeaveAtTheRequestedRateWithTheirSendTime) {
  SimClient left;
  SimClient right;
  connectBridge(left, 0);
  connectBridge(right, 1);
  // At 1000 Hz, 10 ms gives ten frames, and the frame at the start makes eleven. The next call
  // covers one second and expects exactly 1000, because the start frame has already been taken.
  EXPECT_EQ(stepFrames(left, 10ms).size(), 11u);  // the one at the start included
  const std::int64_t start = sim->nowNs();
  const std::vector<Json> frames = stepFrames(left, 1s);
  EXPECT_EQ(frames.size(), 1000u);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    // One period at 1000 Hz is 1,000,000 ns. The spacing is compared exactly, which works because
    // time is stepped and does not depend on how fast the test runs.
    ASSERT_EQ(frames[i]["published_at_ns"].get<std::int64_t>() - frames[i - 1]["published_at_ns"].get<std::int64_t>(), 1'000'000);
  }
  // The first frame of the second comes after its start and the last is stamped with the current
  // simulated time, so the timestamps cover the interval without lagging behind.
  EXPECT_GT(frames.front()["published_at_ns"].get<std::int64_t>(), start);
  EXPECT_EQ(frames.back()["published_at_ns"], sim->nowNs());
  ASSERT_FALSE(waitForLastFrame(right, 0, 1).is_null());
  // Stepping through the left client moves the clock for both arms, so the right one has received
  // the same 11 + 1000 frames without being stepped itself.
  EXPECT_EQ(framesSince(right, 0).size(), 1011u);
  EXPECT_EQ(sim->framesSkipped(0), 0);
}

// A client that does its WebSocket handshake, sends the serial and then reads nothing more.
class StalledClient {
 public:
  // Writes the handshake and the serial frame by hand on a plain TCP socket and returns true if
  // the server answered with status 101. A WebSocket class would go on reading by itself, which
  // this client must not do.
  bool open(quint16 port, const std::string& serial) {
    socket_.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket_.waitForConnected(3000)) return false;
    socket_.write(QStringLiteral("GET / HTTP/1.1\r\nHost: 127.0.0.1:%1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
                      .arg(port)
                      .toLatin1());
    QByteArray head;
    // The response may arrive in pieces, so they are collected until the blank line that ends the
    // HTTP header.
    if (!testing_support::waitUntil([&] {
          head += socket_.readAll();
          return head.contains("\r\n\r\n");
        })) {
      return false;
    }
    // Once 1024 bytes are waiting unread, Qt stops taking data from the operating system. The
    // system's buffers then fill and the server's output backs up. With the default unlimited
    // buffer Qt would keep accepting frames and the client would never look stalled.
    socket_.setReadBufferSize(1024);
    // A masked text frame carrying the serial.
    QByteArray frame;
    // 0x81 marks a final text frame. The second byte combines the mask bit with the length, and
    // this short form holds lengths up to 125, so the serial must not be longer than that.
    frame.append(char(0x81)).append(char(0x80 | serial.size()));
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    // WebSocket frames from a client must be masked: byte i is XORed with mask byte i % 4, so the
    // fifth character uses 0x11 again. The server undoes this with the four mask bytes sent before
    // the payload.
    for (std::size_t i = 0; i < serial.size(); ++i) frame.append(char(serial[i] ^ mask[i % 4]));
    socket_.write(frame);
    return head.startsWith("HTTP/1.1 101");
  }
 private:
  // The socket stays open for the life of the object, so a test that counts connections must keep
  // the client in scope. Destroying it would close the connection from this side.
  QTcpSocket socket_;
};

TEST_F(FastArmSimTest, ClientThatStopsReadingIsCutOffAndOthersKeepTheirFrames) {
  SimClient healthy;
  connectBridge(healthy, 0);
  StalledClient stalled;
  ASSERT_TRUE(stalled.open(sim->bridgePort(0), serial()));
  // Both clients must be counted before time moves on. Otherwise the loop below could end at once
  // on a count of 1 and prove nothing.
  ASSERT_TRUE(testing_support::waitUntil([&] { return sim->bridgeConnectionCount(0) == 2; }));
  // Each pass makes 100 frames per client, and 300 passes limit the wait to 30 simulated seconds.
  // The loop ends early when the count changes. Stepping through the healthy client also keeps its
  // own socket read.
  for (int i = 0; i < 300 && sim->bridgeConnectionCount(0) == 2; ++i) step(healthy, 100ms);
  EXPECT_EQ(sim->bridgeConnectionCount(0), 1);
  // Frames were skipped for the arm before the client was cut off, so the backlog was held down by
  // leaving frames out.
  EXPECT_GT(sim->framesSkipped(0), 0);
  EXPECT_FALSE(step(healthy, 40ms).is_null());
}

TEST_F(ArmSimTest, FeedbackFaultsShowInFramesAndRefuseMotion) {
  struct Case {
    const char* name;
    std::function<void(bool)> inject;
    std::function<void(const Json&)> check;
  };
  // Each case switches its fault on and off through inject and checks the fields particular to it.
  // Joints are numbered from 1 in the call and from 0 in the frame, so joint 3 shows up as
  // joints[2], while its neighbour joints[3] must stay valid.
  const Case cases[] = {
      {"stale", [&](bool on) { sim->setFeedbackStale(0, on); },
       [](const Json& f) {
         EXPECT_EQ(f["state_reason"], "feedback_stale");
         EXPECT_EQ(f["operational_detail"]["feedback_fresh"], false);
         EXPECT_GT(f["feedback_age_ms"].get<double>(), 100.0);
       }},
      {"invalid joint", [&](bool on) { sim->setJointValid(0, 3, !on); },
       [](const Json& f) {
         EXPECT_EQ(f["state_reason"], "feedback_unavailable");
         EXPECT_EQ(f["operational_detail"]["all_feedback_valid"], false);
         EXPECT_EQ(f["joints"][2]["valid"], false);
         EXPECT_EQ(f["joints"][3]["valid"], true);
       }},
  };
  SimClient bridge;
  openSession(bridge, connectBridge(bridge));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The move to 1.0 rad is still under way when the fault strikes 100 ms later, so the test sees
    // a running operation fail as well as a new one refused.
    const Json move = command(bridge, "move_once", jointMove({1.0, -0.4, 0.8, 0.0, -0.4, 0.0}, 0.5));
    step(bridge, 100ms);
    c.inject(true);
    // 200 ms is long enough for the feedback age to pass the 100 ms that the stale case checks
    // for.
    const Json frame = step(bridge, 200ms);
    EXPECT_EQ(frame["operational"], false);
    c.check(frame);
    EXPECT_EQ(snapshot(bridge, move["operation_id"])["state"], "FAILED");
    EXPECT_EQ(command(bridge, "move_once", jointMove({0.0, -0.4, 0.8, 0.0, -0.4, 0.0}))["reason"], "stale_joint_feedback");
    // The fault is cleared and the arm must report itself operational again, because the next case
    // starts with a move of its own.
    c.inject(false);
    EXPECT_EQ(step(bridge, 40ms)["operational"], true);
  }
  sim->setStateIncomplete(0, true);
  // An incomplete state leaves a joint out of the list, giving five entries, instead of sending it
  // marked invalid as in the case above.
  EXPECT_EQ(step(bridge, 40ms)["joints"].size(), 5u);
  sim->setStateIncomplete(0, false);
  EXPECT_EQ(step(bridge, 40ms)["joints"].size(), 6u);
}

TEST_F(ArmSimTest, InjectedFrameFaultsStrikeOneFrameEach) {
  SimClient bridge;
  const Json hello = connectBridge(bridge);
  step(bridge, 40ms);
  struct Case {
    arm_sim::FrameFault fault;
    std::function<void(const Json& bad, const Json& previous)> check;
  };
  // Each fault is checked by the field it disturbs, against the greeting, the known serial or the
  // frame before it. ForeignRuntime also checks that the epoch stays the same, which sets it apart
  // from OtherEpoch.
  const Case cases[] = {
      {arm_sim::FrameFault::ForeignBridgeId,
       [&](const Json& bad, const Json&) { EXPECT_NE(bad["bridge_connection_id"], hello["connection_id"]); }},
      {arm_sim::FrameFault::WrongSerial, [&](const Json& bad, const Json&) { EXPECT_NE(bad["serial_number"], serial()); }},
      {arm_sim::FrameFault::RepeatedSeq, [](const Json& bad, const Json& prev) { EXPECT_EQ(bad["state_seq"], prev["state_seq"]); }},
      {arm_sim::FrameFault::LowerSeq,
       [](const Json& bad, const Json& prev) { EXPECT_LT(bad["state_seq"].get<std::int64_t>(), prev["state_seq"].get<std::int64_t>()); }},
      {arm_sim::FrameFault::OtherEpoch, [](const Json& bad, const Json& prev) { EXPECT_NE(bad["state_epoch"], prev["state_epoch"]); }},
      {arm_sim::FrameFault::ForeignRuntime,
       [](const Json& bad, const Json& prev) {
         EXPECT_NE(bad["runtime_id"], prev["runtime_id"]);
         EXPECT_EQ(bad["state_epoch"], prev["state_epoch"]);
       }},
  };
  for (const Case& c : cases) {
    // The reference frame is taken before the fault is armed, so it is the last sound one and the
    // repeated or lowered sequence number can be compared with it.
    const Json previous = latestFrame(bridge);
    sim->injectFrameFault(0, c.fault);
    const std::vector<Json> frames = stepFrames(bridge, 40ms);  // 50 Hz: the faulty frame, then a sound one
    ASSERT_EQ(frames.size(), 2u);
    c.check(frames[0], previous);
    // The second frame must be sound in each identifying field and have a higher sequence number
    // than the one before the fault, so a repeated or lowered number does not disturb the count
    // that follows.
    EXPECT_EQ(frames[1]["bridge_connection_id"], hello["connection_id"]);
    EXPECT_EQ(frames[1]["serial_number"], serial());
    EXPECT_EQ(frames[1]["state_epoch"], previous["state_epoch"]);
    EXPECT_EQ(frames[1]["runtime_id"], previous["runtime_id"]);
    EXPECT_GT(frames[1]["state_seq"].get<std::int64_t>(), previous["state_seq"].get<std::int64_t>());
  }
}

TEST_F(ArmSimTest, DiagnosticsInFramesAndAsEvents) {
  SimClient bridge;
  const Json hello = connectBridge(bridge);
  arm_sim::SimDiagnostic ipc;
  ipc.layer = "com_layer";
  ipc.severity = "critical";
  ipc.code = "COM_IPC_FAILURE";
  ipc.arg0 = 5;
  arm_sim::SimDiagnostic pid;
  pid.code = "DRIVER_PID_INVALID_INPUT";
  pid.canId = 3;
  // The two lists go to separate places: the first to "diagnostics" and the second to
  // "controller_diagnostics", which keeps the given order. No layer was set on the second
  // diagnostic, and the frame shows it as driver_layer.
  sim->setFrameDiagnostics(0, {pid}, {ipc, pid});
  const Json frame = step(bridge, 40ms);
  ASSERT_EQ(frame["diagnostics"].size(), 1u);
  EXPECT_EQ(frame["diagnostics"][0]["layer"], "driver_layer");
  EXPECT_EQ(frame["diagnostics"][0]["code"], "DRIVER_PID_INVALID_INPUT");
  EXPECT_EQ(frame["diagnostics"][0]["can_id"], 3);
  ASSERT_EQ(frame["controller_diagnostics"].size(), 2u);
  EXPECT_EQ(frame["controller_diagnostics"][0]["severity"], "critical");
  EXPECT_TRUE(frame["controller_diagnostics"][0]["sequence"].is_number_integer());
  EXPECT_TRUE(frame["controller_diagnostics"][0]["timestamp_us"].is_number_integer());
  sim->setFrameDiagnostics(0, {}, {});
  EXPECT_TRUE(step(bridge, 40ms)["controller_diagnostics"].empty());

  const std::size_t from = bridge.count();
  // The returned diagnostic carries the sequence number it was sent with. Sending that copy again
  // repeats the event unchanged, while sending the unnumbered original once more gives it a higher
  // number.
  const arm_sim::SimDiagnostic sent = sim->sendDiagnosticEvent(0, ipc);
  sim->sendDiagnosticEvent(0, sent);  // the same event again
  sim->sendDiagnosticEvent(0, ipc);   // a new one
  // Frames arrive among the events, so the wait counts messages of the event type and not messages
  // overall.
  ASSERT_TRUE(testing_support::waitUntil([&] {
    return std::count_if(bridge.messages().begin() + static_cast<std::ptrdiff_t>(from), bridge.messages().end(),
                         [](const Json& m) { return m.value("type", Json()) == Json("diagnostic_event"); }) == 3;
  }));
  std::vector<Json> events;
  for (std::size_t i = from; i < bridge.count(); ++i) {
    if (bridge.messages()[i].value("type", Json()) == Json("diagnostic_event")) events.push_back(bridge.messages()[i]);
  }
  EXPECT_EQ(events[0]["serial_number"], serial());
  EXPECT_EQ(events[0]["observed_runtime_id"], hello["runtime_id"]);
  EXPECT_EQ(events[0]["event"]["code"], "COM_IPC_FAILURE");
  EXPECT_EQ(events[0]["event"]["arg0"], 5);
  EXPECT_EQ(events[0]["event"]["sequence"], sent.sequence);
  EXPECT_EQ(events[1]["event"], events[0]["event"]);
  EXPECT_GT(events[2]["event"]["sequence"].get<std::int64_t>(), sent.sequence);
}

TEST_F(ArmSimTest, StopsAndDisablesThatNeverConfirm) {
  SimClient bridge;
  openSession(bridge, connectBridge(bridge));
  const Json move = command(bridge, "move_once", jointMove({1.0, -0.4, 0.8, 0.0, -0.4, 0.0}, 0.5));
  step(bridge, 100ms);
  sim->setStopNeverConfirms(0, true);
  command(bridge, "cancel_operation", {{"operation_id", move["operation_id"]}}, false);
  const std::vector<Json> frames = stepFrames(bridge, 1s);
  // One second at 50 Hz is 50 frames. In the last one the joint stands still but the stop state
  // remains STOPPING, so zero velocity must not be taken for a confirmed stop.
  ASSERT_EQ(frames.size(), 50u);  // frames keep flowing
  EXPECT_EQ(frames.back()["joints"][0]["velocity"], 0.0);
  EXPECT_EQ(frames.back()["execution"]["stop_state"], "STOPPING");
  EXPECT_EQ(snapshot(bridge, move["operation_id"])["execution"]["stop_state"], "STOPPING");
  sim->setStopNeverConfirms(0, false);
  EXPECT_EQ(step(bridge, 40ms)["execution"]["stop_state"], "CONFIRMED");

  // Joint 2 keeps its power while the others lose theirs, which the frame reports as MIXED. It
  // appears as joints[1] because the list counts from 0.
  sim->setJointStuckEnabled(0, 2, true);
  command(bridge, "disable", Json::object(), false);
  Json frame = step(bridge, 40ms);
  EXPECT_EQ(frame["execution"]["enabled_state"], "MIXED");
  EXPECT_EQ(frame["joints"][1]["enable"], true);
  EXPECT_EQ(frame["joints"][0]["enable"], false);
  sim->setJointStuckEnabled(0, 2, false);

  // The arm and the gripper are switched on again first, so that the disable which never takes
  // effect has something to leave on.
  command(bridge, "enable_hold", Json::object());
  command(bridge, "set_gripper_torque", {{"enable", true}, {"target_tau", 0.1}});
  sim->setDisableNeverConfirms(0, true);
  // The command is accepted even though nothing is switched off, so an accepted reply alone does
  // not show that the arm is disabled. The frame after it does.
  EXPECT_EQ(command(bridge, "disable", Json::object(), false)["result"], "accepted");
  frame = step(bridge, 40ms);
  EXPECT_EQ(frame["execution"]["enabled_state"], "ALL_ENABLED");
  EXPECT_EQ(frame["end_effector"]["enable"], true);
}

// Faults that strike when a given kind of request arrives, for the requests a coordinator
// sends: opening a session, a joint move and a cancel.
TEST_F(ArmSimTest, RequestFaultsStrikeEachRequestKind) {
  enum class Fault { Close, RestartNoReply, RestartRefuse, StopFrames };
  // Four faults times three request kinds make twelve runs, each with a new bridge client.
  // Whatever a run changes in the simulator must be put back before the next one.
  for (const Fault fault : {Fault::Close, Fault::RestartNoReply, Fault::RestartRefuse, Fault::StopFrames}) {
    for (const std::string kind : {"session_open", "move_once", "cancel_operation"}) {
      SCOPED_TRACE(kind + " fault " + std::to_string(static_cast<int>(fault)));
      SimClient bridge;
      const Json hello = connectBridge(bridge);
      Json request;
      // Here the session is left unopened, so the request under test is the first session_open on
      // this connection.
      if (kind == "session_open") {
        request = {{"protocol_version", 3}, {"type", "session_open"}, {"serial", serial()}, {"resource", hello["resource"]},
                   {"owner", "tessel_gui:test:1"}, {"runtime_id", hello["runtime_id"]}, {"request_id", nextId()}};
      } else {
        openSession(bridge, hello);
        step(bridge, 40ms);
        // The move is sent before the fault is armed, so it does not set the fault off, and it
        // gives the cancel case a running operation to name.
        const Json move = command(bridge, "move_once", jointMove({0.8, -0.4, 0.8, 0.0, -0.4, 0.0}, 0.5));
        // The request is written out by hand because the test must choose between sending it
        // without waiting and waiting for its reply. It takes the next number from the fixture's
        // counter, which keeps later queries in sequence.
        request = {{"protocol_version", 3}, {"type", "api_request"}, {"kind", "api_request"}, {"runtime_id", runtimeId},
                   {"session_id", sessionId}, {"resume_secret", secret}, {"resource", resource}, {"serial", serial()},
                   {"owner", "tessel_gui:test:1"}, {"request_id", nextId()}, {"request_seq", ++requestSeq}, {"method", kind}};
        if (kind == "move_once") {
          request["anchor_id"] = latestFrame(bridge)["anchor_id"];
          request["valid_for_ns"] = sim->arm(0).settings().discreteTargetTtlNs;
          request["params"] = jointMove({-0.5, -0.4, 0.8, 0.0, -0.4, 0.0});
        } else {
          request["params"] = {{"operation_id", move["operation_id"]}};
        }
      }
      switch (fault) {
        case Fault::Close: sim->closeOnRequest(kind, 1, 0); break;
        case Fault::RestartNoReply: sim->restartOnRequest(kind, arm_sim::PendingOnRestart::Drop, 1, 0); break;
        case Fault::RestartRefuse: sim->restartOnRequest(kind, arm_sim::PendingOnRestart::Refuse, 1, 0); break;
        case Fault::StopFrames: sim->stopFramesOnRequest(kind, 1, 0); break;
      }
      const std::string oldRuntime = hello["runtime_id"].get<std::string>();
      auto answered = [&] {
        // Matches on the request id, so frames and replies to other requests do not count. The
        // is_object() test comes first because value() throws on anything that is not an object.
        return std::any_of(bridge.messages().begin(), bridge.messages().end(),
                           [&](const Json& m) { return m.is_object() && m.value("request_id", Json()) == request["request_id"]; });
      };
      if (fault == Fault::Close || fault == Fault::RestartNoReply) {
        // These two faults give no reply, so the request is sent without waiting for one. Waiting
        // by id would run until it timed out.
        bridge.send(request);
        if (fault == Fault::Close) {
          EXPECT_TRUE(testing_support::waitUntil([&] { return bridge.closed(); }));
        } else {
          query(bridge, "get_status", Json::object());  // replies keep their order: one to the request would be in
          EXPECT_NE(step(bridge, 40ms)["runtime_id"], oldRuntime);
        }
        EXPECT_FALSE(answered());
        // The continue below skips the clearing at the end of the loop body, so this branch does
        // its own.
        sim->clearRequestFaults();
        continue;
      }
      const Json reply = bridge.requestById(request);
      switch (fault) {
        case Fault::Close:
        case Fault::RestartNoReply:
          break;
        case Fault::RestartRefuse:
          EXPECT_EQ(reply["result"], "rejected");
          // The refusal already carries the new runtime id, which differs from the one in the
          // greeting and matches the arm's current one, so a client can learn of the restart from
          // the reply itself.
          EXPECT_EQ(reply["reason"], "runtime_mismatch");
          EXPECT_NE(reply["runtime_id"], oldRuntime);
          EXPECT_EQ(reply["runtime_id"], sim->arm(0).runtimeId());
          break;
        case Fault::StopFrames: {
          // The request itself succeeds and only the frames stop, so the reply gives the client no
          // sign of the fault.
          EXPECT_EQ(reply["result"], "accepted");
          const std::size_t from = bridge.count();
          // At 50 Hz, 200 ms would normally bring ten frames, so finding none shows that they have
          // stopped.
          sim->advance(200ms);
          query(bridge, "get_status", Json::object());  // what the advance sent arrives before this reply
          EXPECT_TRUE(framesSince(bridge, from).empty());
          // The pause is lifted separately from the request faults, because the next run steps the
          // simulator and reads frames again.
          sim->setFramesPaused(0, false);
          break;
        }
      }
      sim->clearRequestFaults();
    }
  }
}

TEST_F(ArmSimTest, RepliesOwedAtARestartAreDroppedOrRefused) {
  for (const auto mode : {arm_sim::PendingOnRestart::Drop, arm_sim::PendingOnRestart::Refuse}) {
    SimClient bridge;
    openSession(bridge, connectBridge(bridge));
    step(bridge, 40ms);
    // Holding the reply back for 500 ms leaves it owed when the runtime restarts, which is the
    // state both modes are about.
    sim->delayReplies("move_once", 500ms, 1, 0);
    Json request{{"protocol_version", 3}, {"type", "api_request"}, {"kind", "api_request"}, {"runtime_id", runtimeId},
                 {"session_id", sessionId}, {"resume_secret", secret}, {"resource", resource}, {"serial", serial()},
                 {"owner", "tessel_gui:test:1"}, {"request_id", nextId()}, {"request_seq", ++requestSeq},
                 {"anchor_id", latestFrame(bridge)["anchor_id"]}, {"valid_for_ns", 1'000'000'000},
                 {"method", "move_once"}, {"params", jointMove({0.5, -0.4, 0.8, 0.0, -0.4, 0.0})}};
    bridge.send(request);
    // The answer to this query shows that the simulator has already read the move sent before it.
    // Without it the restart could come first, and the move would reach the new runtime instead of
    // being owed a reply by the old one.
    query(bridge, "get_status", Json::object());
    sim->restartRuntime(0, mode);
    step(bridge, 600ms);  // past the delay
    query(bridge, "get_status", Json::object());  // replies keep their order: the owed one would be in
    const auto it = std::find_if(bridge.messages().begin(), bridge.messages().end(),
                                 [&](const Json& m) { return m.is_object() && m.value("request_id", Json()) == request["request_id"]; });
    // Drop must leave no message with the request's id even after the delay has run out. Refuse
    // must answer it with runtime_mismatch and the id of the new runtime.
    if (mode == arm_sim::PendingOnRestart::Drop) {
      EXPECT_EQ(it, bridge.messages().end());
    } else {
      ASSERT_NE(it, bridge.messages().end());
      const Json& reply = *it;
      EXPECT_EQ(reply["reason"], "runtime_mismatch");
      EXPECT_EQ(reply["runtime_id"], sim->arm(0).runtimeId());
    }
  }
}

}  // namespace
