// The shell's disconnect and exit with two arms of the simulated controller over loopback,
// connected through the connect step's provider writes, and the real shell in a window of its
// own window manager: the order of stop, hold, return move, disable and link close; each failure
// with keep, retry and force; the forced exit's danger warning; the exit's last steps with a
// recorder whose close fails; and the controller diagnostic toast.

#include "core/communication/controller_endpoints.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/arm_command/arm_parking.h"
#include "core/services/controller_work_registry.h"
#include "core/services/workstation/workstation_plugin_manager_notifier.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "platform/async/durations.h"
#include "platform/async/shared_result.h"
#include "platform/testing/test_support.h"
#include "platform/ui/window_manager.h"
#include "tests/station/shell_test_support.h"
#include "tests/support/recording_diagnostics.h"
#include "tests/support/sample_plugins.h"
#include "tests/support/sim_arms.h"

#include <QCloseEvent>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>

namespace shell_test {
namespace {

using namespace std::chrono_literals;
using core::ConnectedRobotTarget;
using testing_support::runTask;
using testing_support::waitUntil;

const QString kOwner = QStringLiteral("tessel_gui:manual_joint:1");

// A recorder that keeps every event and tells `onRecord` of each as it comes.
class WatchingDiagnostics final : public core::GuiDiagnostics {
 public:
  struct Event {
    QString kind;
    platform::ordered_json data;
  };
  std::vector<Event> events;
  std::function<void(const Event&)> onRecord;
  int closeFailuresLeft = 0;  // -1: every close fails
  int closes = 0;

  void record(const QString& kind, platform::ordered_json data) noexcept override {
    events.push_back({kind, std::move(data)});
    if (onRecord) onRecord(events.back());
  }
  QCoro::Task<void> close() override {
    ++closes;
    if (closeFailuresLeft != 0) {
      if (closeFailuresLeft > 0) --closeFailuresLeft;
      throw std::runtime_error("journal writer failed");
    }
    clearCurrent(this);
    co_return;
  }
  static void install(std::shared_ptr<GuiDiagnostics> recorder) { setCurrent(std::move(recorder)); }
  static void uninstall(const GuiDiagnostics* recorder) { clearCurrent(recorder); }

  std::vector<platform::ordered_json> of(const QString& kind) const {
    std::vector<platform::ordered_json> out;
    for (const Event& e : events) {
      if (e.kind == kind) out.push_back(e.data);
    }
    return out;
  }
};

class ShellDisconnectExitTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    QString error;
    ASSERT_TRUE(arms.start({.stateRateHz = 50.0}, &error)) << error.toStdString();
  }
  void TearDown() override {
    if (recorder) WatchingDiagnostics::uninstall(recorder.get());
    arms.disposeLinks();
    delete host.data();
    settle();
    ShellTest::TearDown();
  }

  // The station's shell filling a window of its own window manager, closing intercepted.
  void makeWindowedShell() {
    host = new QWidget();
    host->resize(1200, 800);
    windows = std::make_unique<platform::WindowManager>(host);
    windows->setPreventClose(true);
    shell = station::MyApp::build().createState(host, windows.get());
    shell->setHooks(hooks);
    shell->setGeometry(0, 0, 1200, 800);
    host->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host));
    settle();
  }

  // Both arms connected, their state frames flowing into their coordinators.
  void connectBothArms() {
    for (int arm : {0, 1}) runTask(arms.connectArm(container(), arm));
    settle();
    ASSERT_TRUE(waitUntil([&] {
      const std::vector<ConnectedRobotTarget> targets = shell->connectedRobotTargets();
      return targets.size() == 2 && targets[0].coordinator && targets[1].coordinator &&
             targets[0].coordinator->lastStateFrame() && targets[1].coordinator->lastStateFrame();
    }, 10s));
    targets = shell->connectedRobotTargets();
  }

  // Moves an arm a little away from its initial pose, as a page would.
  void moveAway(int arm, double delta) {
    const core::ArmCommandResult moved = runTask(targets[static_cast<std::size_t>(arm)].coordinator->send(
        arms.jointMove(arm, delta, 1.0), kOwner));
    ASSERT_EQ(moved.type, core::ArmCommandResultType::completed);
  }

  void installRecorder() {
    recorder = std::make_shared<WatchingDiagnostics>();
    WatchingDiagnostics::install(recorder);
  }

  void requestClose() {
    QCloseEvent close;
    QApplication::sendEvent(host, &close);
  }

  // The button with `key` once it is on screen, clicked.
  void clickWhenShown(const QString& key, std::chrono::milliseconds limit = 20s) {
    QWidget* button = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (button = visibleByKey(key)) != nullptr; }, limit)) << key.toStdString();
    click(button);
  }
  QWidget* visibleByKey(const QString& key) const {
    if (!host) return nullptr;
    for (QWidget* w : host->findChildren<QWidget*>(key)) {
      auto* overlay = qobject_cast<LumaverilDialogOverlay*>(overlayOf(w));
      if (overlay != nullptr && !overlay->isClosing()) return w;
    }
    return nullptr;
  }
  static QWidget* overlayOf(QWidget* w) {
    for (QWidget* p = w; p != nullptr; p = p->parentWidget()) {
      if (qobject_cast<LumaverilDialogOverlay*>(p) != nullptr) return p;
    }
    return nullptr;
  }
  // The ghost button of the open dialog labelled `label`.
  void clickButtonLabelled(const QString& label) {
    LumaverilDialogButton* found = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      if (!host) return false;
      for (auto* b : host->findChildren<LumaverilDialogButton*>()) {
        auto* overlay = qobject_cast<LumaverilDialogOverlay*>(overlayOf(b));
        if (b->label() == label && overlay != nullptr && !overlay->isClosing()) found = b;
      }
      return found != nullptr;
    }));
    click(found);
  }
  // The texts of the open dialog `key`.
  QStringList dialogTexts(const QString& key) const {
    QStringList out;
    QWidget* dialog = visibleByKey(key);
    if (dialog == nullptr) return out;
    for (auto* label : dialog->findChildren<LumaverilLabel*>()) out << label->text();
    for (auto* paragraph : dialog->findChildren<LumaverilParagraph*>()) out << paragraph->text();
    return out;
  }

  std::vector<std::string> methodsRun(int arm) {
    std::vector<std::string> out;
    for (std::int64_t seq = 1;; ++seq) {
      const arm_sim::SimArm::Operation* op = arms.sim->arm(arm).operation(seq);
      if (op == nullptr) return out;
      out.push_back(op->method + ":" + op->state);
    }
  }
  double distanceFromInitialPose(int arm) {
    const auto q = arms.sim->arm(arm).jointPositions();
    const std::vector<double>& initial = arms.sim->arm(arm).initialPose();
    double most = 0.0;
    for (int i = 0; i < 6; ++i) most = std::max(most, std::abs(q[i] - initial[static_cast<std::size_t>(i)]));
    return most;
  }
  // The window destroyed by the window manager and deleted.
  bool windowGone(std::chrono::milliseconds limit = 5s) {
    if (!waitUntil([&] { return windows->isDestroyed(); }, limit)) return false;
    settle();
    return host.isNull();
  }
  bool linkOpen(int arm) const { return arms.sim->bridgeConnectionCount(arm) > 0; }
  // What an exit's report says of each arm, in its order: serial and state.
  using Reported = std::vector<std::pair<QString, core::ArmExitState>>;
  static Reported reported(const core::ArmExitReport& report) {
    Reported out;
    for (const core::ArmExitReport::Arm& arm : report.arms()) out.emplace_back(arm.connection.serial, arm.state);
    return out;
  }
  std::vector<core::AppLogEntry> errorsIn(const QString& category) const { return entriesIn(category); }

  testing_support::SimArms arms;
  QPointer<QWidget> host;
  std::unique_ptr<platform::WindowManager> windows;
  std::vector<ConnectedRobotTarget> targets;
  std::shared_ptr<WatchingDiagnostics> recorder;
  // Tests whose stop or disable never confirms give up sooner than an operator would wait. The
  // limit also bounds the healthy arm's confirmations in those tests, so it leaves room for a
  // loaded machine; every other test keeps the operator's limits and waits on the arms.
  void giveUpOnUnconfirmedShutdownSooner() {
    stopLimit.emplace(core::kArmOperationStopTimeout, 2s);
    stateLimit.emplace(core::kArmShutdownStateTimeout, 2s);
  }
  std::optional<platform::ScopedDurationOverride> stopLimit;
  std::optional<platform::ScopedDurationOverride> stateLimit;
};

// Close, then "确定": both arms are stopped before either moves; the disabled arm alone is held;
// the left arm is parked and disabled before the right one is touched again; the links close
// after the last disable; "window_close" is recorded, the recorder closed, the window destroyed.
TEST_F(ShellDisconnectExitTest, ExitParksBothArmsInOrderThenClosesTheLinksAndTheWindow) {
  makeWindowedShell();
  connectBothArms();
  moveAway(0, 0.04);
  moveAway(1, -0.03);
  for (int joint = 1; joint <= 6; ++joint) arms.sim->setJointEnabled(1, joint, false);
  const QString left = arms.serial(0);
  const QString right = arms.serial(1);
  const std::shared_ptr<core::ArmExitReport> report = shell->exitReport();  // the shell goes with the window

  installRecorder();
  // Where each shutdown step stands against the links and the other arm.
  std::vector<std::string> order;
  bool linksOpenAtLastDisable = false;
  recorder->onRecord = [&](const WatchingDiagnostics::Event& e) {
    if (e.kind != QStringLiteral("shutdown")) return;
    const std::string serial = e.data.value("serial", std::string());
    order.push_back((serial == left.toStdString() ? "L:" : "R:") + e.data.value("phase", std::string()));
    if (serial == right.toStdString() && e.data.value("phase", std::string()) == "disabled_confirmed") {
      linksOpenAtLastDisable = linkOpen(0) && linkOpen(1);
    }
  };

  requestClose();
  clickWhenShown(QStringLiteral("shell.exit-confirm"));
  EXPECT_TRUE(waitUntil([&] { return visibleByKey(QStringLiteral("shell.disconnect-progress")) != nullptr; }));
  EXPECT_TRUE(shell->isDisconnectFlowRunning());
  ASSERT_TRUE(windowGone(30s));
  EXPECT_TRUE(windows->isDestroyed());
  EXPECT_FALSE(windows->isPreventClose());

  // Both stops first; then the left arm to its end; then the right one.
  EXPECT_EQ(order, (std::vector<std::string>{"L:input_fenced", "R:input_fenced", "L:stop_confirmed", "R:stop_confirmed",
                                             "L:input_fenced", "L:stop_confirmed", "L:disabled_confirmed",
                                             "R:input_fenced", "R:stop_confirmed", "R:disabled_confirmed"}))
      << ::testing::PrintToString(order);
  EXPECT_EQ(methodsRun(0), (std::vector<std::string>{"move_once:SUCCEEDED", "move_once:SUCCEEDED"}));
  EXPECT_EQ(methodsRun(1),
            (std::vector<std::string>{"move_once:SUCCEEDED", "enable_hold:SUCCEEDED", "move_once:SUCCEEDED"}));
  for (int arm : {0, 1}) {
    EXPECT_LT(distanceFromInitialPose(arm), 1e-6) << arm;
    EXPECT_EQ(arms.sim->arm(arm).enabledState(), "DISABLED") << arm;
  }
  EXPECT_TRUE(linksOpenAtLastDisable);
  EXPECT_TRUE(waitUntil([&] { return !linkOpen(0) && !linkOpen(1); }));
  EXPECT_TRUE(targets[0].coordinator->shutdownDisabled() && targets[1].coordinator->shutdownDisabled());
  const std::vector<platform::ordered_json> closing = recorder->of(QStringLiteral("window_close"));
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0], (platform::ordered_json{{"phase", "destroy_requested"}}));
  EXPECT_EQ(recorder->closes, 1);
  EXPECT_EQ(core::GuiDiagnostics::current(), nullptr);
  EXPECT_TRUE(container().read(core::connectedArmsProvider).empty());
  // What the exit confirmed: both back at their initial pose and disabled.
  EXPECT_EQ(report->way(), QStringLiteral("窗口关闭"));
  EXPECT_EQ(reported(*report), (Reported{{left, core::ArmExitState::parkedAndDisabled},
                                         {right, core::ArmExitState::parkedAndDisabled}}));
}

// The status bar's disconnect (without exit): the success notice and the connection tab; the
// window stays.
TEST_F(ShellDisconnectExitTest, DisconnectWithoutExitShowsTheNoticeAndTheConnectionTab) {
  makeWindowedShell();
  connectBothArms();
  // The connection page hands over to the joint page.
  qobject_cast<DiscoveryScreen*>(shell->connectionPageKey()->currentState())->armConnected();
  settle();
  ASSERT_NE(shell->selectedIndex(), 0);
  platform::detach(shell->confirmAndDisconnect(), QStringLiteral("test disconnect"));
  clickWhenShown(QStringLiteral("shell.disconnect-confirm"));
  ASSERT_TRUE(waitUntil([&] { return shell->isDisconnectFlowRunning(); }));
  ASSERT_TRUE(waitUntil([&] { return !shell->isDisconnectFlowRunning(); }, 30s));
  settle();
  EXPECT_FALSE(windows->isDestroyed());
  EXPECT_EQ(shell->selectedIndex(), 0);
  EXPECT_TRUE(shell->connectedRobotTargets().empty());
  EXPECT_FALSE(shell->hasPendingDisconnect());
  LumaverilToastPill* pill = currentToastPill(shell);
  ASSERT_NE(pill, nullptr);
  EXPECT_EQ(pill->message(), QStringLiteral("回初始位运动已结束，机械臂已失能并断开连接"));
  EXPECT_EQ(pill->tone(), LumaverilTone::success);
  EXPECT_EQ(visibleByKey(QStringLiteral("shell.disconnect-progress")), nullptr);
  for (int arm : {0, 1}) EXPECT_EQ(arms.sim->arm(arm).enabledState(), "DISABLED") << arm;
  EXPECT_TRUE(waitUntil([&] { return !linkOpen(0) && !linkOpen(1); }));
}

// A close while the confirmation is open, or while a flow runs, does nothing; a click beside the
// confirmation keeps the application and touches no arm.
TEST_F(ShellDisconnectExitTest, CloseRequestsAreIgnoredWhileOneRunsAndTheBarrierTouchesNoArm) {
  makeWindowedShell();
  connectBothArms();
  requestClose();
  ASSERT_TRUE(waitUntil([&] { return visibleByKey(QStringLiteral("shell.exit-dialog")) != nullptr; }));
  requestClose();
  settle();
  EXPECT_EQ(host->findChildren<QWidget*>(QStringLiteral("shell.exit-dialog")).size(), 1);
  EXPECT_TRUE(shell->isExitPromptOpen());

  auto* overlay = qobject_cast<LumaverilDialogOverlay*>(overlayOf(visibleByKey(QStringLiteral("shell.exit-dialog"))));
  ASSERT_NE(overlay, nullptr);
  QTest::mouseClick(overlay, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  ASSERT_TRUE(waitUntil([&] { return !shell->isExitPromptOpen(); }));
  EXPECT_FALSE(windows->isDestroyed());
  for (int arm : {0, 1}) {
    EXPECT_TRUE(methodsRun(arm).empty()) << arm;
    EXPECT_FALSE(targets[static_cast<std::size_t>(arm)].coordinator->quiescing()) << arm;
    EXPECT_EQ(arms.sim->arm(arm).enabledState(), "ALL_ENABLED") << arm;
  }

  // A disconnect whose stop never confirms is running: close requests do nothing meanwhile.
  giveUpOnUnconfirmedShutdownSooner();
  arms.sim->setStopNeverConfirms(0, true);
  platform::detach(shell->disconnectRobot(), QStringLiteral("test disconnect"));
  ASSERT_TRUE(shell->isDisconnectFlowRunning());
  requestClose();
  settle();
  EXPECT_EQ(visibleByKey(QStringLiteral("shell.exit-dialog")), nullptr);
  EXPECT_FALSE(shell->isExitPromptOpen());
  clickWhenShown(QStringLiteral("shell.disconnect-keep"));
  EXPECT_TRUE(waitUntil([&] { return !shell->isDisconnectFlowRunning(); }));
}

// A stop that never confirms: "退出未完成" with the stop's text, naming the arm that failed (not
// the active one), and that its stop and disable go out again until confirmed; the disable went out
// all the same, and the other arm was parked meanwhile. "保留窗口" keeps the window and both links,
// logged under "system.disconnect".
TEST_F(ShellDisconnectExitTest, AStopThatNeverConfirmsKeepsTheWindowAndTheLinks) {
  makeWindowedShell();
  connectBothArms();
  giveUpOnUnconfirmedShutdownSooner();
  shell->setActiveArmSlot(core::ArmSlot::left);
  arms.sim->setStopNeverConfirms(1, true);
  requestClose();
  clickWhenShown(QStringLiteral("shell.exit-confirm"));
  ASSERT_TRUE(waitUntil([&] { return visibleByKey(QStringLiteral("shell.disconnect-failure")) != nullptr; }, 10s));
  EXPECT_EQ(visibleByKey(QStringLiteral("shell.disconnect-progress")), nullptr);
  const QStringList texts = dialogTexts(QStringLiteral("shell.disconnect-failure"));
  EXPECT_TRUE(texts.contains(QStringLiteral("退出未完成"))) << texts.join('|').toStdString();
  EXPECT_TRUE(texts.contains(QStringLiteral("未收到Sim Right完整、新鲜的停止或失能反馈，窗口和连接已保留。"
                                            "未能回初始位的机械臂已发送停止和失能；确认之前，连接或状态反馈每次恢复都会自动再次停止并失能。")))
      << texts.join('|').toStdString();
  EXPECT_TRUE(texts.contains(QStringLiteral("控制输入已暂停，窗口和连接已保留。请检查设备状态后重试。")));
  const std::vector<core::AppLogEntry> logged = entriesIn(QStringLiteral("system.disconnect"));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, QStringLiteral("回初始位或停止失能未完成，已保留窗口与连接"));
  EXPECT_EQ(logged[0].level, core::AppLogLevel::error);

  clickWhenShown(QStringLiteral("shell.disconnect-keep"));
  ASSERT_TRUE(waitUntil([&] { return !shell->isDisconnectFlowRunning() && !shell->isExitPromptOpen(); }));
  EXPECT_FALSE(windows->isDestroyed());
  EXPECT_FALSE(shell->exitReport()->isOpen());  // the exit did not happen
  EXPECT_EQ(shell->connectedRobotTargets().size(), 2u);
  EXPECT_TRUE(linkOpen(0) && linkOpen(1));
  EXPECT_EQ(methodsRun(0), std::vector<std::string>{"move_once:SUCCEEDED"});
  EXPECT_TRUE(methodsRun(1).empty());
  // Both disabled and fenced; the right arm's stop-and-disable is still pending.
  EXPECT_TRUE(targets[0].coordinator->quiescing() && targets[1].coordinator->quiescing());
  for (int arm : {0, 1}) EXPECT_EQ(arms.sim->arm(arm).enabledState(), "DISABLED") << arm;
  EXPECT_FALSE(targets[0].coordinator->stopAndDisablePending());
  EXPECT_TRUE(targets[1].coordinator->stopAndDisablePending());
}

// The failure of the active arm speaks of "当前机械臂"; once the other arm is the active one, a
// retry that fails the same way names the arm that failed.
TEST_F(ShellDisconnectExitTest, TheFailureDialogNamesAFailedArmThatIsNotTheActiveOne) {
  makeWindowedShell();
  connectBothArms();
  giveUpOnUnconfirmedShutdownSooner();
  shell->setActiveArmSlot(core::ArmSlot::left);
  arms.sim->setStopNeverConfirms(0, true);
  const QString pending =
      QStringLiteral("未能回初始位的机械臂已发送停止和失能；确认之前，连接或状态反馈每次恢复都会自动再次停止并失能。");
  const QString unnamed = QStringLiteral("未收到当前机械臂完整、新鲜的停止或失能反馈，窗口和连接已保留。") + pending;
  const QString named = QStringLiteral("未收到Sim Left完整、新鲜的停止或失能反馈，窗口和连接已保留。") + pending;
  platform::detach(shell->disconnectRobot(), QStringLiteral("test disconnect"));
  ASSERT_TRUE(waitUntil([&] { return dialogTexts(QStringLiteral("shell.disconnect-failure")).contains(unnamed); }, 10s))
      << dialogTexts(QStringLiteral("shell.disconnect-failure")).join('|').toStdString();

  shell->setActiveArmSlot(core::ArmSlot::right);
  clickWhenShown(QStringLiteral("shell.disconnect-retry"));
  ASSERT_TRUE(waitUntil([&] { return dialogTexts(QStringLiteral("shell.disconnect-failure")).contains(named); }, 10s))
      << dialogTexts(QStringLiteral("shell.disconnect-failure")).join('|').toStdString();
  clickWhenShown(QStringLiteral("shell.disconnect-keep"));
  ASSERT_TRUE(waitUntil([&] { return !shell->isDisconnectFlowRunning(); }));
  EXPECT_EQ(shell->connectedRobotTargets().size(), 2u);
}

// The exit's park fails because the arm's link ends during its return move ("the arm may still
// be moving"); the link comes back by itself, and once the arm reports itself stopped and
// disabled the dialog says so instead.
TEST_F(ShellDisconnectExitTest, TheFailureDialogFollowsTheArmOnceItsLinkIsBack) {
  const core::ScopedControllerEndpoints endpoints(
      core::ControllerEndpoints{.controlPort = arms.sim->controlPort(), .allowLoopbackControllers = true});
  makeWindowedShell();
  runTask(arms.connectArm(container(), 0));
  ASSERT_TRUE(waitUntil([&] {
    const std::vector<ConnectedRobotTarget> connected = shell->connectedRobotTargets();
    return connected.size() == 1 && connected[0].coordinator && connected[0].coordinator->lastStateFrame();
  }, 10s));
  targets = shell->connectedRobotTargets();
  moveAway(0, 1.0);
  requestClose();
  clickWhenShown(QStringLiteral("shell.exit-confirm"));
  ASSERT_TRUE(waitUntil([&] { return arms.sim->arm(0).stopState() == "MOVING" && !methodsRun(0).empty(); }, 10s));
  arms.sim->closeBridgeConnections(0);

  const QString key = QStringLiteral("shell.disconnect-failure");
  const auto says = [&](const QString& part) {
    for (const QString& text : dialogTexts(key)) {
      if (text.contains(part)) return true;
    }
    return false;
  };
  ASSERT_TRUE(waitUntil([&] { return says(QStringLiteral("可能仍在运动")); }, 20s)) << dialogTexts(key).join('|').toStdString();
  // The link comes back; the arm ends its move and is disabled at the controller.
  ASSERT_TRUE(waitUntil([&] { return linkOpen(0) && arms.sim->arm(0).stopState() == "CONFIRMED"; }, 20s));
  EXPECT_TRUE(says(QStringLiteral("可能仍在运动"))) << "still enabled: nothing said yet of what it does";
  for (int joint = 1; joint <= 6; ++joint) arms.sim->setJointEnabled(0, joint, false);
  const QString now = QStringLiteral("回初始位并断开没有完成，当时无法确认机械臂的状态。现在与机械臂的连接正常，"
                                     "设备报告机械臂已停止并失能。可以重试回初始位并断开。");
  EXPECT_TRUE(waitUntil([&] { return dialogTexts(key).contains(now); }, 10s)) << dialogTexts(key).join('|').toStdString();
  EXPECT_FALSE(says(QStringLiteral("可能仍在运动")));
  EXPECT_EQ(entriesIn(QStringLiteral("system.disconnect")).size(), 1u);
  clickWhenShown(QStringLiteral("shell.disconnect-keep"));
  ASSERT_TRUE(waitUntil([&] { return !shell->isDisconnectFlowRunning(); }));
}

// An initial pose that is not six finite angles (five advertised by the controller, or a NaN)
// fails the whole attempt before any arm moves, every arm stopped and disabled instead; "重试"
// reads the connected arms again.
class UnusableInitialPoseTest : public ShellDisconnectExitTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnusableInitialPoseTest, MovesNothingAndRetryReadsTheArmsAgain) {
  const bool fiveAngles = GetParam();
  if (fiveAngles) {
    arms.sim->arm(1).saveInitialPose({0.0, 0.1, 0.2, 0.3, 0.4});
    arms.sim->arm(1).applyPendingInitialPose();
  }
  makeWindowedShell();
  connectBothArms();
  if (fiveAngles) {
    EXPECT_FALSE(targets[1].coordinator->connection().initialJointPositionsRad.has_value());
  } else {
    core::ArmConnection broken = targets[1].coordinator->connection();
    ASSERT_TRUE(broken.initialJointPositionsRad.has_value());
    (*broken.initialJointPositionsRad)[2] = std::numeric_limits<double>::quiet_NaN();
    targets[1].coordinator->rebindConnection(broken);
  }
  moveAway(0, 0.03);

  platform::detach(shell->disconnectRobot(), QStringLiteral("test disconnect"));
  ASSERT_TRUE(waitUntil([&] { return visibleByKey(QStringLiteral("shell.disconnect-failure")) != nullptr; }, 10s));
  const QStringList texts = dialogTexts(QStringLiteral("shell.disconnect-failure"));
  EXPECT_TRUE(texts.contains(QStringLiteral("断开未完成")));
  // (Every arm was stopped and disabled instead, which the dialog adds once the arms report it.)
  const QString unusable = core::describeArmCommandError(QStringLiteral("initial_pose_unavailable"));
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const QString& t) { return t.startsWith(unusable); }))
      << texts.join('|').toStdString();
  EXPECT_EQ(methodsRun(0), std::vector<std::string>{"move_once:SUCCEEDED"});
  EXPECT_TRUE(methodsRun(1).empty());
  EXPECT_GT(distanceFromInitialPose(0), 0.02);
  for (int arm : {0, 1}) EXPECT_EQ(arms.sim->arm(arm).enabledState(), "DISABLED") << arm;

  // The right arm goes away meanwhile: the retry parks the left one alone.
  runTask(targets[1].communicator->dispose());
  shell->clearRobotConnectionState({targets[1]});
  clickWhenShown(QStringLiteral("shell.disconnect-retry"));
  ASSERT_TRUE(waitUntil([&] { return !shell->isDisconnectFlowRunning(); }, 30s));
  EXPECT_TRUE(shell->connectedRobotTargets().empty());
  EXPECT_EQ(arms.sim->arm(0).enabledState(), "DISABLED");
  EXPECT_LT(distanceFromInitialPose(0), 1e-6);
  EXPECT_FALSE(windows->isDestroyed());
}

INSTANTIATE_TEST_SUITE_P(Poses, UnusableInitialPoseTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "FiveAngles" : "NaN"; });

// A refused return move still disables that arm; the other arm is parked all the same; "保留连接"
// leaves both links open.
TEST_F(ShellDisconnectExitTest, ARefusedReturnMoveStillDisablesTheArmAndKeepLeavesTheLinks) {
  makeWindowedShell();
  connectBothArms();
  arms.sim->rejectRequests("move_once", "motion_rejected", 1, 0);
  platform::detach(shell->disconnectRobot(), QStringLiteral("test disconnect"));
  ASSERT_TRUE(waitUntil([&] { return visibleByKey(QStringLiteral("shell.disconnect-failure")) != nullptr; }, 10s));
  const QStringList texts = dialogTexts(QStringLiteral("shell.disconnect-failure"));
  EXPECT_TRUE(texts.contains(QStringLiteral("断开未完成")));
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const QString& t) { return t.contains(QStringLiteral("motion_rejected")) || t == core::describeArmCommandError(QStringLiteral("motion_rejected")); }))
      << texts.join('|').toStdString();
  EXPECT_EQ(arms.sim->arm(0).enabledState(), "DISABLED");
  EXPECT_EQ(arms.sim->arm(1).enabledState(), "DISABLED");
  EXPECT_EQ(methodsRun(1), std::vector<std::string>{"move_once:SUCCEEDED"});

  clickButtonLabelled(QStringLiteral("保留连接"));
  ASSERT_TRUE(waitUntil([&] { return !shell->isDisconnectFlowRunning(); }));
  EXPECT_EQ(shell->connectedRobotTargets().size(), 2u);
  EXPECT_TRUE(linkOpen(0) && linkOpen(1));
  EXPECT_FALSE(shell->hasPendingDisconnect());
}

// A termination signal while the exit confirmation is open: the confirmation closes unanswered
// and the exit goes ahead without asking: both arms back at their initial pose and disabled, the
// links closed, the window destroyed.
TEST_F(ShellDisconnectExitTest, ATerminationRequestParksEveryArmWithoutAskingAndEndsTheWindow) {
  makeWindowedShell();
  connectBothArms();
  moveAway(0, 0.04);
  moveAway(1, -0.03);
  requestClose();
  ASSERT_TRUE(waitUntil([&] { return visibleByKey(QStringLiteral("shell.exit-dialog")) != nullptr; }));

  EXPECT_TRUE(runTask(shell->exitOnTerminationRequest(), 60s));
  ASSERT_TRUE(windowGone());
  for (int arm : {0, 1}) {
    EXPECT_LT(distanceFromInitialPose(arm), 1e-6) << arm;
    EXPECT_EQ(arms.sim->arm(arm).enabledState(), "DISABLED") << arm;
    EXPECT_EQ(methodsRun(arm), (std::vector<std::string>{"move_once:SUCCEEDED", "move_once:SUCCEEDED"})) << arm;
  }
  EXPECT_TRUE(waitUntil([&] { return !linkOpen(0) && !linkOpen(1); }));
  EXPECT_TRUE(container().read(core::connectedArmsProvider).empty());
}

// A termination signal while a disconnect's failure dialog waits (the left arm's return move was
// refused: that arm is disabled, the right one parked and disabled): the dialog closes
// unanswered, parking is not tried again, every arm is sent stop-and-disable and every link
// closes; nobody is asked, and the window is left to the caller (false) with a log entry.
TEST_F(ShellDisconnectExitTest, ATerminationAfterAFailedParkingDisablesEveryArmAndAsksNothing) {
  makeWindowedShell();
  connectBothArms();
  arms.sim->rejectRequests("move_once", "motion_rejected", 1, 0);
  platform::detach(shell->disconnectRobot(), QStringLiteral("test disconnect"));
  ASSERT_TRUE(waitUntil([&] { return visibleByKey(QStringLiteral("shell.disconnect-failure")) != nullptr; }, 10s));
  ASSERT_EQ(methodsRun(1), std::vector<std::string>{"move_once:SUCCEEDED"});

  EXPECT_FALSE(runTask(shell->exitOnTerminationRequest(), 60s));
  EXPECT_EQ(visibleByKey(QStringLiteral("shell.disconnect-failure")), nullptr);
  EXPECT_EQ(visibleByKey(QStringLiteral("shell.force-exit-warning")), nullptr);
  EXPECT_FALSE(shell->isDisconnectFlowRunning());
  EXPECT_FALSE(windows->isDestroyed());
  for (int arm : {0, 1}) EXPECT_EQ(arms.sim->arm(arm).enabledState(), "DISABLED") << arm;
  EXPECT_EQ(methodsRun(1), std::vector<std::string>{"move_once:SUCCEEDED"});  // not moved again
  EXPECT_TRUE(waitUntil([&] { return !linkOpen(0) && !linkOpen(1); }));
  EXPECT_TRUE(shell->connectedRobotTargets().empty());
  const std::vector<core::AppLogEntry> logged = entriesIn(QStringLiteral("system.exit"));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, QStringLiteral("收到终止信号，回初始位或停止失能未完成，停止失能后退出"));
  // Neither arm went back to its initial pose during the exit; both confirmed their disable.
  EXPECT_EQ(reported(*shell->exitReport()), (Reported{{arms.serial(0), core::ArmExitState::stoppedAndDisabled},
                                                      {arms.serial(1), core::ArmExitState::stoppedAndDisabled}}));
  // A later close request asks nothing either.
  requestClose();
  settle();
  EXPECT_EQ(visibleByKey(QStringLiteral("shell.exit-dialog")), nullptr);
}

// A termination whose arm stops sending state frames in the middle of its move back (the link
// stays open): the move ends as the controller reports it, and the arm, whose stop and disable can
// no longer be confirmed, is sent the disable all the same, and the other arm is parked; the report
// says of each what was confirmed, and of the first how far its stop and disable got. Nothing says
// that a window or a link is kept.
TEST_F(ShellDisconnectExitTest, AnArmWhoseFramesStopMidParkIsStillSentItsDisableOnTheWayOut) {
  makeWindowedShell();
  connectBothArms();
  giveUpOnUnconfirmedShutdownSooner();
  moveAway(0, 0.6);
  const std::shared_ptr<core::ArmExitReport> report = shell->exitReport();
  auto terminated = std::make_shared<std::optional<bool>>();
  platform::detach([](QPointer<ControlAppShellState> shell, std::shared_ptr<std::optional<bool>> done) -> QCoro::Task<void> {
    if (shell) *done = co_await shell->exitOnTerminationRequest();
  }(shell, terminated));
  ASSERT_TRUE(waitUntil([&] {
    const std::vector<std::string> run = methodsRun(0);
    return run.size() == 2 && run[1] == "move_once:RUNNING";
  }, 20s)) << ::testing::PrintToString(methodsRun(0));
  arms.sim->setFramesPaused(0, true);

  ASSERT_TRUE(waitUntil([&] { return terminated->has_value(); }, 60s));
  EXPECT_FALSE(**terminated);
  for (int arm : {0, 1}) EXPECT_EQ(arms.sim->arm(arm).enabledState(), "DISABLED") << arm;
  EXPECT_TRUE(waitUntil([&] { return !linkOpen(0) && !linkOpen(1); }));
  EXPECT_EQ(reported(*report), (Reported{{arms.serial(0), core::ArmExitState::unconfirmed},
                                         {arms.serial(1), core::ArmExitState::parkedAndDisabled}}));
  ASSERT_TRUE(report->arms()[0].progress.has_value());
  EXPECT_EQ(report->arms()[0].progress->disable, core::ArmDisableOutcome::accepted);
  const QString words = report->armTexts().value(0);
  EXPECT_TRUE(words.contains(QStringLiteral("未确认停止失能（停止未确认；失能指令已被接受，失能状态未确认："))) << words.toStdString();
  EXPECT_FALSE(words.contains(QStringLiteral("保留"))) << words.toStdString();
  EXPECT_FALSE(words.contains(QStringLiteral("已回初始位"))) << words.toStdString();
}

// A window-close exit whose park failed (the arm's frames stopped in its move back) keeps the
// window; the arm's controller then restarts, the arm elsewhere; a termination follows. The report
// says of that arm only what was confirmed after the restart: stopped and disabled, never "back at
// its initial pose" from the move that ended before.
TEST_F(ShellDisconnectExitTest, WhatWasConfirmedBeforeARestartIsNotWhatTheExitSays) {
  makeWindowedShell();
  connectBothArms();
  giveUpOnUnconfirmedShutdownSooner();
  moveAway(0, 0.6);
  const std::shared_ptr<core::ArmExitReport> report = shell->exitReport();
  requestClose();
  clickWhenShown(QStringLiteral("shell.exit-confirm"));
  ASSERT_TRUE(waitUntil([&] {
    const std::vector<std::string> run = methodsRun(0);
    return run.size() == 2 && run[1] == "move_once:RUNNING";
  }, 20s)) << ::testing::PrintToString(methodsRun(0));
  arms.sim->setFramesPaused(0, true);
  ASSERT_TRUE(waitUntil([&] { return visibleByKey(QStringLiteral("shell.disconnect-failure")) != nullptr; }, 60s));
  ASSERT_EQ(methodsRun(0)[1], "move_once:SUCCEEDED");  // the move ended as the controller reported it
  EXPECT_EQ(arms.sim->arm(0).enabledState(), "DISABLED");  // and the disable went out

  arms.sim->restartRuntime(0);
  arms.sim->setFramesPaused(0, false);
  EXPECT_FALSE(runTask(shell->exitOnTerminationRequest(), 60s));
  for (int arm : {0, 1}) EXPECT_EQ(arms.sim->arm(arm).enabledState(), "DISABLED") << arm;
  EXPECT_EQ(reported(*report), (Reported{{arms.serial(0), core::ArmExitState::stoppedAndDisabled},
                                         {arms.serial(1), core::ArmExitState::parkedAndDisabled}}));
  EXPECT_FALSE(report->armTexts().value(0).contains(QStringLiteral("已回初始位"))) << report->message(1).toStdString();
}

// The exit that cannot wait for the return move (a further termination signal, a lost display),
// while a termination's return move runs: that move ends where the arm is, both arms are disabled
// and their links closed long before the limit, and the log says so.
TEST_F(ShellDisconnectExitTest, AStopBeforeExitEndsTheRunningReturnMoveAndDisablesEveryArm) {
  makeWindowedShell();
  connectBothArms();
  moveAway(0, 0.6);
  const std::shared_ptr<core::ArmExitReport> report = shell->exitReport();
  auto terminated = std::make_shared<bool>(false);
  platform::detach([](QPointer<ControlAppShellState> shell, std::shared_ptr<bool> done) -> QCoro::Task<void> {
    if (shell) co_await shell->exitOnTerminationRequest();
    *done = true;
  }(shell, terminated));
  ASSERT_TRUE(waitUntil([&] {
    const std::vector<std::string> run = methodsRun(0);
    return run.size() == 2 && run[1] == "move_once:RUNNING";
  }, 10s)) << ::testing::PrintToString(methodsRun(0));

  QElapsedTimer elapsed;
  elapsed.start();
  EXPECT_TRUE(runTask(shell->stopAndDisableBeforeExit(10s), 20s));
  EXPECT_LT(elapsed.elapsed(), 5000);
  for (int arm : {0, 1}) EXPECT_EQ(arms.sim->arm(arm).enabledState(), "DISABLED") << arm;
  EXPECT_GT(distanceFromInitialPose(0), 0.05);  // stopped on its way back
  EXPECT_NE(methodsRun(0)[1], "move_once:SUCCEEDED");
  EXPECT_TRUE(waitUntil([&] { return !linkOpen(0) && !linkOpen(1); }));
  // (The termination whose return move was cut short logs its own failure beside it.)
  const std::vector<core::AppLogEntry> logged = entriesIn(QStringLiteral("system.exit"));
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const core::AppLogEntry& e) {
    return e.message == QStringLiteral("退出前所有机械臂已停止并失能");
  }));
  // Nothing says the window and the links are kept: they are not.
  ASSERT_TRUE(waitUntil([&] { return *terminated; }, 30s));
  EXPECT_TRUE(entriesIn(QStringLiteral("system.disconnect")).empty());
  // The arm cut short on its way back is stopped and disabled, not back at its pose.
  EXPECT_EQ(reported(*report), (Reported{{arms.serial(0), core::ArmExitState::stoppedAndDisabled},
                                         {arms.serial(1), core::ArmExitState::stoppedAndDisabled}}));
}

// What the program started on the controllers ends before the arms are parked on the normal exit
// (the arm still enabled where it stood), and the log says what ended.
TEST_F(ShellDisconnectExitTest, TheControllerWorkEndsBeforeTheArmsAreParked) {
  makeWindowedShell();
  connectBothArms();
  moveAway(0, 0.04);
  const auto registry = container().read(core::controllerWorkRegistryProvider);
  std::vector<std::string> armsWhenEnded;
  const auto recordArms = [&]() -> QCoro::Task<void> {
    armsWhenEnded.push_back(arms.sim->arm(0).enabledState() + " " + std::to_string(methodsRun(0).size()));
    co_return;
  };
  platform::Subscription calibration =
      registry->add(core::ControllerWorkRegistry::Stage::calibration, QStringLiteral("手眼标定运行环境"), recordArms);
  EXPECT_TRUE(runTask(shell->exitOnTerminationRequest(), 60s));
  ASSERT_TRUE(windowGone());
  // Ended while the arm was enabled and before its move back (its one move so far: moveAway).
  EXPECT_EQ(armsWhenEnded, std::vector<std::string>{"ALL_ENABLED 1"});
  EXPECT_EQ(arms.sim->arm(0).enabledState(), "DISABLED");
  EXPECT_TRUE(registry->pending().empty());
  const std::vector<core::AppLogEntry> logged = entriesIn(QStringLiteral("system.exit"));
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.front().message, QStringLiteral("退出前已结束控制器上的运行任务"));
  EXPECT_EQ(core::textMapValue(logged.front().details, QStringLiteral("work")), QStringLiteral("手眼标定运行环境"));
}

// The exit that cannot wait ends it after the stop-and-disable; what does not end in time is
// named in the log.
TEST_F(ShellDisconnectExitTest, TheStopThatCannotWaitEndsTheControllerWorkAfterTheDisableAndNamesWhatDidNotEnd) {
  makeWindowedShell();
  connectBothArms();
  const auto registry = container().read(core::controllerWorkRegistryProvider);
  std::vector<std::string> armsWhenEnded;
  platform::Subscription preview = registry->add(core::ControllerWorkRegistry::Stage::cameraPreview,
                                                 QStringLiteral("末端画面预览"), [&]() -> QCoro::Task<void> {
                                                   armsWhenEnded.push_back(arms.sim->arm(0).enabledState());
                                                   co_return;
                                                 });
  const auto never = std::make_shared<platform::SharedResult<void>>();
  platform::Subscription stuck = registry->add(core::ControllerWorkRegistry::Stage::armControl, QStringLiteral("VR 控制"),
                                               [never]() { return never->wait(); });
  EXPECT_TRUE(runTask(shell->stopAndDisableBeforeExit(1500ms), 20s));
  EXPECT_EQ(armsWhenEnded, std::vector<std::string>{"DISABLED"});
  EXPECT_TRUE(waitUntil([&] { return !linkOpen(0) && !linkOpen(1); }));
  const std::vector<core::AppLogEntry> logged = entriesIn(QStringLiteral("system.exit"));
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const core::AppLogEntry& e) {
    return e.message == QStringLiteral("VR 控制未能在退出前结束");
  }));
  never->complete();
}

// An arm whose disable never confirms costs the limit and no more; it is named in the log, the
// other arm is disabled all the same, and both links close.
TEST_F(ShellDisconnectExitTest, AStopBeforeExitGivesUpOnAnUnconfirmedArmAtItsLimitAndNamesIt) {
  makeWindowedShell();
  connectBothArms();
  arms.sim->setDisableNeverConfirms(0, true);
  QElapsedTimer elapsed;
  elapsed.start();
  EXPECT_FALSE(runTask(shell->stopAndDisableBeforeExit(1500ms), 20s));
  EXPECT_LT(elapsed.elapsed(), 5000);
  EXPECT_EQ(arms.sim->arm(1).enabledState(), "DISABLED");
  EXPECT_TRUE(waitUntil([&] { return !linkOpen(0) && !linkOpen(1); }));
  const std::vector<core::AppLogEntry> logged = entriesIn(QStringLiteral("system.exit"));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, targets[0].coordinator->connection().displayName + QStringLiteral(" 退出前未能确认停止失能"));
  EXPECT_EQ(core::textMapValue(logged[0].details, QStringLiteral("serial")), QStringLiteral("SIMARM0001"));
  const core::ArmExitReport& report = *shell->exitReport();
  EXPECT_EQ(reported(report), (Reported{{arms.serial(0), core::ArmExitState::unconfirmed},
                                        {arms.serial(1), core::ArmExitState::stoppedAndDisabled}}));
  EXPECT_TRUE(report.message(130).contains(QStringLiteral("（左臂，序列号 SIMARM0001）未确认停止失能（")))
      << report.message(130).toStdString();
}

// "强制退出（不回位）" with a disable that never confirms: the danger warning; "保留窗口" keeps
// everything; the next time its confirmation closes the links and the window.
TEST_F(ShellDisconnectExitTest, AForcedExitWithoutConfirmedDisableAsksForTheSiteToBeSafe) {
  makeWindowedShell();
  connectBothArms();
  giveUpOnUnconfirmedShutdownSooner();
  arms.sim->setDisableNeverConfirms(0, true);
  requestClose();
  clickWhenShown(QStringLiteral("shell.exit-force"));
  ASSERT_TRUE(waitUntil([&] { return visibleByKey(QStringLiteral("shell.force-exit-warning")) != nullptr; }, 10s));
  EXPECT_TRUE(dialogTexts(QStringLiteral("shell.force-exit-warning")).contains(QStringLiteral("无法确认机械臂已停止失能")));
  const std::vector<core::AppLogEntry> logged = entriesIn(QStringLiteral("system.exit"));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, QStringLiteral("强制退出前无法确认停止失能"));
  EXPECT_EQ(arms.sim->arm(1).enabledState(), "DISABLED");  // the other arm's disable went through
  EXPECT_TRUE(methodsRun(0).empty() && methodsRun(1).empty());  // nothing moved back

  clickButtonLabelled(QStringLiteral("保留窗口"));
  ASSERT_TRUE(waitUntil([&] { return !shell->isExitPromptOpen(); }));
  EXPECT_FALSE(windows->isDestroyed());
  EXPECT_TRUE(linkOpen(0) && linkOpen(1));
  EXPECT_EQ(shell->connectedRobotTargets().size(), 2u);
  EXPECT_FALSE(shell->exitReport()->isOpen());

  const std::shared_ptr<core::ArmExitReport> report = shell->exitReport();
  requestClose();
  clickWhenShown(QStringLiteral("shell.exit-force"));
  clickWhenShown(QStringLiteral("shell.force-exit-local-only"), 10s);
  ASSERT_TRUE(windowGone(10s));
  EXPECT_TRUE(waitUntil([&] { return !linkOpen(0) && !linkOpen(1); }));
  EXPECT_TRUE(container().read(core::connectedArmsProvider).empty());
  // Only closed, not confirmed: the exit says so of that arm.
  EXPECT_EQ(reported(*report), (Reported{{arms.serial(0), core::ArmExitState::unconfirmed},
                                         {arms.serial(1), core::ArmExitState::stoppedAndDisabled}}));
}

// The single legacy link has no coordinator: the disconnect asked for by a page fails with its
// text and nothing is sent; force shows the danger warning, then closes the link and the window.
TEST_F(ShellDisconnectExitTest, TheLegacyLinkCannotBeParkedAndForceNeedsTheWarning) {
  makeWindowedShell();
  auto link = std::make_shared<testing_support::FakeRobotLink>();
  container().notifier(core::selectedRobotProvider)
      .set(core::TextMap{{QStringLiteral("ip"), QStringLiteral("127.0.0.1")}, {QStringLiteral("serial"), QStringLiteral("LEGACY-1")}});
  container().notifier(core::communicatorProvider).set(link);
  settle();
  ASSERT_EQ(shell->connectedRobotTargets().size(), 1u);
  ASSERT_EQ(shell->connectedRobotTargets()[0].coordinator, nullptr);

  // A page's preflight asks the shell to disconnect.
  container().notifier(core::appShellCommandProvider).set(core::AppShellCommand::disconnectRobot);
  ASSERT_TRUE(waitUntil([&] { return visibleByKey(QStringLiteral("shell.disconnect-failure")) != nullptr; }));
  EXPECT_TRUE(dialogTexts(QStringLiteral("shell.disconnect-failure"))
                  .contains(core::describeArmCommandError(QStringLiteral("control_coordinator_unavailable"))));
  EXPECT_TRUE(link->sentFrames().empty());
  EXPECT_FALSE(link->disposed());

  const std::shared_ptr<core::ArmExitReport> report = shell->exitReport();
  clickWhenShown(QStringLiteral("shell.disconnect-force"));
  clickWhenShown(QStringLiteral("shell.force-exit-local-only"));
  ASSERT_TRUE(windowGone());
  EXPECT_TRUE(link->disposed());
  EXPECT_EQ(container().read(core::communicatorProvider), nullptr);
  // The arm behind the link was never confirmed stopped: the exit names it so.
  EXPECT_EQ(reported(*report), (Reported{{QStringLiteral("LEGACY-1"), core::ArmExitState::unconfirmed}}));
}

// Exit with no arm goes straight to the last steps, with no progress dialog.
TEST_F(ShellDisconnectExitTest, ExitWithNoArmDestroysTheWindowAtOnce) {
  makeWindowedShell();
  installRecorder();
  requestClose();
  clickWhenShown(QStringLiteral("shell.exit-confirm"));
  ASSERT_TRUE(windowGone());
  EXPECT_TRUE(shell.isNull());
  EXPECT_EQ(recorder->of(QStringLiteral("window_close")).size(), 1u);
  EXPECT_EQ(recorder->closes, 1);
}

// The capability packages the application runs end with the exit, before the window goes.
TEST_F(ShellDisconnectExitTest, ExitStopsTheRunningCapabilityPackagesFirst) {
  const QByteArray previousHome = qgetenv("HOME");
  QTemporaryDir home;
  qputenv("HOME", home.path().toUtf8());
  makeWindowedShell();
  const auto plugins = container().read(core::workstationPluginManagerServiceProvider);
  QList<qint64> pids;
  for (const QString id : {QStringLiteral("first"), QStringLiteral("deaf")}) {
    QStringList args;
    if (id == QStringLiteral("deaf")) args = {QStringLiteral("--ignore-term")};
    const auto manifest = testing_support::localSampleManifest(
        home.filePath(QStringLiteral("bundles/") + id), id,
        tools::samplePluginEntryJson(testing_support::freeLoopbackPort(), args));
    runTask(plugins->installPlugin(manifest), 60s);
    runTask(plugins->startPlugin(id), 60s);
    pids.append(plugins->processIdOf(id));
  }
  platform::ScopedDurationOverride shortWait(core::kPluginTerminateWait, 500ms);
  requestClose();
  clickWhenShown(QStringLiteral("shell.exit-confirm"));
  ASSERT_TRUE(windowGone(20s));
  for (const qint64 pid : pids) EXPECT_FALSE(testing_support::processAlive(pid)) << pid;
  qputenv("HOME", previousHome);
}

// A recorder that can never finish does not hold the window forever: the failure is reported
// ("退出未完成"), "保留窗口" keeps the window; later "重试" closes again and, failing again, the
// failure is logged and the window closes.
TEST_F(ShellDisconnectExitTest, ARecorderThatCannotCloseDoesNotHoldTheWindowForever) {
  makeWindowedShell();
  installRecorder();
  recorder->closeFailuresLeft = -1;
  requestClose();
  clickWhenShown(QStringLiteral("shell.exit-confirm"));
  ASSERT_TRUE(waitUntil([&] { return visibleByKey(QStringLiteral("shell.disconnect-failure")) != nullptr; }));
  EXPECT_TRUE(dialogTexts(QStringLiteral("shell.disconnect-failure"))
                  .contains(QStringLiteral("退出资源清理或记录保存未完成，窗口已保留。请检查错误记录后重试。")));
  clickWhenShown(QStringLiteral("shell.disconnect-keep"));
  ASSERT_TRUE(waitUntil([&] { return !shell->isExitPromptOpen(); }));
  EXPECT_FALSE(windows->isDestroyed());
  EXPECT_EQ(recorder->closes, 1);

  requestClose();
  clickWhenShown(QStringLiteral("shell.exit-confirm"));
  clickWhenShown(QStringLiteral("shell.disconnect-retry"));
  ASSERT_TRUE(windowGone());
  EXPECT_EQ(recorder->closes, 3);
  std::vector<QString> messages;
  for (const core::AppLogEntry& e : entriesIn(QStringLiteral("system.exit"))) {
    messages.push_back(e.message);
    EXPECT_EQ(core::textMapValue(e.details, QStringLiteral("error")), QStringLiteral("journal writer failed"));
  }
  EXPECT_EQ(messages, (std::vector<QString>{QStringLiteral("退出资源清理或记录保存失败，已保留窗口"),
                                            QStringLiteral("退出资源清理或记录保存失败，已保留窗口"),
                                            QStringLiteral("重试后记录仍未保存，窗口已关闭")}));
}

// A controller diagnostic repeated within the deduplication window is toasted once; a critical
// one stays 8 s.
TEST_F(ShellDisconnectExitTest, ARepeatedControllerDiagnosticIsToastedOnce) {
  makeWindowedShell();
  core::RobotDiagnosticEvent event;
  event.layer = core::RobotDiagnosticLayer::driverLayer;
  event.severity = core::RobotDiagnosticSeverity::critical;
  event.code = QStringLiteral("MOTOR_OVER_TEMPERATURE");
  event.canId = 3;
  auto holder = container().notifier(core::latestRobotDiagnosticProvider);
  holder.set(event);
  settle();
  LumaverilToastHost* toasts = LumaverilToastHost::of(shell);
  ASSERT_NE(toasts->current(), nullptr);
  QPointer<LumaverilSnackBarController> first = toasts->current();
  EXPECT_EQ(first->durationMs(), 8000);
  const core::RobotDiagnosticMessage message = core::RobotDiagnosticMessageService().messageFor(event);
  LumaverilToastPill* pill = currentToastPill(shell);
  ASSERT_NE(pill, nullptr);
  EXPECT_EQ(pill->message(), message.title + u'\n' + message.detail + u'\n' + message.advice);
  EXPECT_EQ(pill->tone(), LumaverilTone::danger);

  // The first one goes; the repeat brings no new one.
  toasts->hideCurrent();
  ASSERT_TRUE(waitUntil([&] { return toasts->current() == nullptr; }));
  holder.set(event);
  settle();
  EXPECT_EQ(toasts->current(), nullptr);

  core::RobotDiagnosticEvent warning = event;
  warning.severity = core::RobotDiagnosticSeverity::warning;
  warning.code = QStringLiteral("JOINT_LIMIT_NEAR");
  holder.set(warning);
  settle();
  ASSERT_TRUE(waitUntil([&] { return toasts->current() != nullptr && toasts->current() != first.data(); }));
  EXPECT_EQ(toasts->current()->durationMs(), 5000);
}

}  // namespace
}  // namespace shell_test
