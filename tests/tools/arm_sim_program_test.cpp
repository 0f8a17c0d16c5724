// The simulated controller's control channel: text commands that trigger fault injections,
// through the library and through the `arm_sim` program's --exec option and standard input.

#include "tests/tools/arm_sim_fixture.h"
#include "tools/arm_sim/sim_command_channel.h"

#include <QProcess>
#include <QRegularExpression>

#include <functional>

using namespace std::chrono_literals;
using namespace sim_test;

namespace {

// The table runs in order against one arm, and its rows depend on that order: many come in pairs
// where the second undoes the first, the restart ends the session that the rows before it use, and
// the row that closes the bridge comes last because earlier checks receive their frames over it.
TEST_F(ArmSimTest, CommandChannelTriggersFaults) {
  SimClient bridge;
  openSession(bridge, connectBridge(bridge));
  step(bridge, 40ms);
  arm_sim::SimCommandChannel channel(*sim);
  // This is a copy, so it still holds the old id when the restart row compares it with the new
  // one.
  const std::string oldRuntime = sim->arm(0).runtimeId();
  // A command line and the check that must hold right after it. The checks capture the test's
  // locals by reference, so they see the bridge and the arm as the earlier rows left them.
  struct Case {
    QString line;
    std::function<void()> check;
  };
  const Case cases[] = {
      {QStringLiteral("fault 1 0x24 driver_fault"),
       [&] {
         // At 50 frames a second, 40 ms bring two frames, so the newest one was built after the
         // fault was set. The word after the flags comes back as the state reason.
         const Json f = step(bridge, 40ms);
         EXPECT_EQ(f["driver"]["active_fault_flags"], 0x24);
         EXPECT_EQ(f["state_reason"], "driver_fault");
       }},
      {QStringLiteral("fault left 0"),
       [&] {
         // Setting the flags to 0 ends the active fault, but the latched flags keep 0x24. The arm
         // is named by its side here; "left" is the arm at index 0.
         EXPECT_EQ(sim->arm(0).faultFlags(), 0x24);
         EXPECT_EQ(sim->arm(0).activeFaultFlags(), 0);
       }},
      {QStringLiteral("stale 1 on"), [&] { EXPECT_EQ(step(bridge, 40ms)["operational_detail"]["feedback_fresh"], false); }},
      {QStringLiteral("stale 1 off"), [&] { EXPECT_EQ(step(bridge, 40ms)["operational_detail"]["feedback_fresh"], true); }},
      {QStringLiteral("joint-valid 1 5 off"), [&] { EXPECT_EQ(step(bridge, 40ms)["joints"][4]["valid"], false); }},
      {QStringLiteral("joint-valid 1 5 on"), [&] { EXPECT_EQ(step(bridge, 40ms)["joints"][4]["valid"], true); }},
      {QStringLiteral("incomplete 1 on"), [&] { EXPECT_EQ(step(bridge, 40ms)["joints"].size(), 5u); }},
      {QStringLiteral("incomplete 1 off"), [&] { EXPECT_EQ(step(bridge, 40ms)["joints"].size(), 6u); }},
      {QStringLiteral("frame-fault 1 other-epoch"),
       [&] {
         // The fault shows as a difference between neighbouring frames, so both frames of the 40
         // ms are needed. With fewer, at() throws and does not read past the end.
         const std::vector<Json> frames = stepFrames(bridge, 40ms);
         EXPECT_NE(frames.at(0)["state_epoch"], frames.at(1)["state_epoch"]);
       }},
      {QStringLiteral("frame-diag 1 motion_layer warning MOTION_TRAJECTORY_ERROR 2"),
       [&] { EXPECT_EQ(step(bridge, 40ms)["diagnostics"][0]["code"], "MOTION_TRAJECTORY_ERROR"); }},
      {QStringLiteral("frame-diag 1 clear"), [&] { EXPECT_TRUE(step(bridge, 40ms)["diagnostics"].empty()); }},
      {QStringLiteral("diag 1 com_layer error COM_DEADLINE_MISSED 3 0 0 42"),
       [&] {
         // The event is a message of its own and not part of a state frame, so it is awaited by
         // type without stepping time. Of the numbers in the command, 3 returns as the CAN id and
         // 42 as the sequence.
         const Json event = bridge.waitForType("diagnostic_event");
         EXPECT_EQ(event["event"]["sequence"], 42);
         EXPECT_EQ(event["event"]["can_id"], 3);
       }},
      {QStringLiteral("stop-unconfirmed 1 on"), [&] { EXPECT_EQ(step(bridge, 40ms)["execution"]["stop_state"], "STOPPING"); }},
      {QStringLiteral("stop-unconfirmed 1 off"), [&] { EXPECT_EQ(step(bridge, 40ms)["execution"]["stop_state"], "CONFIRMED"); }},
      {QStringLiteral("recovery-unconfirmed 1 on"), [&] { EXPECT_TRUE(sim->arm(0).recoveryNeverClears()); }},
      {QStringLiteral("recovery-unconfirmed 1 off"), [&] { EXPECT_FALSE(sim->arm(0).recoveryNeverClears()); }},
      {QStringLiteral("reject get_status busy_elsewhere arm=1 count=1"),
       [&] {
         // The first request uses up count=1, and the second shows that the rejection does not
         // linger.
         EXPECT_EQ(query(bridge, "get_status", Json::object())["reason"], "busy_elsewhere");
         EXPECT_EQ(query(bridge, "get_status", Json::object())["result"], "accepted");
       }},
      {QStringLiteral("restart left refuse"), [&] { EXPECT_NE(sim->arm(0).runtimeId(), oldRuntime); }},
      {QStringLiteral(R"(arms-list {"available_sns": null, "controller_id": " "})"),
       [&] {
         // A control message is handed to the simulator directly, with -1 where a bridge would
         // give its arm index. The replies come back as the return value, so no client is needed.
         const Json reply = Json::parse(sim->handleFrame(-1, R"({"type":"list_arms"})").at(0).toStdString());
         // A null in the command's JSON removes the field from the reply and another value
         // replaces it. The arms, which the command does not name, keep both entries.
         EXPECT_FALSE(reply.contains("available_sns"));
         EXPECT_EQ(reply["controller_id"], " ");
         EXPECT_EQ(reply["arms"].size(), 2u);
       }},
      {QStringLiteral("arms-list"),
       [&] {
         // Without JSON the command drops the earlier change, and the list carries both serials
         // again.
         const Json reply = Json::parse(sim->handleFrame(-1, R"({"type":"list_arms"})").at(0).toStdString());
         EXPECT_EQ(reply["available_sns"].size(), 2u);
       }},
      {QStringLiteral("setup fail commit arm_replacement_commit_failed disk full"),
       [&] {
         // The request names the stage that the command set to fail. Everything after the reason
         // in the command, blanks included, comes back as the details.
         const Json request{{"type", "setup_single_arm"}, {"request_id", "1-1"}, {"stage", "commit"}};
         const Json reply = Json::parse(sim->handleFrame(-1, QByteArray::fromStdString(request.dump())).at(0).toStdString());
         EXPECT_EQ(reply["status"], "error");
         EXPECT_EQ(reply["reason"], "arm_replacement_commit_failed");
         EXPECT_EQ(reply["details"], "disk full");
       }},
      {QStringLiteral("pose 1 0.1 -0.3 0.7 0 -0.4 0.25"),
       [&] {
         // The numbers are compared exactly, since the arm takes them over without moving there
         // over time.
         const auto q = sim->arm(0).jointPositions();
         EXPECT_EQ(std::vector<double>(q.data(), q.data() + 6), (std::vector<double>{0.1, -0.3, 0.7, 0.0, -0.4, 0.25}));
         // Without numbers the command reads the pose back. The initial pose is listed separately
         // and has not changed with the joints.
         EXPECT_EQ(channel.execute(QStringLiteral("pose left")),
                   QStringLiteral("joints 0.1 -0.3 0.7 0 -0.4 0.25; initial 0 -0.4 0.8 0 -0.4 0"));
       }},
      {QStringLiteral("close 1"), [&] { EXPECT_TRUE(testing_support::waitUntil([&] { return bridge.closed(); })); }},
  };
  // The check runs straight after its line, because a later row may undo the state it looks at.
  // Comparing just the start of the reply leaves room for text after "ok".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    EXPECT_TRUE(channel.execute(c.line).startsWith(QLatin1String("ok")));
    c.check();
  }
  // Among these are an arm number beyond the two arms, a switch that is neither on nor off, a
  // seventh joint, a delay without a time, broken JSON, a pose with one value in place of six and
  // a pose value that is not a number.
  const char* const refused[] = {"fault 3 4", "stale 1 maybe", "frame-fault 1 sideways", "warp 1", "delay get_status",
                                 "hello 1 shouting", "joint-valid 1 7 off", "drop get_status size=3", "arms-list {",
                                 "setup fail later x", "setup sideways", "pose 1 0.1",
                                 "pose 1 0 0 0 0 0 nan", "pose 3"};
  for (const char* line : refused) {
    EXPECT_TRUE(channel.execute(QString::fromLatin1(line)).startsWith(QLatin1String("error: "))) << line;
  }
}

TEST_F(ArmSimTest, CommandChannelTellsWhatRunsOnTheArmAndWhereItsEndEffectorIs) {
  SimClient bridge;
  openSession(bridge, connectBridge(bridge));
  step(bridge, 40ms);
  arm_sim::SimCommandChannel channel(*sim);
  EXPECT_EQ(channel.execute(QStringLiteral("operation 1")), QStringLiteral("operation none"));
  ASSERT_EQ(command(bridge, "enable_hold", Json::object()).value("result", ""), "accepted");
  // Simulated time stands still between steps, so the operation is still running however long the
  // calls take.
  EXPECT_EQ(channel.execute(QStringLiteral("operation left")), QStringLiteral("operation enable_hold RUNNING"));
  step(bridge, 400ms);
  // After 400 ms the hold has ended, and the reply names it as the last operation and no longer as
  // the current one.
  EXPECT_EQ(channel.execute(QStringLiteral("operation 1")), QStringLiteral("operation none, last enable_hold SUCCEEDED"));

  // No time is stepped between this reading and the command, so both describe the same pose.
  const Json pose = sim->arm(0).eefPoseJson();
  const QStringList eef = channel.execute(QStringLiteral("eef 1")).split(u' ');
  // The word and three coordinates; this has to hold before the parts are indexed.
  ASSERT_EQ(eef.size(), 4) << eef.join(u' ').toStdString();
  EXPECT_EQ(eef[0], QStringLiteral("eef"));
  // The comparison allows a few units in the last place, so the text must carry practically all
  // digits of the number. A value rounded to six digits would fail.
  EXPECT_DOUBLE_EQ(eef[1].toDouble(), pose["x"].get<double>());
  EXPECT_DOUBLE_EQ(eef[2].toDouble(), pose["y"].get<double>());
  EXPECT_DOUBLE_EQ(eef[3].toDouble(), pose["z"].get<double>());

  for (const char* line : {"operation 3", "eef", "calibration 1"}) {
    EXPECT_TRUE(channel.execute(QString::fromLatin1(line)).startsWith(QLatin1String("error: "))) << line;
  }
}

// Starts the program on free ports with `extra` arguments and waits for the line naming its
// ports: captures 1 and 2 are the control port and the first arm's bridge port. `out` collects
// what it printed.
void startProgram(QProcess& program, const QStringList& extra, QByteArray& out, QRegularExpressionMatch& match) {
  // With free ports several programs can run side by side, but the numbers are known only from the
  // line the program prints.
  program.start(QStringLiteral(ARM_SIM_PROGRAM), QStringList{QStringLiteral("--control-port"), QStringLiteral("0"),
                                                             QStringLiteral("--bridge-port"), QStringLiteral("0"),
                                                             QStringLiteral("-q")} +
                                                     extra);
  ASSERT_TRUE(program.waitForStarted());
  const QRegularExpression ports(QStringLiteral(R"(on 127\.0\.0\.1:(\d+), arm 1 bridge (\d+))"));
  // A failed ASSERT leaves this helper but not the test that called it, which is why the callers
  // wrap the call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(testing_support::waitUntil([&] {
    // Output can arrive in pieces and is gone from the process once read, so it is gathered in the
    // caller's buffer and the pattern is tried on the whole text.
    out += program.readAllStandardOutput();
    match = ports.match(QString::fromUtf8(out));
    return match.hasMatch();
  })) << out.toStdString();
}

// Commands reach the program in two ways here: as a list split at semicolons when it starts, and
// as lines on standard input while it runs. Its time is real, so effects are awaited and not
// stepped to.
TEST(ArmSimProgram, TakesCommandsFromExecAndStandardInput) {
  QProcess program;
  QByteArray out;
  QRegularExpressionMatch match;
  ASSERT_NO_FATAL_FAILURE(startProgram(
      program, {QStringLiteral("--exec"), QStringLiteral("hello 1 wrong-protocol; frames 2 off")}, out, match));
  SimClient control;
  ASSERT_TRUE(control.open(static_cast<quint16>(match.captured(1).toUInt())));
  // The selection must announce the same port as the printed line.
  EXPECT_EQ(control.request({{"type", "select_sn"}, {"sn", "SIMARM0001"}}, "select_ack")["bridge_port"],
            match.captured(2).toInt());
  SimClient bridge;
  ASSERT_TRUE(bridge.open(static_cast<quint16>(match.captured(2).toUInt())));
  bridge.sendText(QStringLiteral("SIMARM0001"));
  // The hello carries version 2, so the command given at the start took effect before this link
  // was opened.
  EXPECT_EQ(bridge.waitForType("session_hello")["protocol_version"], 2);

  // Waits for a state frame whose inner frame meets the condition. The type is tested first,
  // because other messages have no "frame" text to parse. The parameter hides the port match of
  // the same name.
  auto frameWith = [&](const std::function<bool(const Json&)>& match) {
    return bridge.waitFor([&](const Json& m) {
      return m.value("type", Json()) == Json("state_frame") && match(Json::parse(m["frame"].get<std::string>()));
    });
  };
  program.write("fault 1 4\n");
  EXPECT_FALSE(frameWith([](const Json& f) { return f["driver"]["active_fault_flags"] == Json(4); }).is_null());
  // Counting starts here, so messages that arrived earlier stay out of the total.
  const std::size_t from = bridge.count();
  // One write holds two lines with the same event and the same sequence number 9. Two events must
  // arrive: the input is split into lines, and an equal event is not merged with the one before.
  program.write("diag 1 driver_layer error DRIVER_STALE_COMMAND 3 0 0 9\ndiag 1 driver_layer error DRIVER_STALE_COMMAND 3 0 0 9\n");
  ASSERT_TRUE(testing_support::waitUntil([&] {
    return std::count_if(bridge.messages().begin() + static_cast<std::ptrdiff_t>(from), bridge.messages().end(),
                         [](const Json& m) { return m.value("type", Json()) == Json("diagnostic_event"); }) == 2;
  }));
  program.write("status\n");
  EXPECT_TRUE(testing_support::waitUntil([&] {
    out += program.readAllStandardOutput();
    return out.contains("fault flags 4 (active 4)");
  })) << out.toStdString();
  // Waiting lets the process end before its QProcess is destroyed; Qt prints a warning when a
  // running one is destroyed.
  program.kill();
  program.waitForFinished();
}

// The program demands the confirmation texts it is given (a site whose controllers were set up
// with other texts than the application's defaults).
TEST(ArmSimProgram, DemandsTheConfirmationTextsItIsGiven) {
  // For both kinds of save, the text equal to the message type must be refused and the text given
  // on the command line accepted.
  QProcess program;
  QByteArray out;
  QRegularExpressionMatch match;
  ASSERT_NO_FATAL_FAILURE(startProgram(program,
                                       {QStringLiteral("--arms"), QStringLiteral("1"), QStringLiteral("--motor-tuning-confirm"),
                                        QStringLiteral("site-tuning"), QStringLiteral("--initial-pose-confirm"),
                                        QStringLiteral("site-pose")},
                                       out, match));
  SimClient control;
  ASSERT_TRUE(control.open(static_cast<quint16>(match.captured(1).toUInt())));
  // Six plausible values, so that the confirmation text is what decides between the replies.
  const Json pose{0.0, 0.1, -0.2, 0.0, 0.3, 0.0};
  struct Case {
    Json request;
    const char* reply;
  } cases[] = {
      {{{"type", "save_motor_tuning"}, {"sn", "SIMARM0001"}, {"confirm", "save_motor_tuning"}, {"tuning", Json::object()}},
       "error"},
      {{{"type", "save_motor_tuning"}, {"sn", "SIMARM0001"}, {"confirm", "site-tuning"}, {"tuning", Json::object()}},
       "motor_tuning_saved"},
      {{{"type", "save_initial_pose"}, {"sn", "SIMARM0001"}, {"positions", pose}, {"confirm", "save_initial_pose"}}, "error"},
      {{{"type", "save_initial_pose"}, {"sn", "SIMARM0001"}, {"positions", pose}, {"confirm", "site-pose"}},
       "initial_pose_saved"},
  };
  for (const Case& c : cases) {
    // The request waits for the expected type, so a reply of another type shows up here as null.
    // An error must also give its reason, or a refusal for something else would pass.
    const Json reply = control.request(c.request, c.reply);
    EXPECT_FALSE(reply.is_null()) << c.request.dump();
    if (std::string(c.reply) == "error") EXPECT_EQ(reply["reason"], "confirmation_required");
  }
  program.kill();
  program.waitForFinished();
}

}  // namespace

// What each arm's end camera offers in the product profile is the program's to choose: the
// application's camera features follow it.
TEST(ArmSimProgram, ListsTheCameraCapabilitiesItIsGiven) {
  // An option text and the list that the profile must then show. The second row holds a blank
  // before two of the names and an empty entry between two commas; the blanks are trimmed and the
  // empty entry is dropped, which leaves three names.
  const struct Row {
    QString option;
    Json capabilities;
  } rows[] = {
      {QString(), Json::array({"rgb_preview"})},
      {QStringLiteral(" rgb_preview, point_cloud_capture,,hand_eye_calibration"),
       Json::array({"rgb_preview", "point_cloud_capture", "hand_eye_calibration"})},
      {QStringLiteral(""), Json::array()},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(i);
    QStringList extra{QStringLiteral("--arms"), QStringLiteral("1")};
    // The first row runs without the option and so checks the default list.
    if (i > 0) extra << QStringLiteral("--camera-capabilities") << row.option;
    QProcess program;
    QByteArray out;
    QRegularExpressionMatch match;
    // The capabilities are a start argument, so every row needs a program of its own.
    ASSERT_NO_FATAL_FAILURE(startProgram(program, extra, out, match));
    SimClient control;
    ASSERT_TRUE(control.open(static_cast<quint16>(match.captured(1).toUInt())));
    // The profile is copied out of the reply, which is a temporary that ends with this statement.
    const Json profile = control.request({{"type", "get_product_profile"}}, "product_profile")["profile"];
    // One arm brings one camera. The size has to be right before entry 0 is read, since indexing
    // past the end of a constant JSON array is undefined.
    ASSERT_EQ(profile["peripherals"].size(), 1u);
    EXPECT_EQ(profile["peripherals"][0]["peripheral_id"], "camera_left_arm");
    EXPECT_EQ(profile["peripherals"][0]["capabilities"], row.capabilities);
    program.kill();
    program.waitForFinished();
  }
}
