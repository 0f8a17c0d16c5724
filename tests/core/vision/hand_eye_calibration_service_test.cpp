// The hand-eye calibration client against the simulated controller and its calibration runtime
// over loopback: the runtime's life by control commands, the catalogues, the session, samples by
// the event channel, solve, apply and rollback, and every fault the runtime can answer with.

#include "core/services/vision/active_hand_eye_result_service.h"
#include "core/services/vision/camera_preview_service.h"
#include "core/services/vision/hand_eye_calibration_service.h"
#include "core/services/vision/vision_runtime_http.h"

#include "platform/async/detach.h"
#include "platform/async/errors.h"
#include "platform/text/errors.h"
#include "tests/core/vision/vision_sim_fixture.h"

#include <QWebSocket>

#include <algorithm>

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;
using testing_support::runTask;
using testing_support::waitUntil;
using vision_sim::PathFault;
using Json = nlohmann::ordered_json;

// The simulated controller is reached over loopback, and this one address is passed to the
// calibration, preview and active-result clients alike.
const QString kIp = QStringLiteral("127.0.0.1");

// How a task ends: "ok", the text of this client's failure, "format: " and a format error's
// message, or "other: " and any other failure's text.
template <typename T>
QString outcomeOf(QCoro::Task<T> task) {
  // Handlers are tried from top to bottom, so the two specific ones stand before std::exception.
  // Behind it they would lose their own wording, and the tables that expect a "format: " prefix or
  // a bare message would fail.
  try {
    // The task's value is dropped, so "ok" says only that nothing was thrown. A read that ends in
    // an empty optional is "ok" too; tests that care about the value run the task themselves.
    runTask(std::move(task), 30s);
    return QStringLiteral("ok");
  } catch (const HandEyeCalibrationException& error) {
    return error.message();
  } catch (const platform::FormatException& error) {
    return QStringLiteral("format: ") + QString::fromUtf8(error.what());
  } catch (const std::exception& error) {
    return QStringLiteral("other: ") + platform::errorText(error);
  }
}
// This is the text of the HTTP side, for a 404 and for runtime_unavailable. The control commands
// answer with a shorter sentence, 当前设备暂不支持手眼标定, and the two are compared exactly, so they cannot
// be exchanged.
const QString kUnsupported = QStringLiteral("当前设备暂不支持手眼标定，或标定功能尚未准备好");

// Tests drive the client through service and shape the runtime's behaviour through calibration().
// The helpers build on each other: startRuntime comes first, since the catalogues that
// openSessionWithSample reads are refused until the runtime runs.
class HandEyeCalibrationServiceTest : public testing_support::VisionSimTest {
 public:
  // The base set-up runs first because the client has to be made after it. With both intervals at
  // zero no sample or metrics arrive unasked, so a test can count exactly what it injects. Zero
  // startup time lets tests use the runtime straight after the start command.
  void SetUp() override {
    VisionSimTest::SetUp();
    service = std::make_shared<HandEyeCalibrationService>();
    calibration().setSampleInterval(0ms);
    calibration().setMetricsInterval(0ms);
    calibration().setStartupTime(0ms);
  }
  vision_sim::CalibrationRuntimeSim& calibration() { return vision().calibration(); }
  // Made once the simulator's ports are installed.
  std::shared_ptr<HandEyeCalibrationService> service;

  // The acknowledgement says "starting" even with a startup time of zero; readiness is learned
  // from the health check instead. A failed ASSERT leaves only this helper, and the calling test
  // goes on.
  void startRuntime() { ASSERT_EQ(runTask(service->startRuntime(kIp, serial(0))).status, QStringLiteral("starting")); }
  // A session on the arm's camera with one accepted sample.
  void openSessionWithSample() {
    const auto cameras = runTask(service->fetchCameras(kIp));
    ASSERT_EQ(cameras.size(), 1u);
    // The profile is the camera's own default, while the board is named outright and not looked up
    // in the catalogue.
    runTask(service->startSession(kIp, cameras[0].cameraId, *cameras[0].defaultProfileId, QStringLiteral("charuco_7x5_30")));
    ASSERT_TRUE(calibration().injectSample(true));
  }
};

// The messages of an event channel, read as events (or the reader's failure) as they come.
struct EventLog {
  // The slots are connected in the constructor, before the event loop runs again, so no early
  // message is missed. They capture this, so a log has to stay where it was built; its QObject
  // member already rules out copying.
  explicit EventLog(std::shared_ptr<QWebSocket> socket) : channel(std::move(socket)) {
    QObject::connect(channel.get(), &QWebSocket::textMessageReceived, &context, [this](const QString& text) {
      // The failure is caught inside the slot because an exception must not travel out through
      // Qt's event delivery. It is kept as text, so a test can later assert that no message was
      // unreadable.
      try {
        events.push_back(HandEyeCalibrationService::parseEventMessage(text));
      } catch (const platform::FormatException& error) {
        failures.push_back(QString::fromUtf8(error.what()));
      }
    });
    // The optional stays empty until the socket disconnects, which lets a test tell "still open"
    // from "closed with this code".
    QObject::connect(channel.get(), &QWebSocket::disconnected, &context, [this] { closeCode = channel->closeCode(); });
  }
  bool open() {
    // The channel is handed over while it may still be connecting. Waiting runs the event loop;
    // after 10 s without a connection the result is false.
    return waitUntil([&] { return channel->state() == QAbstractSocket::ConnectedState; }, 10s);
  }
  // A new vector is built at each call, in order of arrival. Iterators from two calls therefore
  // belong to different vectors, so keep one copy when searching.
  std::vector<QString> types() const {
    std::vector<QString> out;
    for (const auto& event : events) out.push_back(event.type);
    return out;
  }
  std::shared_ptr<QWebSocket> channel;
  std::vector<CalibrationRuntimeEvent> events;
  std::vector<QString> failures;
  std::optional<QWebSocketProtocol::CloseCode> closeCode;
  QObject context;  // destroyed first: no callback runs into a log being destroyed
};

TEST_F(HandEyeCalibrationServiceTest, TheRuntimeFromStartToStop) {
  CameraPreviewService preview;
  ActiveHandEyeResultService active;
  // Before the start the runtime serves nothing.
  EXPECT_EQ(outcomeOf(service->fetchCameras(kIp)), kUnsupported);
  // A startup time above zero, set before the start command, leaves a span in which the runtime is
  // started but not ready, so waitUntilRuntimeReady has something to wait for.
  calibration().setStartupTime(300ms);
  startRuntime();
  // It holds the camera while it runs.
  EXPECT_EQ(outcomeOf(preview.startPreview(cameraId(0), kIp, serial(0))), QStringLiteral("other: 手眼标定正在占用末端相机，请先退出标定"));
  const CalibrationRuntimeStatus ready = runTask(service->waitUntilRuntimeReady(kIp, serial(0)));
  EXPECT_TRUE(ready.isReady());
  EXPECT_EQ(ready.serial, serial(0));

  const auto cameras = runTask(service->fetchCameras(kIp));
  const auto profiles = runTask(service->fetchProfiles(kIp));
  const auto boards = runTask(service->fetchBoards(kIp));
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_EQ(cameras[0].cameraId, cameraId(0));
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].cameraId, cameraId(0));
  ASSERT_EQ(boards.size(), 2u);
  EXPECT_EQ(boards[0].squaresX, 7);
  // Before a session, reads and writes differ: the session and result reads give an empty optional
  // and the sample read an empty list, while solve throws the text for a session that was not
  // started.
  EXPECT_FALSE(runTask(service->fetchCurrentSession(kIp)));
  EXPECT_TRUE(runTask(service->fetchSamples(kIp)).empty());
  EXPECT_FALSE(runTask(service->fetchCurrentResult(kIp)));
  EXPECT_EQ(outcomeOf(service->solve(kIp)), QStringLiteral("请先开始标定"));
  runTask(service->sendRuntimeHeartbeat(kIp));

  // The channel is opened before the session and before sampling is switched on, so the log holds
  // the sample events from the first one on.
  EventLog log(service->connectEventChannel(kIp));
  ASSERT_TRUE(log.open());
  calibration().setSampleInterval(100ms);
  calibration().setMetricsInterval(50ms);
  const CalibrationSessionState session =
      runTask(service->startSession(kIp, cameras[0].cameraId, profiles[0].profileId, boards[0].boardId));
  EXPECT_EQ(session.acceptedSamples, 0);
  // Samples come by events, as the runtime makes them.
  ASSERT_TRUE(waitUntil([&] {
    // The sample is checked for presence before it is read, as metrics events carry none. Rejected
    // samples do not count towards the two.
    return std::count_if(log.events.begin(), log.events.end(), [](const auto& e) { return e.sample && e.sample->accepted; }) >= 2;
  }));
  // Sampling stops before the two reads below. They are separate requests, and a sample made
  // between them would leave the session's counts and the list out of step. With 2 accepted and 1
  // rejected the list must hold 3.
  calibration().setSampleInterval(0ms);
  const auto samples = runTask(service->fetchSamples(kIp));
  const auto current = runTask(service->fetchCurrentSession(kIp));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->sessionId, session.sessionId);
  EXPECT_EQ(static_cast<std::size_t>(current->acceptedSamples + current->rejectedSamples), samples.size());

  const CalibrationResult solved = runTask(service->solve(kIp));
  // The result counts accepted samples alone, unlike the sample list, which also holds the
  // rejected ones.
  EXPECT_EQ(solved.sampleCount, current->acceptedSamples);
  // The result is announced once on the event channel, after every sample: what follows it can
  // only be the metrics that the runtime keeps streaming.
  const QString resultReady = QStringLiteral("result_ready");
  ASSERT_TRUE(waitUntil([&] { return std::ranges::count(log.types(), resultReady) > 0; }, 10s));
  {
    // One snapshot serves the count, the search and the range below, so the iterators share a
    // vector. The search cannot miss, because the wait above has already seen result_ready.
    const std::vector<QString> types = log.types();
    const QString seen = QStringList(types.begin(), types.end()).join(QLatin1Char(' '));
    EXPECT_EQ(std::ranges::count(types, resultReady), 1) << seen.toStdString();
    const auto announced = std::ranges::find(types, resultReady);
    // The check starts one past the announcement. If nothing followed it the range is empty and
    // all_of is true.
    EXPECT_TRUE(std::all_of(std::next(announced), types.end(),
                            [](const QString& type) { return type == QLatin1String("preview_metrics"); }))
        << seen.toStdString();
  }
  // Solving makes a result current but not active: the active-result service still finds none
  // until applyResult has run, and then reports the same matrix.
  EXPECT_EQ(runTask(service->fetchCurrentResult(kIp))->resultId, solved.resultId);
  EXPECT_FALSE(runTask(active.fetchActiveResult(kIp, serial(0))));
  EXPECT_EQ(runTask(service->applyResult(kIp)).resultId, solved.resultId);
  EXPECT_EQ(runTask(active.fetchActiveResult(kIp, serial(0)))->gripperToCameraMatrix, solved.gripperToCameraMatrix);
  // A second result, applied, then rolled back to the first.
  const CalibrationResult second = runTask(service->solve(kIp));
  // The two ids must differ, or the rollback checks below would pass without any rollback taking
  // place.
  ASSERT_NE(second.resultId, solved.resultId);
  runTask(service->applyResult(kIp));
  EXPECT_EQ(runTask(active.fetchActiveResult(kIp, serial(0)))->resultId, second.resultId);
  EXPECT_EQ(runTask(service->rollbackResult(kIp)).resultId, solved.resultId);
  EXPECT_EQ(runTask(active.fetchActiveResult(kIp, serial(0)))->resultId, solved.resultId);
  // Two results were applied, so there is one step back. The first rollback returns from the
  // second result to the first; another has nothing earlier and fails with the text for
  // result_not_ready.
  EXPECT_EQ(outcomeOf(service->rollbackResult(kIp)), QStringLiteral("当前还没有可用的标定结果"));

  runTask(service->closeSession(kIp));
  EXPECT_FALSE(runTask(service->fetchCurrentSession(kIp)));
  EXPECT_EQ(runTask(service->stopRuntime(kIp, serial(0))).status, QStringLiteral("stopped"));
  // The client never closes this channel itself; stopping the runtime does. The stop also frees
  // the camera, so the preview call that was refused while the runtime ran now succeeds.
  EXPECT_TRUE(waitUntil([&] { return log.channel->state() == QAbstractSocket::UnconnectedState; }, 10s));
  EXPECT_EQ(runTask(preview.startPreview(cameraId(0), kIp, serial(0))).status, QStringLiteral("started"));
  EXPECT_TRUE(log.failures.empty());
  EXPECT_TRUE(linksClosed());
}

TEST_F(HandEyeCalibrationServiceTest, ControlCommands) {
  // The rows with a silent controller last as long as this timeout, so it is cut to 2 s.
  platform::ScopedDurationOverride shortAck(kVisionControlAckTimeout, 2s);
  // Each row prepares the simulator with arrange, then sends one command, a stop or a start. The
  // outcome is either the returned status followed by "ok" or "not ok", or the text of what was
  // thrown.
  struct Case {
    const char* name;
    std::function<void(HandEyeCalibrationServiceTest&)> arrange;
    bool stop;
    QString outcome;
  } cases[] = {
      {"started", [](auto&) {}, false, "starting ok"},
      {"error busy", [](auto& t) { t.sim->rejectRequests("start_calibration_runtime", "busy"); }, false,
       "设备当前忙碌，无法启动手眼标定"},
      {"error without reason",
       [](auto& t) { t.sim->rewriteReplies("start_calibration_runtime", [](Json& r) { r = Json{{"type", "error"}}; }); }, false,
       "当前设备暂不支持手眼标定"},
      {"rejected camera_disabled", [](auto& t) { t.calibration().rejectStarts("camera_disabled"); }, false,
       "当前设备配置为未连接末端相机"},
      {"rejected unknown reason", [](auto& t) { t.calibration().rejectStarts("overheated"); }, false,
       "暂时无法开始标定，请稍后重试"},
      {"acknowledgement without status",
       [](auto& t) {
         t.sim->rewriteReplies("start_calibration_runtime", [](Json& r) { r = Json{{"type", "calibration_runtime_ack"}}; });
       },
       false, "控制消息缺少 calibration status"},
      {"silence on start", [](auto& t) { t.sim->dropReplies("start_calibration_runtime"); }, false, "等待设备准备标定超时"},
      {"stop of a runtime that does not run is returned", [](auto&) {}, true, "rejected not ok"},
      {"silence on stop", [](auto& t) { t.sim->dropReplies("stop_calibration_runtime"); }, true, "结束标定超时"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The simulator is started anew for each row, so that dropped, rejected or rewritten replies
    // do not carry over into the next. The client is made after it for the same reason as in
    // SetUp.
    startSim(true);
    c.arrange(*this);
    auto client = std::make_shared<HandEyeCalibrationService>();
    QString outcome;
    try {
      // The 20 s limit lies well above the 2 s acknowledgement timeout, so a silent controller
      // ends in the client's own timeout text and not in that of the test helper.
      const CalibrationRuntimeStatus status =
          runTask(c.stop ? client->stopRuntime(kIp, serial(0)) : client->startRuntime(kIp, serial(0)), 20s);
      // A rejected stop comes back as a status, "rejected not ok", whereas a rejected start is
      // thrown with the text for its reason.
      outcome = status.status + (status.ok ? QStringLiteral(" ok") : QStringLiteral(" not ok"));
    } catch (const std::exception& error) {
      outcome = platform::errorText(error);
    }
    EXPECT_EQ(outcome, c.outcome);
    // The connection has to be gone after failures and timeouts as well as after a success.
    EXPECT_TRUE(linksClosed());
  }
}

TEST_F(HandEyeCalibrationServiceTest, WithoutTheVisionRuntimesTheControllerDoesNotKnowTheCommand) {
  // The expected text is the one that the control reason table gives for unknown_message_type.
  startSim(false);
  EXPECT_EQ(outcomeOf(service->startRuntime(kIp, serial(0))), QStringLiteral("当前设备暂不支持手眼标定"));
}

TEST_F(HandEyeCalibrationServiceTest, ListsUnderEachKey) {
  startRuntime();
  for (const auto key : {vision_sim::ListKey::Own, vision_sim::ListKey::Items, vision_sim::ListKey::Data}) {
    SCOPED_TRACE(static_cast<int>(key));
    // The key is switched before the session is opened, because opening it reads the camera list
    // as well.
    calibration().setListKey(key);
    EXPECT_EQ(runTask(service->fetchCameras(kIp)).size(), 1u);
    EXPECT_EQ(runTask(service->fetchProfiles(kIp)).size(), 1u);
    EXPECT_EQ(runTask(service->fetchBoards(kIp)).size(), 2u);
    // A session is started again on each pass without closing the last one. Finding exactly one
    // sample each time shows that a new session begins with an empty list.
    openSessionWithSample();
    EXPECT_EQ(runTask(service->fetchSamples(kIp)).size(), 1u);
  }
}

TEST_F(HandEyeCalibrationServiceTest, SessionAndResultRepliesBareOrWrapped) {
  startRuntime();
  for (const bool wrap : {false, true}) {
    SCOPED_TRACE(wrap);
    // Set before the session starts, so its reply takes the same form as the later ones. The
    // accepted count is 1 on both passes, since the second session does not inherit the first
    // one's sample.
    calibration().setWrapReplies(wrap);
    openSessionWithSample();
    const auto session = runTask(service->fetchCurrentSession(kIp));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->acceptedSamples, 1);
    const CalibrationResult solved = runTask(service->solve(kIp));
    EXPECT_TRUE(solved.gripperToCameraMatrix);
    EXPECT_EQ(runTask(service->fetchCurrentResult(kIp))->resultId, solved.resultId);
    EXPECT_EQ(runTask(service->applyResult(kIp)).resultId, solved.resultId);
  }
}

// What a read answers to each fault of the runtime: a list (cameras), an optional object
// (session/current) and the samples.
TEST_F(HandEyeCalibrationServiceTest, ReadFaults) {
  // The stalled row runs into this timeout on each read, so it is shortened to 2 s.
  platform::ScopedDurationOverride shortHttp(kVisionHttpTimeout, 2s);
  startRuntime();
  openSessionWithSample();
  auto body = [](int status, const char* text) {
    PathFault f{PathFault::Kind::Body, status};
    f.body = text;
    return f;
  };
  // The cameras text is matched as a prefix, because the JSON parser's own wording follows
  // "format: "; the session text is matched whole. A body that holds only "cameras" is still an
  // object, so the session read gets as far as its missing sessionId. The size limit lies between
  // the two oversized rows: 1,500,000 is read and fails by its content, 2,200,000 is cut off.
  struct Case {
    const char* name;
    PathFault fault;
    QString cameras;
    QString session;
  } cases[] = {
      {"404", {PathFault::Kind::Status, 404}, kUnsupported, "ok"},
      {"500 with a reason", {PathFault::Kind::Status, 500, "no_camera"}, "读取标定信息失败，请稍后重试",
       "读取标定信息失败，请稍后重试"},
      {"not JSON", {PathFault::Kind::NotJson, 200}, "format: ", "读取标定信息失败，请稍后重试"},
      {"a bare array", {PathFault::Kind::BareArray}, "读取标定信息失败，请稍后重试", "读取标定信息失败，请稍后重试"},
      {"list not a list", body(200, R"({"cameras": "x"})"), "手眼标定列表响应格式错误", "format: session 缺少 sessionId"},
      {"list item not an object", body(200, R"({"cameras": [1]})"), "手眼标定列表项格式错误", "format: session 缺少 sessionId"},
      {"list null falls back to items", body(200, R"({"cameras": null, "items": [], "data": [1]})"), "ok",
       "format: session 缺少 sessionId"},
      {"unreadable item", body(200, R"({"cameras": [{"cameraId": "c"}]})"), "format: 相机缺少 backend", "format: session 缺少 sessionId"},
      {"oversized", {PathFault::Kind::Oversized, 200, "", 2'200'000}, "标定服务响应过大，已停止读取",
       "标定服务响应过大，已停止读取"},
      {"larger than a megabyte is read", {PathFault::Kind::Oversized, 200, "", 1'500'000}, "手眼标定列表响应格式错误",
       "format: session 缺少 sessionId"},
      {"stalled", {PathFault::Kind::Stalled}, "读取标定信息超时", "读取标定信息超时"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calibration().clearPathFaults();
    calibration().setPathFault("cameras", c.fault);
    calibration().setPathFault("session/current", c.fault);
    // The second fetch feeds the failure message and runs only if the check fails, so a passing
    // row sends one camera request.
    EXPECT_TRUE(outcomeOf(service->fetchCameras(kIp)).startsWith(c.cameras)) << outcomeOf(service->fetchCameras(kIp)).toStdString();
    EXPECT_EQ(outcomeOf(service->fetchCurrentSession(kIp)), c.session);
  }
  calibration().clearPathFaults();
  // An "ok" in the table cannot tell a value from an empty optional, so emptiness is checked here.
  // The session and its sample do exist in the runtime; it is the 404 that makes them read as
  // absent.
  calibration().setPathFault("session/current", {PathFault::Kind::Status, 404});
  EXPECT_FALSE(runTask(service->fetchCurrentSession(kIp)));
  calibration().setPathFault("samples", {PathFault::Kind::Status, 404});
  EXPECT_TRUE(runTask(service->fetchSamples(kIp)).empty());
  calibration().setPathFault("result/current", {PathFault::Kind::Status, 404});
  EXPECT_FALSE(runTask(service->fetchCurrentResult(kIp)));
}

TEST_F(HandEyeCalibrationServiceTest, RepliesAreReadByTheirCharacterSet) {
  startRuntime();
  // The é is two bytes in UTF-8 and one in Latin-1, so decoding with the wrong character set would
  // change the name and fail the comparison.
  const QString name = QStringLiteral("Caméra ") + cameraId(0);
  // The empty optional stands for a reply without any fault, which has to give the same name as
  // the two Latin-1 forms.
  for (const auto kind : {std::optional<PathFault::Kind>(), std::optional(PathFault::Kind::Latin1Charset),
                          std::optional(PathFault::Kind::Latin1Plain)}) {
    SCOPED_TRACE(kind ? static_cast<int>(*kind) : -1);
    calibration().clearPathFaults();
    if (kind) calibration().setPathFault("cameras", {*kind, 200});
    EXPECT_EQ(runTask(service->fetchCameras(kIp)).at(0).displayName, name);
  }
  // Latin-1 bytes under a JSON type without a character set are no UTF-8.
  PathFault latin{PathFault::Kind::Body, 200};
  // The é becomes the single byte E9, which in UTF-8 opens a three-byte sequence, but a quotation
  // mark follows. The camera list is valid and empty, so the character set is the only thing that
  // can make this read fail.
  latin.body = QStringLiteral(R"({"cameras": [], "x": "é"})").toLatin1();
  calibration().setPathFault("cameras", latin);
  EXPECT_TRUE(outcomeOf(service->fetchCameras(kIp)).startsWith(QStringLiteral("format: ")));
}

TEST_F(HandEyeCalibrationServiceTest, WriteFaults) {
  platform::ScopedDurationOverride shortHttp(kVisionHttpTimeout, 2s);
  startRuntime();
  auto body = [](int status, const char* text) {
    PathFault f{PathFault::Kind::Body, status};
    f.body = text;
    return f;
  };
  // Closing the session stands for the writes. A known reason gives its own text; an unknown, null
  // or missing one and an unreadable body give the general text. A 404 outranks its reason: with
  // session_not_started it still reads as unsupported, not as 请先开始标定.
  struct Case {
    const char* name;
    std::optional<PathFault> fault;
    QString outcome;
  } cases[] = {
      {"no session", std::nullopt, "请先开始标定"},
      {"409 result_not_ready", PathFault{PathFault::Kind::Status, 409, "result_not_ready"}, "当前还没有可用的标定结果"},
      {"503 runtime_unavailable", PathFault{PathFault::Kind::Status, 503, "runtime_unavailable"}, kUnsupported},
      {"400 no_camera", PathFault{PathFault::Kind::Status, 400, "no_camera"}, "当前没有可用相机"},
      {"an unknown reason", PathFault{PathFault::Kind::Status, 500, "disk_full"}, "操作失败，请稍后重试"},
      {"no reason", PathFault{PathFault::Kind::Status, 500}, "操作失败，请稍后重试"},
      {"a null reason", body(409, R"({"reason": null})"), "操作失败，请稍后重试"},
      {"500 not JSON", PathFault{PathFault::Kind::NotJson, 500}, "操作失败，请稍后重试"},
      {"200 not JSON", PathFault{PathFault::Kind::NotJson, 200}, "操作失败，请稍后重试"},
      {"404", PathFault{PathFault::Kind::Status, 404, "session_not_started"}, kUnsupported},
      {"200 with an array", PathFault{PathFault::Kind::BareArray}, "操作失败，请稍后重试"},
      {"oversized", PathFault{PathFault::Kind::Oversized, 200, "", 2'200'000}, "标定服务响应过大，已停止读取"},
      {"stalled", PathFault{PathFault::Kind::Stalled}, "操作超时，请稍后重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calibration().clearPathFaults();
    // Without a fault the runtime answers for itself, and as no session has been started in this
    // test it refuses the close.
    if (c.fault) calibration().setPathFault("session/close", *c.fault);
    EXPECT_EQ(outcomeOf(service->closeSession(kIp)), c.outcome);
  }
  // The session's start sends its three members in order.
  calibration().clearPathFaults();
  runTask(service->startSession(kIp, cameraId(0), QStringLiteral("p"), QStringLiteral("b")));
  // The body is compared byte for byte, so the order of the members and the absence of spaces both
  // matter.
  EXPECT_EQ(calibration().requests().last().body,
            QByteArray(R"({"cameraId":")") + cameraId(0).toUtf8() + R"(","profileId":"p","boardId":"b"})");
  // The profile "p" and board "b" were accepted above, so the camera id is what this refusal is
  // about.
  EXPECT_EQ(outcomeOf(service->startSession(kIp, QStringLiteral("other"), QStringLiteral("p"), QStringLiteral("b"))),
            QStringLiteral("当前没有可用相机"));
}

TEST_F(HandEyeCalibrationServiceTest, HeartbeatsFailFromTheNthOn) {
  startRuntime();
  // Counting starts at one: with 3, the first two heartbeats pass and the third fails, as does the
  // one after it.
  calibration().failHeartbeatsFrom(3);
  EXPECT_EQ(outcomeOf(service->sendRuntimeHeartbeat(kIp)), QStringLiteral("ok"));
  EXPECT_EQ(outcomeOf(service->sendRuntimeHeartbeat(kIp)), QStringLiteral("ok"));
  EXPECT_EQ(outcomeOf(service->sendRuntimeHeartbeat(kIp)), kUnsupported);
  EXPECT_EQ(outcomeOf(service->sendRuntimeHeartbeat(kIp)), kUnsupported);
}

TEST_F(HandEyeCalibrationServiceTest, PreviewFrames) {
  platform::ScopedDurationOverride shortHttp(kVisionHttpTimeout, 2s);
  // Not started: no frame yet.
  EXPECT_FALSE(runTask(service->fetchPreviewFrameBytes(kIp)));
  startRuntime();
  // The first frame may take a moment after the start, so the read is repeated until it yields
  // one.
  ASSERT_TRUE(waitUntil([&] { return runTask(service->fetchPreviewFrameBytes(kIp)).has_value(); }, 10s));
  // FF D8 is the marker that opens a JPEG image.
  EXPECT_TRUE(runTask(service->fetchPreviewFrameBytes(kIp))->startsWith("\xFF\xD8"));
  auto body = [](int status, const char* text) {
    PathFault f{PathFault::Kind::Body, status};
    f.body = text;
    return f;
  };
  // A reason is looked at before a message: reason "x" with message "m" gives the general text,
  // and "m" is not shown. A message alone is shown as it is, and a blank one falls back to the
  // preview's own text. The 200 row passes because a frame's bytes are not parsed, the 404 row
  // because it means no frame.
  struct Case {
    const char* name;
    PathFault fault;
    QString outcome;
  } cases[] = {
      {"204", body(204, ""), "获取实时画面失败，请稍后重试"},
      {"503 no_camera", {PathFault::Kind::Status, 503, "no_camera"}, "当前没有可用相机"},
      {"500 with a message", body(500, R"({"message": "相机掉线"})"), "相机掉线"},
      {"500 with an unknown reason and a message", body(500, R"({"reason": "x", "message": "m"})"), "操作失败，请稍后重试"},
      {"500 with a blank message", body(500, R"({"message": ""})"), "获取实时画面失败，请稍后重试"},
      {"500 not JSON", {PathFault::Kind::NotJson, 500}, "获取实时画面失败，请稍后重试"},
      {"200 is the frame as it is", {PathFault::Kind::NotJson, 200}, "ok"},
      {"404", {PathFault::Kind::Status, 404}, "ok"},
      {"stalled", {PathFault::Kind::Stalled}, "获取实时画面超时"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calibration().clearPathFaults();
    calibration().setPathFault("preview/frame.jpg", c.fault);
    EXPECT_EQ(outcomeOf(service->fetchPreviewFrameBytes(kIp)), c.outcome);
  }
}

TEST_F(HandEyeCalibrationServiceTest, TheReadinessWait) {
  // At one poll per 100 ms, 2.5 s leaves room for up to about 25 polls. The check below asks for
  // only three, so a slow machine does not fail it.
  platform::ScopedDurationOverride shortWait(kVisionReadyTimeout, 2500ms);
  platform::ScopedDurationOverride shortPoll(kVisionReadyPollInterval, 100ms);
  // Where readiness never comes, the error at the deadline tells what the polls met: a 404,
  // another serial, or merely not ready.
  struct Case {
    const char* name;
    vision_sim::CalibrationHealthFault fault;
    bool started;
    QString outcome;
  } cases[] = {
      {"not started: 404 throughout", vision_sim::CalibrationHealthFault::None, false, kUnsupported},
      {"404 throughout", vision_sim::CalibrationHealthFault::NotFound, true, kUnsupported},
      {"merely not ready", vision_sim::CalibrationHealthFault::Starting, true, "等待标定准备完成超时"},
      {"another serial throughout", vision_sim::CalibrationHealthFault::OtherSerial, true,
       "当前设备信息已变化，请重新进入标定页面"},
      {"no ok ends the wait at once", vision_sim::CalibrationHealthFault::NoOk, true, "format: 健康检查缺少 ok"},
      {"ready", vision_sim::CalibrationHealthFault::None, true, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startSim(true);
    // The startRuntime helper uses the fixture's member, so that is what gets replaced after the
    // restart, and the startup time is set again for the new simulator.
    service = std::make_shared<HandEyeCalibrationService>();
    calibration().setStartupTime(0ms);
    if (c.started) startRuntime();
    calibration().setHealthFault(c.fault);
    // Taken after the start and just before the wait, so the difference counts the wait's own
    // requests. The exact count of 1 below relies on a poll being a single request.
    const int before = calibration().requests().size();
    EXPECT_EQ(outcomeOf(service->waitUntilRuntimeReady(kIp, serial(0))), c.outcome);
    const int polls = calibration().requests().size() - before;
    if (c.fault == vision_sim::CalibrationHealthFault::NoOk || c.outcome == QLatin1String("ok")) {
      EXPECT_EQ(polls, 1);
    } else {
      EXPECT_GE(polls, 3) << "the wait did not go on polling";
    }
  }
}

TEST_F(HandEyeCalibrationServiceTest, AnotherSerialDoesNotEndTheWaitWhenALaterPollIsReady) {
  platform::ScopedDurationOverride shortPoll(kVisionReadyPollInterval, 100ms);
  startRuntime();
  calibration().setHealthFault(vision_sim::CalibrationHealthFault::OtherSerial);
  // A single health read throws at once for a foreign serial. Inside the wait the same answer is
  // only a reason to poll again, which the rest of this test shows.
  EXPECT_EQ(outcomeOf(service->fetchRuntimeHealth(kIp, serial(0))), QStringLiteral("当前设备信息已变化，请重新进入标定页面"));
  bool done = false;
  // The coroutine runs detached and writes to a local by reference, so the test has to see it
  // finish before returning. If the wait threw, done would stay false and the last check would
  // fail.
  platform::detach([&]() -> QCoro::Task<void> {
    co_await service->waitUntilRuntimeReady(kIp, serial(0));
    done = true;
  });
  const int before = calibration().requests().size();
  // Two requests beyond the count mean that the wait went on after a foreign serial; with 3
  // counted before, it needs 5.
  ASSERT_TRUE(waitUntil([&] { return calibration().requests().size() >= before + 2; }, 10s));
  EXPECT_FALSE(done);
  calibration().setHealthFault(vision_sim::CalibrationHealthFault::None);
  EXPECT_TRUE(waitUntil([&] { return done; }, 10s));
}

TEST_F(HandEyeCalibrationServiceTest, AWaitNoLongerWantedStopsPollingBeforeTheDeadline) {
  // The deadline of 60 s is longer than any wait in this test, so only the withdrawn wish can end
  // the polling in time.
  platform::ScopedDurationOverride longWait(kVisionReadyTimeout, 60s);
  platform::ScopedDurationOverride shortPoll(kVisionReadyPollInterval, 50ms);
  startRuntime();
  calibration().setHealthFault(vision_sim::CalibrationHealthFault::Starting);
  bool wanted = true;
  std::optional<QString> outcome;
  platform::detach([&]() -> QCoro::Task<void> {
    try {
      // The predicate reads the local flag by reference, so clearing the flag below reaches a wait
      // that is already under way.
      co_await service->waitUntilRuntimeReady(kIp, serial(0), [&] { return wanted; });
      outcome = QStringLiteral("ok");
    } catch (const platform::CancelledError&) {
      outcome = QStringLiteral("cancelled");
    } catch (const std::exception& error) {
      outcome = platform::errorText(error);
    }
  });
  const int before = calibration().requests().size();
  ASSERT_TRUE(waitUntil([&] { return calibration().requests().size() >= before + 2; }, 10s));
  wanted = false;
  ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }, 10s));
  EXPECT_EQ(*outcome, QStringLiteral("cancelled"));
  const int polls = calibration().requests().size();
  // 200 ms is four poll intervals, long enough for a leftover poll to show up in the count.
  testing_support::spinFor(200ms);
  EXPECT_EQ(calibration().requests().size(), polls) << "polled on after the wait was no longer wanted";
}

TEST_F(HandEyeCalibrationServiceTest, EveryEventFormThroughTheChannel) {
  startRuntime();
  // Opened before the session, so that the event of the first injected sample is in the log.
  EventLog log(service->connectEventChannel(kIp));
  ASSERT_TRUE(log.open());
  calibration().setMetricsInterval(20ms);
  openSessionWithSample();
  ASSERT_TRUE(calibration().injectSample(false));
  // Metrics come alternately at the top level and nested: two in a row are both forms.
  ASSERT_TRUE(waitUntil([&] {
    int metrics = 0;
    // The && binds before the conditional, so an event counts only if it has metrics and these
    // have a sharpness.
    for (const auto& e : log.events) metrics += e.metrics && e.metrics->sharpness ? 1 : 0;
    return metrics >= 2;
  }));
  // Metrics are switched off because the wait below looks at the last event only, and a later
  // metrics event would hide session_error behind it.
  calibration().setMetricsInterval(0ms);
  runTask(service->solve(kIp));
  calibration().failSession("camera_lost");
  ASSERT_TRUE(waitUntil([&] { return !log.events.empty() && log.events.back().type == QLatin1String("session_error"); }));
  std::vector<QString> samples;
  std::vector<QString> hints;
  for (const CalibrationRuntimeEvent& e : log.events) {
    if (e.sample) samples.push_back(e.type + ' ' + e.sample->sampleId);
    if (e.hint) hints.push_back(*e.hint);
  }
  // The first sample comes at the top level, the second nested.
  EXPECT_EQ(samples, (std::vector<QString>{"sample_accepted sample-1", "sample_rejected sample-2"}));
  EXPECT_EQ(hints.size(), 2u);
  const std::vector<QString> types = log.types();
  EXPECT_EQ(std::count(types.begin(), types.end(), QStringLiteral("result_ready")), 1);
  EXPECT_EQ(log.events.back().error, QStringLiteral("camera_lost"));
  // The failure itself ends the session in the runtime; the client has not sent a close.
  EXPECT_FALSE(calibration().sessionOpen());
  EXPECT_TRUE(log.failures.empty());
  // A dropped channel is seen as closed.
  calibration().dropEventChannels();
  EXPECT_TRUE(waitUntil([&] { return log.channel->state() == QAbstractSocket::UnconnectedState; }, 10s));
}

TEST_F(HandEyeCalibrationServiceTest, AMessageAboveAMebibyteClosesTheChannelAtTheSocket) {
  startRuntime();
  EventLog log(service->connectEventChannel(kIp));
  ASSERT_TRUE(log.open());
  // The client can see itself connected before the runtime has registered the channel, and a raw
  // event sent in between would reach nobody.
  ASSERT_TRUE(waitUntil([&] { return calibration().eventChannels() == 1; }, 10s));
  // Builds a message of exactly the given size. The head is 35 characters and the closing quote
  // and brace are 2, so 100 bytes take 63 letters of padding. The text is pure ASCII, so
  // characters and bytes are the same number.
  auto message = [](qint64 bytes) {
    const QString head = QStringLiteral(R"({"type":"coverage_hint","message":")");
    return head + QString(bytes - head.size() - 2, QLatin1Char('x')) + QStringLiteral("\"}");
  };
  // At the limit a message still passes.
  calibration().sendRawEvent(message(kCalibrationEventMessageLimit));
  ASSERT_TRUE(waitUntil([&] { return log.events.size() == 1; }, 10s));
  calibration().sendRawEvent(message(kCalibrationEventMessageLimit + 1));
  ASSERT_TRUE(waitUntil([&] { return log.closeCode.has_value(); }, 10s));
  EXPECT_EQ(*log.closeCode, QWebSocketProtocol::CloseCodeTooMuchData);
  // The oversized message is refused by the socket, so the reader never sees it: there is neither
  // a second event nor a parse failure.
  EXPECT_EQ(log.events.size(), 1u);
  EXPECT_TRUE(log.failures.empty());
}

TEST_F(HandEyeCalibrationServiceTest, ParseEventMessageRefusesWhatIsNoBoundedObject) {
  EXPECT_EQ(HandEyeCalibrationService::parseEventMessage(QStringLiteral(R"({"type":"result_ready"})")).type,
            QStringLiteral("result_ready"));
  // An array is valid JSON but no object, the second text is no JSON at all, and the third is an
  // object without a type.
  for (const QString& text : {QStringLiteral("[1]"), QStringLiteral("not json"), QStringLiteral(R"({"x":1})")}) {
    EXPECT_THROW(HandEyeCalibrationService::parseEventMessage(text), platform::FormatException) << text.toStdString();
  }
}

TEST_F(HandEyeCalibrationServiceTest, ReasonTables) {
  // The control table has a text for every row, even without a reason. The HTTP table gives
  // nothing when there is no reason, which leaves the fallback to the caller. One reason can read
  // differently in the two: no_camera is a general "try later" for control and names the missing
  // camera for HTTP.
  struct Case {
    std::optional<QString> reason;
    const char* control;
    std::optional<QString> api;
  } cases[] = {
      {QStringLiteral("unknown_message_type"), "当前设备暂不支持手眼标定", QStringLiteral("操作失败，请稍后重试")},
      {QStringLiteral("arm_group_not_running"), "请先正常连接机械臂后再进入手眼标定", QStringLiteral("操作失败，请稍后重试")},
      {QStringLiteral("not_connected"), "请先正常连接机械臂后再进入手眼标定", QStringLiteral("操作失败，请稍后重试")},
      {QStringLiteral("runtime_start_failed"), "准备标定失败，请稍后重试", QStringLiteral("操作失败，请稍后重试")},
      {QStringLiteral("runtime_not_deployed"), "当前设备暂不支持手眼标定", QStringLiteral("操作失败，请稍后重试")},
      {QStringLiteral("camera_disabled"), "当前设备配置为未连接末端相机", QStringLiteral("操作失败，请稍后重试")},
      {QStringLiteral("not_running"), "标定尚未开始", QStringLiteral("操作失败，请稍后重试")},
      {QStringLiteral("busy"), "设备当前忙碌，无法启动手眼标定", QStringLiteral("操作失败，请稍后重试")},
      {QStringLiteral("runtime_unavailable"), "暂时无法开始标定，请稍后重试", kUnsupported},
      {QStringLiteral("session_not_started"), "暂时无法开始标定，请稍后重试", QStringLiteral("请先开始标定")},
      {QStringLiteral("result_not_ready"), "暂时无法开始标定，请稍后重试", QStringLiteral("当前还没有可用的标定结果")},
      {QStringLiteral("no_camera"), "暂时无法开始标定，请稍后重试", QStringLiteral("当前没有可用相机")},
      {QString(), "当前设备暂不支持手眼标定", std::nullopt},
      {std::nullopt, "当前设备暂不支持手眼标定", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string row = c.reason ? c.reason->toStdString() : "none";
    EXPECT_EQ(HandEyeCalibrationService::_humanizeControlReason(c.reason).toStdString(), c.control) << row;
    EXPECT_EQ(HandEyeCalibrationService::_humanizeApiReason(c.reason), c.api) << row;
  }
}

}  // namespace
}  // namespace core
