// The camera preview controller against the simulated controller's preview runtime: demand,
// the idle stop, following the arm, the start-up grace, failures and the rate estimate.

#include "core/services/camera/camera_preview_controller.h"

#include "core/services/vision/camera_preview_service.h"
#include "core/services/vision/vision_runtime_http.h"
#include "platform/async/detach.h"
#include "tests/core/vision/preview_controller_fixture.h"

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;
using testing_support::waitUntil;
using Json = nlohmann::ordered_json;

// Expected both when an arm is selected with nobody looking and after the page has gone, so the
// tests hold the two cases to one text.
const QString kPaused = QStringLiteral("末端画面已暂停，重新打开即可继续");

class CameraPreviewControllerTest : public testing_support::PreviewControllerTest {};

TEST_F(CameraPreviewControllerTest, DemandFromThePageAndFromTheWindowOnlyWithACamera) {
  select(arm(0));
  // Selecting an arm is no demand by itself: it ends in the paused state and the simulator has
  // received no command.
  EXPECT_EQ(state().statusMessage, kPaused);
  EXPECT_TRUE(state().paused);
  EXPECT_TRUE(commands().isEmpty());

  controller()->setPageVisible(true);
  EXPECT_EQ(state().statusMessage, QStringLiteral("正在打开末端画面..."));
  ASSERT_TRUE(live());
  EXPECT_EQ(commands(), QStringList{QStringLiteral("start_camera_preview camera_left_arm")});

  // The window takes over when the page goes: frames keep coming without a new start.
  overlay()->show();
  // The window is shown before the page is hidden, so demand never falls to none. The other way
  // round there would be a moment without demand, which pauses the preview at once.
  controller()->setPageVisible(false);
  EXPECT_FALSE(state().paused);
  // Taken after the page has gone: a picture already held says nothing about polling, while a
  // later receive time can only come from a new frame.
  const qint64 before = *state().lastFrameReceivedAt;
  ASSERT_TRUE(pollUntil([&] { return state().lastFrameReceivedAt > before; }));
  EXPECT_EQ(commands().size(), 1);

  // An arm configured without a camera: the window is no demand and nothing starts.
  overlay()->hide();
  select(arm(1, QStringLiteral("disconnected")));
  overlay()->show();
  EXPECT_EQ(state().statusMessage, QStringLiteral("当前设备配置为未连接末端相机"));
  EXPECT_FALSE(controller()->hasDemand());
  // One start, that of the first arm, is already in the list, so a second would show as a count
  // above 1. The poll is expected to run out without seeing it.
  EXPECT_FALSE(pollUntil([&] { return commands(QStringLiteral("start")).size() > 1; }, 10));
}

TEST_F(CameraPreviewControllerTest, AnArmWithoutCameraIdNeverStarts) {
  // Only the id entry is taken out of the arm's map; the other entries stay as they were. With no
  // id to name in a start command, the controller stays at the preparing text and does not go on
  // to the opening one.
  TextMap noCamera = arm(0);
  std::erase_if(noCamera, [](const auto& entry) { return entry.first == QStringLiteral("camera_id"); });
  select(noCamera);
  controller()->setPageVisible(true);
  EXPECT_EQ(state().statusMessage, QStringLiteral("正在准备末端画面服务..."));
  EXPECT_FALSE(pollUntil([&] { return !commands().isEmpty(); }, 10));
}

TEST_F(CameraPreviewControllerTest, LeavingPausesAtOnceAndTheRuntimeStopsTwelveSecondsLater) {
  select(arm(0));
  controller()->setPageVisible(true);
  ASSERT_TRUE(live());
  controller()->setPageVisible(false);
  EXPECT_EQ(state().statusMessage, kPaused);
  EXPECT_TRUE(state().paused);
  EXPECT_TRUE(state().frameBytes);  // the runtime is kept for now

  // Back within the idle time: frames again, no start command.
  clock->advance(kCameraPreviewIdleStop.get() - 1ms);
  controller()->setPageVisible(true);
  EXPECT_FALSE(state().paused);
  // The old picture was kept during the pause, so its presence proves nothing; a newer receive
  // time shows that polling has resumed.
  const qint64 before = *state().lastFrameReceivedAt;
  ASSERT_TRUE(pollUntil([&] { return state().lastFrameReceivedAt > before; }));
  EXPECT_EQ(commands(), QStringList{QStringLiteral("start_camera_preview camera_left_arm")});

  // Gone for the whole idle time: the runtime stops, and coming back starts it again.
  controller()->setPageVisible(false);
  clock->advance(kCameraPreviewIdleStop.get());
  // The stop is a command to the simulated controller, so its effect is waited for and not read
  // straight after the clock has moved.
  ASSERT_TRUE(waitUntil([&] { return !controller()->runtimeStarted(); }, 10s));
  EXPECT_FALSE(state().frameBytes);
  EXPECT_EQ(state().statusMessage, kPaused);
  // Asks the simulator as well, because the controller's own flag could fall without the runtime
  // having ended.
  EXPECT_FALSE(vision().previewRunning("camera_left_arm"));
  controller()->setPageVisible(true);
  ASSERT_TRUE(live());
  EXPECT_EQ(commands(), (QStringList{QStringLiteral("start_camera_preview camera_left_arm"),
                                     QStringLiteral("stop_camera_preview camera_left_arm"),
                                     QStringLiteral("start_camera_preview camera_left_arm")}));
  EXPECT_TRUE(linksClosed());
}

TEST_F(CameraPreviewControllerTest, AnotherArmStopsTheOldRuntimeFirstAndNeverShowsItsFrames) {
  select(arm(0));
  controller()->setPageVisible(true);
  ASSERT_TRUE(live());
  // The next answers come late: a poll of the old arm is still on its way at the change.
  vision().setResponseDelay(300ms);
  // One frame interval makes the next poll of the left camera due; its answer is then held back
  // for 300 ms.
  clock->advance(kCameraPreviewFrameInterval.get());
  // A precondition of the test: without a request under way at the change there would be no late
  // answer to drop.
  ASSERT_TRUE(state().requestInFlight);
  // The two lists are cleared together because they are read by the same index below: an entry of
  // eventsAt belongs to the state at its place in states.
  states.clear();
  eventsAt.clear();
  select(arm(1));
  // Checked without waiting: the old arm's picture has to go with the selection itself, not with
  // the new camera's first frame.
  EXPECT_FALSE(state().frameBytes);
  ASSERT_TRUE(waitUntil([&] { return vision().previewRunning("camera_right_arm"); }, 10s));
  ASSERT_TRUE(live());
  EXPECT_EQ(commands(), (QStringList{QStringLiteral("start_camera_preview camera_left_arm"),
                                     QStringLiteral("stop_camera_preview camera_left_arm"),
                                     QStringLiteral("start_camera_preview camera_right_arm")}));
  // Every picture shown after the change came after the new camera's first frame request: a
  // late answer of the old camera's poll was dropped.
  const QStringList events = vision().events();
  const qsizetype firstRightFrame = events.indexOf(QStringLiteral("GET /api/cameras/camera_right_arm/frame.jpg"));
  // indexOf gives -1 when the request is missing, and then nearly every count below would pass as
  // greater.
  ASSERT_GE(firstRightFrame, 0);
  int shownPictures = 0;
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (!states[i].frameBytes) continue;
    ++shownPictures;
    EXPECT_EQ(states[i].cameraId, QStringLiteral("camera_right_arm"));
    // A count is compared with an index. If the first right-hand request is event 7, events 0 to 7
    // make a count of 8, so a picture shown at a count of 7 or less came before that request.
    EXPECT_GT(eventsAt[i], firstRightFrame) << "state " << i;
  }
  // Keeps the loop from passing for want of pictures, since states without one are skipped.
  EXPECT_GT(shownPictures, 0);
}

TEST_F(CameraPreviewControllerTest, MissingFramesKeepTheOpeningTextForTheGraceThenSaySo) {
  // Two connection modes crossed with two faults. The opening text depends on the mode alone; the
  // text after the grace depends on mode and fault together.
  struct Case {
    QString mode;
    vision_sim::FrameFault fault;
    QString opening;
    QString after;
  } cases[] = {
      {"connected", vision_sim::FrameFault::NotFound, "正在打开末端画面...", "末端相机画面暂未就绪"},
      {"auto_detect", vision_sim::FrameFault::NotFound, "正在打开末端画面并检测相机...", "当前没有检测到可用末端相机"},
      {"connected", vision_sim::FrameFault::Unavailable, "正在打开末端画面...", "暂时无法获取末端画面，请稍后重试"},
      {"auto_detect", vision_sim::FrameFault::Unavailable, "正在打开末端画面并检测相机...",
       "暂时还没有检测到末端画面，请稍后重试"},
  };
  int armIndex = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.toStdString() + " " + c.after.toStdString());
    // Set before the arm is selected, so that no poll of this case's camera brings a picture,
    // which would end the wait for a first frame.
    vision().setFrameFault(c.fault);
    vision().clearEvents();
    const QString framePoll = QStringLiteral("GET /api/cameras/%1/frame.jpg").arg(cameraId(armIndex));
    select(arm(armIndex, c.mode));
    // Runs 0, 1, 0, 1 over the four cases, so each one changes the camera and its poll line can be
    // told from the previous case's.
    armIndex = 1 - armIndex;
    controller()->setPageVisible(true);
    // Ready: the loop runs for this camera, the grace has begun. A poll of the previous case's
    // camera may still reach the runtime after the events were cleared: it says nothing here.
    ASSERT_TRUE(waitUntil([&] { return vision().events().contains(framePoll); }, 10s));
    ASSERT_TRUE(settled());
    // Stops 40 ms before the grace is over: the failed polls so far must not have replaced the
    // opening text.
    clock->advance(kCameraPreviewStartupGrace.get() - 40ms);
    ASSERT_TRUE(settled());
    EXPECT_EQ(state().statusMessage, c.opening);
    EXPECT_TRUE(state().starting);
    ASSERT_TRUE(pollUntil([&] { return state().statusMessage == c.after; }, 5));
    EXPECT_FALSE(state().starting);
    EXPECT_FALSE(state().frameBytes);
    // The page goes before the fault is lifted, so that no poll wanted by this case can still
    // fetch a good picture.
    controller()->setPageVisible(false);
    vision().setFrameFault(vision_sim::FrameFault::None);
  }
}

TEST_F(CameraPreviewControllerTest, AfterTheFirstFrameFailedPollsKeepThePicture) {
  select(arm(0));
  controller()->setPageVisible(true);
  ASSERT_TRUE(live());
  // Held as a value of its own, so the comparison at the end is with the picture from before the
  // faults, whatever the state holds by then.
  const QByteArray picture = *state().frameBytes;
  vision().setFrameFault(vision_sim::FrameFault::Unavailable, "camera_lost");
  for (int i = 0; i < 5; ++i) {
    clock->advance(kCameraPreviewFrameInterval.get());
    ASSERT_TRUE(settled());
  }
  vision().setFrameFault(vision_sim::FrameFault::Stalled);
  // This step sends the poll that stalls. The time-out is advanced separately because it counts
  // from that request.
  clock->advance(kCameraPreviewFrameInterval.get());
  clock->advance(kVisionHttpTimeout.get());  // the stalled poll times out
  ASSERT_TRUE(settled());
  EXPECT_EQ(state().frameBytes, picture);
  EXPECT_EQ(state().statusMessage, QStringLiteral("末端画面已连接"));
}

TEST_F(CameraPreviewControllerTest, BusyByCalibrationIsShownAndNotRetriedUntilARefresh) {
  vision().setCalibrationHoldsCamera(true);
  select(arm(0));
  controller()->setPageVisible(true);
  ASSERT_TRUE(waitUntil([&] { return state().statusMessage == QStringLiteral("手眼标定正在占用末端相机，请先退出标定"); }, 10s));
  EXPECT_FALSE(state().starting);
  clock->advance(20s);
  // The refused start is the one already counted; 20 seconds on, no second one may have been sent.
  EXPECT_FALSE(pollUntil([&] { return commands(QStringLiteral("start")).size() > 1; }, 5));
  // The hold is lifted first, so that the start made by the refresh can succeed.
  vision().setCalibrationHoldsCamera(false);
  platform::detach(controller()->refreshPreview());
  ASSERT_TRUE(live());
  EXPECT_EQ(commands(QStringLiteral("start")).size(), 2);
}

TEST_F(CameraPreviewControllerTest, AnAcknowledgementWithStatusErrorIsAFailedStart) {
  // The reply keeps the acknowledgement type and carries the failure in its status only, so a
  // controller that went by the type would take the start as good.
  sim->rewriteReplies("start_camera_preview", [](Json& reply) {
    reply = Json{{"type", "camera_preview_ack"}, {"status", "error"}, {"reason", "preview_start_failed"}};
  });
  select(arm(0));
  controller()->setPageVisible(true);
  ASSERT_TRUE(waitUntil([&] { return !state().starting; }, 10s));
  EXPECT_EQ(state().statusMessage, QStringLiteral("准备末端画面失败，请稍后重试"));
  EXPECT_FALSE(controller()->runtimeStarted());
  // Nothing waits for a runtime that never started: no health poll, no frame poll.
  EXPECT_TRUE(vision().events().filter(QStringLiteral("GET")).isEmpty());
}

TEST_F(CameraPreviewControllerTest, FramesEveryFortyMillisecondsSettleTheRateAtTwentyFive) {
  select(arm(0));
  controller()->setPageVisible(true);
  ASSERT_TRUE(live());
  // A frame every 33 ms for a while, then every 40 ms.
  for (int i = 0; i < 30; ++i) {
    clock->advance(kCameraPreviewFrameInterval.get());
    ASSERT_TRUE(settled());
  }
  // 1000 / 33 is about 30.3 frames a second.
  EXPECT_NEAR(*state().estimatedFps, 30.3, 0.1);
  std::vector<std::pair<qint64, double>> published;
  // The settled value is the baseline, so only values published after the change to 40 ms are
  // collected.
  std::optional<double> last = state().estimatedFps;
  // 150 steps of 40 ms are 6 seconds, in which the estimate has to come down from 30.3 to 1000 /
  // 40 = 25.
  for (int i = 0; i < 150; ++i) {
    clock->advance(40ms);
    ASSERT_TRUE(settled());
    const CameraPreviewViewState now = state();
    if (now.estimatedFps != last) {
      // Stamped with the manual clock's wall time in microseconds, the unit of the publish
      // interval it is compared with below.
      published.emplace_back(clock->wallMicros(), *now.estimatedFps);
      last = now.estimatedFps;
    }
  }
  ASSERT_TRUE(last);
  EXPECT_NEAR(*last, 25.0, 0.05);
  // Five values give at least four gaps, so the spacing check below has something to measure.
  ASSERT_GE(published.size(), 5u);
  for (std::size_t i = 1; i < published.size(); ++i) {
    EXPECT_GE(published[i].first - published[i - 1].first, kCameraPreviewFpsPublishMicros) << i;
  }
}

TEST_F(CameraPreviewControllerTest, DisposalStopsTheRuntimeOfTheArmLastSynced) {
  select(arm(0));
  controller()->setPageVisible(true);
  ASSERT_TRUE(live());
  select(arm(1));
  ASSERT_TRUE(live());
  // Disposes the controller while the right arm's preview is live. The commands are read from the
  // simulator's side, so they can still be checked afterwards.
  container.reset();
  ASSERT_TRUE(waitUntil([&] { return !vision().previewRunning("camera_right_arm"); }, 10s));
  // The left stop belongs to the change of arm, the right one to the disposal; a second left stop
  // would mean that disposal had used an outdated arm.
  EXPECT_EQ(commands(QStringLiteral("stop")),
            (QStringList{QStringLiteral("stop_camera_preview camera_left_arm"), QStringLiteral("stop_camera_preview camera_right_arm")}));
}

TEST_F(CameraPreviewControllerTest, RecoveryAfterCalibrationStartsAgainWithoutAStop) {
  select(arm(0));
  controller()->setPageVisible(true);
  ASSERT_TRUE(live());
  platform::detach(controller()->recoverAfterCalibrationExit());
  // Read straight after the detached call: picture and rate are dropped before the new start has
  // been answered.
  EXPECT_FALSE(state().frameBytes);
  EXPECT_FALSE(state().estimatedFps);
  ASSERT_TRUE(live());
  EXPECT_EQ(commands(), (QStringList{QStringLiteral("start_camera_preview camera_left_arm"),
                                     QStringLiteral("start_camera_preview camera_left_arm")}));
}

}  // namespace
}  // namespace core
