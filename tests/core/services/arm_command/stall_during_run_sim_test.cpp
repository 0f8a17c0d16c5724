// A trajectory run whose arm's state frames stall for a moment, in stepped time against the
// simulated arm: when fresh state comes back before the run gives up, the run ends with what
// that state shows, not with "the arm may still be moving".

#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/trajectory/adaptive_trajectory_executor.h"
#include "core/utils/arm_geometry.h"

#include "../live_sim_fixture.h"

#include <ostream>
#include <string>

namespace live_sim {
namespace {

class StallDuringRunTest : public ::testing::Test, public LiveSim {
 protected:
  StallDuringRunTest() : LiveSim({}, {.stateRateHz = 50.0, .steppedTime = true, .armCount = 1}) {
    connect(0);
    step(100ms);
  }

  // A line of `seconds` from where the tool stands, 6 cm up, at 50 points a second.
  core::Trajectory lineUp(double seconds) {
    const arm_geometry::JointVector joints = sim->arm(0).jointPositions();
    const Eigen::Isometry3d from = arm_geometry::forwardKinematics(arm_geometry::defaultArmGeometry(), joints);
    const Eigen::Quaterniond turn(from.rotation());
    std::vector<core::TrajectoryPoint> points;
    const int count = static_cast<int>(seconds * 50);
    for (int i = 0; i <= count; ++i) {
      core::TrajectoryPoint p;
      p.x = from.translation().x();
      p.y = from.translation().y();
      p.z = from.translation().z() + 0.06 * i / count;
      p.qw = turn.w();
      p.qx = turn.x();
      p.qy = turn.y();
      p.qz = turn.z();
      p.timeFromStart = seconds * i / count;
      points.push_back(p);
    }
    return core::Trajectory(std::move(points), core::TrajectoryType::line, 50.0, QStringLiteral("up"), 0);
  }
};

TEST_F(StallDuringRunTest, FreshStateBackBeforeTheRunGivesUpEndsItWithWhatThatStateShows) {
  auto* executor = new core::AdaptiveTrajectoryExecutor(coordinator(0), QStringLiteral("tessel_gui:trajectory_pose:1"));
  std::vector<QString> errors;
  qint64 endedAt = 0;
  executor->onError = [&](const QString& message) {
    errors.push_back(message);
    endedAt = clock.monotonicMicros();
  };
  Background<void> started(executor->execute(lineUp(6.0), 1.0));
  ASSERT_TRUE(stepUntil([&] { return started.done(); }, 2s));
  ASSERT_FALSE(started.failed()) << started.failureReason().toStdString();
  step(1000ms);

  // The frames stop for 1.6 s mid-run, then flow again.
  sim->setFramesPaused(0, true);
  const qint64 stalledAt = clock.monotonicMicros();
  step(1600ms);
  sim->setFramesPaused(0, false);
  ASSERT_TRUE(stepUntil([&] { return operational(0); }, 1s));
  const qint64 backAt = clock.monotonicMicros();
  ASSERT_TRUE(stepUntil([&] { return executor->state() != core::TrajectoryExecutorState::running; }, 15s));
  step(500ms);

  ASSERT_EQ(errors.size(), 1u);
  EXPECT_FALSE(errors.front().contains(QStringLiteral("可能仍在运动"))) << errors.front().toStdString();
  EXPECT_TRUE(errors.front().contains(QStringLiteral("状态反馈曾中断"))) << errors.front().toStdString();
  EXPECT_TRUE(standingStill(0));
  EXPECT_GE(endedAt, stalledAt);
  EXPECT_LE(endedAt - backAt, 1'000'000) << "the run ended long after the state came back";
  delete executor;
}

}  // namespace
}  // namespace live_sim
