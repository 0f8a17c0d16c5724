// Zero gravity of the hand-eye calibration client through the real command coordinator against
// the simulated arm: the entry keeps the operation id, stops are joined and retried, the hold
// mode follows only a confirmed stop, and nothing leaves the arm in gravity compensation (a
// dispose during the entry, an owner that lets go without dispose).

#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/vision/hand_eye_actuators.h"
#include "core/services/vision/hand_eye_calibration_service.h"

#include "core/communication/controller_endpoints.h"
#include "platform/async/detach.h"
#include "platform/testing/test_support.h"
#include "platform/text/json.h"
#include "tests/support/sim_arms.h"
#include "tools/vision_sim/vision_simulator.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace core {
namespace {

using namespace std::chrono_literals;
using testing_support::runTask;
using testing_support::waitUntil;
using Json = platform::ordered_json;

const QString kOwner = QStringLiteral("tessel_gui:hand_eye:1");
const QString kZeroGravityIp = QStringLiteral("127.0.0.1");

// How a task ends: "ok" or the text of its failure.
template <typename T>
QString zeroGravityOutcomeOf(QCoro::Task<T> task) {
  try {
    runTask(std::move(task), 30s);
    return QStringLiteral("ok");
  } catch (const std::exception& error) {
    return platform::errorText(error);
  }
}

class HandEyeZeroGravityTest : public ::testing::Test, public testing_support::SimArms {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(start({.stateRateHz = 100.0, .armCount = 1, .vision = true}, &error)) << error.toStdString();
    ControllerEndpoints loopback;
    loopback.controlPort = sim->controlPort();
    loopback.allowLoopbackControllers = true;
    loopback.calibrationRuntimePort = sim->vision()->calibrationPort();
    endpoints = std::make_unique<ScopedControllerEndpoints>(loopback);
    const testing_support::SimArmLink opened = runTask(openSession(0));
    coordinator = ArmCommandCoordinator::create(opened.link, opened.connection, [] { return true; });
    ASSERT_TRUE(waitUntil([&] { return coordinator->lastStateFrame() != nullptr; }));
  }
  void TearDown() override {
    service.reset();
    // Whatever a test did, the arm is not left in gravity compensation, and no callback of the
    // service is still under way (the stop that its destructor starts on its own above all): one
    // that went on would resume after the coordinator and the link are gone.
    EXPECT_TRUE(waitUntil([&] { return !gravityRunning(); }, 20s));
    EXPECT_TRUE(waitUntil([&] { return actuators->running == 0; }))
        << actuators->running << " callbacks still running";
    actuators->gravityProbe = nullptr;
    if (coordinator) runTask(coordinator->dispose());
    disposeLinks();
  }

  // What the service's callbacks did. The service may call them after the test has let it go (its
  // destructor stops zero gravity detached), so they hold this record and never the fixture.
  struct ActuatorLog {
    std::vector<QString> calls;
    std::optional<bool> gravityAtHold;
    int running = 0;                     // callbacks entered and not yet returned
    std::function<bool()> gravityProbe;  // the fixture's look at the arm, withdrawn when it ends
  };
  // One callback under way: counted as running, and the log held in the callback's own frame,
  // for as long as it lives there.
  class Running {
   public:
    explicit Running(std::shared_ptr<ActuatorLog> log) : log_(std::move(log)) { ++log_->running; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() { --log_->running; }
    ActuatorLog* operator->() const { return log_.get(); }

   private:
    std::shared_ptr<ActuatorLog> log_;
  };

  // A service whose callbacks go to the coordinator, each call written to the log on its way.
  std::shared_ptr<HandEyeCalibrationService> makeService() {
    actuators->gravityProbe = [this] { return gravityRunning(); };
    HandEyeCalibrationService::Options routed = withCoordinatorActuators({}, coordinator, kOwner);
    HandEyeCalibrationService::Options options;
    options.actuatorCommand = [log = actuators,
                               inner = routed.actuatorCommand](Json command) -> QCoro::Task<ArmCommandResult> {
      const Running call(log);
      call->calls.push_back(QStringLiteral("command ") + QString::fromStdString(command.value("type", std::string())));
      if (command.value("type", std::string()) == "enable_hold" && call->gravityProbe) {
        call->gravityAtHold = call->gravityProbe();
      }
      co_return co_await inner(std::move(command));
    };
    options.actuatorCancel = [log = actuators, inner = routed.actuatorCancel](Json id) -> QCoro::Task<void> {
      const Running call(log);
      call->calls.push_back(QStringLiteral("cancel"));
      co_await inner(std::move(id));
      call->calls.push_back(QStringLiteral("stopped"));
    };
    options.actuatorRelease = [log = actuators, inner = routed.actuatorRelease]() -> QCoro::Task<void> {
      const Running call(log);
      call->calls.push_back(QStringLiteral("release"));
      co_await inner();
    };
    return std::make_shared<HandEyeCalibrationService>(std::move(options));
  }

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
  int cancels() const {
    return static_cast<int>(std::count(actuators->calls.begin(), actuators->calls.end(), QStringLiteral("cancel")));
  }

  std::unique_ptr<ScopedControllerEndpoints> endpoints;
  std::shared_ptr<ArmCommandCoordinator> coordinator;
  std::shared_ptr<HandEyeCalibrationService> service;
  std::shared_ptr<ActuatorLog> actuators = std::make_shared<ActuatorLog>();
};

TEST_F(HandEyeZeroGravityTest, ACalibrationRunOnTheArm) {
  service = makeService();
  auto& calibration = sim->vision()->calibration();
  calibration.setStartupTime(100ms);
  calibration.setMetricsInterval(0ms);
  calibration.setSampleInterval(0ms);
  ASSERT_EQ(zeroGravityOutcomeOf(service->startRuntime(kZeroGravityIp, serial(0))), QStringLiteral("ok"));
  ASSERT_TRUE(runTask(service->waitUntilRuntimeReady(kZeroGravityIp, serial(0))).isReady());
  ASSERT_EQ(zeroGravityOutcomeOf(service->enterZeroGravityMode()), QStringLiteral("ok"));
  ASSERT_TRUE(service->zeroGravityOperationId());
  // The entry keeps the id of the arm's gravity compensation.
  ASSERT_EQ(gravityOperations().size(), 1u);
  EXPECT_TRUE(gravityRunning());
  EXPECT_EQ(*service->zeroGravityOperationId(),
            (Json{{"runtime_id", sim->arm(0).runtimeId()}, {"sequence", std::to_string(gravityOperations()[0]->sequence)}}));
  const auto cameras = runTask(service->fetchCameras(kZeroGravityIp));
  runTask(service->startSession(kZeroGravityIp, cameras.at(0).cameraId, *cameras.at(0).defaultProfileId, QStringLiteral("charuco_7x5_30")));
  ASSERT_TRUE(calibration.injectSample(true));
  runTask(service->solve(kZeroGravityIp));
  runTask(service->applyResult(kZeroGravityIp));
  ASSERT_EQ(zeroGravityOutcomeOf(service->enableHoldCurrent()), QStringLiteral("ok"));
  EXPECT_FALSE(gravityRunning());
  EXPECT_EQ(runTask(service->stopRuntime(kZeroGravityIp, serial(0))).status, QStringLiteral("stopped"));
  runTask(service->dispose());
  EXPECT_EQ(actuators->calls, (std::vector<QString>{"command start_gravity_compensation", "cancel", "stopped",
                                                    "command enable_hold", "release"}));
  EXPECT_EQ(actuators->gravityAtHold, false);
}

TEST_F(HandEyeZeroGravityTest, TwoConcurrentStopsSendOneCancel) {
  service = makeService();
  runTask(service->enterZeroGravityMode());
  QString first, second;
  platform::detach([&, s = service]() -> QCoro::Task<void> { first = co_await [&]() -> QCoro::Task<QString> {
    try { co_await s->stopZeroGravityMode(); co_return QStringLiteral("ok"); } catch (const std::exception& e) { co_return platform::errorText(e); }
  }(); });
  platform::detach([&, s = service]() -> QCoro::Task<void> { second = co_await [&]() -> QCoro::Task<QString> {
    try { co_await s->stopZeroGravityMode(); co_return QStringLiteral("ok"); } catch (const std::exception& e) { co_return platform::errorText(e); }
  }(); });
  ASSERT_TRUE(waitUntil([&] { return !first.isEmpty() && !second.isEmpty(); }, 20s));
  EXPECT_EQ(first, QStringLiteral("ok"));
  EXPECT_EQ(second, QStringLiteral("ok"));
  EXPECT_EQ(cancels(), 1);
  EXPECT_FALSE(service->zeroGravityOperationId());
  EXPECT_FALSE(gravityRunning());
  // Nothing left to stop: no further cancel.
  EXPECT_EQ(zeroGravityOutcomeOf(service->stopZeroGravityMode()), QStringLiteral("ok"));
  EXPECT_EQ(cancels(), 1);
}

TEST_F(HandEyeZeroGravityTest, AFailedCancelKeepsTheIdAndTheNextStopRetries) {
  service = makeService();
  runTask(service->enterZeroGravityMode());
  const Json id = *service->zeroGravityOperationId();
  sim->rejectRequests("cancel_operation", "busy");
  EXPECT_EQ(zeroGravityOutcomeOf(service->stopZeroGravityMode()), QStringLiteral("停止零重力操作失败，普通保持模式未切换"));
  EXPECT_EQ(service->zeroGravityOperationId(), id);
  EXPECT_TRUE(gravityRunning());
  // The hold mode is not sent over a gravity compensation that did not stop.
  EXPECT_EQ(zeroGravityOutcomeOf(service->enableHoldCurrent()), QStringLiteral("ok"));
  EXPECT_EQ(cancels(), 2);
  EXPECT_FALSE(service->zeroGravityOperationId());
  EXPECT_EQ(actuators->gravityAtHold, false);
}

TEST_F(HandEyeZeroGravityTest, AnEntryThatEndsAfterDisposeBeganIsStoppedAtOnce) {
  service = makeService();
  sim->delayReplies("start_gravity_compensation", 500ms);
  QString entry, disposed;
  platform::detach([&, s = service]() -> QCoro::Task<void> {
    try {
      co_await s->enterZeroGravityMode();
      entry = QStringLiteral("ok");
    } catch (const std::exception& e) {
      entry = platform::errorText(e);
    }
  });
  // The arm has the command; its acknowledgement is still on its way.
  ASSERT_TRUE(waitUntil([&] { return gravityRunning(); }, 10s));
  platform::detach([&, s = service]() -> QCoro::Task<void> {
    try {
      co_await s->dispose();
      disposed = QStringLiteral("ok");
    } catch (const std::exception& e) {
      disposed = platform::errorText(e);
    }
  });
  ASSERT_TRUE(waitUntil([&] { return !entry.isEmpty() && !disposed.isEmpty(); }, 20s));
  EXPECT_EQ(entry, QStringLiteral("ok"));
  EXPECT_EQ(disposed, QStringLiteral("ok"));
  EXPECT_FALSE(gravityRunning());
  EXPECT_EQ(cancels(), 1);
  EXPECT_FALSE(service->zeroGravityOperationId());
  EXPECT_EQ(zeroGravityOutcomeOf(service->enterZeroGravityMode()), QStringLiteral("标定控制器已关闭"));
  EXPECT_EQ(zeroGravityOutcomeOf(service->dispose()), QStringLiteral("ok"));
}

TEST_F(HandEyeZeroGravityTest, AnOwnerThatLetsGoWithoutDisposeLeavesNoZeroGravity) {
  service = makeService();
  runTask(service->enterZeroGravityMode());
  ASSERT_TRUE(gravityRunning());
  service.reset();
  EXPECT_TRUE(waitUntil([&] { return !gravityRunning(); }, 20s));
  // The stop that the destructor started on its own runs on until the arm confirms it stands.
  ASSERT_TRUE(waitUntil([&] { return actuators->running == 0; }));
  EXPECT_EQ(actuators->calls, (std::vector<QString>{"command start_gravity_compensation", "cancel", "stopped"}));
}

// The service's own rules, with callbacks that stand in for the arm.
TEST(HandEyeZeroGravityRulesTest, EntriesAndStopsWithoutAnArm) {
  struct Case {
    const char* name;
    std::optional<Json> operationId;  // what the command's result carries
    bool withCommand;
    bool withCancel;
    QString entry;
    QString stop;
    int cancels;
  } cases[] = {
      {"an id object", Json{{"seq", 4}}, true, true, "ok", "ok", 1},
      {"no id", std::nullopt, true, true, "无法确认零重力操作编号", "ok", 0},
      {"an id that is no object", Json(4), true, true, "无法确认零重力操作编号", "ok", 0},
      {"no command callback", Json{{"seq", 4}}, false, true, "切换零重力模式失败，请确认设备连接正常", "ok", 0},
      {"no cancel callback", Json{{"seq", 4}}, true, false, "ok", "停止零重力操作未配置", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int cancelCalls = 0;
    HandEyeCalibrationService::Options options;
    if (c.withCommand) {
      options.actuatorCommand = [id = c.operationId](Json) -> QCoro::Task<ArmCommandResult> {
        ArmCommandResult result;
        result.operationId = id;
        co_return result;
      };
    }
    if (c.withCancel) {
      options.actuatorCancel = [&cancelCalls](Json) -> QCoro::Task<void> {
        ++cancelCalls;
        co_return;
      };
    }
    auto service = std::make_shared<HandEyeCalibrationService>(std::move(options));
    EXPECT_EQ(zeroGravityOutcomeOf(service->enterZeroGravityMode()), c.entry);
    EXPECT_EQ(zeroGravityOutcomeOf(service->stopZeroGravityMode()), c.stop);
    EXPECT_EQ(cancelCalls, c.cancels);
    // A failing stop fails the dispose after the client is closed; the id stays for the destructor.
    EXPECT_EQ(zeroGravityOutcomeOf(service->dispose()), c.stop);
    EXPECT_TRUE(service->isClosed());
  }
}

TEST(HandEyeZeroGravityRulesTest, AFailingCommandGetsTheOperatorText) {
  HandEyeCalibrationService::Options options;
  options.actuatorCommand = [](Json) -> QCoro::Task<ArmCommandResult> {
    throw ArmCommandException(QStringLiteral("motion_busy"));
    co_return ArmCommandResult{};
  };
  auto service = std::make_shared<HandEyeCalibrationService>(std::move(options));
  EXPECT_EQ(zeroGravityOutcomeOf(service->enterZeroGravityMode()), QStringLiteral("切换零重力模式失败，请确认设备连接正常"));
  EXPECT_EQ(zeroGravityOutcomeOf(service->enableHoldCurrent()), QStringLiteral("恢复普通保持模式失败，请手动切回普通模式"));
}

}  // namespace
}  // namespace core
