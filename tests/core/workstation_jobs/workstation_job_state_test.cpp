// The arm side of a workstation job page on the simulated controller: the primitives' commands as
// the controller receives them and the arm where they leave it, a move that misses its arrival
// time-out (cancelled and stopped before the page lets go), another arm selected during an
// execution, and the guards and the action runner.

#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/workstation_jobs/workstation_job_state.h"
#include "platform/async/wait_gate.h"
#include "platform/providers/providers.h"

#include "workstation_jobs_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace workstation_jobs_test {
namespace {

using core::PoseMatrix;
using core::WorkstationArmTaskPtr;
using core::WorkstationArrivalProfile;
using core::WorkstationMotionSettings;

// The tag goes into each JobState built below; the tests look for it in the requests' "owner" and
// ask the coordinator for active operations under it.
const QString kOwnerTag = QStringLiteral("tessel_gui:assembly:7");

// SetUp leaves the first arm connected, a begun task in `task` and a result in place. A test then
// captures settings, sends a coroutine through run() and reads what the simulated controller
// received.
class JobStateTest : public JobSimTest {
 public:
  void SetUp() override {
    useDeviceConfig(0, gripperConfig());
    connect(0);
    // poseMovedBy dereferences the pose without a check, so no test may start before the arm has
    // reported one.
    ASSERT_TRUE(stepUntil([&] { return operational(0) && pose(); }, 2s));
    state = std::make_unique<JobState>(container, kOwnerTag, core::WorkstationJobState::NoticeAtStart::clear);
    // Connected before start(), so that no label change goes unrecorded.
    QObject::connect(state.get(), &core::WorkstationJobState::changed, [this] {
      // `changed` carries no value, so the label is read back. An empty label is skipped and a
      // repeat of the last one adds no entry, which leaves only the order of distinct labels.
      if (state->busyLabel() && (labels.empty() || labels.back() != *state->busyLabel())) labels.push_back(*state->busyLabel());
    });
    state->start();
    task = state->_beginArmAction(true);
    ASSERT_TRUE(task);
    // Set after _beginArmAction, so that nothing this call discards can take the result with it;
    // the tests check whether it outlives an action.
    state->result = QStringLiteral("a scan of this arm");
  }
  // Members are destroyed in reverse order, so `labels` would go before `state`, whose signal
  // writes to it. Resetting here ends the state while the whole fixture is still alive.
  void TearDown() override { state.reset(); }

  std::optional<core::Pose> pose() {
    return container.read(core::endEffectorPoseByArmIdProvider).value(armId(0));
  }
  // The arm's pose now, moved by (dx, dy, dz) metres.
  PoseMatrix poseMovedBy(double dx, double dy, double dz) {
    // Rows come first and column 3 holds the translation, so the additions below leave the
    // rotation as it is.
    PoseMatrix m = *core::_poseToMatrix(pose());
    m[0][3] += dx;
    m[1][3] += dy;
    m[2][3] += dz;
    return m;
  }
  // The simulated arm's own end-effector position.
  std::array<double, 3> simPosition() {
    // Read from the simulator and not from the provider, so a check of where the arm stands does
    // not depend on the state the application received.
    const Json p = sim->arm(0).eefPoseJson();
    return {p["x"].get<double>(), p["y"].get<double>(), p["z"].get<double>()};
  }
  // The settings are a snapshot: a test that wants another speed mode has to set the provider
  // before it calls this.
  WorkstationMotionSettings settings() {
    return WorkstationMotionSettings::capture(platform::ProviderReader::reading(container), *task);
  }
  // The captures of a coroutine lambda live in the closure, not in the coroutine's frame, so the
  // body is handed over by value and moved into the action. The returned Background has to be kept
  // or finished by the caller.
  Background<void> run(std::function<QCoro::Task<void>()> body) {
    return Background<void>(state->_runAction(QStringLiteral("正在执行装配动作..."), std::move(body), task->coordinator, task));
  }

  std::unique_ptr<JobState> state;
  WorkstationArmTaskPtr task;
  std::vector<QString> labels;  // the busy labels in the order shown
};

TEST_F(JobStateTest, PrimitivesSendTheirCommandsUnderThePagesOwnerAndTheArmArrives) {
  const WorkstationMotionSettings s = settings();
  ASSERT_EQ(s.speedMode, QStringLiteral("normal"));
  // The move is about 6.2 cm long (the root of 0.03² + 0.02² + 0.05²), so its critical arrival
  // time-out is the 10 s minimum, well inside the 30 s given to the action.
  const PoseMatrix target = poseMovedBy(-0.03, 0.02, 0.05);
  const core::WorkstationMoveCommand expected = core::_buildMoveOncePoseCommandFromMatrix(target, s);
  JobState* page = state.get();
  WorkstationArmTaskPtr pinned = task;
  finish(run([page, pinned, s, target]() -> QCoro::Task<void> {
    co_await page->_enterNormalMode(pinned, s);
    co_await page->_moveToPose(pinned, s, true, WorkstationArrivalProfile::critical, QStringLiteral("移动到预抓取位"), target);
    co_await page->_sendGripperPercent(pinned, s, QStringLiteral("张开夹爪"), 0.5);
  }), 30s);

  EXPECT_EQ(state->error(), std::nullopt);
  EXPECT_FALSE(state->busy());
  EXPECT_EQ(state->busyLabel(), std::nullopt);
  // The first label is the runner's own and the others come from the primitives. The move shows
  // two, since its soft hold is a step of its own after the arrival.
  EXPECT_EQ(labels, (std::vector<QString>{"正在执行装配动作...", "正在切换到 Normal Mode...", "移动到预抓取位",
                                          "移动到预抓取位 · 重采样关节并保持", "张开夹爪"}));
  EXPECT_EQ(state->result, QStringLiteral("a scan of this arm"));
  EXPECT_TRUE(state->usedCoordinators().empty()) << "the owner is let go after the action";

  // Normal mode, the move, its soft hold and the gripper, as the controller got them.
  const std::vector<Json> holds = requestsOf("enable_hold");
  ASSERT_EQ(holds.size(), 2u);
  EXPECT_EQ(holds[0]["params"]["max_vel"], 10.0);
  EXPECT_EQ(holds[0]["params"]["max_acc"], 30.0);
  EXPECT_EQ(holds[0]["params"]["max_jerk"], 50.0);
  // The soft hold has 0.35 of the normal velocity and acceleration (10 to 3.5, 30 to 10.5) and a
  // fifth of the jerk (50 to 10).
  EXPECT_DOUBLE_EQ(holds[1]["params"]["max_vel"].get<double>(), 3.5);
  EXPECT_DOUBLE_EQ(holds[1]["params"]["max_acc"].get<double>(), 10.5);
  EXPECT_DOUBLE_EQ(holds[1]["params"]["max_jerk"].get<double>(), 10.0);
  const std::vector<Json> moves = requestsOf("move_once");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0]["params"]["target"], expected.command["target"]) << moves[0].dump();
  EXPECT_EQ(moves[0]["params"]["requirements"]["speed_scale"], 0.5);
  EXPECT_EQ(moves[0]["params"]["requirements"]["path"], "JOINT");
  const std::vector<Json> grippers = requestsOf("set_gripper");
  ASSERT_EQ(grippers.size(), 1u);
  EXPECT_DOUBLE_EQ(grippers[0]["params"]["target_pos"].get<double>(), gripperConfig().gripperPercentToPosition(0.5));
  for (const Json& request : requests) {
    if (request.contains("owner")) EXPECT_EQ(request["owner"], kOwnerTag.toStdString()) << request.dump();
  }

  // The arm stands at the pose.
  const std::array<double, 3> at = simPosition();
  // The tolerance of 2 cm is less than the 5 cm climb, so an arm that never moved would fail on z.
  EXPECT_NEAR(at[0], target[0][3], 0.02);
  EXPECT_NEAR(at[1], target[1][3], 0.02);
  EXPECT_NEAR(at[2], target[2][3], 0.02);
  EXPECT_TRUE(standingStill(0));
}

TEST_F(JobStateTest, AMoveThatMissesItsArrivalTimeIsCancelledAndTheArmStoppedBeforeThePageLetsGo) {
  const WorkstationMotionSettings s = settings();
  const PoseMatrix target = poseMovedBy(0.0, 0.04, 0.04);
  // Set before the action starts. The move is about 5.7 cm, for which a transit has its minimum
  // time-out of 7 s, and at this slowdown the arm is still on its way by then.
  sim->setMotionSlowdown(0, 50.0);
  JobState* page = state.get();
  WorkstationArmTaskPtr pinned = task;
  const Background<void> action = run([page, pinned, s, target]() -> QCoro::Task<void> {
    co_await page->_moveToPose(pinned, s, false, WorkstationArrivalProfile::transit, QStringLiteral("抬起工件"), target);
    // This step is there to be skipped: the failed move throws out of the body at its co_await, so
    // no gripper request may follow.
    co_await page->_sendGripperPercent(pinned, s, QStringLiteral("释放工件"), 1.0);
  });
  ASSERT_TRUE(stepUntil([&] { return action.done(); }, 30s, 50ms));

  EXPECT_EQ(state->error(), core::describeArmCommandError(QStringLiteral("motion_completion_timeout_stopped")));
  const std::vector<Json> cancels = requestsOf("cancel_operation");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["owner"], kOwnerTag.toStdString());
  EXPECT_TRUE(requestsOf("set_gripper").empty()) << "no step after the failed one";
  // The page has let go only once the arm was stopped, short of the target.
  EXPECT_TRUE(standingStill(0));
  // The target lies 4 cm higher. The arm must miss it by more than the 2 cm that counts as arrival
  // in the test above.
  EXPECT_GT(std::abs(simPosition()[2] - target[2][3]), 0.02);
  EXPECT_FALSE(state->busy());
  EXPECT_TRUE(state->usedCoordinators().empty());
  // Half a second more shows that the stop lasts and no rest of the move is carried on after the
  // owner was let go.
  step(500ms);
  EXPECT_TRUE(standingStill(0));
}

TEST_F(JobStateTest, AnotherArmSelectedDuringAnExecutionEndsItAtTheNextStepWithoutText) {
  const WorkstationMotionSettings s = settings();
  const PoseMatrix target = poseMovedBy(0.0, 0.04, 0.04);
  JobState* page = state.get();
  WorkstationArmTaskPtr pinned = task;
  const Background<void> action = run([page, pinned, s, target]() -> QCoro::Task<void> {
    co_await page->_moveToPose(pinned, s, true, WorkstationArrivalProfile::critical, QStringLiteral("移动到抓取位"), target);
    co_await page->_sendGripperPercent(pinned, s, QStringLiteral("闭合夹爪"), 0.2);
  });
  // The other arm must be selected while the move is under way, so wait until the coordinator has
  // an operation of this owner.
  ASSERT_TRUE(stepUntil([&] { return task->coordinator->hasActiveOperation(kOwnerTag); }, 2s));

  // The operator selects the other arm: the job is dropped at once, its results with it.
  connect(1);
  EXPECT_EQ(state->armTask(), nullptr);
  EXPECT_EQ(state->result, std::nullopt);
  EXPECT_EQ(state->notice(), std::nullopt);

  // The page has dropped its task, but the coroutine still holds `pinned` and runs on to its next
  // check, so its end has to be awaited.
  ASSERT_TRUE(stepUntil([&] { return action.done(); }, 20s));
  // An expired task ends an action without an error text; the runner's table below has the same
  // case.
  EXPECT_EQ(state->error(), std::nullopt);
  EXPECT_FALSE(state->busy());
  EXPECT_TRUE(requestsOf("set_gripper").empty());
  EXPECT_TRUE(state->usedCoordinators().empty());
}

TEST_F(JobStateTest, ASpeedModeWithoutParametersFailsBeforeAnyCommand) {
  container.notifier(core::speedModeProvider).set(QStringLiteral("turbo"));
  const WorkstationMotionSettings s = settings();
  JobState* page = state.get();
  WorkstationArmTaskPtr pinned = task;
  finish(run([page, pinned, s]() -> QCoro::Task<void> { co_await page->_enterNormalMode(pinned, s); }));
  EXPECT_EQ(state->error(), QStringLiteral("不支持的速度模式: turbo"));
  // Entering normal mode sends "enable_hold" when it succeeds, so its absence shows that the mode
  // was refused before anything went out.
  EXPECT_TRUE(requestsOf("enable_hold").empty());
}

// ---- Guards and the runner without an arm ---------------------------------------------------

TEST(WorkstationJobRunner, RunsOneActionAtATimeAndShowsFailuresByTheirKind) {
  // `fail` ends the action's body, by returning or by throwing; `error` is what the page shows
  // afterwards, with nullopt for no text at all.
  struct Row {
    const char* name;
    std::function<void()> fail;
    std::optional<QString> error;
  };
  const Row rows[] = {
      {"success", [] {}, std::nullopt},
      {"a state failure", [] { throw core::WorkstationStateError(QStringLiteral("请先完成扫描")); },
       QStringLiteral("Bad state: 请先完成扫描")},
      {"an arm command failure", [] { throw core::ArmCommandException(QStringLiteral("motion_busy")); },
       core::describeArmCommandError(QStringLiteral("motion_busy"))},
      {"an expired task", [] { throw core::WorkstationArmTaskExpired(); }, std::nullopt},
  };
  // The old error is cleared at the start in both modes; only the old notice depends on the mode.
  for (const auto keep : {core::WorkstationJobState::NoticeAtStart::clear, core::WorkstationJobState::NoticeAtStart::keep}) {
    for (const Row& row : rows) {
      platform::ProviderContainer container;
      JobState state(container, kOwnerTag, keep);
      state.setNotice(QStringLiteral("旧通知"));
      state.setError(QStringLiteral("旧错误"));
      std::optional<QString> noticeWhileBusy;
      // The gate and the other locals are captured by reference, so they are declared before
      // `first` and outlive its coroutine.
      platform::WaitGate release;
      int secondRuns = 0;
      const Background<void> first(state._runAction(QStringLiteral("忙"), [&]() -> QCoro::Task<void> {
        // Read inside the body, because the notice matters from the moment the action starts and
        // not just after it.
        noticeWhileBusy = state.notice();
        co_await release.wait(5s);
        row.fail();
      }));
      // Nothing is waited for in between: the action has to be busy as soon as _runAction has been
      // called, and the closed gate keeps it so.
      EXPECT_TRUE(state.busy());
      EXPECT_EQ(state.busyLabel(), QStringLiteral("忙"));
      EXPECT_EQ(state.error(), std::nullopt) << row.name;
      // A second action while busy: dropped, nothing shown.
      testing_support::runTask(state._runAction(QStringLiteral("又一个"), [&]() -> QCoro::Task<void> {
        ++secondRuns;
        co_return;
      }));
      EXPECT_EQ(secondRuns, 0);
      EXPECT_EQ(state.busyLabel(), QStringLiteral("忙"));
      release.open();
      ASSERT_TRUE(testing_support::waitUntil([&] { return first.done(); }, 5s));
      EXPECT_EQ(noticeWhileBusy, keep == core::WorkstationJobState::NoticeAtStart::clear
                                     ? std::nullopt
                                     : std::optional<QString>(QStringLiteral("旧通知")))
          << row.name;
      EXPECT_EQ(state.error(), row.error) << row.name;
      EXPECT_FALSE(state.busy());
      EXPECT_EQ(state.busyLabel(), std::nullopt);
    }
  }
}

TEST(WorkstationJobRunner, GuardsWithoutALiveArm) {
  platform::ProviderContainer container;
  JobState state(container, kOwnerTag, core::WorkstationJobState::NoticeAtStart::clear);
  state.result = QStringLiteral("old");
  // With no arm connected the flag only picks the text: true asks for a connection first, false
  // says the connection has changed and a new scan is needed.
  EXPECT_EQ(state._beginArmAction(true), nullptr);
  EXPECT_EQ(state.error(), QStringLiteral("请先连接机械臂"));
  EXPECT_EQ(state._beginArmAction(false), nullptr);
  EXPECT_EQ(state.error(), QStringLiteral("机械臂连接已变化，请重新扫描"));
  EXPECT_THROW(state._requireArmTask(nullptr), core::WorkstationArmTaskExpired);
  EXPECT_EQ(state.result, QStringLiteral("old")) << "nothing was discarded";

  // A page that is not shown refuses silently.
  bool shown = false;
  state.routeActive = [&] { return shown; };
  // Emptied first, so that an error still absent after the call proves the refusal wrote none.
  state.setError(std::nullopt);
  EXPECT_EQ(state._beginArmAction(true), nullptr);
  EXPECT_EQ(state.error(), std::nullopt);
  int runs = 0;
  testing_support::runTask(state._runAction(QStringLiteral("忙"), [&]() -> QCoro::Task<void> {
    ++runs;
    co_return;
  }));
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace workstation_jobs_test
