// The adaptive trajectory executor against the simulated controller over loopback, through the
// real coordinator after the session handshake. The controller's time and the application's
// clock move together in steps of the playback tick (the clock a ManualClock), so that every
// tick, reply delay and pause is exact: only the newest due point goes out while a send waits,
// the end is confirmed before the run completes, a stop after completion sends nothing, pauses,
// seeks and speed changes keep the playback clock right, and a refused point, a refused start
// and a disposed executor leave the arm as they should.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "coordinator_on_link.h"
#include "core/communication/io_errors.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/trajectory/adaptive_trajectory_executor.h"
#include "core/utils/arm_geometry.h"
#include "core/utils/diagnostics/gui_diagnostics.h"
#include "failure_of.h"
#include "platform/async/clock.h"
#include "platform/async/durations.h"
#include "platform/testing/test_support.h"
#include "tests/support/background_task.h"
#include "tests/support/sim_arms.h"

namespace coordinator_test {
namespace {

using namespace std::chrono_literals;
using core::AdaptiveTrajectoryExecutor;
using core::ArmCommandCoordinator;
using core::ArmCommandException;
using core::Trajectory;
using core::TrajectoryExecutorState;
using core::TrajectoryPoint;
using Json = platform::ordered_json;
using testing_support::Background;
using testing_support::runTask;
using testing_support::waitUntil;

const QString kOwner = QStringLiteral("tessel_gui:trajectory_pose:1");
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Spacing of the test paths along X.
constexpr double kStep = 0.0005;

// Every target a session takes, as the index of the path point it carries and the playback
// clock at that moment.
class SendLog final : public core::GuiDiagnostics {
 public:
  struct Send {
    long index;
    double playbackTime;
  };
  std::vector<Send> sends;
  double startX = 0;
  std::function<double()> playbackTime;

  void record(const QString& kind, Json data) noexcept override {
    if (kind != QStringLiteral("target_input")) return;
    const double x = data["target"]["position_m"][0].get<double>();
    sends.push_back({std::lround((x - startX) / kStep), playbackTime ? playbackTime() : -1.0});
  }
  QCoro::Task<void> close() override { co_return; }
  void install(const std::shared_ptr<SendLog>& self) { setCurrent(self); }
  void uninstall() { clearCurrent(this); }
};

class TrajectoryExecutorSimTest : public ::testing::Test, public testing_support::SimArms {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(start({.stateRateHz = 50.0, .steppedTime = true, .armCount = 1}, &error)) << error.toStdString();
    useClock = std::make_unique<platform::ScopedClockOverride>(clock);
    link = runTask(openBridge(0));
    Background<core::ArmOperationalSession> session(waitForSession(link, 0));
    for (int i = 0; i < 50 && !session.done(); ++i) {
      sim->advance(20ms);
      waitUntil([&] { return session.done(); }, 200ms);
    }
    armConnection = connection(0, session.value());
    ASSERT_FALSE(armConnection.eefName.isEmpty());
    coordinator = ArmCommandCoordinator::create(link, armConnection, [] { return true; });
    messages = link->rawMessageStream().listen([this](const QString& text) {
      if (text.contains(QStringLiteral("\"operation_result\""))) ++pollReplies;
    });
    ASSERT_TRUE(waitUntil([&] {
      sim->advance(20ms);
      return anchorKnown(*coordinator);
    }));
    executor = std::make_unique<AdaptiveTrajectoryExecutor>(coordinator, kOwner);
    executor->onComplete = [this] { ++completions; };
    executor->onError = [this](const QString& message) { errors.push_back(message); };
    log->playbackTime = [this] { return executor ? executor->playbackTime() : -1.0; };
    log->install(log);
  }
  void TearDown() override {
    log->uninstall();
    executor.reset();
    runTask(coordinator->dispose());
    disposeLinks();
    useClock.reset();
  }

  // A path of `count` points about `spacing` seconds apart, from the tool's pose at the arm's
  // initial joints along +X in steps of kStep, with the tool's orientation held. Each point after
  // the first is due 0.3 spacing early, so that no point falls due exactly on a tick.
  Trajectory path(int count, double spacing) {
    arm_geometry::JointVector q;
    for (int i = 0; i < 6; ++i) q[i] = sim->arm(0).initialPose()[static_cast<std::size_t>(i)];
    const Eigen::Isometry3d pose = arm_geometry::forwardKinematics(arm_geometry::defaultArmGeometry(), q);
    const Eigen::Quaterniond o(pose.rotation());
    log->startX = pose.translation().x();
    std::vector<TrajectoryPoint> points;
    for (int i = 0; i < count; ++i) {
      points.push_back(TrajectoryPoint{pose.translation().x() + i * kStep, pose.translation().y(),
                                       pose.translation().z(), o.w(), o.x(), o.y(), o.z(),
                                       i == 0 ? 0.0 : (i - 0.3) * spacing, 0, 0});
    }
    return Trajectory(QStringLiteral("Line_test"), std::move(points), core::TrajectoryType::line);
  }

  void execute(const Trajectory& trajectory, double scale = 1.0) {
    ASSERT_NO_THROW(runTask(executor->execute(trajectory, scale)));
    ASSERT_EQ(executor->state(), TrajectoryExecutorState::running);
  }

  // Targets the simulated arm has received (each one is an operation there).
  std::int64_t targetsReceived() const {
    std::int64_t count = 0;
    while (sim->arm(0).operation(count + 1) != nullptr) ++count;
    return count;
  }
  const arm_sim::SimArm::Operation* lastOperation() const { return sim->arm(0).operation(targetsReceived()); }
  // Targets the controller holds back the answer to (the reply delay has not passed).
  std::int64_t repliesHeldBack() const {
    std::int64_t held = 0;
    for (std::int64_t seq = delayedFrom; seq <= targetsReceived(); ++seq) {
      const auto* op = sim->arm(0).operation(seq);
      if (op->method == "move_once" && op->startedNs + std::chrono::nanoseconds(replyDelay).count() > sim->nowNs()) ++held;
    }
    return held;
  }

  // From now on the controller answers each target `delay` late (zero: at once again).
  void delayTargetReplies(std::chrono::milliseconds delay) {
    sim->clearRequestFaults();
    replyDelay = delay;
    delayedFrom = targetsReceived() + 1;
    if (delay > 0ms) sim->delayReplies("move_once", delay, -1);
  }

  // One playback tick of both clocks, then the link catches up: every request has been answered
  // unless its answer is held back, and the tick has finished unless it waits for such an answer
  // (or has gone on to confirm the end, which runUntil follows).
  void step(std::chrono::milliseconds duration = 20ms, bool moveClock = true) {
    sim->advance(duration);
    if (moveClock) clock.advance(duration);
    const bool caughtUp = waitUntil([&] {
      return (executor && executor->trajectory() &&
              executor->currentPointIndex() >= executor->trajectory()->points.size()) ||
             settled();
    });
    ASSERT_TRUE(caughtUp) << "the link did not catch up with the simulated controller";
  }
  // No poll is running: the only requests pending are targets whose answer is held back, or the
  // playback timer runs with no tick in progress.
  bool nothingButPlaybackOrHeldReplies() const {
    const std::int64_t held = repliesHeldBack();
    if (static_cast<std::int64_t>(coordinator->pendingReplyCount()) != held) return false;
    if (held > 0) return true;
    return executor && executor->playbackTimerActive() && !executor->tickInFlight();
  }
  bool settled() const {
    const auto pending = static_cast<std::int64_t>(coordinator->pendingReplyCount());
    if (pending != repliesHeldBack()) return false;
    return !(executor && executor->tickInFlight() && pending == 0);
  }

  // Steps both clocks (or the controller's alone) until `done` holds, letting the coordinator's
  // polls (or the playback, while no poll runs) see each step; at most `limit` of simulated time.
  template <typename Predicate>
  void runUntil(Predicate done, bool moveClock = true, std::chrono::milliseconds limit = 10s) {
    for (auto elapsed = 0ms; elapsed < limit && !done(); elapsed += 20ms) {
      const std::int64_t before = pollReplies;
      sim->advance(20ms);
      if (moveClock) clock.advance(20ms);
      waitUntil([&] { return done() || pollReplies >= before + 2 || nothingButPlaybackOrHeldReplies(); }, 2s);
    }
    ASSERT_TRUE(done());
  }

  std::int64_t ownerGeneration() const { return coordinator->_ownerGeneration(kOwner); }

  platform::ManualClock clock{1'700'000'000'000'000, 5'000'000'000};
  std::unique_ptr<platform::ScopedClockOverride> useClock;
  std::shared_ptr<core::RobotCommunicator> link;
  core::ArmConnection armConnection;
  std::shared_ptr<ArmCommandCoordinator> coordinator;
  std::unique_ptr<AdaptiveTrajectoryExecutor> executor;
  std::shared_ptr<SendLog> log = std::make_shared<SendLog>();
  platform::Subscription messages;
  std::int64_t pollReplies = 0;
  std::chrono::milliseconds replyDelay{0};
  std::int64_t delayedFrom = 1;
  int completions = 0;
  std::vector<QString> errors;
  platform::ScopedDurationOverride fastPolls{core::kArmOperationPollInterval, 0ms};
};

// Sends that wait longer than the tick: the ticks meanwhile are dropped, and the next one sends
// only the newest point that has fallen due by then.
TEST_F(TrajectoryExecutorSimTest, WhileASendWaitsTicksAreDroppedAndOnlyTheNewestDuePointGoesOut) {
  const Trajectory trajectory = path(40, 0.01);
  ASSERT_NO_FATAL_FAILURE(execute(trajectory));
  delayTargetReplies(50ms);
  for (int i = 0; i < 60 && executor->currentPointIndex() < trajectory.points.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(step());
  }
  ASSERT_EQ(executor->currentPointIndex(), trajectory.points.size());

  const auto newestDue = [&](double playbackTime) {
    long newest = 0;
    while (newest + 1 < static_cast<long>(trajectory.points.size()) &&
           trajectory.points[static_cast<std::size_t>(newest + 1)].timeFromStart <= playbackTime) {
      ++newest;
    }
    return newest;
  };
  ASSERT_GE(log->sends.size(), 3u);
  EXPECT_EQ(log->sends.front().index, 0);
  EXPECT_EQ(log->sends.back().index, 39);
  bool skippedSeveral = false;
  for (std::size_t k = 1; k < log->sends.size(); ++k) {
    const SendLog::Send& send = log->sends[k];
    EXPECT_EQ(send.index, newestDue(send.playbackTime)) << "send " << k;
    EXPECT_GT(send.index, log->sends[k - 1].index) << "send " << k;
    // The clock went on through the ticks dropped while the previous send waited.
    if (k > 1 && send.playbackTime - log->sends[k - 1].playbackTime >= 0.06 - 1e-9) skippedSeveral = true;
  }
  EXPECT_TRUE(skippedSeveral);
  EXPECT_LT(log->sends.size(), trajectory.points.size() / 3);
  EXPECT_EQ(targetsReceived(), static_cast<std::int64_t>(log->sends.size()));

  delayTargetReplies(0ms);
  ASSERT_NO_FATAL_FAILURE(runUntil([&] { return executor->state() == TrajectoryExecutorState::completed; }));
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(errors.empty());
}

TEST_F(TrajectoryExecutorSimTest, ACompletedRunIsConfirmedAndItsStopSendsNothing) {
  const Trajectory trajectory = path(10, 0.02);
  const std::int64_t generation = ownerGeneration();
  ASSERT_NO_FATAL_FAILURE(execute(trajectory, 0.5));
  // Completion waits for the arm: the last point sent is not yet the end of the run.
  ASSERT_NO_FATAL_FAILURE(runUntil([&] { return executor->currentPointIndex() == trajectory.points.size(); }));
  EXPECT_EQ(executor->state(), TrajectoryExecutorState::running);
  EXPECT_EQ(completions, 0);
  ASSERT_NO_FATAL_FAILURE(runUntil([&] { return executor->state() == TrajectoryExecutorState::completed; }));

  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(lastOperation()->state, "SUCCEEDED");
  EXPECT_EQ(sim->arm(0).stopState(), "CONFIRMED");
  EXPECT_EQ(ownerGeneration(), generation + 1);  // released once the end was confirmed
  EXPECT_EQ(executor->targetSession(), nullptr);
  EXPECT_FALSE(executor->playbackTimerActive());

  // The arm holds the completed end: the stop needs no command.
  const std::int64_t revision = coordinator->commandRevision();
  const std::int64_t received = targetsReceived();
  const Background stopped(executor->stop());
  ASSERT_TRUE(waitUntil([&] { return stopped.done(); }));
  EXPECT_EQ(stopped.result(), true);
  EXPECT_EQ(coordinator->commandRevision(), revision);
  EXPECT_EQ(coordinator->pendingReplyCount(), 0u);
  EXPECT_EQ(targetsReceived(), received);
  EXPECT_EQ(executor->state(), TrajectoryExecutorState::idle);
  EXPECT_EQ(executor->trajectory(), nullptr);
  EXPECT_EQ(executor->currentPointIndex(), 0u);
  EXPECT_EQ(executor->speedScale(), 0.5);  // the next run starts at the speed last chosen
  EXPECT_TRUE(errors.empty());
}

TEST_F(TrajectoryExecutorSimTest, AStopAfterAnotherMotionReplacedTheCompletedEndIsNotConfirmed) {
  ASSERT_NO_FATAL_FAILURE(execute(path(3, 0.02)));
  ASSERT_NO_FATAL_FAILURE(runUntil([&] { return executor->state() == TrajectoryExecutorState::completed; }));
  const Background moved(coordinator->send(jointMove(0, 0.05), QStringLiteral("tessel_gui:manual_joint:1")));
  ASSERT_NO_FATAL_FAILURE(runUntil([&] { return moved.done(); }));
  ASSERT_FALSE(moved.error()) << moved.failureReason().toStdString();

  const Background stopped(executor->stop());
  ASSERT_TRUE(waitUntil([&] { return stopped.done(); }));
  EXPECT_EQ(stopped.result(), false);
  EXPECT_EQ(executor->state(), TrajectoryExecutorState::error);
  EXPECT_EQ(errors, std::vector<QString>{QStringLiteral("停止未得到设备确认: 轨迹终点已被其他目标取代，无法确认运动已结束。")});
}

// A refused point: with the earlier target still in force the owner keeps the arm, otherwise it
// lets go. A refused first point closes the session of the failed start the same way.
TEST_F(TrajectoryExecutorSimTest, ARefusedPointReleasesTheOwnerUnlessTheArmKeepsItsEarlierTarget) {
  struct Case {
    const char* reason;
    bool firstPoint;
    bool ownerKept;
  } cases[] = {
      {"ik_unreachable", false, true},
      {"fault_active", false, false},
      {"ik_unreachable", true, true},
      {"fault_active", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reason) + (c.firstPoint ? " on the first point" : " mid-run"));
    errors.clear();
    const Trajectory trajectory = path(30, 0.02);
    const std::int64_t generation = ownerGeneration();
    if (c.firstPoint) {
      sim->rejectRequests("move_once", c.reason, 1);
      const Background started(executor->execute(trajectory));
      ASSERT_TRUE(waitUntil([&] { return started.done(); }));
      EXPECT_EQ(started.failureReason(), QString::fromLatin1(c.reason));
      EXPECT_EQ(executor->targetSession(), nullptr);  // no session left open behind the failed start
      EXPECT_NE(executor->state(), TrajectoryExecutorState::running);
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_NO_FATAL_FAILURE(execute(trajectory));
      ASSERT_NO_FATAL_FAILURE(step());
      ASSERT_NO_FATAL_FAILURE(step());
      sim->rejectRequests("move_once", c.reason, 1);
      for (int i = 0; i < 5 && executor->state() == TrajectoryExecutorState::running; ++i) ASSERT_NO_FATAL_FAILURE(step());
      ASSERT_EQ(executor->state(), TrajectoryExecutorState::error);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].startsWith(core::describeArmCommandError(QString::fromLatin1(c.reason)))) << errors[0].toStdString();
      EXPECT_FALSE(executor->playbackTimerActive());
      EXPECT_NE(executor->targetSession(), nullptr);  // a later stop closes it
      // Nothing more is sent.
      const std::size_t sent = log->sends.size();
      ASSERT_NO_FATAL_FAILURE(step());
      EXPECT_EQ(log->sends.size(), sent);
    }
    EXPECT_EQ(ownerGeneration(), c.ownerKept ? generation : generation + 1);

    const Background stopped(executor->stop());
    ASSERT_NO_FATAL_FAILURE(runUntil([&] { return stopped.done(); }));
    EXPECT_EQ(stopped.result(), true) << stopped.failureReason().toStdString();
    EXPECT_EQ(executor->state(), TrajectoryExecutorState::idle);
    EXPECT_EQ(sim->arm(0).stopState(), "CONFIRMED");
    sim->clearRequestFaults();
  }
}

TEST_F(TrajectoryExecutorSimTest, APauseCreditsTheTimeSinceTheLastTickAndTheResumeSkipsThePausedInterval) {
  const Trajectory trajectory = path(400, 0.02);
  ASSERT_NO_FATAL_FAILURE(execute(trajectory, 0.5));
  for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(step());
  // A wall-clock step (a time-zone change, NTP) neither jumps nor freezes the playback.
  double before = executor->playbackTime();
  clock.setWallMicros(clock.wallMicros() + 3'600'000'000LL);
  ASSERT_NO_FATAL_FAILURE(step());
  EXPECT_DOUBLE_EQ(executor->playbackTime(), before + 0.010);
  clock.setWallMicros(clock.wallMicros() - 7'200'000'000LL);
  ASSERT_NO_FATAL_FAILURE(step());
  EXPECT_DOUBLE_EQ(executor->playbackTime(), before + 0.020);

  // 10 ms after the last tick, at half speed: 5 ms of trajectory time. Two pauses share one
  // cancellation; while it runs the application's clock stands still.
  ASSERT_NO_FATAL_FAILURE(step(10ms));
  before = executor->playbackTime();
  const std::int64_t generation = ownerGeneration();
  const std::shared_ptr<core::ArmTargetSession> paused = executor->targetSession();
  const Background first(executor->pause());
  const Background second(executor->pause());
  EXPECT_FALSE(executor->playbackTimerActive());
  executor->resume();  // still running until the pause is confirmed: nothing happens
  ASSERT_NO_FATAL_FAILURE(runUntil([&] { return first.done() && second.done(); }, false));
  EXPECT_EQ(first.result(), true);
  EXPECT_EQ(second.result(), true);
  EXPECT_EQ(executor->state(), TrajectoryExecutorState::paused);
  EXPECT_DOUBLE_EQ(executor->playbackTime(), before + 0.005);
  EXPECT_EQ(executor->targetSession(), nullptr);
  EXPECT_TRUE(paused->closed());
  EXPECT_NE(lastOperation()->state, "RUNNING");
  EXPECT_EQ(ownerGeneration(), generation + 1);

  // Ten seconds later: the playback goes on from where it stood, in a new session.
  clock.advance(10s);
  const std::size_t sent = log->sends.size();
  executor->resume();
  EXPECT_EQ(executor->state(), TrajectoryExecutorState::running);
  ASSERT_NO_FATAL_FAILURE(step());
  EXPECT_DOUBLE_EQ(executor->playbackTime(), before + 0.015);
  ASSERT_EQ(log->sends.size(), sent + 1);
  EXPECT_DOUBLE_EQ(log->sends.back().playbackTime, before + 0.015);
  ASSERT_NE(executor->targetSession(), nullptr);
  EXPECT_NE(executor->targetSession(), paused);

  // A stop during a pause takes over: the pause reports false, the stop stops.
  const Background pausing(executor->pause());
  const Background stopping(executor->stop());
  ASSERT_NO_FATAL_FAILURE(runUntil([&] { return pausing.done() && stopping.done(); }, false));
  EXPECT_EQ(pausing.result(), false);
  EXPECT_EQ(stopping.result(), true);
  EXPECT_EQ(executor->state(), TrajectoryExecutorState::idle);
  EXPECT_EQ(sim->arm(0).stopState(), "CONFIRMED");
  EXPECT_TRUE(errors.empty());
}

TEST_F(TrajectoryExecutorSimTest, ASeekMovesThePlaybackWhileRunningAndWhilePaused) {
  const Trajectory trajectory = path(25, 0.015);
  ASSERT_NO_FATAL_FAILURE(execute(trajectory));
  ASSERT_NO_FATAL_FAILURE(step());
  ASSERT_NO_FATAL_FAILURE(step());
  EXPECT_EQ(log->sends.back().index, 1);

  // Running: the next tick sends the newest point due 20 ms after the sought one.
  executor->seek(0.5);
  EXPECT_EQ(executor->currentPointIndex(), 12u);
  EXPECT_EQ(executor->playbackTime(), trajectory.points[12].timeFromStart);
  ASSERT_NO_FATAL_FAILURE(step());
  EXPECT_EQ(log->sends.back().index, 13);
  EXPECT_EQ(executor->currentPointIndex(), 14u);

  executor->seek(-1);
  EXPECT_EQ(executor->currentPointIndex(), 0u);
  executor->seek(2);
  EXPECT_EQ(executor->currentPointIndex(), 24u);
  EXPECT_EQ(executor->playbackTime(), trajectory.totalDuration());
  try {
    executor->seek(kNaN);
    ADD_FAILURE() << "a NaN progress was taken";
  } catch (const core::ArgumentError& e) {
    EXPECT_EQ(e.name(), "progress");
    EXPECT_EQ(e.message(), "must be finite");
  }
  executor->seek(0.1);  // 2.4 -> point 2

  // Paused: the position takes effect on resume.
  const Background paused(executor->pause());
  ASSERT_NO_FATAL_FAILURE(runUntil([&] { return paused.done(); }, false));
  ASSERT_EQ(paused.result(), true);
  const std::size_t sent = log->sends.size();
  executor->seek(0.25);
  EXPECT_EQ(executor->currentPointIndex(), 6u);
  EXPECT_EQ(executor->playbackTime(), trajectory.points[6].timeFromStart);
  clock.advance(1s);
  EXPECT_EQ(log->sends.size(), sent);
  executor->resume();
  ASSERT_NO_FATAL_FAILURE(step());
  ASSERT_EQ(log->sends.size(), sent + 1);
  EXPECT_EQ(log->sends.back().index, 7);
}

TEST_F(TrajectoryExecutorSimTest, ASpeedChangeCreditsTheTimeSinceTheLastTickAtTheOldScale) {
  ASSERT_NO_FATAL_FAILURE(execute(path(200, 0.02)));
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(step());
  ASSERT_NO_FATAL_FAILURE(step(10ms));
  const double before = executor->playbackTime();
  int notified = 0;
  QObject::connect(executor.get(), &AdaptiveTrajectoryExecutor::changed, [&] { ++notified; });
  executor->setSpeedScale(0.5);
  EXPECT_EQ(notified, 1);
  EXPECT_DOUBLE_EQ(executor->playbackTime(), before + 0.010);  // 10 ms at 1.0
  ASSERT_NO_FATAL_FAILURE(step(10ms));                          // the tick, 10 ms later
  EXPECT_DOUBLE_EQ(executor->playbackTime(), before + 0.015);  // 10 ms at 0.5
  ASSERT_NO_FATAL_FAILURE(step());
  EXPECT_DOUBLE_EQ(executor->playbackTime(), before + 0.025);
  EXPECT_EQ(executor->targetSession()->requirements().value("speed_scale", 0.0), 0.5);

  for (const double bad : {0.05, 1.5, 0.0999}) {
    try {
      executor->setSpeedScale(bad);
      ADD_FAILURE() << bad << " was taken";
    } catch (const core::ArgumentError& e) {
      EXPECT_EQ(e.name(), "scale");
      EXPECT_EQ(e.message(), "must be in the range 0.1 to 1.0");
    }
  }
  EXPECT_THROW(executor->setSpeedScale(kNaN), core::ArgumentError);
  executor->setSpeedScale(0.1);
  executor->setSpeedScale(1.0);
  EXPECT_EQ(executor->speedScale(), 1.0);
  EXPECT_THROW(runTask(executor->execute(path(3, 0.02))), core::StateError);
}

TEST_F(TrajectoryExecutorSimTest, AnExecutorDisposedMidSendStopsTheArmAndReleasesTheOwner) {
  ASSERT_NO_FATAL_FAILURE(execute(path(100, 0.02)));
  ASSERT_NO_FATAL_FAILURE(step());
  delayTargetReplies(50ms);
  ASSERT_NO_FATAL_FAILURE(step());
  ASSERT_TRUE(executor->tickInFlight());
  const std::int64_t generation = ownerGeneration();
  int notified = 0;
  QObject::connect(executor.get(), &AdaptiveTrajectoryExecutor::changed, [&] { ++notified; });

  executor->dispose();
  EXPECT_TRUE(executor->disposed());
  EXPECT_FALSE(executor->playbackTimerActive());
  executor.reset();  // the page goes while the send still waits
  const std::int64_t received = targetsReceived();
  ASSERT_NO_FATAL_FAILURE(runUntil([&] { return ownerGeneration() > generation; }));
  ASSERT_NO_FATAL_FAILURE(runUntil([&] { return lastOperation()->state == "CANCELED"; }));
  EXPECT_EQ(sim->arm(0).stopState(), "CONFIRMED");
  for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(step());
  EXPECT_EQ(targetsReceived(), received);  // no tick sends any more
  EXPECT_EQ(notified, 0);
}

TEST_F(TrajectoryExecutorSimTest, ExecuteRefusesInOrderAndAnArmWithoutToolIdGetsNothing) {
  const Trajectory good = path(5, 0.02);
  const auto with = [&](std::function<void(Trajectory&)> change) {
    Trajectory t = good;
    change(t);
    return t;
  };
  struct Case {
    const char* what;
    Trajectory trajectory;
    double scale;
    QString error;
  } cases[] = {
      {"empty before a bad scale", Trajectory(), kNaN, "Invalid argument(s): Trajectory is empty"},
      {"scale below", good, 0.09, "Invalid argument (initialSpeedScale): must be finite and in the range 0.1 to 1.0: 0.09"},
      {"scale above", good, 1.01, "Invalid argument (initialSpeedScale): must be finite and in the range 0.1 to 1.0: 1.01"},
      {"infinite scale before bad points", with([](Trajectory& t) { t.points[1].qx = kNaN; }),
       std::numeric_limits<double>::infinity(),
       "Invalid argument (initialSpeedScale): must be finite and in the range 0.1 to 1.0: Infinity"},
      {"non-finite data", with([](Trajectory& t) { t.points[2].angularVelocity = kNaN; }), 1.0,
       "Invalid argument(s): Trajectory point 2 contains non-finite data"},
      {"disorder before a later NaN",
       with([](Trajectory& t) {
         t.points[1].timeFromStart = 0.5;
         t.points[3].z = kNaN;
       }),
       1.0, "Invalid argument(s): Trajectory point timestamps must be non-negative and ordered"},
      {"a negative first time", with([](Trajectory& t) { t.points[0].timeFromStart = -0.01; }), 0.1,
       "Invalid argument(s): Trajectory point timestamps must be non-negative and ordered"},
  };
  for (const Case& c : cases) {
    try {
      runTask(executor->execute(c.trajectory, c.scale));
      ADD_FAILURE() << c.what << ": taken";
    } catch (const std::exception& e) {
      EXPECT_EQ(QString::fromUtf8(e.what()), c.error) << c.what;
    }
    EXPECT_EQ(executor->state(), TrajectoryExecutorState::idle) << c.what;
    EXPECT_EQ(executor->trajectory(), nullptr) << c.what;
  }

  coordinator->rebindConnection(armConnection.copyWith({.eefName = QString()}));
  EXPECT_EQ(failureOf(executor->execute(with([](Trajectory& t) { t.points[2].timeFromStart = t.points[1].timeFromStart; }))).reason(),
            QStringLiteral("cartesian_tool_id_unadvertised"));
  EXPECT_EQ(executor->state(), TrajectoryExecutorState::idle);
  EXPECT_EQ(executor->targetSession(), nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(step());
  EXPECT_EQ(targetsReceived(), 0);
  EXPECT_TRUE(log->sends.empty());
}

}  // namespace
}  // namespace coordinator_test
