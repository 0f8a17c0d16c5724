// Hand guidance of the simulated controller: an arm in gravity compensation follows a scripted
// hand along its waypoints, seen in the state frames, and stands still again once the gravity
// operation ends; the command channel and the program's option set it up.

#include "tests/tools/arm_sim_fixture.h"
#include "tools/arm_sim/sim_command_channel.h"

#include <QProcess>

using namespace std::chrono_literals;
using namespace sim_test;

namespace {

double jointOf(const Json& frame, int index) { return frame["joints"][index]["position"].get<double>(); }

class HandGuidanceTest : public ArmSimTest {
 protected:
  // Moves time on frame by frame; the last frame.
  Json run(SimClient& bridge, std::chrono::milliseconds duration) {
    Json last;
    for (auto left = duration; left > 0ms; left -= 20ms) last = step(bridge, std::min(left, std::chrono::milliseconds(20)));
    return last;
  }
};

TEST_F(HandGuidanceTest, AHandMovesTheJointsOnlyWhileGravityCompensationRuns) {
  SimClient bridge;
  openSession(bridge, connectBridge(bridge));
  // Initial pose {0, -0.4, 0.8, 0, -0.4, 0}; the hand takes joint 1 to 0.4 and back to 0.2, at 1 rad/s.
  sim->guideByHand(0, {{0.4, -0.4, 0.8, 0.0, -0.4, 0.0}, {0.2, -0.4, 0.8, 0.0, -0.4, 0.0}}, 1.0);
  step(bridge, 200ms);
  EXPECT_DOUBLE_EQ(jointOf(step(bridge, 20ms), 0), 0.0) << "no hand without gravity compensation";

  const Json gravity = command(bridge, "start_gravity_compensation", Json::object());
  ASSERT_EQ(gravity.value("result", ""), "accepted") << gravity.dump();
  Json frame = run(bridge, 200ms);
  EXPECT_NEAR(jointOf(frame, 0), 0.2, 0.03);
  EXPECT_GT(frame["joints"][0]["velocity"].get<double>(), 0.5);
  EXPECT_TRUE(sim->handGuiding(0));
  frame = run(bridge, 400ms);  // past 0.4 and on the way back
  EXPECT_NEAR(jointOf(frame, 0), 0.4 - 0.2, 0.05);
  EXPECT_LT(frame["joints"][0]["velocity"].get<double>(), 0.0);
  frame = run(bridge, 300ms);  // the hand rests at the last waypoint
  EXPECT_DOUBLE_EQ(jointOf(frame, 0), 0.2);
  EXPECT_DOUBLE_EQ(jointOf(frame, 2), 0.8);
  EXPECT_FALSE(sim->handGuiding(0));

  // A new path after a cancelled operation waits for the next gravity compensation.
  sim->guideByHand(0, {{-0.3, -0.4, 0.8, 0.0, -0.4, 0.0}}, 1.0);
  EXPECT_TRUE(sim->handGuiding(0));
  command(bridge, "cancel_operation", {{"operation_id", gravity["operation_id"]}}, false);
  EXPECT_EQ(runToEnd(bridge, gravity["operation_id"])["state"], "CANCELED");
  const double stopped = jointOf(step(bridge, 40ms), 0);
  EXPECT_DOUBLE_EQ(jointOf(run(bridge, 300ms), 0), stopped);
  EXPECT_FALSE(sim->handGuiding(0));
}

TEST_F(HandGuidanceTest, ALoopingHandKeepsMovingAndTheLimitsHold) {
  SimClient bridge;
  openSession(bridge, connectBridge(bridge));
  // Joint 1 asked beyond any limit: the hand stops at the limit and loops between the two points.
  sim->guideByHand(0, {{0.1, -0.4, 0.8, 0.0, -0.4, 0.0}, {100.0, -0.4, 0.8, 0.0, -0.4, 0.0}}, 2.0, true);
  ASSERT_EQ(command(bridge, "start_gravity_compensation", Json::object()).value("result", ""), "accepted");
  double highest = -1e9;
  for (int i = 0; i < 60; ++i) highest = std::max(highest, jointOf(run(bridge, 100ms), 0));
  const double limit = arm_geometry::defaultArmGeometry().joints[0].maxRad;
  EXPECT_NEAR(highest, limit, 0.25);
  EXPECT_LE(highest, limit);
  EXPECT_TRUE(sim->handGuiding(0)) << "a looping hand never rests";
}

TEST_F(ArmSimTest, TheGuideCommandSetsAndEndsTheHand) {
  arm_sim::SimCommandChannel channel(*sim);
  EXPECT_EQ(channel.execute(QStringLiteral("guide 1 0.5 loop 0.1,0,0,0,0,0 0,0,0,0,0,0")), QStringLiteral("ok"));
  EXPECT_EQ(channel.execute(QStringLiteral("guide 1 off")), QStringLiteral("ok"));
  for (const char* line : {"guide 1 0.5", "guide 1 0 0,0,0,0,0,0", "guide 1 0.5 0,0,0", "guide 3 0.5 0,0,0,0,0,0",
                           "guide 1 0.5 0,0,0,0,0,x"}) {
    EXPECT_TRUE(channel.execute(QString::fromLatin1(line)).startsWith(QLatin1String("error: "))) << line;
  }
  EXPECT_TRUE(channel.execute(QStringLiteral("help")).contains(QLatin1String("guide ARM SPEED")));
}

TEST(ArmSimProgram, RefusesAMalformedHandGuideOption) {
  QProcess program;
  program.start(QStringLiteral(ARM_SIM_PROGRAM), {QStringLiteral("--control-port"), QStringLiteral("0"), QStringLiteral("--bridge-port"),
                                                  QStringLiteral("0"), QStringLiteral("--second-bridge-port"), QStringLiteral("0"),
                                                  QStringLiteral("--hand-guide"), QStringLiteral("1 fast 0,0,0,0,0,0")});
  ASSERT_TRUE(program.waitForFinished(10000));
  EXPECT_NE(program.exitCode(), 0);
  EXPECT_TRUE(program.readAllStandardError().contains("--hand-guide"));
}

}  // namespace
