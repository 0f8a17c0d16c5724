// The hand-eye calibration controller with the real command coordinator against the simulated arm
// and its calibration runtime over loopback: a whole visit in the order the arm and the runtime
// see it, the picks, the runtime's events, the heartbeat, re-opening during an earlier shutdown,
// the shared shutdown, and the ways a visit ends early (a failed start, a heartbeat that gives
// up, a new arm runtime, a page that goes while a step waits, a dropped link, a stop that never
// confirms). Whatever a test does, the arm is not left in gravity compensation.

#include "core/services/vision/hand_eye_calibration_controller.h"

#include "core/communication/controller_endpoints.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/arm_view_inputs_providers.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/services/controller_work_registry.h"
#include "core/services/vision/camera_preview_service.h"
#include "core/services/vision/vision_runtime_http.h"
#include "platform/async/detach.h"
#include "platform/async/durations.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "platform/text/json.h"
#include "tests/core/vision/hand_eye_seeded_controller.h"
#include "tests/core/vision/vision_sim_fixture.h"
#include "tests/support/sim_arms.h"
#include "tools/vision_sim/vision_simulator.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;
using testing_support::runTask;
using testing_support::waitUntil;
using Json = platform::ordered_json;
using Phase = CalibrationUiPhase;

constexpr auto kVisitLimit = 30s;

// A loopback gate in front of the simulated controller's control port. The first `turnAway`
// connections are turned away once their WebSocket upgrade request has arrived: closed without
// an answer, as a control port closes a connection whose handshake time-out ran out, or (with
// `refuse`) answered 403; every later one is relayed both ways to the control port.
class ControlPortGate {
 public:
  ControlPortGate(quint16 controlPort, int turnAway, bool refuse = false)
      : controlPort_(controlPort), turnAway_(turnAway), refuse_(refuse) {
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] { accept(); });
  }
  bool listen() { return server_.listen(QHostAddress::LocalHost, 0); }
  quint16 port() const { return server_.serverPort(); }
  int turnedAway() const { return turnedAway_; }

 private:
  void accept() {
    while (QTcpSocket* client = server_.nextPendingConnection()) {
      QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
      if (turnedAway_ < turnAway_) {
        ++turnedAway_;
        auto head = std::make_shared<QByteArray>();
        QObject::connect(client, &QTcpSocket::readyRead, client, [client, head, refuse = refuse_] {
          *head += client->readAll();
          if (!head->contains("\r\n\r\n")) return;
          if (refuse) client->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          client->disconnectFromHost();
        });
        continue;
      }
      auto* upstream = new QTcpSocket(client);
      const auto forward = [client, upstream] {
        if (upstream->state() == QAbstractSocket::ConnectedState) upstream->write(client->readAll());
      };
      QObject::connect(client, &QTcpSocket::readyRead, upstream, forward);
      QObject::connect(upstream, &QTcpSocket::connected, upstream, forward);
      QObject::connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
      QObject::connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
      QObject::connect(client, &QTcpSocket::disconnected, upstream, [upstream] { upstream->disconnectFromHost(); });
      upstream->connectToHost(QHostAddress::LocalHost, controlPort_);
    }
  }

  QTcpServer server_;
  quint16 controlPort_;
  int turnAway_;
  bool refuse_;
  int turnedAway_ = 0;
};

class HandEyeControllerTest : public ::testing::Test, public testing_support::SimArms {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(start({.stateRateHz = 100.0, .armCount = 1, .vision = true}, &error)) << error.toStdString();
    ControllerEndpoints loopback;
    loopback.controlPort = sim->controlPort();
    loopback.allowLoopbackControllers = true;
    loopback.calibrationRuntimePort = sim->vision()->calibrationPort();
    endpoints = std::make_unique<ScopedControllerEndpoints>(loopback);
    calibration().setStartupTime(100ms);
    calibration().setMetricsInterval(0ms);
    calibration().setSampleInterval(0ms);
    sim->observeBridgeRequests([this](int, const Json& request, std::chrono::steady_clock::time_point) {
      if (request.value("type", "") != "api_request") return;
      armRequests.emplace_back(calibration().events().size(), QString::fromStdString(request.value("method", "")));
    });
    container = std::make_unique<platform::ProviderContainer>();
    activeCoordinator = container->listen(activeArmCommandCoordinatorProvider, [](const ArmCommandCoordinatorPtr&) {});
    // The arm's state as the shell follows it (its session reads operational from the frames).
    stateListener = container->listen(robotStateListenerProvider, [](const std::monostate&) {});
    runTask(connectArm(*container, 0));
    ASSERT_TRUE(waitUntil([&] { return container->read(activeArmCommandCoordinatorProvider) != nullptr; }));
  }
  void TearDown() override {
    visits.clear();
    // Whatever a test did, the arm is not left in gravity compensation and the runtime ends.
    EXPECT_TRUE(waitUntil([&] { return !gravityRunning(); }, kVisitLimit)) << "gravity compensation left running";
    EXPECT_TRUE(waitUntil([&] { return !calibration().running(); }, kVisitLimit)) << "calibration runtime left running";
    sim->observeBridgeRequests(nullptr);
    activeCoordinator.cancel();
    stateListener.cancel();
    runTask(container->disposeAsync());
    disposeLinks();
  }

  vision_sim::CalibrationRuntimeSim& calibration() { return sim->vision()->calibration(); }

  CalibrationTarget target() const {
    return CalibrationTarget::forVisit(QStringLiteral("127.0.0.1"), serial(0), sim->bridgePort(0));
  }
  // A visit's controller, kept while the test holds its listener.
  std::shared_ptr<HandEyeCalibrationController> open(const CalibrationTarget& target) {
    visits.push_back(container->listen(handEyeCalibrationControllerProvider(target),
                                       [](const HandEyeCalibrationViewState&) {}));
    return container->notifier(handEyeCalibrationControllerProvider(target));
  }
  // Runs one of the controller's steps to its end.
  static void run(QCoro::Task<void> task) { runTask(std::move(task), kVisitLimit); }

  std::shared_ptr<HandEyeCalibrationController> readyVisit() {
    auto controller = open(target());
    run(controller->initialize());
    EXPECT_EQ(controller->state().phase, Phase::runtimeReady) << controller->state().errorMessage.value_or(QString()).toStdString();
    return controller;
  }
  void startSampling(const std::shared_ptr<HandEyeCalibrationController>& controller) {
    run(controller->startSession());
    ASSERT_EQ(controller->state().phase, Phase::sessionActive);
    ASSERT_TRUE(waitUntil([&] { return calibration().eventChannels() == 1; }));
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
  int armCount(const QString& method) const {
    return static_cast<int>(std::count_if(armRequests.begin(), armRequests.end(), [&](const auto& r) { return r.second == method; }));
  }
  int runtimeCount(const QString& prefix) const {
    const QStringList events = sim->vision()->calibration().events();
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const QString& e) { return e.startsWith(prefix); }));
  }
  // What the runtime and the arm received, in order ("arm <method>" for the arm).
  QStringList timeline() const {
    const QStringList events = sim->vision()->calibration().events();
    QStringList out;
    std::size_t next = 0;
    for (qsizetype i = 0; i <= events.size(); ++i) {
      while (next < armRequests.size() && armRequests[next].first == i) out << QStringLiteral("arm ") + armRequests[next++].second;
      if (i < events.size()) out << events[i];
    }
    return out;
  }
  // `expected` appear in `events` in this order (each as a prefix of an entry), others between.
  static ::testing::AssertionResult inOrder(const QStringList& events, const QStringList& expected) {
    qsizetype at = 0;
    for (const QString& item : expected) {
      while (at < events.size() && !events[at].startsWith(item)) ++at;
      if (at == events.size()) return ::testing::AssertionFailure() << "missing in order: " << item.toStdString() << "\n in "
                                                                    << events.join(QStringLiteral("\n    ")).toStdString();
      ++at;
    }
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<ScopedControllerEndpoints> endpoints;
  std::unique_ptr<platform::ProviderContainer> container;
  platform::Subscription activeCoordinator;
  platform::Subscription stateListener;
  std::vector<platform::Subscription> visits;
  // Each arm request with the number of runtime events before it.
  std::vector<std::pair<qsizetype, QString>> armRequests;
};

TEST_F(HandEyeControllerTest, AWholeVisitInOrderAtThePeer) {
  std::optional<QString> shownResult;
  const platform::Subscription applied = container->listen(
      activeHandEyeResultProvider, [&](const platform::AsyncValue<std::optional<CalibrationResult>>& value) {
        if (value.hasValue() && value.value()) shownResult = value.value()->resultId;
      }, true);
  auto controller = readyVisit();
  const HandEyeCalibrationViewState ready = controller->state();
  const QString camera = QStringLiteral("camera_") + armId(0);
  EXPECT_EQ(ready.feedbackMessage, QStringLiteral("准备完成，可以开始设置标定（已进入零重力模式）"));
  EXPECT_EQ(ready.selectedCameraId, camera);
  EXPECT_EQ(ready.selectedProfileId, camera + QStringLiteral("-640x480"));
  EXPECT_EQ(ready.selectedBoardId, ready.boards.at(0).boardId);
  EXPECT_TRUE(ready.runtimeStatus && ready.runtimeStatus->isReady());
  EXPECT_TRUE(gravityRunning());
  EXPECT_TRUE(controller->heartbeatRunning());

  // Samples arrive by events; the session's counts follow the list.
  startSampling(controller);
  ASSERT_TRUE(calibration().injectSample(true));
  ASSERT_TRUE(calibration().injectSample(false));
  ASSERT_TRUE(waitUntil([&] { return controller->state().samples.size() == 2; }));
  EXPECT_EQ(controller->state().session->acceptedSamples, 1);
  EXPECT_EQ(controller->state().session->rejectedSamples, 1);
  EXPECT_FALSE(controller->state().samples.front().accepted);  // the newest first

  run(controller->solve());
  ASSERT_EQ(controller->state().phase, Phase::resultReady);
  const QString first = controller->state().result->resultId;
  run(controller->applyResult());
  EXPECT_EQ(controller->state().feedbackMessage, QStringLiteral("新的标定结果已生效"));
  // The 3D view's applied result is fetched again.
  ASSERT_TRUE(waitUntil([&] { return shownResult == first; }));

  // A second result over a new session, then back to the first.
  run(controller->restartCalibration());
  EXPECT_EQ(controller->state().phase, Phase::runtimeReady);
  EXPECT_FALSE(controller->state().result);
  EXPECT_TRUE(controller->state().samples.empty());
  startSampling(controller);
  ASSERT_TRUE(calibration().injectSample(true));
  ASSERT_TRUE(waitUntil([&] { return controller->state().session->acceptedSamples == 1; }));
  run(controller->solve());
  run(controller->applyResult());
  ASSERT_TRUE(waitUntil([&] { return shownResult && shownResult != first; }));
  run(controller->rollbackResult());
  EXPECT_EQ(controller->state().feedbackMessage, QStringLiteral("已恢复到上一次标定结果"));
  EXPECT_EQ(controller->state().result->resultId, first);
  ASSERT_TRUE(waitUntil([&] { return shownResult == first; }));

  run(controller->shutdown());
  EXPECT_FALSE(gravityRunning());
  EXPECT_FALSE(calibration().running());
  EXPECT_FALSE(container->read(activeArmCommandCoordinatorProvider)->hasActiveOperation(controller->ownerTag()));
  EXPECT_TRUE(inOrder(timeline(), {
      "control start_calibration_runtime", "GET /api/calibration/runtime/health", "arm start_gravity_compensation",
      "GET /api/calibration/cameras", "POST /api/calibration/session/start", "GET /api/calibration/samples",
      "WS /ws/calibration", "POST /api/calibration/solve", "POST /api/calibration/result/apply", "control active_hand_eye_result", "POST /api/calibration/session/close",
      "POST /api/calibration/session/start", "POST /api/calibration/result/rollback",
      // The visit's end: close, leave zero gravity, hold, stop.
      "POST /api/calibration/session/close", "arm cancel_operation", "arm enable_hold", "control stop_calibration_runtime"}));
  for (const char* read : {"cameras", "profiles", "boards", "session/current", "samples", "result/current"}) {
    EXPECT_GE(runtimeCount(QStringLiteral("GET /api/calibration/") + read), 1) << read;
  }
}

TEST_F(HandEyeControllerTest, ThePicks) {
  using Controller = HandEyeCalibrationController;
  const std::vector<CalibrationCameraInfo> cameras{{"c1", "左", QStringLiteral("p2")}, {"c2", "右", std::nullopt},
                                                   {"c3", "空", std::nullopt}};
  const std::vector<CalibrationProfile> profiles{{"p1", "c1", std::nullopt}, {"p2", "c1", std::nullopt}, {"p3", "c2", std::nullopt}};
  struct Row {
    const char* name;
    std::optional<QString> camera;
    std::optional<QString> current;
    std::optional<QString> expected;
  };
  const Row rows[] = {
      {"nothing selected: the camera's default", QStringLiteral("c1"), std::nullopt, QStringLiteral("p2")},
      {"a selection of the camera stays", QStringLiteral("c1"), QStringLiteral("p1"), QStringLiteral("p1")},
      {"another camera's profile", QStringLiteral("c2"), QStringLiteral("p1"), QStringLiteral("p3")},
      {"a camera without profiles", QStringLiteral("c3"), QStringLiteral("p1"), std::nullopt},
      {"no camera", std::nullopt, QStringLiteral("p1"), std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Controller::_pickProfileId(profiles, row.camera, row.current, cameras), row.expected) << row.name;
  }
  EXPECT_EQ(Controller::_pickCameraId(cameras, std::nullopt), QStringLiteral("c1"));
  EXPECT_EQ(Controller::_pickCameraId(cameras, QStringLiteral("c2")), QStringLiteral("c2"));
  EXPECT_EQ(Controller::_pickCameraId(cameras, QStringLiteral("gone")), QStringLiteral("c1"));
  EXPECT_EQ(Controller::_pickCameraId({}, QStringLiteral("c2")), std::nullopt);
  // A pick of none leaves the selection: selecting c3 keeps p1.
  HandEyeCalibrationViewState state;
  state.profiles = profiles;
  state.cameras = cameras;
  state.selectedProfileId = QStringLiteral("p1");
  state = state.copyWith({.selectedCameraId = QStringLiteral("c3"),
                          .selectedProfileId = Controller::_pickProfileId(profiles, QStringLiteral("c3"), state.selectedProfileId, cameras)});
  EXPECT_EQ(state.selectedProfileId, QStringLiteral("p1"));
  EXPECT_TRUE(state.visibleProfiles().empty());
}

TEST_F(HandEyeControllerTest, TheRuntimesEvents) {
  const auto sample = [](const char* id, bool accepted) { return CalibrationSampleSummary{id, accepted, std::nullopt, {}}; };
  HandEyeCalibrationViewState seed;
  seed.phase = Phase::sessionActive;
  seed.session = CalibrationSessionState{"s-1", "active", 7, 7, std::nullopt};
  seed.samples = {sample("a", true), sample("b", false)};
  seed.feedbackMessage = QStringLiteral("之前");
  struct Row {
    const char* name;
    const char* event;
    std::function<void(HandEyeCalibrationViewState&)> expect;  // from the seed
  };
  const Row rows[] = {
      {"metrics with a message", R"({"type":"preview_metrics","sharpness":12.5,"message":"请保持静止"})",
       [](auto& s) {
         s.metrics = CalibrationPreviewMetrics{12.5, std::nullopt, std::nullopt, std::nullopt, std::nullopt, QStringLiteral("请保持静止")};
         s.feedbackMessage = QStringLiteral("请保持静止");
       }},
      {"metrics without a message", R"({"type":"preview_metrics","metrics":{"detectedCorners":24}})",
       [](auto& s) { s.metrics = CalibrationPreviewMetrics{std::nullopt, std::nullopt, std::nullopt, 24, std::nullopt, std::nullopt}; }},
      {"a new sample goes to the front", R"({"type":"sample_accepted","sampleId":"c","accepted":true})",
       [&](auto& s) {
         s.samples = {sample("c", true), sample("a", true), sample("b", false)};
         s.session->acceptedSamples = 2;
         s.session->rejectedSamples = 1;
         s.feedbackMessage = QStringLiteral("样本已采纳");
       }},
      {"a known sample is replaced in place", R"({"type":"sample_rejected","sample":{"sampleId":"a","accepted":false}})",
       [&](auto& s) {
         s.samples = {sample("a", false), sample("b", false)};
         s.session->acceptedSamples = 0;
         s.session->rejectedSamples = 2;
         s.feedbackMessage = QStringLiteral("样本被拒绝");
       }},
      {"a hint", R"({"type":"coverage_hint","hint":"向左转动"})", [](auto& s) { s.feedbackMessage = QStringLiteral("向左转动"); }},
      {"a hint without text", R"({"type":"coverage_hint"})", [](auto& s) { s.feedbackMessage = QStringLiteral("请调整采样姿态"); }},
      {"a session error", R"({"type":"session_error","errorMessage":"标定板丢失"})",
       [](auto& s) {
         s.phase = Phase::error;
         s.errorMessage = QStringLiteral("标定板丢失");
         s.feedbackMessage = QStringLiteral("标定过程中出现异常");
       }},
      {"a session error without text", R"({"type":"session_error"})",
       [](auto& s) {
         s.phase = Phase::error;
         s.errorMessage = QStringLiteral("标定过程中出现异常");
         s.feedbackMessage = QStringLiteral("标定过程中出现异常");
       }},
      {"another type", R"({"type":"camera_temperature","value":40})", [](auto&) {}},
  };
  for (const Row& row : rows) {
    const CalibrationTarget visit = target();
    const platform::Override seeded = handEyeCalibrationControllerProvider.overrideWith(
        [seed](const CalibrationTarget& t) -> std::shared_ptr<HandEyeCalibrationController> {
          return std::make_shared<SeededController>(t, seed);
        });
    platform::ProviderContainer scope({seeded});
    const platform::Subscription held = scope.listen(handEyeCalibrationControllerProvider(visit), [](const auto&) {});
    auto controller = scope.notifier(handEyeCalibrationControllerProvider(visit));
    controller->_handleRuntimeEvent(HandEyeCalibrationService::parseEventMessage(QString::fromUtf8(row.event)));
    HandEyeCalibrationViewState expected = seed;
    row.expect(expected);
    EXPECT_EQ(controller->state(), expected) << row.name;
  }
}

TEST_F(HandEyeControllerTest, ASampleTakenBeforeTheEventChannelOpensIsShown) {
  auto controller = readyVisit();
  // The runtime's sampler takes one between the session's listing and the channel's opening: no
  // event tells of it.
  calibration().sampleAfterNextListing(true);
  startSampling(controller);
  ASSERT_TRUE(waitUntil([&] { return controller->state().samples.size() == 1; })) << "the sample is never shown";
  EXPECT_TRUE(controller->state().samples.front().accepted);
  EXPECT_EQ(controller->state().session->acceptedSamples, 1);
  // The next one comes by event and joins it.
  ASSERT_TRUE(calibration().injectSample(false));
  ASSERT_TRUE(waitUntil([&] { return controller->state().samples.size() == 2; }));
  EXPECT_EQ(controller->state().session->acceptedSamples, 1);
  EXPECT_EQ(controller->state().session->rejectedSamples, 1);
}

TEST_F(HandEyeControllerTest, OneFailedHeartbeatIsForgivenTwoInARowEndTheVisitAndTheArmHolds) {
  const platform::ScopedDurationOverride fast(kHandEyeHeartbeatInterval, 150ms);
  auto controller = readyVisit();
  startSampling(controller);
  // One failure, then good answers: the visit goes on.
  const int before = calibration().heartbeats();
  calibration().failHeartbeatsFrom(before + 1);
  ASSERT_TRUE(waitUntil([&] { return calibration().heartbeats() >= before + 1; }));
  calibration().failHeartbeatsFrom(std::numeric_limits<int>::max());
  ASSERT_TRUE(waitUntil([&] { return calibration().heartbeats() >= before + 4; }));
  EXPECT_EQ(controller->state().phase, Phase::sessionActive);
  EXPECT_TRUE(controller->heartbeatRunning());
  EXPECT_TRUE(gravityRunning());

  // Two in a row: heartbeat and channel stop, and the arm goes back to the ordinary hold at once.
  calibration().failHeartbeatsFrom(calibration().heartbeats() + 1);
  ASSERT_TRUE(waitUntil([&] { return controller->state().phase == Phase::runtimeUnavailable; }));
  // (Mended: the words name the calibration service that stopped answering, not the device.)
  const QString silent = QStringLiteral("标定服务没有响应，暂时无法继续标定，请稍后点击「刷新」重试");
  EXPECT_EQ(controller->state().errorMessage, silent);
  int logged = 0;
  for (const AppLogEntry& entry : container->read(appLogServiceProvider)->entries()) {
    logged += entry.category == QStringLiteral("hand_eye_calibration") && entry.message == silent ? 1 : 0;
  }
  EXPECT_EQ(logged, 1) << "the service's silence is logged once";
  EXPECT_EQ(controller->state().feedbackMessage, QStringLiteral("标定服务暂时没有响应"));
  EXPECT_FALSE(controller->heartbeatRunning());
  EXPECT_FALSE(controller->eventChannelOpen());
  ASSERT_TRUE(waitUntil([&] { return armCount(QStringLiteral("enable_hold")) == 1; }));
  EXPECT_FALSE(gravityRunning());
  EXPECT_TRUE(calibration().running());  // the runtime stops with the shutdown

  // A successful refresh takes the visit up again: zero gravity and the heartbeat.
  calibration().failHeartbeatsFrom(0);
  run(controller->refresh());
  EXPECT_EQ(controller->state().phase, Phase::sessionActive) << controller->state().errorMessage.value_or(QString()).toStdString();
  EXPECT_EQ(controller->state().feedbackMessage, QStringLiteral("准备完成，可以开始设置标定（已进入零重力模式）"));
  EXPECT_TRUE(gravityRunning());
  EXPECT_TRUE(controller->heartbeatRunning());
  const int afterRefresh = calibration().heartbeats();
  ASSERT_TRUE(waitUntil([&] { return calibration().heartbeats() >= afterRefresh + 2; }));

  run(controller->shutdown());
  EXPECT_EQ(armCount(QStringLiteral("enable_hold")), 2);
}

TEST_F(HandEyeControllerTest, AStartThatFailsAfterZeroGravityReturnsTheArmToHoldAndTheNextOneEntersAgain) {
  calibration().setPathFault("cameras", vision_sim::PathFault{.status = 500});
  auto controller = open(target());
  run(controller->initialize());
  const HandEyeCalibrationViewState failed = controller->state();
  EXPECT_EQ(failed.phase, Phase::runtimeUnavailable);
  EXPECT_EQ(failed.feedbackMessage, QStringLiteral("暂时还不能开始标定"));
  EXPECT_TRUE(failed.errorMessage && !failed.errorMessage->isEmpty());
  EXPECT_EQ(failed.runtimeStatus, (CalibrationRuntimeStatus{"error", false, QStringLiteral("runtime_unavailable"), serial(0), std::nullopt}));
  EXPECT_FALSE(controller->heartbeatRunning());
  EXPECT_EQ(armCount(QStringLiteral("enable_hold")), 1);
  EXPECT_FALSE(gravityRunning());

  // The runtime status is not ready: refresh runs initialize again.
  calibration().clearPathFaults();
  run(controller->refresh());
  EXPECT_EQ(controller->state().phase, Phase::runtimeReady);
  EXPECT_TRUE(gravityRunning());
  EXPECT_EQ(armCount(QStringLiteral("start_gravity_compensation")), 2);
  run(controller->shutdown());
}

// A runtime start whose control link the controller closed as it opened (its handshake time-out
// ran out while it was busy) goes again after the readiness poll's pause, within the readiness
// wait's time; a link refused outright, or closed until that time is up, ends the start.
TEST_F(HandEyeControllerTest, AControlLinkClosedAsItOpensIsOpenedAgainWithinTheReadinessWait) {
  platform::ScopedDurationOverride pause(kVisionReadyPollInterval, 50ms);
  platform::ScopedDurationOverride limit(kVisionReadyTimeout, 3s);
  struct Row {
    const char* name;
    int turnAway;
    bool refuse;
    bool ready;
  };
  const Row rows[] = {
      {"closed twice, then through", 2, false, true},
      {"closed until the time is up", 1000, false, false},
      {"refused", 1000, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControlPortGate gate(sim->controlPort(), row.turnAway, row.refuse);
    ASSERT_TRUE(gate.listen());
    ControllerEndpoints gated = controllerEndpoints();
    gated.controlPort = gate.port();
    const ScopedControllerEndpoints throughTheGate(gated);
    const int starts = runtimeCount(QStringLiteral("control start_calibration_runtime"));
    auto controller = open(target());
    run(controller->initialize());
    const HandEyeCalibrationViewState state = controller->state();
    EXPECT_EQ(state.phase, row.ready ? Phase::runtimeReady : Phase::runtimeUnavailable)
        << state.errorMessage.value_or(QString()).toStdString();
    EXPECT_EQ(runtimeCount(QStringLiteral("control start_calibration_runtime")) - starts, row.ready ? 1 : 0);
    EXPECT_EQ(gravityRunning(), row.ready);
    if (row.refuse) {
      EXPECT_EQ(gate.turnedAway(), 1) << "a refusal is not tried again";
    } else if (row.ready) {
      EXPECT_EQ(gate.turnedAway(), row.turnAway);
    } else {
      EXPECT_GE(gate.turnedAway(), 2) << "a closed link is tried again";
    }
    if (!row.ready && !row.refuse) EXPECT_EQ(state.errorMessage, QStringLiteral("控制器通信失败：连接被对方关闭"));
    if (row.refuse) EXPECT_TRUE(state.errorMessage && !state.errorMessage->isEmpty());
    run(controller->shutdown());
    visits.clear();
    EXPECT_FALSE(calibration().running());
    EXPECT_FALSE(gravityRunning());
  }
}

TEST_F(HandEyeControllerTest, ReopeningWaitsForTheEarlierShutdownOfTheSameEndpointOnly) {
  auto first = readyVisit();
  // The earlier visit's shutdown takes its time at the arm.
  sim->delayReplies("cancel_operation", 1500ms);
  platform::detach(first->shutdown());
  visits.clear();
  ASSERT_TRUE(HandEyeCalibrationController::_shutdownPendingFor(HandEyeCalibrationController::_endpointKey("127.0.0.1")));

  // A shutdown in the process for another endpoint ([::1], silent) does not hold anyone up.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHostIPv6, sim->controlPort()));
  platform::ProviderContainer elsewhere;
  const CalibrationTarget other = CalibrationTarget::forVisit(QStringLiteral("::1"), serial(0), sim->bridgePort(0));
  const platform::Subscription otherHeld = elsewhere.listen(handEyeCalibrationControllerProvider(other), [](const auto&) {});
  auto otherVisit = elsewhere.notifier(handEyeCalibrationControllerProvider(other));
  platform::detach(otherVisit->initialize());
  platform::detach(otherVisit->shutdown());
  ASSERT_TRUE(HandEyeCalibrationController::_shutdownPendingFor(HandEyeCalibrationController::_endpointKey("::1")));

  auto second = open(target());
  run(second->initialize());
  EXPECT_EQ(second->state().phase, Phase::runtimeReady);
  EXPECT_TRUE(inOrder(timeline(), {"control start_calibration_runtime", "arm cancel_operation", "arm enable_hold",
                                   "control stop_calibration_runtime", "control start_calibration_runtime"}));
  EXPECT_TRUE(HandEyeCalibrationController::_shutdownPendingFor(HandEyeCalibrationController::_endpointKey("::1")));
  EXPECT_TRUE(gravityRunning());
  run(second->shutdown());
}

TEST_F(HandEyeControllerTest, ASecondShutdownSharesTheFirst) {
  auto controller = readyVisit();
  bool firstDone = false;
  platform::detach([&, c = controller]() -> QCoro::Task<void> {
    co_await c->shutdown();
    firstDone = true;
  });
  run(controller->shutdown());
  EXPECT_TRUE(waitUntil([&] { return firstDone; }));
  run(controller->shutdown());
  EXPECT_EQ(runtimeCount(QStringLiteral("control stop_calibration_runtime")), 1);
  EXPECT_EQ(armCount(QStringLiteral("cancel_operation")), 1);
  EXPECT_EQ(armCount(QStringLiteral("enable_hold")), 1);
  // Nothing runs after the end.
  run(controller->initialize());
  EXPECT_EQ(runtimeCount(QStringLiteral("control start_calibration_runtime")), 1);
}

TEST_F(HandEyeControllerTest, AShutdownBeforeAnyStartSendsNothing) {
  auto controller = open(target());
  run(controller->shutdown());
  run(controller->shutdown());
  EXPECT_TRUE(calibration().events().isEmpty());
  EXPECT_TRUE(armRequests.empty());
}

TEST_F(HandEyeControllerTest, ANewArmRuntimeSkipsOnlyTheArmSideOfTheShutdown) {
  auto controller = readyVisit();
  startSampling(controller);
  const ArmCommandCoordinatorPtr coordinator = container->read(activeArmCommandCoordinatorProvider);
  const std::int64_t generation = coordinator->runtimeGeneration();
  sim->restartRuntime(0);
  ASSERT_TRUE(waitUntil([&] {
    const ArmCommandCoordinatorPtr now = container->read(activeArmCommandCoordinatorProvider);
    return now && (now != coordinator || now->runtimeGeneration() != generation);
  }));
  const int holds = armCount(QStringLiteral("enable_hold"));
  run(controller->shutdown());
  // The runtime lets the session and the camera go; the new arm runtime is not commanded.
  EXPECT_EQ(armCount(QStringLiteral("enable_hold")), holds);
  EXPECT_EQ(armCount(QStringLiteral("cancel_operation")), 0);
  EXPECT_FALSE(calibration().sessionOpen());
  EXPECT_FALSE(calibration().running());
}

// The arm's runtime restarts while the operator samples: its zero gravity ended with it. The
// visit says so at once (in its texts and the log), stops its heartbeat and event channel and
// sends nothing to the new runtime; the operator's refresh resumes it there (zero gravity again),
// and its end then holds the arm on that runtime. A visit left instead ends without a hold.
TEST_F(HandEyeControllerTest, ARuntimeRestartWhileSamplingSaysZeroGravityEndedAndARefreshResumesTheVisit) {
  const QString restarted =
      QStringLiteral("控制器运行时已重启，零重力模式已结束。请确认机械臂状态后点击「刷新」继续标定，或退出标定。");
  for (const bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "resumed" : "left");
    auto controller = readyVisit();
    startSampling(controller);
    ASSERT_TRUE(gravityRunning());
    const int holds = armCount(QStringLiteral("enable_hold"));
    const int cancels = armCount(QStringLiteral("cancel_operation"));
    sim->restartRuntime(0);
    ASSERT_TRUE(waitUntil([&] { return controller->state().phase == Phase::error; }, kVisitLimit));
    EXPECT_EQ(controller->state().errorMessage, restarted);
    EXPECT_EQ(controller->state().feedbackMessage, QStringLiteral("零重力模式已结束"));
    EXPECT_TRUE(controller->armRuntimeEnded());
    EXPECT_FALSE(controller->heartbeatRunning());
    EXPECT_FALSE(controller->eventChannelOpen());
    EXPECT_FALSE(controller->service()->zeroGravityOperationId().has_value());
    bool logged = false;
    for (const AppLogEntry& entry : container->read(appLogServiceProvider)->entries()) {
      logged = logged || (entry.category == QStringLiteral("hand_eye_calibration") && entry.message == restarted);
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(armCount(QStringLiteral("cancel_operation")), cancels);
    EXPECT_EQ(armCount(QStringLiteral("enable_hold")), holds);

    if (resume) {
      run(controller->refresh());
      EXPECT_EQ(controller->state().phase, Phase::sessionActive) << controller->state().errorMessage.value_or(QString()).toStdString();
      EXPECT_FALSE(controller->armRuntimeEnded());
      EXPECT_TRUE(gravityRunning()) << "zero gravity again, on the new runtime";
      EXPECT_TRUE(controller->heartbeatRunning());
      run(controller->shutdown());
      EXPECT_EQ(armCount(QStringLiteral("enable_hold")), holds + 1);
    } else {
      run(controller->shutdown());
      EXPECT_EQ(armCount(QStringLiteral("enable_hold")), holds) << "no hold to a runtime the visit did not start on";
    }
    EXPECT_FALSE(gravityRunning());
    EXPECT_FALSE(calibration().running());
    visits.clear();
    ASSERT_TRUE(waitUntil([&] { return controller->isDisposed(); }));
  }
}

TEST_F(HandEyeControllerTest, APageGoneWhileAStepWaitsLeavesNothingOnTheArm) {
  calibration().setStartupTime(1500ms);
  auto controller = open(target());
  std::vector<HandEyeCalibrationViewState> seen;
  platform::Subscription watch = container->listen(handEyeCalibrationControllerProvider(controller->target()),
                                                         [&](const HandEyeCalibrationViewState& s) { seen.push_back(s); });
  platform::detach(controller->initialize());
  ASSERT_TRUE(waitUntil([&] { return calibration().running(); }));
  const std::weak_ptr<HandEyeCalibrationController> weak = controller;
  controller.reset();
  // The page's listeners go: the member is disposed while the start waits for readiness.
  visits.clear();
  watch.cancel();
  const std::size_t states = seen.size();
  ASSERT_TRUE(waitUntil([&] { return !calibration().running(); }, kVisitLimit));
  EXPECT_EQ(seen.size(), states);
  EXPECT_EQ(armCount(QStringLiteral("start_gravity_compensation")), 0);
  EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
}

// The program's exit ends what a visit started on the controller through the work registry, in
// the visit's own order (session closed, zero gravity left into the hold, runtime stopped), with
// the page still open; and it waits for the end a page that has just gone started by itself.
TEST_F(HandEyeControllerTest, TheExitEndsAVisitThroughTheWorkRegistryOpenOrJustLeft) {
  const std::shared_ptr<ControllerWorkRegistry> registry = container->read(controllerWorkRegistryProvider);
  EXPECT_TRUE(registry->pending().empty());
  {
    auto controller = readyVisit();
    startSampling(controller);
    EXPECT_EQ(registry->pending(), std::vector<QString>{QStringLiteral("手眼标定运行环境")});
    EXPECT_TRUE(runTask(registry->endAll(kVisitLimit), kVisitLimit).empty());
    EXPECT_FALSE(calibration().running());
    EXPECT_FALSE(gravityRunning());
    EXPECT_TRUE(registry->pending().empty());
    EXPECT_TRUE(inOrder(timeline(), {"POST /api/calibration/session/close", "arm enable_hold",
                                      "control stop_calibration_runtime"}));
  }
  visits.clear();
  ASSERT_TRUE(waitUntil([&] { return registry->pending().empty(); }));

  // A second visit whose page goes: its shutdown runs on without the controller (held up by a
  // session close that does not answer for a while), and the exit that comes meanwhile waits for
  // it to have stopped the runtime.
  const platform::ScopedDurationOverride slowClose(kVisionHttpTimeout, 1500ms);
  auto controller = readyVisit();
  ASSERT_TRUE(calibration().running());
  vision_sim::PathFault stalled;
  stalled.kind = vision_sim::PathFault::Kind::Stalled;
  calibration().setPathFault("/api/calibration/session/close", stalled);
  const std::weak_ptr<HandEyeCalibrationController> gone = controller;
  controller.reset();
  visits.clear();
  ASSERT_TRUE(waitUntil([&] { return gone.expired(); }));
  ASSERT_EQ(registry->pending(), std::vector<QString>{QStringLiteral("手眼标定运行环境")});
  ASSERT_TRUE(calibration().running());
  EXPECT_TRUE(runTask(registry->endAll(kVisitLimit), kVisitLimit).empty());
  EXPECT_FALSE(calibration().running());
  EXPECT_TRUE(registry->pending().empty());
  calibration().clearPathFaults();
}

TEST_F(HandEyeControllerTest, TheLostArmStopsTheVisitLocallyAndTheShutdownStillEndsIt) {
  auto controller = readyVisit();
  controller->handlePrimaryConnectionLost();
  EXPECT_EQ(controller->state().phase, Phase::runtimeUnavailable);
  EXPECT_EQ(controller->state().errorMessage, QStringLiteral("设备连接已断开，标定已停止"));
  EXPECT_FALSE(controller->heartbeatRunning());
  const qsizetype events = calibration().events().size();
  run(controller->refresh());
  run(controller->startSession());
  EXPECT_EQ(calibration().events().size(), events);
  EXPECT_TRUE(gravityRunning());  // nothing was sent
  controller->selectBoard(QStringLiteral("another-board"));
  EXPECT_EQ(controller->state().selectedBoardId, QStringLiteral("another-board"));
  run(controller->shutdown());
  EXPECT_FALSE(gravityRunning());
  EXPECT_FALSE(calibration().running());
}

TEST_F(HandEyeControllerTest, ADroppedLinkMidVisitLeavesNoZeroGravity) {
  auto controller = readyVisit();
  startSampling(controller);
  sim->closeBridgeConnections(0);
  // The arm comes back on a new link in the same session; the visit then ends on it.
  runTask(connectArm(*container, 0));
  EXPECT_TRUE(gravityRunning());
  run(controller->shutdown());
  EXPECT_FALSE(calibration().running());
  EXPECT_TRUE(waitUntil([&] { return !gravityRunning(); }, kVisitLimit));
}

TEST_F(HandEyeControllerTest, AStopThatNeverConfirmsStillEndsTheVisit) {
  auto controller = readyVisit();
  sim->setStopNeverConfirms(0, true);
  run(controller->shutdown());
  EXPECT_FALSE(calibration().running());
  EXPECT_FALSE(gravityRunning());
  sim->setStopNeverConfirms(0, false);
}

}  // namespace
}  // namespace core
