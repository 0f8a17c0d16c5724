// Every path that streams targets to an arm, with the link cut after the arm accepted its first
// target: the run ends with "the link was lost and the arm may still be moving", never with a
// bare code or a claim that nothing was sent. The link goes either between two targets (the next
// one cannot leave) or while the next request is on its way (its answer never comes). The same
// paths when the arm's state frames stop on the open link after its first accepted target: the
// run ends with "the state stopped and the arm may still be moving", and once the frames are
// back the ended run sends nothing more.

#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/arm_command/arm_target_session.h"
#include "core/services/arm_command/latest_only_command_sender.h"
#include "core/services/trajectory/adaptive_trajectory_executor.h"
#include "core/utils/arm_geometry.h"

#include "../live_sim_fixture.h"

#include <functional>
#include <memory>

namespace live_sim {
namespace {

using core::ArmCommandException;
using core::ArmTargetSession;

const QString kCutMayStillMove = core::describeArmCommandError(QStringLiteral("motion_completion_unconfirmed"));
const QString kStallMayStillMove = core::describeArmCommandError(QStringLiteral("motion_state_unconfirmed"));
const QString kSucceeded = QStringLiteral("(succeeded)");
const QString kNotSent = core::describeArmCommandError(QStringLiteral("arm_not_operational"));

// The text of a failed task: its ArmCommandException as the operator reads it.
template <typename T>
QString cutFailureText(const Background<T>& task) {
  try {
    task.value();
  } catch (const ArmCommandException& e) {
    return core::describeArmCommandException(e);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  return kSucceeded;
}

// One streaming path: start() sends the first target; once it is accepted and the link cut,
// goOn() feeds the path what it would get next (a further target, the user letting go, or
// nothing: its own timer sends); ended() gives the text the run ended with, if it has.
struct CutStreamPath {
  virtual ~CutStreamPath() = default;
  virtual void start(LiveSim& w) = 0;
  virtual bool firstAccepted() = 0;
  virtual void goOn(LiveSim& w) = 0;
  virtual std::optional<QString> ended() = 0;
  // The request that carries what goOn() sets off.
  virtual std::string nextRequest() const { return "move_once"; }
};

Json cutJointTarget(LiveSim& w, double delta) { return w.jointTarget(0, delta); }

// A page's target session (joint and pose pages, gizmo, teaching replay, block programs): the
// next target.
struct CutSessionUpdate : CutStreamPath {
  std::shared_ptr<ArmTargetSession> session;
  std::optional<Background<core::ArmCommandResult>> first, next;
  void start(LiveSim& w) override {
    session = ArmTargetSession::create(w.coordinator(0), kOwner, Json{{"speed_scale", 0.2}});
    first.emplace(session->update(cutJointTarget(w, 0.3)));
  }
  bool firstAccepted() override { return first->done() && !first->failed(); }
  void goOn(LiveSim& w) override { next.emplace(session->update(cutJointTarget(w, 0.35))); }
  std::optional<QString> ended() override {
    if (!next->done()) return std::nullopt;
    return cutFailureText(*next);
  }
};

// A target session whose input ended: the wait for the arm's arrival.
struct CutSessionCompletion : CutStreamPath {
  std::shared_ptr<ArmTargetSession> session;
  std::optional<Background<core::ArmCommandResult>> first;
  std::optional<Background<void>> arrival;
  void start(LiveSim& w) override {
    session = ArmTargetSession::create(w.coordinator(0), kOwner, Json{{"speed_scale", 0.2}});
    first.emplace(session->update(cutJointTarget(w, 0.3)));
  }
  bool firstAccepted() override { return first->done() && !first->failed(); }
  void goOn(LiveSim&) override { arrival.emplace(session->waitUntilComplete()); }
  std::optional<QString> ended() override {
    if (!arrival->done()) return std::nullopt;
    return cutFailureText(*arrival);
  }
  std::string nextRequest() const override { return "get_operation"; }
};

// The latest-only sender of VR teleoperation over a target session: the next submitted target.
struct CutLatestOnly : CutStreamPath {
  std::shared_ptr<ArmTargetSession> session;
  std::shared_ptr<core::LatestOnlyCommandSender> sender;
  int sent = 0;
  std::optional<QString> error;
  void start(LiveSim& w) override {
    session = ArmTargetSession::create(w.coordinator(0), kOwner, Json{{"speed_scale", 0.2}});
    std::shared_ptr<ArmTargetSession> s = session;
    sender = core::LatestOnlyCommandSender::create(
        [this, s](Json target) -> QCoro::Task<void> {
          co_await s->update(std::move(target));
          ++sent;
        },
        [this](std::exception_ptr failure) {
          try {
            std::rethrow_exception(failure);
          } catch (const ArmCommandException& e) {
            error = core::describeArmCommandException(e);
          } catch (...) {
            error = QStringLiteral("(not an arm command failure)");
          }
        });
    sender->submit(cutJointTarget(w, 0.3));
  }
  bool firstAccepted() override { return sent == 1; }
  void goOn(LiveSim& w) override { sender->submit(cutJointTarget(w, 0.35)); }
  std::optional<QString> ended() override { return error; }
};

// The Cartesian trajectory of the pose page: its own timer sends the next points.
struct CutTrajectoryRun : CutStreamPath {
  std::unique_ptr<core::AdaptiveTrajectoryExecutor> executor;
  std::optional<Background<void>> started;
  std::optional<QString> error;
  void start(LiveSim& w) override {
    executor = std::make_unique<core::AdaptiveTrajectoryExecutor>(w.coordinator(0), kOwner);
    executor->onError = [this](const QString& message) { error = message; };
    arm_geometry::JointVector q;
    for (int i = 0; i < 6; ++i) q[i] = w.sim->arm(0).initialPose()[static_cast<std::size_t>(i)];
    const Eigen::Isometry3d pose = arm_geometry::forwardKinematics(arm_geometry::defaultArmGeometry(), q);
    const Eigen::Quaterniond o(pose.rotation());
    std::vector<core::TrajectoryPoint> points;
    for (int i = 0; i < 40; ++i) {
      points.push_back(core::TrajectoryPoint{pose.translation().x() + i * 0.001, pose.translation().y(),
                                             pose.translation().z(), o.w(), o.x(), o.y(), o.z(), i * 0.05, 0, 0});
    }
    started.emplace(executor->execute(core::Trajectory(QStringLiteral("Line_test"), std::move(points),
                                                       core::TrajectoryType::line),
                                      1.0));
  }
  bool firstAccepted() override { return started->done() && !started->failed(); }
  void goOn(LiveSim&) override {}
  std::optional<QString> ended() override { return error; }
};

// Every streaming path, and how it ends when the arm's state frames stop on the open link after
// its first accepted target: the stall's text, or as the controller answered over that link.
struct StreamPathRow {
  const char* name;
  std::function<std::unique_ptr<CutStreamPath>()> make;
  QString stallEnds;
};
const StreamPathRow kStreamPaths[] = {
    {"target session, next target", [] { return std::make_unique<CutSessionUpdate>(); }, kStallMayStillMove},
    // Its polls are answered on the open link: the arrival the controller confirms counts.
    {"target session, arrival wait", [] { return std::make_unique<CutSessionCompletion>(); }, kSucceeded},
    {"latest-only sender", [] { return std::make_unique<CutLatestOnly>(); }, kStallMayStillMove},
    {"trajectory executor", [] { return std::make_unique<CutTrajectoryRun>(); }, kStallMayStillMove},
};

// The simulated arm connected, and `row`'s path started on it until its first target was accepted.
void startUntilFirstAccepted(LiveSim& w, const StreamPathRow& row, std::unique_ptr<CutStreamPath>& path) {
  w.connect(0);
  w.step(50ms);
  ASSERT_NE(w.coordinator(0), nullptr);
  path = row.make();
  path->start(w);
  ASSERT_TRUE(w.stepUntil([&] { return path->firstAccepted(); }, 2s)) << "the first target was not accepted";
}

TEST(StreamLinkCutSimTest, EveryStreamingPathCutAfterItsFirstAcceptedTargetSaysTheArmMayStillMove) {
  for (const StreamPathRow& row : kStreamPaths) {
    for (const bool inFlight : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (inFlight ? " / cut with the next request on its way" : " / cut between"));
      LiveSim w;
      std::unique_ptr<CutStreamPath> path;
      ASSERT_NO_FATAL_FAILURE(startUntilFirstAccepted(w, row, path));

      if (inFlight) {
        w.sim->closeOnRequest(path->nextRequest(), 1, 0);
      } else {
        w.sim->closeBridgeConnections(0);
        ASSERT_TRUE(w.stepUntil([&] { return w.coordinator(0)->transportLost(); }, 1s));
      }
      path->goOn(w);
      ASSERT_TRUE(w.stepUntil([&] { return path->ended().has_value(); }, 5s)) << "the run did not end";
      EXPECT_EQ(path->ended()->toStdString(), kCutMayStillMove.toStdString());
      w.step(50ms);
    }
  }
}

TEST(StreamLinkCutSimTest, EveryStreamingPathWhoseStateStallsAfterItsFirstAcceptedTargetSaysTheArmMayStillMove) {
  for (const StreamPathRow& row : kStreamPaths) {
    for (const bool resume : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (resume ? " / frames stop, then flow again" : " / frames stop"));
      LiveSim w;
      std::unique_ptr<CutStreamPath> path;
      ASSERT_NO_FATAL_FAILURE(startUntilFirstAccepted(w, row, path));

      w.sim->setFramesPaused(0, true);
      ASSERT_TRUE(w.stepUntil([&] { return w.status(0)->phase == core::ArmConnectionPhase::stale; }, 2s));
      EXPECT_FALSE(w.coordinator(0)->transportLost()) << "the link stays open";
      path->goOn(w);
      ASSERT_TRUE(w.stepUntil([&] { return path->ended().has_value(); }, 10s)) << "the run did not end";
      EXPECT_EQ(path->ended()->toStdString(), row.stallEnds.toStdString());
      // A stream that had nothing accepted yet sent nothing: it says so.
      const Background<core::ArmCommandResult> fresh(
          ArmTargetSession::create(w.coordinator(0), kOwner)->update(cutJointTarget(w, 0.05)));
      ASSERT_TRUE(w.stepUntil([&] { return fresh.done(); }, 1s));
      EXPECT_EQ(cutFailureText(fresh).toStdString(), kNotSent.toStdString());

      if (resume) {
        // The state comes back: the ended run sends the arm nothing more, and the arm comes to
        // rest where the last target it took led it.
        int sent = 0;
        w.sim->rewriteReplies("move_once", [&sent](Json&) { ++sent; }, -1);
        w.sim->setFramesPaused(0, false);
        ASSERT_TRUE(w.stepUntil([&] { return w.operational(0) && w.standingStill(0); }, 20s));
        w.step(200ms);
        EXPECT_EQ(sent, 0) << "a target of the ended run left after the state came back";
        EXPECT_EQ(path->ended()->toStdString(), row.stallEnds.toStdString());
        w.sim->clearRequestFaults();
      }
      w.step(50ms);
    }
  }
}

}  // namespace
}  // namespace live_sim
