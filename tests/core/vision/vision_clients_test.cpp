// The vision runtime clients against the simulated controller and its vision runtimes over
// loopback: the control exchange, the readiness waits, the frames and the byte caps.

#include "core/services/vision/camera_preview_service.h"
#include "core/services/vision/capture_runtime_service.h"
#include "core/services/vision/vision_runtime_http.h"

#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/durations.h"
#include "platform/text/errors.h"
#include "tests/core/vision/vision_sim_fixture.h"

#include <QImage>
#include <QNetworkProxy>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;
using testing_support::failureOf;
using testing_support::runTask;
using testing_support::waitUntil;
using Json = nlohmann::ordered_json;

// Adds nothing to the fixture; the separate type names the suite and is what the arrange functions
// of the case tables receive. The fixture's members are public, so those functions can reach sim
// and vision() from outside the class.
class VisionClientsTest : public testing_support::VisionSimTest {};

// Each row gets a fresh simulator, bends its replies and reduces the call to one text: the
// returned status with " ok" or " not ok", or the message of the exception. A refusal that comes
// back as a status thus stays distinct from one that is thrown.
TEST_F(VisionClientsTest, StartPreviewOutcomesAndTheLinkClosedAfterEach) {
  struct Case {
    const char* name;
    std::function<void(VisionClientsTest&)> arrange;
    QString outcome;
  } cases[] = {
      {"started", [](VisionClientsTest&) {}, "started ok"},
      {"other frames first",
       [](VisionClientsTest& t) {
         // Five messages go out before the real acknowledgement: two of other types, one that is
         // not JSON, one JSON array and the acknowledgement of the stop command. Expecting
         // "started ok" means the client has to pass over them all and keep waiting.
         t.sim->precedeReplies("start_camera_preview",
                               {R"({"type":"pong","timestamp":1})", R"({"type":"state","joints":[]})", "not json {",
                                R"([1,2])", R"({"type":"camera_preview_stop_ack","status":"stopped"})"});
       },
       "started ok"},
      {"a slow acknowledgement", [](VisionClientsTest& t) { t.sim->delayReplies("start_camera_preview", 300ms); },
       "started ok"},
      {"busy by calibration", [](VisionClientsTest& t) { t.vision().setCalibrationHoldsCamera(true); },
       "手眼标定正在占用末端相机，请先退出标定"},
      {"camera configured away", [](VisionClientsTest& t) { t.vision().setCameraDisabled(t.serial(0).toStdString(), true); },
       "当前设备配置为未连接末端相机"},
      {"error without reason",
       [](VisionClientsTest& t) {
         // The whole reply is replaced, so no reason field is left. The expected text is the one
         // ReasonTables lists for a missing reason.
         t.sim->rewriteReplies("start_camera_preview", [](Json& reply) { reply = Json{{"type", "error"}}; });
       },
       "当前设备暂不支持末端画面"},
      {"error with an unknown reason",
       [](VisionClientsTest& t) { t.sim->rejectRequests("start_camera_preview", "overheated"); },
       "暂时无法启动末端画面，请稍后重试"},
      {"acknowledgement with status error",
       [](VisionClientsTest& t) {
         // Inside an acknowledgement the status "error" is returned with ok false and its reason
         // is not turned into a text. The status "rejected" in the next row throws instead.
         t.sim->rewriteReplies("start_camera_preview",
                               [](Json& reply) { reply = Json{{"type", "camera_preview_ack"}, {"status", "error"}, {"reason", "busy"}}; });
       },
       "error not ok"},
      {"rejected without reason",
       [](VisionClientsTest& t) {
         t.sim->rewriteReplies("start_camera_preview",
                               [](Json& reply) { reply = Json{{"type", "camera_preview_ack"}, {"status", "rejected"}}; });
       },
       "当前设备暂不支持末端画面"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before arrange: it replaces the simulator, which drops the reply rules of the row
    // before, and arrange acts on whichever simulator is current.
    startSim(true);
    c.arrange(*this);
    CameraPreviewService service;
    QString outcome;
    try {
      const CameraPreviewRuntimeStatus status =
          runTask(service.startPreview(cameraId(0), QStringLiteral("127.0.0.1"), serial(0)), 20s);
      outcome = status.status + (status.ok ? QStringLiteral(" ok") : QStringLiteral(" not ok"));
    } catch (const CameraPreviewException& error) {
      // Other exception types are not caught here, so they leave the test body and fail it instead
      // of being compared as an outcome.
      outcome = error.message();
    }
    EXPECT_EQ(outcome.toStdString(), c.outcome.toStdString());
    // Checked inside the loop because the next row's startSim replaces the simulator whose
    // connections are counted here.
    EXPECT_TRUE(linksClosed());
  }
}

TEST_F(VisionClientsTest, WithoutTheVisionRuntimesTheControllerDoesNotKnowTheCommands) {
  // Replaces the simulator that SetUp started with vision. The control port is still served, so
  // the links open and the refusal comes as a reply.
  startSim(false);
  CameraPreviewService preview;
  CaptureRuntimeService capture;
  EXPECT_EQ(failureOf(preview.startPreview(QStringLiteral("camera_left"), QStringLiteral("127.0.0.1"), serial(0))),
            QStringLiteral("当前设备暂不支持末端画面"));
  // In ReasonTables this capture text belongs to unknown_message_type and runtime_not_deployed,
  // while a missing reason gives another one. The reply's reason must therefore have reached the
  // service.
  EXPECT_EQ(failureOf(capture.startRuntime(QStringLiteral("127.0.0.1"), serial(0))),
            QStringLiteral("当前设备暂不支持抓取采集 runtime"));
  EXPECT_TRUE(linksClosed());
}

// Checks both sides of the acknowledgement limit on a manual clock: one millisecond short of it
// the call is still waiting, at the limit it fails with its time-out text and releases the link.
TEST_F(VisionClientsTest, TheAcknowledgementTimeCountsFromTheEndOfTheSendAndTheLinkCloses) {
  sim->dropReplies("stop_camera_preview");
  sim->precedeReplies("stop_camera_preview", {R"({"type":"pong"})"});
  // The clock is declared before the override, so the override is undone first at the end of the
  // test. Both must exist before the call starts, or its timer would not be on this clock.
  platform::ManualClock clock(1'000'000, 1'000'000);
  platform::ScopedClockOverride manual(clock);
  CameraPreviewService service;
  QString outcome;
  bool done = false;
  // The call runs detached because it can end only after the test body has moved the clock. The
  // coroutine writes to the locals by reference, so they have to outlive it.
  platform::detach([&]() -> QCoro::Task<void> {
    try {
      co_await service.stopPreview(cameraId(0), QStringLiteral("127.0.0.1"), serial(0));
      outcome = QStringLiteral("ok");
    } catch (const std::exception& error) {
      outcome = platform::errorText(error);
    }
    done = true;
  });
  // The controller has the command: the send has ended and the wait has begun.
  ASSERT_TRUE(waitUntil([&] { return vision().events().contains(QStringLiteral("control stop_camera_preview ") + cameraId(0)); },
                        10s));
  // Gives the client real time to finish its send and start the wait. If the clock moved first,
  // the limit would count from the later time and the last millisecond below would not complete
  // it.
  testing_support::spinFor(50ms);
  // With the wait begun at t and a limit of T, this moves the clock to t + T - 1 ms, and the step
  // of 1 ms further down lands exactly on t + T.
  clock.advance(kVisionControlAckTimeout.get() - 1ms);
  testing_support::spinFor(50ms);
  EXPECT_FALSE(done) << outcome.toStdString();
  clock.advance(1ms);
  ASSERT_TRUE(waitUntil([&] { return done; }, 5s));
  EXPECT_EQ(outcome, QStringLiteral("停止末端画面超时"));
  EXPECT_TRUE(linksClosed());
}

// The capture counterpart of the preview table. An error without a reason gives the general retry
// text here, where the preview client reports an unsupported device.
TEST_F(VisionClientsTest, CaptureStartOutcomes) {
  struct Case {
    const char* name;
    std::function<void(VisionClientsTest&)> arrange;
    QString outcome;
  } cases[] = {
      {"started", [](VisionClientsTest&) {}, "started"},
      {"busy", [](VisionClientsTest& t) { t.vision().setCalibrationHoldsCamera(true); }, "手眼标定正在使用相机，请先退出标定"},
      {"error without reason",
       [](VisionClientsTest& t) {
         t.sim->rewriteReplies("start_capture_runtime", [](Json& reply) { reply = Json{{"type", "error"}}; });
       },
       "暂时无法开始抓取采集，请稍后重试"},
      {"error busy_by_calibration",
       [](VisionClientsTest& t) { t.sim->rejectRequests("start_capture_runtime", "busy_by_calibration"); },
       "手眼标定正在使用相机，请先退出标定"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startSim(true);
    c.arrange(*this);
    CaptureRuntimeService service;
    QString outcome;
    try {
      // The blanks around the address are deliberate input: the "started" row can pass only if the
      // service strips them before it connects.
      outcome = runTask(service.startRuntime(QStringLiteral(" 127.0.0.1 "), serial(0)), 20s).status;
    } catch (const CaptureRuntimeException& error) {
      outcome = error.message();
    }
    EXPECT_EQ(outcome.toStdString(), c.outcome.toStdString());
    EXPECT_TRUE(linksClosed());
  }
}

// The two calls that poll or start and the frame fetch must all refuse a blank address before any
// traffic. The simulator is fresh from SetUp, so its request and event lists start empty.
TEST_F(VisionClientsTest, ABlankCaptureAddressSendsNothing) {
  CaptureRuntimeService service;
  EXPECT_EQ(failureOf(service.startRuntime(QStringLiteral("   "), serial(0))), QStringLiteral("设备地址不能为空"));
  EXPECT_EQ(failureOf(service.fetchRuntimeHealth(QStringLiteral(" "), serial(0))), QStringLiteral("设备地址不能为空"));
  EXPECT_EQ(failureOf(service.fetchPreviewFrameBytes(QString())), QStringLiteral("设备地址不能为空"));
  // A request sent by mistake arrives through the event loop. Without this pause the two checks
  // for emptiness would run before it could show up.
  testing_support::spinFor(50ms);
  EXPECT_TRUE(sim->controlRequestTypes().empty());
  EXPECT_TRUE(vision().events().isEmpty());
}

// Calls the two mapping functions directly, without a request. The tables differ on purpose:
// preview_not_deployed is specific for the preview but falls to the general text for capture, and
// runtime_not_deployed the other way round.
TEST_F(VisionClientsTest, ReasonTables) {
  struct Case {
    // A blank reason and a missing one are separate rows with the same texts: "unsupported" for
    // the preview, the general retry text for capture.
    std::optional<QString> reason;
    const char* preview;
    const char* capture;
  } cases[] = {
      {QStringLiteral("unknown_message_type"), "当前设备暂不支持末端画面", "当前设备暂不支持抓取采集 runtime"},
      {QStringLiteral("arm_group_not_running"), "请先正常连接机械臂后再查看末端画面", "请先正常连接机械臂后再进入视觉抓取"},
      {QStringLiteral("not_connected"), "请先正常连接机械臂后再查看末端画面", "请先正常连接机械臂后再进入视觉抓取"},
      {QStringLiteral("preview_start_failed"), "准备末端画面失败，请稍后重试", "暂时无法开始抓取采集，请稍后重试"},
      {QStringLiteral("preview_not_deployed"), "当前设备暂不支持末端画面", "暂时无法开始抓取采集，请稍后重试"},
      {QStringLiteral("runtime_not_deployed"), "暂时无法启动末端画面，请稍后重试", "当前设备暂不支持抓取采集 runtime"},
      {QStringLiteral("runtime_start_failed"), "暂时无法启动末端画面，请稍后重试", "准备抓取采集失败，请稍后重试"},
      {QStringLiteral("camera_disabled"), "当前设备配置为未连接末端相机", "当前设备配置为未连接末端相机"},
      {QStringLiteral("busy_by_calibration"), "手眼标定正在占用末端相机，请先退出标定", "手眼标定正在使用相机，请先退出标定"},
      {QStringLiteral("not_running"), "末端画面尚未启动", "抓取采集尚未开始"},
      {QStringLiteral("busy"), "设备当前忙碌，无法启动末端画面", "手眼标定正在使用相机，请先退出标定"},
      {QStringLiteral("other"), "暂时无法启动末端画面，请稍后重试", "暂时无法开始抓取采集，请稍后重试"},
      {QString(), "当前设备暂不支持末端画面", "暂时无法开始抓取采集，请稍后重试"},
      {std::nullopt, "当前设备暂不支持末端画面", "暂时无法开始抓取采集，请稍后重试"},
  };
  for (const Case& c : cases) {
    const std::string row = c.reason ? c.reason->toStdString() : "none";
    EXPECT_EQ(CameraPreviewService::_humanizeControlReason(c.reason).toStdString(), c.preview) << row;
    EXPECT_EQ(CaptureRuntimeService::_humanizeControlReason(c.reason).toStdString(), c.capture) << row;
  }
}

// Runs the readiness waits on a manual clock while requests travel in real time. A test alternates
// between waiting for a poll to be answered and moving the clock by one interval, which makes the
// number of polls exact.
class VisionReadinessTest : public testing_support::VisionSimTest {
 protected:
  void SetUp() override {
    // The simulator is started before the override exists, so its start runs on the ordinary
    // clock.
    VisionSimTest::SetUp();
    clock = std::make_unique<platform::ManualClock>(1'000'000, 1'000'000);
    manual = std::make_unique<platform::ScopedClockOverride>(*clock);
  }
  void TearDown() override {
    // The override holds on to the clock object and has to go before it.
    manual.reset();
    clock.reset();
  }
  // Health requests the preview or capture runtime received so far.
  int healthRequests() const {
    // Matches events such as "GET /api/cameras/camera_left_arm/health". Preview and capture
    // requests are counted together, so the count equals the polls of one wait only while a test
    // uses a single client for health.
    int n = 0;
    for (const QString& event : sim->vision()->events()) n += event.endsWith(QLatin1String("health")) ? 1 : 0;
    return n;
  }
  // Whether the one timer left on the clock is the pause before the next poll. A request still in
  // flight holds a timer too (its own time-out): moving the clock on then would take the pause's
  // time away before it started.
  bool onlyThePauseWaits() const {
    const auto pause = std::chrono::duration_cast<std::chrono::microseconds>(kVisionReadyPollInterval.get()).count();
    // Example with a pause of 0.8 s: at clock 1,000,000 the pause is due at 1,800,000 and this
    // holds, whereas the 8 s limit of a request in flight would be due at 9,000,000. It also stops
    // holding once the clock has moved part of the way.
    return clock->pendingTimers() == 1 && clock->timers()->nextDeadline() == clock->monotonicMicros() + pause;
  }
  // Moves the poll on by one interval once the previous poll was answered.
  void nextPoll(int answered) {
    // The count shows that the request arrived, not that its answer was processed, hence the
    // second wait. A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(waitUntil([&] { return healthRequests() >= answered; }, 10s));
    // Answered: only the pause before the next poll is left on the clock.
    ASSERT_TRUE(waitUntil([&] { return onlyThePauseWaits(); }, 10s));
    clock->advance(kVisionReadyPollInterval.get());
  }
  std::unique_ptr<platform::ManualClock> clock;
  std::unique_ptr<platform::ScopedClockOverride> manual;
};

// Three polls are answered with "starting", the fault is lifted during the third pause, and the
// fourth poll ends the wait. That gives the exact count of four at the end.
TEST_F(VisionReadinessTest, PreviewWaitsWhileStartingAndEndsWhenReady) {
  vision().setHealthFault(vision_sim::HealthFault::Starting);
  // The start command is handed to the runtime directly, so no control link or acknowledgement
  // takes part in this test.
  vision().handleControl(Json{{"type", "start_camera_preview"}, {"camera_id", cameraId(0).toStdString()}});
  CameraPreviewService service;
  std::optional<CameraPreviewRuntimeStatus> ready;
  platform::detach([&]() -> QCoro::Task<void> { ready = co_await service.waitUntilPreviewReady(cameraId(0), "127.0.0.1"); });
  nextPoll(1);
  nextPoll(2);
  // The third answer must be in before the fault is lifted. With that request still under way, it
  // could be answered either way and the count of four would not be certain.
  ASSERT_TRUE(waitUntil([&] { return healthRequests() >= 3 && onlyThePauseWaits(); }, 10s));
  EXPECT_FALSE(ready);
  vision().setHealthFault(vision_sim::HealthFault::None);
  testing_support::spinFor(250ms);  // past the runtime's own start-up
  clock->advance(kVisionReadyPollInterval.get());
  ASSERT_TRUE(waitUntil([&] { return ready.has_value(); }, 10s));
  EXPECT_EQ(ready->status, QStringLiteral("ready"));
  EXPECT_TRUE(ready->ok);
  EXPECT_EQ(healthRequests(), 4);
}

// A 404 does not end the wait at once: the client goes on polling and, when the time is up, fails
// with the text of that error and not with a time-out text.
TEST_F(VisionReadinessTest, PreviewHealthAnswering404ForTwelveSecondsFailsWithTheRememberedError) {
  vision().setHealthFault(vision_sim::HealthFault::NotFound);
  CameraPreviewService service;
  QString outcome;
  // The exception is turned into text inside the detached coroutine, where the test can read it.
  // An empty outcome doubles as the mark that the wait is still running, which the loop below
  // relies on.
  platform::detach([&]() -> QCoro::Task<void> {
    try {
      co_await service.waitUntilPreviewReady(cameraId(0), "127.0.0.1");
      outcome = QStringLiteral("ok");
    } catch (const std::exception& error) {
      outcome = platform::errorText(error);
    }
  });
  // The polls at 0, 0.8, ... 11.2 s; the wait ends at 12 s.
  for (int poll = 1; poll <= 15 && outcome.isEmpty(); ++poll) nextPoll(poll);
  ASSERT_TRUE(waitUntil([&] { return !outcome.isEmpty(); }, 10s));
  EXPECT_EQ(outcome, QStringLiteral("当前设备暂不支持末端画面"));
  // Fifteen pauses of 0.8 s make 12.0 s: the first poll is at 0, the fifteenth at 11.2 s, and the
  // fifteenth advance reaches the limit, so no sixteenth request is sent.
  EXPECT_EQ(healthRequests(), 15);
}

// A reply of the wrong form is an error to report, not a sign to poll again, so one request is
// enough.
TEST_F(VisionReadinessTest, AHealthReplyWithoutOkEndsThePreviewWaitAtOnce) {
  vision().setHealthFault(vision_sim::HealthFault::NoOk);
  vision().handleControl(Json{{"type", "start_camera_preview"}, {"camera_id", cameraId(0).toStdString()}});
  CameraPreviewService service;
  QString error;
  try {
    // The clock is never moved here. A client that polled again would stay in its pause and the
    // expected error would not arrive.
    runTask(service.waitUntilPreviewReady(cameraId(0), "127.0.0.1"), 10s);
  } catch (const platform::FormatException& e) {
    error = QString::fromUtf8(e.what());
  }
  EXPECT_EQ(error, QStringLiteral("健康检查缺少 ok"));
  EXPECT_EQ(healthRequests(), 1);
}

// Capture goes by the ok flag: "starting" with ok true ends its wait, while the preview client
// keeps polling under the same fault.
TEST_F(VisionReadinessTest, CaptureIsReadyWhenOkEvenWhileStarting) {
  vision().setHealthFault(vision_sim::HealthFault::Starting);
  CaptureRuntimeService service;
  std::optional<CaptureRuntimeStatus> ready;
  platform::detach([&]() -> QCoro::Task<void> { ready = co_await service.waitUntilRuntimeReady("127.0.0.1", serial(0)); });
  // Not running: {"ok": false, "status": "stopped"} keeps it polling.
  ASSERT_TRUE(waitUntil([&] { return healthRequests() >= 1 && onlyThePauseWaits(); }, 10s));
  EXPECT_FALSE(ready);
  // Started during the pause, after the first answer was processed, so the next poll is the first
  // to see a running runtime.
  vision().handleControl(Json{{"type", "start_capture_runtime"}, {"sn", serial(0).toStdString()}});
  clock->advance(kVisionReadyPollInterval.get());
  ASSERT_TRUE(waitUntil([&] { return ready.has_value(); }, 10s));
  EXPECT_TRUE(ready->ok);
  EXPECT_EQ(ready->status, QStringLiteral("starting"));
  EXPECT_EQ(ready->serial, serial(0));
}

// Both runtimes answer, but for another identity than the one asked for. Each client must turn
// that into its own "device changed" text instead of returning the status.
TEST_F(VisionClientsTest, HealthOfAnotherCameraOrArm) {
  vision().setHealthFault(vision_sim::HealthFault::OtherIdentity);
  vision().handleControl(Json{{"type", "start_camera_preview"}, {"camera_id", cameraId(0).toStdString()}});
  vision().handleControl(Json{{"type", "start_capture_runtime"}, {"sn", serial(0).toStdString()}});
  CameraPreviewService preview;
  CaptureRuntimeService capture;
  EXPECT_EQ(failureOf(preview.fetchPreviewHealth(cameraId(0), "127.0.0.1")),
            QStringLiteral("当前设备信息已变化，请重新进入末端画面"));
  EXPECT_EQ(failureOf(capture.fetchRuntimeHealth("127.0.0.1", serial(0))),
            QStringLiteral("当前设备信息已变化，请重新进入视觉抓取页面"));
}

// Separates "no frame" from failure: a 404 or a stopped runtime yields an empty result, an
// unavailable frame throws, and its reason chooses between the "not ready yet" text and the
// general one.
TEST_F(VisionClientsTest, FramesByStatus) {
  vision().handleControl(Json{{"type", "start_camera_preview"}, {"camera_id", cameraId(0).toStdString()}});
  CameraPreviewService service;
  const QString ip = QStringLiteral("127.0.0.1");
  // The start command does not guarantee a picture right away. Waiting for the first drawn frame
  // keeps the fetch below from depending on timing.
  ASSERT_TRUE(waitUntil([&] { return vision().framesDrawn() > 0; }, 5s));
  const std::optional<QByteArray> frame = runTask(service.fetchPreviewFrameBytes(cameraId(0), ip));
  ASSERT_TRUE(frame);
  QImage picture;
  EXPECT_TRUE(picture.loadFromData(*frame, "JPEG"));
  EXPECT_EQ(picture.size(), QSize(320, 240));

  vision().setFrameFault(vision_sim::FrameFault::NotFound);
  EXPECT_FALSE(runTask(service.fetchPreviewFrameBytes(cameraId(0), ip)));
  vision().setFrameFault(vision_sim::FrameFault::Unavailable, "preview_not_ready");
  EXPECT_EQ(failureOf(service.fetchPreviewFrameBytes(cameraId(0), ip)), QStringLiteral("末端相机画面暂未就绪"));
  vision().setFrameFault(vision_sim::FrameFault::Unavailable, "camera_lost");
  EXPECT_EQ(failureOf(service.fetchPreviewFrameBytes(cameraId(0), ip)), QStringLiteral("获取末端画面失败，请稍后重试"));
  // A stopped runtime has no frame.
  vision().setFrameFault(vision_sim::FrameFault::None);
  // The fault was cleared just before, so the empty result below comes from the stopped runtime
  // and not from the forced 404.
  vision().handleControl(Json{{"type", "stop_camera_preview"}, {"camera_id", cameraId(0).toStdString()}});
  EXPECT_FALSE(runTask(service.fetchPreviewFrameBytes(cameraId(0), ip)));
}

// The cap is inclusive: 33,554,432 bytes (32 MiB) are returned whole and 33,554,433 are refused,
// by each client with its own text.
TEST_F(VisionClientsTest, AFrameOfExactlyTheByteCapIsReadAndOneByteMoreRefused) {
  // The cap is what this test is about, not the time limit. A frame at the cap is 32 MiB made,
  // sent and read in this one process (the peer included), some half a second of work on an idle
  // machine; a loaded one stretches that past the 8 s limit of a vision request.
  const platform::ScopedDurationOverride roomy(kVisionHttpTimeout, 90s);
  // No preview is started. The first fetch still expects a frame, so the oversized fault has to
  // answer without a running preview.
  vision().handleControl(Json{{"type", "start_capture_runtime"}, {"sn", serial(0).toStdString()}});
  CameraPreviewService preview;
  CaptureRuntimeService capture;
  const QString ip = QStringLiteral("127.0.0.1");
  vision().setFrameFault(vision_sim::FrameFault::Oversized, {}, kVisionFrameByteLimit);
  // The test's deadline of 120 s lies above the request limit of 90 s, so a stalled request ends
  // with the client's own error first.
  const std::optional<QByteArray> exact = runTask(preview.fetchPreviewFrameBytes(cameraId(0), ip), 120s);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kVisionFrameByteLimit);
  vision().setFrameFault(vision_sim::FrameFault::Oversized, {}, kVisionFrameByteLimit + 1);
  EXPECT_EQ(failureOf(preview.fetchPreviewFrameBytes(cameraId(0), ip), 120s), QStringLiteral("末端画面数据过大，已停止读取"));
  EXPECT_EQ(failureOf(capture.fetchPreviewFrameBytes(ip), 120s), QStringLiteral("抓取预览画面数据过大，已停止读取"));
}

// The id contains every character that could break out of its path segment. The percent sign must
// be encoded too: "%41" becomes "%2541", since left alone it would be decoded to "A" and name
// another camera.
TEST_F(VisionClientsTest, TheCameraIdIsOnePathSegment) {
  const QString odd = QStringLiteral("cam/../x?y#z%41");
  vision().addCamera(serial(0).toStdString(), odd.toStdString());
  vision().handleControl(Json{{"type", "start_camera_preview"}, {"camera_id", odd.toStdString()}});
  CameraPreviewService service;
  const CameraPreviewRuntimeStatus status = runTask(service.fetchPreviewHealth(odd, "127.0.0.1"));
  // The id comes back unchanged, so encoding and decoding cancel out over the whole round trip.
  EXPECT_EQ(status.cameraId, odd);
  runTask(service.fetchPreviewHealth(cameraId(0), "127.0.0.1"));
  const QStringList events = vision().events();
  // Guards the indexing below, which takes the last two events as the two health requests in the
  // order they were made.
  ASSERT_GE(events.size(), 2);
  EXPECT_EQ(events[events.size() - 2], QStringLiteral("GET /api/cameras/cam%2F..%2Fx%3Fy%23z%2541/health"));
  EXPECT_EQ(events.back(), QStringLiteral("GET /api/cameras/camera_left_arm/health"));
}

// Covers a refused connection: the error of the link itself must reach the caller and not be
// replaced by one of the service's texts.
TEST_F(VisionClientsTest, ALinkThatCannotBeOpenedFailsWithItsOwnError) {
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  const quint16 port = closed.serverPort();
  // Listening and closing again yields a port number that was just free, so a connection to it is
  // refused.
  closed.close();
  // Copied from the endpoints in force to keep the permission for loopback controllers; changing
  // the control port alone makes the connection the one thing that fails.
  ControllerEndpoints nowhere = controllerEndpoints();
  nowhere.controlPort = port;
  ScopedControllerEndpoints scoped(nowhere);
  CameraPreviewService service;
  try {
    runTask(service.startPreview(cameraId(0), "127.0.0.1", serial(0)), 20s);
    ADD_FAILURE() << "no failure";
  } catch (const VisionRuntimeException& error) {
    ADD_FAILURE() << "turned into the service's text: " << error.message().toStdString();
  } catch (const std::exception&) {
  }
}

// The named proxy accepts connections at the system level but never answers, so a client that went
// through it could not get its health reply.
TEST_F(VisionClientsTest, BothClientsReachTheArmDirectlyWhateverProxyTheSystemNames) {
  QTcpServer deadProxy;
  ASSERT_TRUE(deadProxy.listen(QHostAddress::LocalHost));
  // The application proxy is shared by the whole process. It is saved here and put back below, and
  // the checks in between are EXPECTs so that a failure cannot skip the restoring.
  const QNetworkProxy before = QNetworkProxy::applicationProxy();
  QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", deadProxy.serverPort()));
  vision().handleControl(Json{{"type", "start_camera_preview"}, {"camera_id", cameraId(0).toStdString()}});
  vision().handleControl(Json{{"type", "start_capture_runtime"}, {"sn", serial(0).toStdString()}});
  CameraPreviewService preview;
  CaptureRuntimeService capture;
  EXPECT_EQ(failureOf(preview.fetchPreviewHealth(cameraId(0), "127.0.0.1")), QStringLiteral("ok"));
  EXPECT_EQ(failureOf(capture.fetchRuntimeHealth("127.0.0.1", serial(0))), QStringLiteral("ok"));
  QNetworkProxy::setApplicationProxy(before);
  // Two health events show that both requests arrived at the runtimes themselves.
  EXPECT_EQ(vision().events().filter(QStringLiteral("health")).size(), 2);
}

}  // namespace
}  // namespace core
