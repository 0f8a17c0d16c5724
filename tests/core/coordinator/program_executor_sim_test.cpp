// The program executor against the simulated controller over loopback, through the real
// coordinator on a connected arm: every block type run to its end, the speed scale of each move,
// gravity compensation kept and ended at the right blocks, a trajectory streamed at the speed
// mode's interval, stops in the middle of moves and streams, and the failures a run reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "core/models/block_program.h"
#include "core/models/device_config.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/arm_command/arm_motion_time.h"
#include "core/services/programs/program_executor.h"
#include "failure_of.h"
#include "platform/async/clock.h"
#include "platform/async/durations.h"
#include "platform/testing/test_support.h"
#include "tests/support/sim_arms.h"

namespace coordinator_test {
namespace {

using namespace std::chrono_literals;
using core::Block;
using core::BlockType;
using core::ProgramExecutor;
using Json = platform::ordered_json;
using testing_support::runTask;
using testing_support::spinFor;
using testing_support::waitUntil;

const QString kProgramOwner = QStringLiteral("tessel_gui:block_program:1:run:1");

// The arm's link with every request it sends kept, and a look at the arm at each send.
class RecordingLink : public core::RobotCommunicator {
 public:
  explicit RecordingLink(core::RobotCommunicatorPtr inner) : inner_(std::move(inner)) {}
  QCoro::Task<void> initialize(std::chrono::milliseconds timeout) override { return inner_->initialize(timeout); }
  QCoro::Task<void> sendRawText(QString text) override {
    const Json request = Json::parse(text.toStdString(), nullptr, false);
    if (request.is_object()) {
      sent.push_back(request);
      if (onSend) onSend(request);
    }
    return inner_->sendRawText(std::move(text));
  }
  platform::BroadcastStream<QString>& rawMessageStream() override { return inner_->rawMessageStream(); }
  core::RobotStateStream& stateStream() override { return inner_->stateStream(); }
  void startHeartbeatWith(const QString& armKey,
                          std::optional<platform::StateController<core::RobotLatency>> holder) override {
    inner_->startHeartbeatWith(armKey, std::move(holder));
  }
  void stopHeartbeat() override { inner_->stopHeartbeat(); }
  QCoro::Task<void> dispose() override { return inner_->dispose(); }

  // The "params" of every request of `method`, in order.
  std::vector<Json> paramsOf(const char* method) const {
    std::vector<Json> out;
    for (const Json& request : sent) {
      if (request.value("method", std::string()) == method) out.push_back(request.value("params", Json::object()));
    }
    return out;
  }

  std::vector<Json> sent;
  std::function<void(const Json&)> onSend;

 private:
  core::RobotCommunicatorPtr inner_;
};

class ProgramExecutorSimTest : public ::testing::Test, public testing_support::SimArms {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(start({.stateRateHz = 100.0, .armCount = 1, .gripperVelocity = 5.0}, &error)) << error.toStdString();
  }
  void TearDown() override {
    // Every run has ended before the fixture its callbacks use goes.
    EXPECT_TRUE(waitUntil([&] {
      return std::all_of(executors.begin(), executors.end(), [](const auto& e) { return e.expired(); });
    }, 20s));
    if (coordinator) runTask(coordinator->dispose());
    disposeLinks();
  }

  // The connect step: the bridge link, the session handshake, the arm's connection, its
  // coordinator; `edit` changes the connection the arm advertised.
  void connect(std::function<void(core::ArmConnection&)> edit = {}) {
    const testing_support::SimArmLink opened = runTask(openSession(0));
    link = std::make_shared<RecordingLink>(opened.link);
    core::ArmConnection connection = opened.connection;
    if (edit) edit(connection);
    coordinator = core::ArmCommandCoordinator::create(link, connection, [] { return true; });
    ASSERT_TRUE(waitUntil([&] { return coordinator->lastStateFrame() != nullptr; }));
  }

  // An executor of the working copy of `blocks` (written as file text and read back, as a run
  // makes it), recording its reports.
  std::shared_ptr<ProgramExecutor> executorFor(const std::vector<Block>& blocks, const QString& speedMode = "normal",
                                               int controlModeCode = 1) {
    const core::Program program(QStringLiteral("p"), QStringLiteral("程序"), QStringLiteral("测试"), std::nullopt, blocks);
    const core::Program working = core::Program::deserialize(program.serialize());
    ProgramExecutor::Setup setup;
    setup.ownerId = kProgramOwner;
    setup.isCurrent = [this] { return current; };
    setup.blocks = working.blocks();
    setup.coordinator = coordinator;
    setup.speedMode = speedMode;
    setup.controlModeCode = controlModeCode;
    setup.deviceConfig = deviceConfig;
    setup.savedTrajectories = library;
    setup.onStart = [this] { ++started; };
    setup.onBlockStart = [this](int index) {
      blockStarts.push_back(index);
      jointsAtBlockStart.push_back(joints());
      posesAtBlockStart.push_back(sim->arm(0).eefPoseJson());
      gravityAtBlockStart.push_back(gravityRunning());
    };
    setup.onComplete = [this] {
      ++completed;
      gravityAtComplete = gravityRunning();
    };
    setup.onError = [this](const QString& message) { errors.push_back(message); };
    const auto executor = ProgramExecutor::create(std::move(setup));
    executors.push_back(executor);
    return executor;
  }

  std::vector<double> joints() const {
    const auto q = sim->arm(0).jointPositions();
    return std::vector<double>(q.data(), q.data() + q.size());
  }
  std::vector<double> initialPose() const { return sim->arm(0).initialPose(); }
  // The end effector's position in the newest state frame.
  double eefPosition() const {
    const auto& frame = coordinator->lastStateFrame();
    if (!frame || !frame->isState()) return -1.0;
    return frame->map().value("end_effector", Json::object()).value("position", -1.0);
  }
  // The arm's gravity-compensation operations, by sequence.
  std::vector<const arm_sim::SimArm::Operation*> gravityOperations() const {
    std::vector<const arm_sim::SimArm::Operation*> out;
    for (std::int64_t seq = 1; sim->arm(0).operation(seq) != nullptr; ++seq) {
      if (sim->arm(0).operation(seq)->kind == arm_sim::SimArm::OpKind::Gravity) out.push_back(sim->arm(0).operation(seq));
    }
    return out;
  }
  bool gravityRunning() const {
    for (const auto* op : gravityOperations()) {
      if (!arm_sim::isTerminalState(op->state)) return true;
    }
    return false;
  }
  std::vector<double> speedScales() const {
    std::vector<double> out;
    for (const Json& params : link->paramsOf("move_once")) out.push_back(params["requirements"]["speed_scale"].get<double>());
    return out;
  }
  bool finished() const { return completed > 0 || !errors.empty(); }

  static Block moveJoint(const QString& id, int joint, double position) {
    return Block(id, BlockType::moveJoint, Json{{"jointId", joint}, {"position", position}});
  }
  static Block speed(const QString& id, const char* mode) { return Block(id, BlockType::setSpeed, Json{{"mode", mode}}); }
  // A trajectory from the initial pose, joint 1 moved by each of `offsets`.
  core::JointTrajectoryEntry trajectory(const QString& name, const std::vector<double>& offsets) const {
    core::JointFrames frames;
    for (double offset : offsets) {
      std::vector<double> q = initialPose();
      q[0] += offset;
      frames.push_back(q);
    }
    return core::JointTrajectoryEntry{name, std::make_shared<const core::JointFrames>(frames)};
  }

  static void expectNear(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance,
                         const char* what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " J" << i + 1;
  }

  std::shared_ptr<RecordingLink> link;
  std::shared_ptr<core::ArmCommandCoordinator> coordinator;
  bool current = true;
  core::DeviceConfig deviceConfig;
  std::vector<core::JointTrajectoryEntry> library;
  int started = 0;
  int completed = 0;
  bool gravityAtComplete = false;
  std::vector<int> blockStarts;
  std::vector<std::vector<double>> jointsAtBlockStart;
  std::vector<Json> posesAtBlockStart;
  std::vector<bool> gravityAtBlockStart;
  std::vector<QString> errors;
  std::vector<std::weak_ptr<ProgramExecutor>> executors;
};

TEST_F(ProgramExecutorSimTest, AProgramOfEveryBlockTypeRunsToCompletion) {
  connect();
  const std::vector<double> initial = initialPose();
  const Json home = sim->arm(0).eefPoseJson();  // the tool's pose at the initial joints
  library = {trajectory(QStringLiteral("other"), {0.3}), trajectory(QStringLiteral("wave"), {0.05, 0.1, 0.15})};
  const std::vector<Block> blocks = {
      moveJoint("j1", 1, 0.15),
      Block("pair", BlockType::moveJoint, Json{{"allJoints", {{"3", 0.6}, {"2", -0.3}}}}),
      Block("pose", BlockType::moveToPose,
            Json{{"x", home["x"]}, {"y", home["y"]}, {"z", home["z"]}, {"qw", home["qw"]}, {"qx", home["qx"]},
                 {"qy", home["qy"]}, {"qz", home["qz"]}}),
      Block("grip", BlockType::gripper, Json{{"position", 0.25}}),
      Block("pause", BlockType::wait, Json{{"seconds", 0.05}}),
      Block("float", BlockType::zeroGravity),
      Block("zero", BlockType::backToZero),
      speed("fast", "sport"),
      Block("initial", BlockType::backToInitial),
      Block("replay", BlockType::playTrajectory, Json{{"trajectoryName", "wave"}, {"trajectoryIndex", 7}}),
  };
  const auto executor = executorFor(blocks);
  executor->run();
  ASSERT_TRUE(waitUntil([&] { return finished(); }, 60s));
  EXPECT_TRUE(errors.empty()) << errors.front().toStdString();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(blockStarts, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // Each block's end, seen when the next one starts.
  std::vector<double> expected = initial;
  expected[0] = 0.15;
  expectNear(jointsAtBlockStart[1], expected, 0.03, "after moveJoint");
  expected[1] = -0.3;
  expected[2] = 0.6;
  expectNear(jointsAtBlockStart[2], expected, 0.03, "after allJoints");
  for (const char* axis : {"x", "y", "z"}) {
    EXPECT_NEAR(posesAtBlockStart[3][axis].get<double>(), home[axis].get<double>(), 0.01) << "after moveToPose " << axis;
  }
  EXPECT_FALSE(gravityAtBlockStart[5]);
  EXPECT_TRUE(gravityAtBlockStart[6]);  // zeroGravity leaves the arm floating until backToZero
  expectNear(jointsAtBlockStart[7], std::vector<double>(6, 0.0), 0.03, "after backToZero");
  expectNear(jointsAtBlockStart[9], initial, 0.03, "after backToInitial");
  expected = initial;
  expected[0] += 0.15;
  expectNear(joints(), expected, 0.03, "after the trajectory");
  EXPECT_NEAR(eefPosition(), deviceConfig.gripperPercentToPosition(0.25), 0.02);

  // The pose move went to the tool id the arm advertised; the gripper command had the position.
  const std::vector<Json> moves = link->paramsOf("move_once");
  ASSERT_GE(moves.size(), 7u);
  EXPECT_EQ(moves[2]["target"]["type"], "POSE");
  EXPECT_EQ(QString::fromStdString(moves[2]["target"]["tool_id"].get<std::string>()), coordinator->connection().eefName);
  // The completed run let go of everything and released its owner.
  EXPECT_FALSE(gravityRunning());
  EXPECT_FALSE(executor->hasPendingStop());
  EXPECT_FALSE(executor->running());
  EXPECT_EQ(coordinator->_ownerGeneration(kProgramOwner), 1);
}

TEST_F(ProgramExecutorSimTest, EachMoveUsesTheScaleOfItsSpeedModeAndCartesianPosesAQuarter) {
  connect();
  const Json home = sim->arm(0).eefPoseJson();
  const std::vector<Block> blocks = {
      moveJoint("a", 1, 0.05),
      speed("s1", "safe"),
      moveJoint("b", 1, 0.0),
      Block("pose", BlockType::moveToPose,
            Json{{"x", home["x"]}, {"y", home["y"]}, {"z", home["z"]}, {"qw", home["qw"]}, {"qx", home["qx"]},
                 {"qy", home["qy"]}, {"qz", home["qz"]}, {"planMode", "cartesian"}}),
      speed("s2", "sport"),
      moveJoint("c", 1, 0.05),
      Block("joint-pose", BlockType::moveToPose,
            Json{{"x", home["x"]}, {"y", home["y"]}, {"z", home["z"]}, {"qw", home["qw"]}, {"qx", home["qx"]},
                 {"qy", home["qy"]}, {"qz", home["qz"]}}),
  };
  const auto executor = executorFor(blocks, "normal", 4);
  executor->run();
  ASSERT_TRUE(waitUntil([&] { return finished(); }, 30s));
  ASSERT_TRUE(errors.empty()) << errors.front().toStdString();
  EXPECT_EQ(speedScales(), (std::vector<double>{0.5, 0.15, 0.25, 1.0, 1.0}));
  std::vector<Json> requirements;
  for (const Json& params : link->paramsOf("move_once")) requirements.push_back(params["requirements"]);
  EXPECT_EQ(requirements[0]["mode"], 4);
  EXPECT_EQ(requirements[0]["path"], "JOINT");
  EXPECT_EQ(requirements[2]["mode"], 1);  // a Cartesian plan runs in mode 1 whatever the control mode
  EXPECT_EQ(requirements[2]["path"], "CARTESIAN");
  EXPECT_EQ(requirements[4]["mode"], 4);
  EXPECT_EQ(requirements[4]["path"], "JOINT");
}

TEST_F(ProgramExecutorSimTest, GravityCompensationLastsThroughWaitAndSetSpeedAndEndsConfirmedBeforeTheNextMove) {
  connect();
  std::vector<bool> gravityAtMove;
  link->onSend = [&](const Json& request) {
    if (request.value("method", std::string()) == "move_once") gravityAtMove.push_back(gravityRunning());
  };
  const auto executor = executorFor({Block("float", BlockType::zeroGravity), Block("pause", BlockType::wait, Json{{"seconds", 0.1}}),
                                     speed("fast", "sport"), moveJoint("move", 1, 0.1), Block("float2", BlockType::zeroGravity)});
  executor->run();
  ASSERT_TRUE(waitUntil([&] { return finished(); }, 30s));
  ASSERT_TRUE(errors.empty()) << errors.front().toStdString();
  EXPECT_EQ(gravityAtBlockStart, (std::vector<bool>{false, true, true, true, false}));
  // The move went out only after the controller had confirmed the end of gravity compensation.
  EXPECT_EQ(gravityAtMove, std::vector<bool>{false});
  const auto gravity = gravityOperations();
  ASSERT_EQ(gravity.size(), 2u);
  EXPECT_EQ(gravity[0]->state, "CANCELED");
  // zeroGravity as the last block: cancelled and confirmed before the run completed.
  EXPECT_EQ(gravity[1]->state, "CANCELED");
  EXPECT_FALSE(gravityAtComplete);
  EXPECT_EQ(link->paramsOf("cancel_operation").size(), 2u);
  EXPECT_FALSE(executor->gravitySession());
  EXPECT_EQ(coordinator->_ownerGeneration(kProgramOwner), 1);
}

TEST_F(ProgramExecutorSimTest, AFailedGravityCancelKeepsTheSessionAndTheNextStopAsksAgain) {
  connect();
  const auto executor = executorFor({Block("float", BlockType::zeroGravity), Block("pause", BlockType::wait, Json{{"seconds", 0.3}})});
  executor->run();
  ASSERT_TRUE(waitUntil([&] { return blockStarts.size() == 2; }));
  ASSERT_TRUE(executor->gravitySession());
  sim->rejectRequests("cancel_operation", "operation_busy");
  EXPECT_FALSE(runTask(executor->stop()));
  EXPECT_TRUE(executor->gravitySession());
  EXPECT_TRUE(executor->hasPendingStop());
  EXPECT_TRUE(gravityRunning());
  EXPECT_EQ(coordinator->_ownerGeneration(kProgramOwner), 0);  // not released
  // The failed request was let go: the next stop sends a new one, and it holds.
  EXPECT_TRUE(runTask(executor->stop()));
  EXPECT_EQ(link->paramsOf("cancel_operation").size(), 2u);
  EXPECT_FALSE(gravityRunning());
  EXPECT_FALSE(executor->gravitySession());
  EXPECT_EQ(coordinator->_ownerGeneration(kProgramOwner), 1);
  EXPECT_TRUE(runTask(executor->stop()));  // nothing left: no further request
  EXPECT_EQ(link->paramsOf("cancel_operation").size(), 2u);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(completed, 0);
}

TEST_F(ProgramExecutorSimTest, AWaitOfZeroSecondsCompletes) {
  connect();
  const auto executor = executorFor({Block("pause", BlockType::wait, Json{{"seconds", 0}})});
  executor->run();
  ASSERT_TRUE(waitUntil([&] { return finished(); }));
  EXPECT_EQ(completed, 1);
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(link->paramsOf("move_once").empty());
}

TEST_F(ProgramExecutorSimTest, ATrajectoryStreamsItsPointsAtTheSpeedModesInterval) {
  connect();
  platform::ScopedDurationOverride fastPolls(core::kArmOperationPollInterval, 0ms);
  library = {trajectory(QStringLiteral("wave"), {0.02, 0.04, 0.06, 0.08})};
  platform::ManualClock clock;
  platform::ScopedClockOverride useClock(clock);
  struct Case {
    const char* mode;
    std::chrono::milliseconds interval;
  } cases[] = {{"safe", 120ms}, {"normal", 100ms}, {"sport", 50ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    completed = 0;
    errors.clear();
    link->sent.clear();
    const auto executor = executorFor({speed("speed", c.mode), Block("replay", BlockType::playTrajectory,
                                                                     Json{{"trajectoryIndex", 0}})});
    executor->run();
    // The setSpeed block has ended and the next one waits for its delay.
    ASSERT_TRUE(waitUntil([&] { return executor->currentIndex() == 1 && clock.pendingTimers() > 0; }));
    clock.advance(core::kProgramNextBlockDelay.get());
    // The first point is a waited move; then each further point is one target, sent when the
    // interval after the one before has passed, and not earlier.
    ASSERT_TRUE(waitUntil([&] { return link->paramsOf("move_once").size() == 2; }, 20s));
    for (std::size_t sent = 2; sent < 4; ++sent) {
      // The target's reply has come and the pause after it runs.
      ASSERT_TRUE(waitUntil([&] { return coordinator->pendingReplyCount() == 0 && clock.pendingTimers() > 0; }));
      clock.advance(c.interval - 1ms);
      spinFor(30ms);
      ASSERT_EQ(link->paramsOf("move_once").size(), sent);
      clock.advance(1ms);
      ASSERT_TRUE(waitUntil([&] { return link->paramsOf("move_once").size() == sent + 1; }));
    }
    ASSERT_TRUE(waitUntil([&] { return coordinator->pendingReplyCount() == 0 && clock.pendingTimers() > 0; }));
    clock.advance(c.interval);
    // The arm reaches the last point; the run completes after the delay that follows a block.
    ASSERT_TRUE(waitUntil([&] { return executor->currentIndex() == 2 && clock.pendingTimers() > 0; }, 20s));
    clock.advance(core::kProgramNextBlockDelay.get());
    ASSERT_TRUE(waitUntil([&] { return finished(); }));
    EXPECT_TRUE(errors.empty()) << errors.front().toStdString();
    const std::vector<Json> moves = link->paramsOf("move_once");
    ASSERT_EQ(moves.size(), 4u);
    const double scale = ProgramExecutor::_speedScaleForMode(QString::fromLatin1(c.mode));
    for (std::size_t i = 0; i < moves.size(); ++i) {
      EXPECT_EQ(moves[i]["target"]["q_rad"], Json(library[0].points->at(i))) << i;
      EXPECT_EQ(moves[i]["requirements"]["speed_scale"], scale) << i;
    }
    std::vector<double> last = library[0].points->back();
    expectNear(joints(), last, 0.03, "at the last point");
    EXPECT_FALSE(executor->trajectorySession());
  }
}

TEST_F(ProgramExecutorSimTest, AStopDuringAWaitedMoveEndsTheRunQuietly) {
  connect();
  // What the coordinator reports as the arm's last failure (the banner over the pages).
  std::vector<QString> reported;
  coordinator->rebindCallbacks([](const core::ArmCommandResult&) {},
                               [&](const core::ArmCommandException& error) { reported.push_back(error.reason()); },
                               [] { return true; });
  const auto executor = executorFor({moveJoint("slow", 1, 1.0), moveJoint("never", 1, 0.0)}, "safe");
  executor->run();
  ASSERT_TRUE(waitUntil([&] { return coordinator->hasActiveOperation(kProgramOwner); }));
  EXPECT_TRUE(executor->hasPendingStop());
  EXPECT_TRUE(runTask(executor->stop()));
  spinFor(100ms);
  EXPECT_TRUE(errors.empty()) << errors.front().toStdString();
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(blockStarts, std::vector<int>{0});
  EXPECT_EQ(sim->arm(0).stopState(), "CONFIRMED");
  EXPECT_LT(joints()[0], 0.9);
  EXPECT_FALSE(executor->hasPendingStop());
  EXPECT_EQ(coordinator->_ownerGeneration(kProgramOwner), 1);
  // The operator's own stop is no failure of the arm.
  EXPECT_EQ(reported, std::vector<QString>{}) << reported.front().toStdString();
}

TEST_F(ProgramExecutorSimTest, AStopDuringBackToZeroEndsTheRunQuietly) {
  connect();
  const auto executor = executorFor({Block("zero", BlockType::backToZero), moveJoint("never", 1, 0.1)}, "safe");
  executor->run();
  ASSERT_TRUE(waitUntil([&] { return coordinator->hasActiveOperation(kProgramOwner); }));
  EXPECT_TRUE(runTask(executor->stop()));
  spinFor(100ms);
  EXPECT_TRUE(errors.empty()) << errors.front().toStdString();
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(sim->arm(0).stopState(), "CONFIRMED");
  EXPECT_GT(std::abs(joints()[2]), 0.1);  // stopped on the way
  EXPECT_EQ(link->paramsOf("move_once").size(), 1u);
}

TEST_F(ProgramExecutorSimTest, AStopDuringATrajectoryStreamEndsTheRunQuietly) {
  connect();
  // Two points far apart: the stream waits for the arm to reach the second one.
  library = {trajectory(QStringLiteral("far"), {0.0, 1.2})};
  const auto executor = executorFor({Block("replay", BlockType::playTrajectory, Json{{"trajectoryIndex", 0}}),
                                     moveJoint("never", 1, 0.0)}, "safe");
  executor->run();
  ASSERT_TRUE(waitUntil([&] { return executor->trajectorySession() && link->paramsOf("move_once").size() == 2; }, 20s));
  ASSERT_TRUE(waitUntil([&] { return joints()[0] > initialPose()[0] + 0.05; }));
  EXPECT_TRUE(executor->hasPendingStop());
  EXPECT_TRUE(runTask(executor->stop()));
  spinFor(100ms);
  EXPECT_TRUE(errors.empty()) << errors.front().toStdString();
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(sim->arm(0).stopState(), "CONFIRMED");
  EXPECT_LT(joints()[0], initialPose()[0] + 1.0);
  EXPECT_FALSE(executor->trajectorySession());
  EXPECT_FALSE(executor->hasPendingStop());
  EXPECT_EQ(link->paramsOf("move_once").size(), 2u);
}

TEST_F(ProgramExecutorSimTest, ARejectedMoveEndsTheRunWithItsDescription) {
  connect();
  const auto executor = executorFor({moveJoint("ok", 1, 0.05),
                                     Block("far", BlockType::moveToPose, Json{{"x", 1.5}, {"y", 0.0}, {"z", 0.2}}),
                                     moveJoint("never", 1, 0.0)});
  executor->run();
  ASSERT_TRUE(waitUntil([&] { return finished(); }, 20s));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].startsWith(core::describeArmCommandError(QStringLiteral("ik_unreachable")))) << errors[0].toStdString();
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(blockStarts, (std::vector<int>{0, 1}));
  EXPECT_FALSE(executor->running());
  // Nothing is left to stop; the stop lets the owner go.
  EXPECT_FALSE(executor->hasPendingStop());
  EXPECT_TRUE(runTask(executor->stop()));
  EXPECT_EQ(coordinator->_ownerGeneration(kProgramOwner), 1);
}

TEST_F(ProgramExecutorSimTest, AFailedStreamKeepsTheSessionForTheStop) {
  connect();
  platform::ScopedDurationOverride fastPolls(core::kArmOperationPollInterval, 0ms);
  library = {trajectory(QStringLiteral("wave"), {0.02, 0.04, 0.06})};
  platform::ManualClock clock;
  platform::ScopedClockOverride useClock(clock);
  const auto executor = executorFor({Block("replay", BlockType::playTrajectory, Json{{"trajectoryIndex", 0}})});
  executor->run();
  ASSERT_TRUE(waitUntil([&] { return link->paramsOf("move_once").size() == 2; }, 20s));
  sim->rejectRequests("move_once", "ik_unreachable");
  // Each pause between targets ends when its reply has come and its timer waits; on a busy
  // machine another timer may be the one waiting at first, so the clock moves on until the
  // rejected target ends the run.
  ASSERT_TRUE(waitUntil([&] {
    if (coordinator->pendingReplyCount() == 0 && clock.pendingTimers() > 0) clock.advance(100ms);
    return finished();
  }));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].startsWith(core::describeArmCommandError(QStringLiteral("ik_unreachable")))) << errors[0].toStdString();
  EXPECT_TRUE(executor->trajectorySession());
  EXPECT_TRUE(executor->hasPendingStop());
  EXPECT_TRUE(runTask(executor->stop()));
  EXPECT_FALSE(executor->hasPendingStop());
  EXPECT_EQ(coordinator->_ownerGeneration(kProgramOwner), 1);
}

TEST_F(ProgramExecutorSimTest, AStopWhoseCancelIsNeverConfirmedKeepsTheOwner) {
  connect();
  // The move's own limit bounds the wait for a stop that never comes.
  platform::ScopedDurationOverride shortMove(core::kProgramMoveTimeout, 2000ms);
  const auto executor = executorFor({moveJoint("slow", 1, 1.0)}, "safe");
  executor->run();
  ASSERT_TRUE(waitUntil([&] { return coordinator->hasActiveOperation(kProgramOwner); }));
  sim->setStopNeverConfirms(0, true);
  EXPECT_FALSE(runTask(executor->stop(), 20s));
  EXPECT_EQ(coordinator->_ownerGeneration(kProgramOwner), 0);
  spinFor(100ms);
  EXPECT_TRUE(errors.empty()) << errors.front().toStdString();
  EXPECT_EQ(completed, 0);
  sim->setStopNeverConfirms(0, false);
}

// The block page offers its run button again after a failed run only when hasPendingStop is
// false, and stops the previous run before a new one: a run that failed with something still in
// force reports it until a stop is confirmed, and every stop the controller refuses answers false.
TEST_F(ProgramExecutorSimTest, AFailedRunWithSomethingInForceReportsItUntilAStopIsConfirmed) {
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    QString speedMode;
    std::function<void()> before;  // before the run
  } cases[] = {
      // The move ran over what it needs, and the stop its wait commanded was refused: it may run on.
      {"a move that did not end in time", {moveJoint("slow", 1, 0.05)}, "safe",
       [this] {
         sim->setMotionSlowdown(0, 200.0);
         sim->rejectRequests("cancel_operation", "operation_busy");
       }},
      // The last block's gravity compensation could not be ended by the run itself.
      {"gravity compensation at the end", {Block("float", BlockType::zeroGravity)}, "normal",
       [this] { sim->rejectRequests("cancel_operation", "operation_busy"); }},
  };
  connect();
  platform::ScopedDurationOverride shortMove(core::kProgramMoveTimeout, 400ms);
  platform::ScopedDurationOverride noSlack(core::kArmMoveWaitSlack, 0ms);
  for (Case& c : cases) {
    errors.clear();
    completed = 0;
    sim->setMotionSlowdown(0, 1.0);
    c.before();
    const auto executor = executorFor(c.blocks, c.speedMode);
    executor->run();
    ASSERT_TRUE(waitUntil([&] { return finished(); }, 20s)) << c.name;
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_EQ(completed, 0) << c.name;
    EXPECT_FALSE(executor->running()) << c.name;
    EXPECT_TRUE(executor->hasPendingStop()) << c.name;
    const std::int64_t released = coordinator->_ownerGeneration(kProgramOwner);
    // Refused twice: each stop says so and keeps the owner.
    for (int attempt = 0; attempt < 2; ++attempt) {
      sim->rejectRequests("cancel_operation", "operation_busy");
      EXPECT_FALSE(runTask(executor->stop(), 20s)) << c.name;
      EXPECT_TRUE(executor->hasPendingStop()) << c.name;
      EXPECT_EQ(coordinator->_ownerGeneration(kProgramOwner), released) << c.name;
    }
    EXPECT_TRUE(runTask(executor->stop(), 20s)) << c.name;
    EXPECT_FALSE(executor->hasPendingStop()) << c.name;
    EXPECT_EQ(coordinator->_ownerGeneration(kProgramOwner), released + 1) << c.name;
    EXPECT_FALSE(gravityRunning()) << c.name;
  }
}

TEST_F(ProgramExecutorSimTest, RunsThatCannotGoOnReportTheirReason) {
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    QString speedMode;
    QString message;
  } cases[] = {
      {"unknown speed mode", {Block("w", BlockType::wait, Json{{"seconds", 0}})}, "turbo", "不支持的速度模式: turbo"},
      {"no trajectory", {Block("t", BlockType::playTrajectory)}, "normal", "未找到所选轨迹，请重新选择或重新录制"},
      {"index beyond the library, no name",
       {Block("t", BlockType::playTrajectory, Json{{"trajectoryIndex", 5}})},
       "normal",
       "未找到所选轨迹，请重新选择或重新录制"},
      {"name of no entry",
       {Block("t", BlockType::playTrajectory, Json{{"trajectoryName", "missing"}})},
       "normal",
       "未找到所选轨迹，请重新选择或重新录制"},
  };
  connect();
  library = {trajectory(QStringLiteral("wave"), {0.02})};
  for (Case& c : cases) {
    errors.clear();
    const auto executor = executorFor(c.blocks, c.speedMode);
    executor->run();
    ASSERT_TRUE(waitUntil([&] { return finished(); })) << c.name;
    EXPECT_EQ(errors, std::vector<QString>{c.message}) << c.name;
    EXPECT_FALSE(executor->hasPendingStop()) << c.name;
  }
  EXPECT_TRUE(link->paramsOf("move_once").empty());
}

TEST_F(ProgramExecutorSimTest, AnIndexedTrajectoryWinsOverItsNameAndANameStandsInForAMissingIndex) {
  connect();
  library = {trajectory(QStringLiteral("first"), {0.03}), trajectory(QStringLiteral("second"), {0.06})};
  for (const auto& [params, offset] : std::vector<std::pair<Json, double>>{
           {Json{{"trajectoryIndex", 0}, {"trajectoryName", "second"}}, 0.03},
           {Json{{"trajectoryIndex", 9}, {"trajectoryName", "second"}}, 0.06}}) {
    completed = 0;
    const auto executor = executorFor({Block("t", BlockType::playTrajectory, params)});
    executor->run();
    ASSERT_TRUE(waitUntil([&] { return finished(); }, 20s));
    ASSERT_TRUE(errors.empty()) << errors.front().toStdString();
    EXPECT_NEAR(joints()[0], initialPose()[0] + offset, 0.03) << params.dump();
    EXPECT_FALSE(executor->trajectorySession());  // one point: a single waited move, no stream
  }
}

TEST_F(ProgramExecutorSimTest, AStateFrameWithoutAJointFailsAJointMove) {
  connect();
  sim->setStateIncomplete(0, true);
  ASSERT_TRUE(waitUntil([&] {
    const auto& frame = coordinator->lastStateFrame();
    return frame && frame->isState() && frame->map().value("joints", Json::array()).size() == 5;
  }));
  const auto executor = executorFor({moveJoint("j", 1, 0.1)});
  executor->run();
  ASSERT_TRUE(waitUntil([&] { return finished(); }));
  EXPECT_EQ(errors, std::vector<QString>{QStringLiteral("设备状态未提供完整六轴目标")});
  EXPECT_TRUE(link->paramsOf("move_once").empty());
  sim->setStateIncomplete(0, false);
}

TEST_F(ProgramExecutorSimTest, AnArmWithoutInitialPoseCannotGoBackToIt) {
  connect([](core::ArmConnection& connection) { connection.initialJointPositionsRad.reset(); });
  const auto executor = executorFor({Block("initial", BlockType::backToInitial)});
  executor->run();
  ASSERT_TRUE(waitUntil([&] { return finished(); }));
  EXPECT_EQ(errors, std::vector<QString>{QStringLiteral("设备未发布初始姿态，请重新连接后重试")});
  EXPECT_TRUE(link->paramsOf("move_once").empty());
}

TEST_F(ProgramExecutorSimTest, ARunEndsWithoutReportWhenItsSessionIsNoLongerCurrent) {
  connect();
  const auto executor = executorFor({moveJoint("a", 1, 0.05), moveJoint("b", 1, 0.0)});
  executor->run();
  ASSERT_TRUE(waitUntil([&] { return coordinator->hasActiveOperation(kProgramOwner); }));
  current = false;
  ASSERT_TRUE(waitUntil([&] { return !coordinator->hasActiveOperation(kProgramOwner); }, 20s));
  spinFor(200ms);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(blockStarts, std::vector<int>{0});
  EXPECT_TRUE(runTask(executor->stop(false)));
}

}  // namespace
}  // namespace coordinator_test
