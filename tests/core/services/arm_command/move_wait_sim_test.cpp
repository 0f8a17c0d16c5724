// How long the application waits for a move, in stepped time against the simulated arm: the
// wait follows what the move needs (its distance at its speed), so that a long move at the
// slowest speed runs to its end on every path a page waits through; a move held past that is
// stopped, and the failure says whether the stop was confirmed.

#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/arm_command/arm_motion_time.h"
#include "core/services/arm_command/arm_target_session.h"

#include "../live_sim_fixture.h"
#include "tests/support/qstring_printer.h"

#include <functional>
#include <ostream>
#include <string>

namespace live_sim {
namespace {

using core::ArmCommandResult;
using core::ArmCommandResultType;
using platform::ordered_json;

// ---- The limit itself ------------------------------------------------------------------------

ordered_json jointCommand(const std::vector<double>& q, std::optional<double> scale, const char* path = "JOINT") {
  ordered_json requirements{{"path", path}};
  if (scale) requirements["speed_scale"] = *scale;
  return ordered_json{{"type", "move_once"}, {"target", {{"type", "JOINT"}, {"q_rad", q}}}, {"requirements", requirements}};
}

TEST(ArmMoveWaitLimitTest, FollowsTheMovesDistanceAndSpeedNeverBelowItsFloor) {
  const core::ArmJointPositions zero{};
  const ordered_json limits{{"max_vel", 0.5}, {"max_acc", 2.0}, {"max_jerk", 10.0},
                            {"max_omega", 1.5}, {"max_alpha", 6.0}, {"max_beta", 30.0}};
  // An arm bent at its elbow, and the pose its tool takes with joint 1 turned by 1.2 rad.
  const core::ArmJointPositions bent{0, -0.4, 0.8, 0, -0.4, 0};
  const Eigen::Isometry3d turned = arm_geometry::forwardKinematics(
      arm_geometry::defaultArmGeometry(), (arm_geometry::JointVector() << 1.2, -0.4, 0.8, 0, -0.4, 0).finished());
  const Eigen::Quaterniond q(turned.rotation());
  const auto poseCommand = [&](const char* path) {
    return ordered_json{{"type", "move_once"},
                        {"target",
                         {{"type", "POSE"},
                          {"position_m", {turned.translation().x(), turned.translation().y(), turned.translation().z()}},
                          {"orientation_xyzw", {q.x(), q.y(), q.z(), q.w()}}}},
                        {"requirements", {{"path", path}, {"speed_scale", 0.15}}}};
  };
  struct Row {
    const char* name;
    ordered_json command;
    std::optional<core::ArmJointPositions> joints;
    double leastSeconds;  // the move's own time at the figures of arm_motion_time.h
    bool floorOnly;
  } rows[] = {
      {"2.8 rad at the slowest speed", jointCommand({2.8, 0, 0, 0, 0, 0}, 0.15), zero, 2.8 / 0.15, false},
      {"2.8 rad without a speed: the slowest", jointCommand({0, 0, -2.8, 0, 0, 0}, std::nullopt), zero, 2.8 / 0.15, false},
      {"2.8 rad at full speed", jointCommand({2.8, 0, 0, 0, 0, 0}, 1.0), zero, 2.8, true},
      {"a short move", jointCommand({0.1, 0, 0, 0, 0, 0}, 0.15), zero, 0.1 / 0.15, true},
      {"no state of the arm yet", jointCommand({2.8, 0, 0, 0, 0, 0}, 0.15), std::nullopt, 0, true},
      {"a joint target that is no number", jointCommand({2.8, 0, 0, 0, 0, NAN}, 0.15), zero, 0, true},
      {"a pose target, joint path", poseCommand("JOINT"), bent, 1.2 / 0.15, false},
      {"a pose target, Cartesian path", poseCommand("CARTESIAN"), bent, 1.2 / 0.15, false},
      {"no target", ordered_json{{"type", "move_once"}}, zero, 0, true},
  };
  for (const Row& row : rows) {
    const std::chrono::milliseconds limit = core::armMoveWaitLimit(row.command, row.joints, limits);
    if (row.floorOnly) {
      EXPECT_EQ(limit, core::kArmMoveWaitFloor.get()) << row.name;
    } else {
      EXPECT_GE(limit.count(), row.leastSeconds * 1000 * core::kArmMoveWaitFactor) << row.name;
      EXPECT_LE(limit.count(), row.leastSeconds * 1000 * 2 + 5000) << row.name;
    }
  }
  // A caller's longer floor stands.
  EXPECT_EQ(core::armMoveWaitLimit(jointCommand({0.1, 0, 0, 0, 0, 0}, 0.15), zero, std::nullopt, 40s), 40s);
}

// ---- Every waited path against the arm -------------------------------------------------------

// A path by which a page waits for a move: it starts the move of `command` and gives a task that
// ends when the wait does.
struct WaitedPath {
  const char* name;
  const char* pages;
  std::function<QCoro::Task<void>(LiveSim&, ordered_json command)> wait;
};

QCoro::Task<void> sendAndWait(core::ArmCommandCoordinatorPtr arm, ordered_json command) {
  co_await arm->send(std::move(command), kOwner);
}
QCoro::Task<void> sequenceAndWait(core::ArmCommandCoordinatorPtr arm, ordered_json command) {
  core::ArmStateCompletionTarget target;
  co_await arm->sendSequenceAndWait({std::move(command)}, kOwner, target, 10s);
}
QCoro::Task<void> streamAndWait(core::ArmCommandCoordinatorPtr arm, ordered_json command) {
  const auto session = core::ArmTargetSession::create(arm, kOwner, command["requirements"]);
  co_await session->update(command["target"]);
  co_await session->waitUntilComplete();
}

const std::vector<WaitedPath>& waitedPaths() {
  static const std::vector<WaitedPath> paths = {
      {"a move sent and followed to its end", "the joint page's zero and initial pose, the teaching replay's way to its start",
       [](LiveSim& w, ordered_json command) { return sendAndWait(w.coordinator(0), std::move(command)); }},
      {"a sequence with a 10 s time-out", "block program moves, workstation steps",
       [](LiveSim& w, ordered_json command) { return sequenceAndWait(w.coordinator(0), std::move(command)); }},
      {"a streamed target waited for to its end", "pose trajectories, the teaching replay's end, program trajectories",
       [](LiveSim& w, ordered_json command) { return streamAndWait(w.coordinator(0), std::move(command)); }},
  };
  return paths;
}

class MoveWaitTest : public ::testing::Test, public LiveSim {
 protected:
  MoveWaitTest() : LiveSim({}, {.stateRateHz = 50.0, .steppedTime = true, .armCount = 1}) {
    connect(0);
    step(100ms);
  }
  // The operator's sentence for the last failure reported for the arm, or "".
  QString shownFailure() {
    const auto errors = container.read(core::armCommandErrorBySlotProvider);
    const core::ArmCommandException* error = errors.find(core::ArmSlot::left);
    return error != nullptr ? core::describeArmCommandException(*error) : QString();
  }
};

TEST_F(MoveWaitTest, ALongMoveAtTheSlowestSpeedRunsToItsEndOnEveryWaitedPath) {
  double delta = 2.8;
  for (const WaitedPath& path : waitedPaths()) {
    SCOPED_TRACE(std::string(path.name) + " (" + path.pages + ")");
    const ordered_json move = jointMove(0, delta, 0.15);
    const double goal = move["target"]["q_rad"][0].get<double>();
    const std::int64_t started = sim->nowNs();
    Background<void> waited(path.wait(*this, move));
    ASSERT_TRUE(stepUntil([&] { return waited.done(); }, 60s, 50ms));
    EXPECT_FALSE(waited.failed()) << waited.failureReason().toStdString();
    EXPECT_GT(sim->nowNs() - started, 10'000'000'000) << "the move took less than the old fixed wait";
    EXPECT_NEAR(sim->arm(0).jointPositions()[0], goal, 1e-3);
    EXPECT_TRUE(standingStill(0));
    delta = -delta;  // back the other way
  }
}

TEST_F(MoveWaitTest, AMoveHeldPastWhatItNeedsIsStoppedAndTheFailureSaysWhetherTheStopWasConfirmed) {
  for (const bool stopConfirms : {true, false}) {
    for (const WaitedPath& path : waitedPaths()) {
      SCOPED_TRACE(std::string(path.name) + (stopConfirms ? ", stop confirmed" : ", stop never confirmed"));
      sim->setMotionSlowdown(0, 50.0);
      sim->setStopNeverConfirms(0, !stopConfirms);
      const ordered_json move = jointMove(0, 0.5, 0.15);
      const std::chrono::milliseconds limit = coordinator(0)->moveWaitLimit(move);
      Background<void> waited(path.wait(*this, move));
      ASSERT_TRUE(stepUntil([&] { return waited.done(); }, limit + 30s, 50ms));
      ASSERT_TRUE(waited.failed());
      if (stopConfirms) {
        EXPECT_EQ(waited.reason(), QStringLiteral("motion_completion_timeout_stopped"));
        EXPECT_TRUE(standingStill(0)) << sim->arm(0).stopState();
        EXPECT_FALSE(coordinator(0)->hasActiveOperation(kOwner));
      } else {
        EXPECT_EQ(waited.reason(), QStringLiteral("motion_completion_timeout_stop_unconfirmed"));
        EXPECT_TRUE(core::describeArmCommandError(waited.reason()).contains(QStringLiteral("机械臂可能仍在运动")));
      }
      // Whatever was left ends (its stop confirmed now) before the next row.
      sim->setStopNeverConfirms(0, false);
      sim->setMotionSlowdown(0, 1.0);
      ASSERT_TRUE(stepUntil([&] { return standingStill(0) && !coordinator(0)->activeTerminalOperation(); }, 20s, 50ms));
    }
  }
}

}  // namespace
}  // namespace live_sim
