// The teaching page over the simulated controller, through the real coordinator after the
// connect step: recording while a scripted hand guides the arm in gravity compensation, the stop
// and its failures, retirement when the arm changes or the page goes, the save dialog, the
// library, import and export, and the replay with its stops.

#include "core/screens/teaching/trajectory_teaching_screen.h"

#include "core/providers/application_support_folder_provider.h"
#include "core/communication/controller_endpoints.h"
#include "core/providers/arm_state_providers.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/services/app/desktop_service_providers.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/services/discovery/active_arm_selection.h"
#include "core/services/discovery/arm_link_reconnect.h"
#include "core/trajectory/joint_trajectory_export.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_facet_factories.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/shell/page_navigator.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/desktop/open_file_dialog.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "platform/text/json_decode.h"
#include "tests/support/sim_arms.h"
#include "tests/support/widget_keys.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>

namespace {

using namespace std::chrono_literals;
using core::TrajectoryTeachingScreenState;
using testing_support::byKey;
using testing_support::click;
using testing_support::runTask;
using testing_support::spinFor;
using testing_support::waitUntil;
using Json = platform::ordered_json;

// ---- Pure rules --------------------------------------------------------------------------------

TEST(TeachingFormatTest, DurationAndNoticeTones) {
  struct DurationCase {
    std::chrono::milliseconds duration;
    const char* text;
  } durations[] = {{75380ms, "01:15.3"}, {3723450ms, "02:03.4"}, {0ms, "00:00.0"}, {59999ms, "00:59.9"}};
  for (const auto& c : durations) {
    EXPECT_EQ(core::formatTeachingDuration(c.duration), QString::fromUtf8(c.text)) << c.duration.count();
  }
  using Tone = core::TeachingNoticeTone;
  struct ToneCase {
    const char* message;
    Tone tone;
  } tones[] = {{"轨迹已保存：轨迹 1", Tone::success},   {"导出失败: disk full", Tone::danger},
               {"开始重播轨迹", Tone::neutral},         {"重播完成", Tone::success},
               {"控制器操作异常，已完成", Tone::danger}, {"成功导入轨迹：a (2 帧)", Tone::success}};
  for (const auto& c : tones) EXPECT_EQ(core::teachingNoticeTone(QString::fromUtf8(c.message)), c.tone) << c.message;
  struct IntervalCase {
    double speed;
    long long ms;
  } intervals[] = {{1.0, 50}, {0.5, 100}, {0.8, 63}, {0.1, 300}, {3.0, 25}};
  for (const auto& c : intervals) EXPECT_EQ(core::replayFrameInterval(c.speed).count(), c.ms) << c.speed;
}

TEST(TeachingFormatTest, SizeClassesAndTheLibraryCap) {
  const auto wide = teachingWorkspaceMetrics({1400, 900}, 72);
  EXPECT_EQ(wide.sizeClass, TeachingSizeClass::wide);
  EXPECT_EQ(wide.leftPanelWidth, 292);
  EXPECT_EQ(wide.topInset, 92);
  EXPECT_EQ(wide.bottomInset, 106);
  const auto normal = teachingWorkspaceMetrics({1219, 900}, 0);
  EXPECT_EQ(normal.sizeClass, TeachingSizeClass::normal);
  EXPECT_EQ(normal.leftPanelWidth, 268);
  EXPECT_EQ(normal.margin, 16);
  const auto compact = teachingWorkspaceMetrics({979, 500}, 0);
  EXPECT_EQ(compact.sizeClass, TeachingSizeClass::compact);
  EXPECT_EQ(compact.bottomInset, 82);
  // 500 - 14 - 82 - 12 = 392 within [240, 740]; a short page lets the cap win over 300.
  EXPECT_EQ(compact.libraryMaxHeight, 392);
  const auto shortPage = teachingWorkspaceMetrics({1000, 300}, 0);
  EXPECT_EQ(shortPage.libraryMaxHeight, 240);
  EXPECT_EQ(shortPage.libraryMinHeight, 240);
}

// ---- The page over the simulated arm -------------------------------------------------------------

std::vector<std::vector<double>> handPath() {
  return {{0.3, -0.4, 0.8, 0.0, -0.4, 0.0}, {0.3, -0.2, 0.6, 0.2, -0.4, 0.1}, {0.0, -0.4, 0.8, 0.0, -0.4, 0.0}};
}

class TeachingPageTest : public testing_support::TempDirTest {
 protected:
  void SetUp() override {
    testing_support::TempDirTest::SetUp();
    QString error;
    ASSERT_TRUE(arms.start({.stateRateHz = 100.0, .armCount = armCount()}, &error)) << error.toStdString();
    documents = QDir(tempDir.path()).filePath(QStringLiteral("documents"));
    QDir().mkpath(documents);
    scope = std::make_unique<platform::ProviderScope>(std::vector<platform::Override>{
        core::applicationSupportFolderProvider.overrideWithValue(tempDir.path()),
        core::documentsFolderProvider.overrideWithValue(documents),
        core::openFileDialogProvider.overrideWithValue(std::shared_ptr<platform::OpenFileDialog>(openDialog))});
    live = container().listen(core::robotStateListenerProvider, [](const std::monostate&) {});
    for (int arm = 0; arm < armCount(); ++arm) {
      runTask(arms.connectArm(container(), arm));
    }
    core::setActiveArmSlot(container(), core::ArmSlot::left);
    ASSERT_TRUE(waitUntil([&] { return container().read(core::activeJointStatesProvider).size() == 6; }));
    // Replies that pass, counted by method.
    for (const char* method : {"enable_hold", "cancel_operation", "start_gravity_compensation"}) {
      arms.sim->rewriteReplies(method, [this, method](Json&) { ++replies[method]; }, -1);
    }
  }
  void TearDown() override {
    delete window;
    settleArms();
    live.cancel();
    arms.disposeLinks();
    scope.reset();
    testing_support::TempDirTest::TearDown();
  }
  virtual int armCount() const { return 1; }
  platform::ProviderContainer& container() { return scope->container(); }

  void openPage(bool liveView = false, QSize size = QSize(1400, 900)) {
    window = new QWidget;
    window->resize(size);
    page = new TrajectoryTeachingScreen(container(), window, liveView);
    page->setGeometry(QRect(QPoint(), size));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  }
  TrajectoryTeachingScreenState& state() { return page->state(); }
  // A press of a control that sends the arm a command. A busy machine can hold the state frames
  // back long enough for the arm to count as not ready for a moment; the page then refuses with
  // "not ready", as it should. The operator presses once it is ready again, and so does the test.
  void press(const QString& control) {
    EXPECT_TRUE(waitUntil([&] { return container().read(core::activeArmOperationalProvider); }))
        << "the arm never counted as ready before " << control.toStdString();
    click(key(control));
  }
  template <typename T = QWidget>
  T* key(const QString& k) {
    return byKey<T>(page, k);
  }
  // The widget with `key` in the open dialogs of the page's window.
  template <typename W = QWidget>
  W* inDialog(const QString& k) {
    for (auto* overlay : window->findChildren<LumaverilDialogOverlay*>()) {
      if (overlay->isClosing()) continue;
      if (auto* found = overlay->findChild<W*>(k)) return found;
    }
    return nullptr;
  }
  QStringList notices() {
    QStringList out;
    for (const auto& n : state().notices()) out << n.message;
    return out;
  }
  bool noticed(const QString& message) { return notices().contains(message); }
  bool idle() {
    return !state().recording() && !state().teachingStarting() && !state().teachingStopping() && !state().anyReplayPhase();
  }
  // The arm stands still before the next test step or the end.
  void settleArms() {
    if (!arms.sim) return;
    for (int arm = 0; arm < arms.sim->armCount(); ++arm) {
      arms.sim->guideByHand(arm, {});
      EXPECT_TRUE(waitUntil([&] { return arms.sim->arm(arm).stopState() == "CONFIRMED"; }, 5s)) << "arm " << arm << " moves";
    }
  }
  // Records with the hand until `frames` frames are in, then stops through the button.
  void recordAndStop(std::size_t frames) {
    press(QStringLiteral("teaching.record"));
    ASSERT_TRUE(waitUntil([&] { return state().recording(); }, 15s)) << notices().join(QLatin1Char('|')).toStdString();
    ASSERT_TRUE(waitUntil([&] { return state().recordedFrames().size() >= frames; }, 15s));
    press(QStringLiteral("teaching.finish"));
    ASSERT_TRUE(waitUntil([&] { return idle(); }, 10s));
  }
  // Adds a library entry of the frames and selects it.
  void addAndSelect(const QString& name, const core::JointFrames& frames) {
    container().notifier(core::savedTrajectoriesProvider)->addTrajectory(name, frames);
    state().selectTrajectory(static_cast<int>(container().read(core::savedTrajectoriesProvider).size()) - 1);
  }
  std::vector<double> initial(int arm = 0) const { return arms.sim->arm(arm).initialPose(); }
  std::vector<double> offset(double joint1, int arm = 0) const {
    std::vector<double> q = initial(arm);
    q[0] += joint1;
    return q;
  }

  LumaverilMotionOverride still{false};
  testing_support::SimArms arms;
  QString documents;
  std::shared_ptr<platform::ScriptedOpenFileDialog> openDialog = std::make_shared<platform::ScriptedOpenFileDialog>();
  std::unique_ptr<platform::ProviderScope> scope;
  platform::Subscription live;
  std::map<std::string, int> replies;
  QWidget* window = nullptr;
  TrajectoryTeachingScreen* page = nullptr;
};

// The whole way: a hand guides the arm, the stop cancels gravity compensation, confirms it and
// holds the pose; the save dialog keeps the recording under its default name and the 3D view draws it.
TEST_F(TeachingPageTest, RecordsTheHandsMotionAndSavesIt) {
  openPage(true);
  arms.sim->guideByHand(0, handPath(), 0.6, true);
  EXPECT_TRUE(key(QStringLiteral("teaching.record"))->isEnabled());
  ASSERT_NO_FATAL_FAILURE(recordAndStop(30));
  EXPECT_FALSE(state().samplerActive());
  EXPECT_EQ(replies["start_gravity_compensation"], 1);
  EXPECT_EQ(replies["cancel_operation"], 1);
  EXPECT_EQ(replies["enable_hold"], 1);
  EXPECT_FALSE(arms.sim->handGuiding(0)) << "gravity compensation still runs";
  EXPECT_TRUE(noticed(QStringLiteral("已进入零重力模式，开始示教录制")));
  EXPECT_EQ(notices().last(), QStringLiteral("示教结束，已退出零重力模式"));
  // Real motion: joint 1 moved between frames, every frame has six joints.
  const core::JointFrames frames = state().recordedFrames();
  double lowest = 1e9, highest = -1e9;
  for (const auto& frame : frames) {
    ASSERT_EQ(frame.size(), 6u);
    lowest = std::min(lowest, frame[0]);
    highest = std::max(highest, frame[0]);
  }
  EXPECT_GT(highest - lowest, 0.1);
  EXPECT_GT(state().elapsed(), 0ms);
  EXPECT_FALSE(container().read(core::activeArmCommandCoordinatorProvider)->hasActiveOperation(state().owner()));

  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("teaching.save")) != nullptr; }));
  EXPECT_EQ(inDialog<QLineEdit>(QStringLiteral("teaching.name"))->text(), QStringLiteral("轨迹 1"));
  click(inDialog(QStringLiteral("teaching.save")));
  ASSERT_TRUE(waitUntil([&] { return !page->saveDialogOpen(); }));
  const auto library = container().read(core::savedTrajectoriesProvider);
  ASSERT_EQ(library.size(), 1u);
  EXPECT_EQ(library[0].name, QStringLiteral("轨迹 1"));
  EXPECT_EQ(*library[0].points, frames);
  EXPECT_EQ(notices().last(), QStringLiteral("轨迹已保存：轨迹 1"));

  ASSERT_TRUE(waitUntil([&] { return key(QStringLiteral("teaching.item.轨迹 1")) != nullptr; }));
  click(key(QStringLiteral("teaching.item.轨迹 1")));
  EXPECT_EQ(state().selectedIndex(), std::optional<int>(0));
  EXPECT_EQ(container().read(core::selectedTrajectoryProvider), library[0].points);
  ASSERT_NE(page->view(), nullptr);
  EXPECT_TRUE(waitUntil([&] { return core::arm3DViewTrajectoryLine(page->view()->state()) != nullptr; }));
  EXPECT_EQ(key<QLabel>(QStringLiteral("teaching.points"))->text(), QString::number(frames.size()) + QStringLiteral(" pts"));
}

TEST_F(TeachingPageTest, AStopWhileTheStartIsPendingWaitsForItThenCancelsIt) {
  openPage();
  arms.sim->delayReplies("start_gravity_compensation", 400ms);
  press(QStringLiteral("teaching.record"));
  ASSERT_TRUE(state().teachingStarting());
  press(QStringLiteral("teaching.finish"));
  EXPECT_TRUE(state().teachingStopping());
  ASSERT_TRUE(waitUntil([&] { return idle(); }, 10s));
  EXPECT_EQ(replies["cancel_operation"], 1);
  EXPECT_EQ(replies["enable_hold"], 1);
  EXPECT_TRUE(state().recordedFrames().empty());
  const QStringList shown = notices();
  ASSERT_GE(shown.size(), 2);
  EXPECT_EQ(shown[shown.size() - 2], QStringLiteral("示教结束，已退出零重力模式"));
  EXPECT_EQ(shown.last(), QStringLiteral("本次示教未记录到任何轨迹点"));
  EXPECT_FALSE(page->saveDialogOpen());
}

// Mended: a start that fails while the stop waits for it ends the run; the error shows once.
TEST_F(TeachingPageTest, AStartThatFailsUnderAPendingStopResetsTheRun) {
  openPage();
  arms.sim->delayReplies("start_gravity_compensation", 300ms);
  arms.sim->rejectRequests("start_gravity_compensation", "motion_limit_out_of_range");
  press(QStringLiteral("teaching.record"));
  press(QStringLiteral("teaching.finish"));
  ASSERT_TRUE(waitUntil([&] { return idle(); }, 10s));
  EXPECT_EQ(state().teachingSession(), nullptr);
  EXPECT_EQ(state().startRequest(), nullptr);
  EXPECT_FALSE(state().gravityOperationId().has_value());
  const QString error = core::describeArmCommandError(QStringLiteral("motion_limit_out_of_range"));
  EXPECT_EQ(notices().count(error), 1);
  // The next press starts afresh.
  ASSERT_NO_FATAL_FAILURE(recordAndStop(1));
  EXPECT_EQ(notices().count(error), 1);
}

// Hardened: a start accepted without an operation id cannot be cancelled; position hold ends the
// gravity compensation at once instead of leaving the arm floating under an idle page.
TEST_F(TeachingPageTest, AStartWithoutAnOperationIdIsHeldAtOnce) {
  openPage();
  arms.sim->guideByHand(0, handPath(), 0.6, true);
  arms.sim->clearRequestFaults();
  arms.sim->rewriteReplies("start_gravity_compensation", [](Json& reply) { reply.erase("operation_id"); });
  arms.sim->rewriteReplies("enable_hold", [this](Json&) { ++replies["enable_hold"]; }, -1);
  press(QStringLiteral("teaching.record"));
  ASSERT_TRUE(waitUntil([&] { return idle() && !notices().isEmpty(); }, 10s));
  EXPECT_EQ(notices().last(), core::describeArmCommandError(QStringLiteral("operation_id_unknown")));
  EXPECT_EQ(replies["enable_hold"], 1);
  EXPECT_FALSE(arms.sim->handGuiding(0)) << "the arm still floats";
  EXPECT_EQ(state().teachingSession(), nullptr);
  EXPECT_TRUE(key(QStringLiteral("teaching.record"))->isEnabled());
}

TEST_F(TeachingPageTest, AGravityOperationThatFailedWithoutReasonIsNotHeld) {
  openPage();
  arms.sim->guideByHand(0, handPath(), 0.6, true);
  // The controller reports the cancelled operation as failed, without a reason.
  arms.sim->rewriteReplies(
      "get_operation",
      [](Json& reply) {
        Json& snapshot = reply["snapshot"];
        if (snapshot.is_object() && snapshot.value("state", "") == "CANCELED") {
          snapshot["state"] = "FAILED";
          snapshot.erase("result");
        }
      },
      -1);
  ASSERT_NO_FATAL_FAILURE(recordAndStop(5));
  EXPECT_EQ(replies["enable_hold"], 0);
  EXPECT_TRUE(noticed(QStringLiteral("示教已结束，机械臂已停止。控制器操作异常，请检查故障后再使能")));
  EXPECT_FALSE(container().read(core::activeArmCommandCoordinatorProvider)->hasActiveOperation(state().owner()));
  EXPECT_TRUE(waitUntil([&] { return page->saveDialogOpen(); }));
}

TEST_F(TeachingPageTest, ARefusedCancelKeepsTheRunAndASecondPressEndsIt) {
  openPage();
  arms.sim->guideByHand(0, handPath(), 0.6, true);
  press(QStringLiteral("teaching.record"));
  ASSERT_TRUE(waitUntil([&] { return state().recording() && !state().recordedFrames().empty(); }));
  arms.sim->rejectRequests("cancel_operation", "busy");
  press(QStringLiteral("teaching.finish"));
  ASSERT_TRUE(waitUntil([&] { return !state().teachingStopping(); }, 10s));
  EXPECT_TRUE(state().recording());
  EXPECT_NE(state().teachingSession(), nullptr);
  EXPECT_TRUE(state().gravityOperationId().has_value());
  EXPECT_EQ(notices().last(), core::describeArmCommandError(QStringLiteral("busy")));
  EXPECT_TRUE(arms.sim->handGuiding(0)) << "gravity compensation goes on until a stop succeeds";
  press(QStringLiteral("teaching.finish"));
  ASSERT_TRUE(waitUntil([&] { return idle(); }, 10s));
  EXPECT_FALSE(arms.sim->handGuiding(0));
  EXPECT_EQ(notices().last(), QStringLiteral("示教结束，已退出零重力模式"));
  EXPECT_TRUE(waitUntil([&] { return page->saveDialogOpen(); }));
}

// Mended: the library takes at most 200,000 frames; the recording ends there as the stop button
// ends it and the save dialog gets every frame.
TEST_F(TeachingPageTest, TheRecordingEndsAtTheLibrarysFrameLimit) {
  TrajectoryTeachingScreenState alone(container());
  bool dialog = false;
  alone.onSaveDialog = [&] { dialog = true; };
  alone.setAttached(true);
  alone.start();
  runTask(alone._startTeaching());
  ASSERT_TRUE(alone.recording());
  // The sampler's ticks, stepped here (200,000 ticks of 50 ms are 2.8 hours).
  const TrajectoryTeachingScreenState::Session session = alone.teachingSession();
  const std::int64_t generation = alone.teachingGeneration();
  while (alone.samplerActive() && alone.recordedFrames().size() < 200001) alone._sampleTick(session, generation);
  EXPECT_EQ(alone.recordedFrames().size(), 200000u);
  EXPECT_FALSE(alone.samplerActive());
  ASSERT_TRUE(waitUntil([&] { return !alone.recording() && !alone.teachingStopping(); }, 10s));
  EXPECT_TRUE(dialog);
  QStringList shown;
  for (const auto& n : alone.notices()) shown << n.message;
  EXPECT_TRUE(shown.contains(QStringLiteral("录制已达 200000 帧上限，示教自动结束")));
  EXPECT_EQ(shown.last(), QStringLiteral("示教结束，已退出零重力模式"));
  EXPECT_EQ(replies["enable_hold"], 1);
  EXPECT_FALSE(alone.saveRecording(QStringLiteral("长轨迹")).has_value());
  EXPECT_EQ(container().read(core::savedTrajectoriesProvider).back().points->size(), 200000u);
}

TEST_F(TeachingPageTest, LeavingThePageMidRecordingCancelsGravityAndReleasesTheOwner) {
  openPage();
  arms.sim->guideByHand(0, handPath(), 0.6, true);
  press(QStringLiteral("teaching.record"));
  ASSERT_TRUE(waitUntil([&] { return state().recording(); }));
  const QString owner = state().owner();
  const auto coordinator = container().read(core::activeArmCommandCoordinatorProvider);
  delete window;
  window = nullptr;
  page = nullptr;
  ASSERT_TRUE(waitUntil([&] { return !arms.sim->handGuiding(0) && replies["cancel_operation"] == 1; }, 10s));
  EXPECT_TRUE(waitUntil([&] { return !coordinator->hasActiveOperation(owner); }));
  EXPECT_EQ(replies["enable_hold"], 0) << "disposal only stops";
  EXPECT_EQ(container().read(core::selectedTrajectoryProvider), nullptr);
}

// The arm's link goes in the middle of a recording and comes back about a second later, as the
// shell brings it back: the page says at once that the recording ended and that the arm is still
// in zero gravity (on screen until that is over), offers what it recorded, and ends the zero
// gravity as soon as the link is back.
TEST_F(TeachingPageTest, ALinkBlipEndsTheRecordingOffersItsFramesAndEndsZeroGravityOnceTheLinkIsBack) {
  core::ScopedControllerEndpoints endpoints(
      core::ControllerEndpoints{.controlPort = arms.sim->controlPort(), .allowLoopbackControllers = true});
  const platform::Subscription reconnect = container().listen(core::armLinkReconnectProvider, [](const std::monostate&) {});
  openPage();
  arms.sim->guideByHand(0, handPath(), 0.6, true);
  press(QStringLiteral("teaching.record"));
  ASSERT_TRUE(waitUntil([&] { return state().recording() && state().recordedFrames().size() >= 10; }, 15s));

  arms.sim->closeBridgeConnections(0);
  const QString lost = QStringLiteral("与机械臂的连接已断开，示教录制已结束。机械臂仍处于零重力模式，连接恢复后将自动退出零重力模式。");
  ASSERT_TRUE(waitUntil([&] { return !state().recording() && noticed(lost); }, 5s)) << notices().join(u'|').toStdString();
  // Said on screen until the zero gravity is over (the link is opened again a second after it
  // went), and kept in the log.
  EXPECT_TRUE(state().zeroGravityLeftOn());
  EXPECT_TRUE(key(QStringLiteral("teaching.gravity-notice"))->isVisible());
  const core::JointFrames recorded = state().recordedFrames();
  EXPECT_GE(recorded.size(), 10u);
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("teaching.save")) != nullptr; }));
  bool logged = false;
  for (const core::AppLogEntry& entry : container().read(core::appLogServiceProvider)->entries()) {
    logged = logged || (entry.category == QStringLiteral("teaching") && entry.message == lost);
  }
  EXPECT_TRUE(logged);

  // The link comes back: the gravity compensation is cancelled, confirmed and the pose held.
  ASSERT_TRUE(waitUntil([&] { return !state().zeroGravityLeftOn() && idle(); }, 15s)) << notices().join(u'|').toStdString();
  EXPECT_FALSE(arms.sim->handGuiding(0)) << "gravity compensation still runs";
  EXPECT_EQ(replies["cancel_operation"], 1);
  EXPECT_EQ(replies["enable_hold"], 1);
  EXPECT_FALSE(key(QStringLiteral("teaching.gravity-notice"))->isVisible());
  EXPECT_EQ(notices().last(), QStringLiteral("连接已恢复，机械臂已退出零重力模式"));

  // What was recorded before the link went is saved from the offered dialog.
  click(inDialog(QStringLiteral("teaching.save")));
  ASSERT_TRUE(waitUntil([&] { return !page->saveDialogOpen(); }));
  const auto library = container().read(core::savedTrajectoriesProvider);
  ASSERT_EQ(library.size(), 1u);
  EXPECT_EQ(*library[0].points, recorded);
}

// A restart of the controller's runtime ends a recording (and its zero gravity with it): the page
// says so on screen and in the log, and offers the frames; nothing is sent to the new runtime.
TEST_F(TeachingPageTest, ARuntimeRestartEndsTheRecordingSaysSoAndOffersItsFrames) {
  openPage();
  arms.sim->guideByHand(0, handPath(), 0.6, true);
  press(QStringLiteral("teaching.record"));
  ASSERT_TRUE(waitUntil([&] { return state().recording() && state().recordedFrames().size() >= 5; }, 15s));
  arms.sim->restartRuntime(0);
  const QString restarted = QStringLiteral("控制器运行时已重启，示教录制已结束，零重力模式已随之结束。请确认机械臂状态后重新开始。");
  ASSERT_TRUE(waitUntil([&] { return idle() && noticed(restarted); }, 10s)) << notices().join(u'|').toStdString();
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("teaching.save")) != nullptr; }));
  bool logged = false;
  for (const core::AppLogEntry& entry : container().read(core::appLogServiceProvider)->entries()) {
    logged = logged || entry.message == restarted;
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(state().zeroGravityLeftOn());
  EXPECT_EQ(replies["cancel_operation"], 0);
  EXPECT_EQ(replies["enable_hold"], 0) << "a hold sent to the new runtime";
}

class TwoArmTeachingPageTest : public TeachingPageTest {
 protected:
  int armCount() const override { return 2; }
};

TEST_F(TwoArmTeachingPageTest, SwitchingTheActiveArmRetiresTheRunWithoutADialog) {
  openPage();
  arms.sim->guideByHand(0, handPath(), 0.6, true);
  press(QStringLiteral("teaching.record"));
  ASSERT_TRUE(waitUntil([&] { return state().recording() && state().recordedFrames().size() > 3; }));
  core::setActiveArmSlot(container(), core::ArmSlot::right);
  ASSERT_TRUE(waitUntil([&] { return idle(); }, 10s));
  EXPECT_FALSE(state().recording());
  EXPECT_EQ(state().teachingSession(), nullptr);
  EXPECT_TRUE(waitUntil([&] { return !arms.sim->handGuiding(0); }, 10s)) << "the old arm's gravity operation is stopped";
  EXPECT_EQ(replies["enable_hold"], 0);
  EXPECT_FALSE(state().recordedFrames().empty()) << "the frames stay";
  spinFor(100ms);
  EXPECT_FALSE(page->saveDialogOpen());
}

TEST_F(TwoArmTeachingPageTest, SwitchingTheActiveArmStopsAReplaySilentlyWithoutHold) {
  openPage();
  core::JointFrames frames;
  for (int i = 0; i < 200; ++i) frames.push_back(offset(0.002 * i));
  addAndSelect(QStringLiteral("long"), frames);
  press(QStringLiteral("teaching.replay"));
  ASSERT_TRUE(waitUntil([&] { return state().replaying(); }, 10s));
  const auto before = notices().size();
  core::setActiveArmSlot(container(), core::ArmSlot::right);
  ASSERT_TRUE(waitUntil([&] { return idle(); }, 10s));
  EXPECT_EQ(replies["enable_hold"], 0);
  EXPECT_EQ(notices().size(), before);
  EXPECT_EQ(state().replaySession(), nullptr);
}

// ---- Replay ---------------------------------------------------------------------------------------

TEST_F(TeachingPageTest, ReplayMovesToTheStartStreamsTheFramesAndCompletes) {
  openPage();
  core::JointFrames frames;
  for (int i = 0; i < 12; ++i) frames.push_back(offset(0.01 * i));
  addAndSelect(QStringLiteral("short"), frames);
  // The slider's last step is 1.0, its first 0.5.
  auto* slider = key<QSlider>(QStringLiteral("teaching.speed"));
  slider->setValue(0);
  EXPECT_EQ(state().replaySpeed(), 0.5);
  slider->setValue(10);
  EXPECT_EQ(state().replaySpeed(), 1.0);
  press(QStringLiteral("teaching.replay"));
  EXPECT_TRUE(state().replayStarting());
  EXPECT_NE(key(QStringLiteral("teaching.stop")), nullptr);
  EXPECT_FALSE(slider->isEnabled());
  EXPECT_FALSE(key(QStringLiteral("teaching.finish")) != nullptr);
  ASSERT_TRUE(waitUntil([&] { return noticed(QStringLiteral("开始重播轨迹")); }, 10s));
  EXPECT_EQ(state().replayInterval(), 50ms);
  ASSERT_TRUE(waitUntil([&] { return noticed(QStringLiteral("重播完成")); }, 10s));
  EXPECT_TRUE(idle());
  EXPECT_EQ(replies["enable_hold"], 1);
  const auto q = arms.sim->arm(0).jointPositions();
  EXPECT_NEAR(q[0], frames.back()[0], 1e-3) << "the arm ends on the last frame";
  EXPECT_FALSE(container().read(core::activeArmCommandCoordinatorProvider)->hasActiveOperation(state().owner()));
}

// The replay's frames on the page's timer, on a clock that moves only when told (installed while
// the arm moves to the start, so that the loop's timer runs on it): one frame per
// round(50 / speed) ms and none in between.
TEST_F(TeachingPageTest, ReplayFramesFollowTheIntervalOfTheSpeed) {
  int sent = 0;  // "move_once" replies: the move to the start and every frame
  arms.sim->rewriteReplies("move_once", [&sent](Json&) { ++sent; }, -1);
  for (const auto& [step, interval] : {std::pair{0, 100}, std::pair{6, 63}, std::pair{10, 50}}) {
    SCOPED_TRACE(interval);
    TrajectoryTeachingScreenState alone(container());
    alone.setAttached(true);
    alone.start();
    core::JointFrames frames{offset(0.25)};
    for (int i = 1; i < 40; ++i) frames.push_back(offset(0.25 + 0.001 * i));
    container().notifier(core::savedTrajectoriesProvider)->addTrajectory(QStringLiteral("timed"), frames);
    alone.selectTrajectory(static_cast<int>(container().read(core::savedTrajectoriesProvider).size()) - 1);
    alone.setReplaySpeed(0.5 + 0.05 * step);
    {
      platform::ManualClock clock(platform::clock().wallMicros(), platform::clock().monotonicMicros());
      platform::ScopedClockOverride useClock(clock);
      platform::detach(alone._startReplay());
      ASSERT_TRUE(alone.replayStarting());
      // The way to the start waits on this clock too: it moves on in small steps meanwhile (the
      // loop's timer starts after the last step seen here, so none of its ticks is missed).
      ASSERT_TRUE(waitUntil([&] {
        if (alone.replaying()) return true;
        clock.advance(5ms);
        return false;
      }, 10s));
      EXPECT_EQ(alone.replayInterval().count(), interval);
      const int first = sent;  // the move to the start
      for (int frame = 1; frame <= 4; ++frame) {
        clock.advance(std::chrono::milliseconds(interval - 1));
        spinFor(30ms);
        EXPECT_EQ(sent, first + frame - 1) << "a frame before its time";
        clock.advance(1ms);
        ASSERT_TRUE(waitUntil([&] { return sent == first + frame && !alone.replayTickInFlight(); }, 5s)) << frame;
        EXPECT_EQ(alone.replayNext(), frame + 1);
      }
    }
    runTask(alone._stopReplay());
    ASSERT_TRUE(waitUntil([&] { return !alone.anyReplayPhase(); }, 10s));
    settleArms();
  }
  arms.sim->clearRequestFaults();  // the counter goes with this test
}

TEST_F(TeachingPageTest, ReplayAtHalfSpeedLoopsAndWrapsToTheFirstFrame) {
  openPage();
  core::JointFrames frames;
  for (int i = 0; i < 6; ++i) frames.push_back(offset(0.005 * i));
  addAndSelect(QStringLiteral("loop"), frames);
  key<QSlider>(QStringLiteral("teaching.speed"))->setValue(0);
  click(key(QStringLiteral("teaching.loop")));
  EXPECT_TRUE(state().loopReplay());
  press(QStringLiteral("teaching.replay"));
  ASSERT_TRUE(waitUntil([&] { return state().replaying(); }, 10s));
  EXPECT_EQ(state().replayInterval(), 100ms);
  // The frames run out and start again at 0, round after round; it never completes by itself.
  ASSERT_TRUE(waitUntil([&] { return state().replayNext() == 6; }, 10s));
  ASSERT_TRUE(waitUntil([&] { return state().replayNext() == 1; }, 10s));
  EXPECT_TRUE(state().replaying());
  EXPECT_FALSE(noticed(QStringLiteral("重播完成")));
  click(key(QStringLiteral("teaching.stop")));
  ASSERT_TRUE(waitUntil([&] { return idle(); }, 10s));
  EXPECT_EQ(notices().last(), QStringLiteral("重播已停止"));
}

TEST_F(TeachingPageTest, AOneFrameReplayEndsAtTheStart) {
  openPage();
  addAndSelect(QStringLiteral("one"), {offset(0.05)});
  press(QStringLiteral("teaching.replay"));
  ASSERT_TRUE(waitUntil([&] { return idle(); }, 10s));
  EXPECT_EQ(notices().last(), QStringLiteral("已到达轨迹起点"));
  EXPECT_NEAR(arms.sim->arm(0).jointPositions()[0], offset(0.05)[0], 1e-3);
}

TEST_F(TeachingPageTest, StoppingOnTheWayToTheStartCancelsTheMove) {
  openPage();
  addAndSelect(QStringLiteral("far"), {offset(1.2), offset(1.21)});
  key<QSlider>(QStringLiteral("teaching.speed"))->setValue(0);
  press(QStringLiteral("teaching.replay"));
  ASSERT_TRUE(waitUntil([&] { return arms.sim->arm(0).stopState() != "CONFIRMED"; }, 5s));
  click(key(QStringLiteral("teaching.stop")));
  ASSERT_TRUE(waitUntil([&] { return idle(); }, 10s));
  EXPECT_EQ(notices().last(), QStringLiteral("已取消前往起点"));
  EXPECT_LT(arms.sim->arm(0).jointPositions()[0], offset(1.0)[0]);
  EXPECT_EQ(replies["enable_hold"], 1);
}

TEST_F(TeachingPageTest, ARefusedFrameStopsTheReplayAndRestoresHold) {
  openPage();
  core::JointFrames frames;
  for (int i = 0; i < 100; ++i) frames.push_back(offset(0.003 * i));
  addAndSelect(QStringLiteral("refused"), frames);
  press(QStringLiteral("teaching.replay"));
  ASSERT_TRUE(waitUntil([&] { return state().replaying(); }, 10s));
  arms.sim->rejectRequests("move_once", "joint_limit_violation");
  ASSERT_TRUE(waitUntil([&] { return idle(); }, 10s));
  EXPECT_TRUE(noticed(core::describeArmCommandError(QStringLiteral("joint_limit_violation"))));
  EXPECT_FALSE(noticed(QStringLiteral("重播已停止")));
  EXPECT_EQ(replies["enable_hold"], 1);
}

// The controller's runtime restarts mid-replay, between two frames or with a frame on its way
// (its answer dropped, or refused by the new runtime under its own id before its first state
// frame): the replay ends, without restoring the hold, and says so exactly once, on screen and in
// the log, in every run.
TEST_F(TeachingPageTest, AReplayEndedByARuntimeRestartSaysSoOnce) {
  struct Row {
    const char* name;
    std::function<void()> restart;  // once the replay streams
  };
  const Row rows[] = {
      {"between two frames",
       [&] {
         // (The simulator answers on this loop: with no frame in flight, none is on its way.)
         ASSERT_TRUE(waitUntil([&] { return !state().replayTickInFlight(); }, 5s));
         arms.sim->restartRuntime(0);
       }},
      {"a frame on its way, never answered",
       [&] { arms.sim->restartOnRequest("move_once", arm_sim::PendingOnRestart::Drop, 1, 0); }},
      {"a frame on its way, refused by the new runtime",
       [&] { arms.sim->restartOnRequest("move_once", arm_sim::PendingOnRestart::Refuse, 1, 0); }},
  };
  const QString restarted = QStringLiteral("控制器运行时已重启，重播已结束。请确认机械臂状态后重新开始。");
  openPage();
  core::JointFrames frames;
  for (int i = 0; i < 800; ++i) frames.push_back(offset(0.0005 * i));
  addAndSelect(QStringLiteral("long"), frames);
  bool first = true;
  int rowsLogged = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!first) {
      // The restarted runtime is another arm to the application: connected again.
      runTask(arms.connectArm(container(), 0));
      core::setActiveArmSlot(container(), core::ArmSlot::left);
    }
    first = false;
    const int holds = replies["enable_hold"];
    press(QStringLiteral("teaching.replay"));
    ASSERT_TRUE(waitUntil([&] { return state().replaying(); }, 10s)) << notices().join(u'|').toStdString();
    const qsizetype before = notices().size();
    row.restart();
    ASSERT_TRUE(waitUntil([&] { return idle(); }, 10s));
    EXPECT_EQ(notices().mid(before).join(u'|').toStdString(), restarted.toStdString());
    int logged = 0;
    for (const core::AppLogEntry& entry : container().read(core::appLogServiceProvider)->entries()) {
      logged += entry.category == QStringLiteral("teaching") && entry.message == restarted ? 1 : 0;
    }
    EXPECT_EQ(logged, rowsLogged + 1) << "logged once, as said";
    rowsLogged = logged;
    EXPECT_EQ(replies["enable_hold"], holds) << "a hold sent to the new runtime";
    EXPECT_EQ(state().replaySession(), nullptr);
  }
}

// ---- Library, import and export ----------------------------------------------------------------

TEST_F(TeachingPageTest, DeletionKeepsTheSelectedEntryAndTheDefaultNameCounts) {
  openPage();
  addAndSelect(QStringLiteral("a"), {offset(0.0)});
  addAndSelect(QStringLiteral("b"), {offset(0.0), offset(0.01)});
  addAndSelect(QStringLiteral("c"), {offset(0.0)});
  state().selectTrajectory(1);
  click(key(QStringLiteral("teaching.delete.a")));
  EXPECT_EQ(state().selectedIndex(), std::optional<int>(0));
  EXPECT_EQ(container().read(core::selectedTrajectoryProvider)->size(), 2u);
  EXPECT_EQ(notices().last(), QStringLiteral("轨迹已删除"));
  EXPECT_EQ(state().defaultSaveName(), QStringLiteral("轨迹 3"));
  ASSERT_TRUE(waitUntil([&] { return key(QStringLiteral("teaching.delete.b")) != nullptr; }));
  click(key(QStringLiteral("teaching.delete.b")));
  ASSERT_EQ(container().read(core::savedTrajectoriesProvider).size(), 1u);
  EXPECT_EQ(container().read(core::savedTrajectoriesProvider)[0].name, QStringLiteral("c"));
  EXPECT_FALSE(state().selectedIndex().has_value());
  EXPECT_EQ(container().read(core::selectedTrajectoryProvider), nullptr);
}

TEST_F(TeachingPageTest, ImportFailuresLeaveTheLibraryAsItWas) {
  openPage();
  const QString valid =
      QStringLiteral(R"({"points": [[0,0,0,0,0,0],[10,0,0,0,0,0]], "units": {"angle": "deg", "time": "s"}})");
  struct Case {
    QByteArray content;  // empty: no file chosen
    QString notice;      // the start of the notice
  } cases[] = {
      {QByteArray(), QStringLiteral("未选择文件")},
      {QByteArray(11 * 1024 * 1024, ' '), QStringLiteral("导入失败：轨迹文件不能超过 10 MiB")},
      {"{not json", QStringLiteral("导入失败：")},
      {"[1, 2]", QStringLiteral("导入失败：轨迹文件顶层格式错误")},
      {R"({"name": 5, "points": [[0,0,0,0,0,0]], "units": {"angle": "rad", "time": "s"}})",
       QStringLiteral("导入失败：轨迹名称格式错误")},
      {R"({"name": "x", "points": [[0,0,0]], "units": {"angle": "rad", "time": "s"}})", QStringLiteral("导入失败：")},
      {R"({"name": "x", "points": [[0,0,0,0,0,0]]})", QStringLiteral("导入失败：")},
      {R"({"name": "   ", "points": [[0,0,0,0,0,0]], "units": {"angle": "rad", "time": "s"}})",
       QStringLiteral("导入失败：轨迹名称不能为空")},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice.toStdString() + " #" + std::to_string(index));
    if (c.content.isEmpty()) {
      openDialog->answer(std::nullopt);
    } else {
      const QString file = QDir(tempDir.path()).filePath(QStringLiteral("case%1.json").arg(index));
      QFile out(file);
      ASSERT_TRUE(out.open(QIODevice::WriteOnly));
      out.write(c.content);
      out.close();
      openDialog->answer(file);
    }
    const auto before = state().notices().size();
    platform::detach(state()._importTrajectory());
    ASSERT_TRUE(waitUntil([&] { return state().notices().size() > before; }, 10s));
    EXPECT_TRUE(notices().last().startsWith(c.notice)) << notices().last().toStdString();
    if (c.notice != QStringLiteral("未选择文件")) EXPECT_EQ(state().notices().back().durationMs, 3000);
    EXPECT_TRUE(container().read(core::savedTrajectoriesProvider).empty());
    ++index;
  }
  EXPECT_EQ(openDialog->requests().first().extensions, QStringList{QStringLiteral("json")});

  // A valid document without a name gets one of the date and time, in radians.
  const QString file = QDir(tempDir.path()).filePath(QStringLiteral("valid.json"));
  QFile out(file);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(valid.toUtf8());
  out.close();
  openDialog->answer(file);
  runTask(state()._importTrajectory());
  const auto library = container().read(core::savedTrajectoriesProvider);
  ASSERT_EQ(library.size(), 1u);
  EXPECT_TRUE(library[0].name.startsWith(QStringLiteral("导入轨迹 20"))) << library[0].name.toStdString();
  EXPECT_EQ(library[0].name.size(), 5 + 19);
  EXPECT_NEAR((*library[0].points)[1][0], 10.0 * M_PI / 180.0, 1e-12);
  EXPECT_EQ(notices().last(), QStringLiteral("成功导入轨迹：") + library[0].name + QStringLiteral(" (2 帧)"));
}

TEST_F(TeachingPageTest, ExportWritesTheDocumentAndNeverOverwritesAnotherName) {
  openPage();
  click(key(QStringLiteral("teaching.export")));
  ASSERT_TRUE(waitUntil([&] { return !notices().isEmpty(); }));
  EXPECT_EQ(notices().last(), QStringLiteral("请先选择一条要导出的轨迹"));

  const core::JointFrames frames{offset(0.0), offset(0.02)};
  addAndSelect(QStringLiteral("左臂"), frames);
  click(key(QStringLiteral("teaching.export")));
  ASSERT_TRUE(waitUntil([&] { return notices().last().startsWith(QStringLiteral("轨迹已导出到:")); }));
  const QString first = QDir(documents).filePath(QStringLiteral("kestrix_trajectory___.json"));
  EXPECT_EQ(notices().last(), QStringLiteral("轨迹已导出到:\n") + first);
  EXPECT_EQ(state().notices().back().durationMs, 5000);
  QFile written(first);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  const Json document = platform::decodeJson(written.readAll());
  EXPECT_EQ(document["name"], "左臂");
  EXPECT_EQ(*core::parseJointTrajectoryDocument(document), frames);

  // "右臂" maps to the same file name: both files stay.
  addAndSelect(QStringLiteral("右臂"), frames);
  click(key(QStringLiteral("teaching.export")));
  const QString second = QDir(documents).filePath(QStringLiteral("kestrix_trajectory____2.json"));
  ASSERT_TRUE(waitUntil([&] { return notices().last() == QStringLiteral("轨迹已导出到:\n") + second; }))
      << notices().last().toStdString();
  EXPECT_TRUE(QFile::exists(first));
  written.close();
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(platform::decodeJson(written.readAll())["name"], "左臂");
}

TEST_F(TeachingPageTest, TheBackChevronShowsOnlyWhenThePageWasPushed) {
  window = new QWidget;
  window->resize(1400, 900);
  auto* navigator = new PageNavigator(window);
  navigator->setGeometry(QRect(0, 0, 1400, 900));
  auto* root = new ShellPage();
  navigator->setRoot(root);
  window->show();
  page = new TrajectoryTeachingScreen(container(), nullptr, false);
  navigator->push(page);
  ASSERT_TRUE(waitUntil([&] { return key(QStringLiteral("teaching.back"))->isVisible(); }));
  QPointer<TrajectoryTeachingScreen> pushed(page);
  click(key(QStringLiteral("teaching.back")));
  EXPECT_EQ(navigator->top(), root);
  EXPECT_TRUE(waitUntil([&] { return pushed.isNull(); }));

  page = new TrajectoryTeachingScreen(container(), nullptr, false);
  navigator->setRoot(page);
  spinFor(20ms);
  EXPECT_FALSE(key(QStringLiteral("teaching.back"))->isVisible());
  EXPECT_TRUE(page->state().isActive());
  // Covered by another route, the page is not active: its notices and runs stop.
  navigator->push(new ShellPage());
  EXPECT_FALSE(page->state().isActive());
}

}  // namespace
