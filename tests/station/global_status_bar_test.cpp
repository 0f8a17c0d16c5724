// The global status bar of a connected shell: two arms of the simulated controller by arm id and
// by slot (selector, disconnect button and its confirmation, live values), the developer chip
// and the administrator tools, and the device-information and connection-quality dialogs.

#include "core/providers/robot_device_config_provider.h"
#include "core/communication/controller_endpoints.h"
#include "core/providers/robot_latency_provider.h"
#include "core/services/camera/camera_preview_controller.h"
#include "core/services/camera/camera_preview_overlay_controller.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/services/discovery/robot_aliases_notifier.h"
#include "core/widgets/shell/control_app_status_bar.h"
#include "core/widgets/shell/disconnect_exit_dialogs.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_pulse_clock.h"
#include "core/widgets/lumaveril/lumaveril_pulse_dot.h"
#include "core/widgets/lumaveril/lumaveril_sliding_pill_toggle.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "core/widgets/shell/shell_icon_button.h"
#include "core/widgets/shell/status_summary_chip.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/durations.h"
#include "platform/testing/test_support.h"
#include "tests/station/shell_test_support.h"
#include "tests/support/sim_arms.h"

#include <QGuiApplication>
#include <QPaintEvent>
#include <QWheelEvent>
#include <QScreen>

#include <algorithm>
#include <map>
#include <set>

namespace shell_test {
namespace {

using core::ArmSlot;
using testing_support::runTask;

QString textOf(QWidget* widget) {
  if (auto* paragraph = qobject_cast<LumaverilParagraph*>(widget)) return paragraph->text();
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
  return {};
}

// Every text of a dialog's labels and paragraphs, in widget order.
QStringList textsIn(QWidget* root) {
  QStringList texts;
  if (root == nullptr) return texts;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    const QString t = textOf(w);
    if (!t.isEmpty()) texts << t;
  }
  return texts;
}

QString currentToast(QWidget* shell) {
  LumaverilToastPill* pill = currentToastPill(shell);
  return pill != nullptr ? pill->message() : QString();
}

class GlobalStatusBarTest : public ShellTest {
 protected:
  ControlAppStatusBar* bar() const { return shell->statusBar(); }
  // A control of the bar by key (the top bar carries some of the same keys).
  template <typename T = QWidget>
  T* inBar(const QString& key) const {
    return bar() != nullptr ? bar()->findChild<T*>(key) : nullptr;
  }
  QWidget* dialog(const QString& key) const { return byKey(shell->window(), key); }
  void openJoints() {
    click(byKey(shell, navigationKey(ControlAppTab::joints)));
    settle();
  }
};

class GlobalStatusBarSimTest : public GlobalStatusBarTest {
 protected:
  void SetUp() override {
    GlobalStatusBarTest::SetUp();
    QString error;
    ASSERT_TRUE(arms.start({.stateRateHz = 50.0}, &error)) << error.toStdString();
    hooks.disconnectRobot = [this]() -> QCoro::Task<void> {
      ++disconnects;
      co_return;
    };
  }
  void TearDown() override {
    arms.disposeLinks();
    GlobalStatusBarTest::TearDown();
  }
  testing_support::SimArms arms;
  int disconnects = 0;
};

TEST_F(GlobalStatusBarSimTest, TwoArmsByArmIdAndBySlot) {
  makeShell(QSize(1400, 860));
  const core::ArmConnection left = runTask(arms.connectArm(container(), 0));
  const core::ArmConnection right = runTask(arms.connectArm(container(), 1));
  openJoints();
  ASSERT_NE(bar(), nullptr);
  ASSERT_TRUE(bar()->isVisible());

  // Live values of the active (second) arm: its name, the frame rate with the pulsing dot, its
  // speed mode and the latency of its address as the heartbeat measures it.
  EXPECT_EQ(bar()->deviceChip()->config().value, right.displayName);
  ASSERT_TRUE(testing_support::waitUntil([&] {
    settle(1);
    return bar()->connectionChip()->config().value.endsWith(QStringLiteral(" Hz"));
  }));
  EXPECT_EQ(bar()->speedChip()->config().value, QStringLiteral("普通"));
  EXPECT_EQ(bar()->networkChip()->config().value, QStringLiteral("检测中"));
  {
    // The heartbeat (made quick here) measures the loopback round trip; the chip shows the
    // measured value with its level (a busy machine can stretch a loopback trip past 50 ms).
    platform::ScopedDurationOverride quickHeartbeat(core::kLinkHeartbeatInterval, std::chrono::milliseconds(20));
    core::startLinkHeartbeat(*arms.links[1], right.ip, container());
    ASSERT_TRUE(testing_support::waitUntil([&] {
      settle(1);
      return bar()->networkChip()->config().value.endsWith(QStringLiteral(" ms"));
    })) << bar()->networkChip()->config().value.toStdString();
    arms.links[1]->stopHeartbeat();
    settle();
    const QString measured = bar()->networkChip()->config().value;
    bool numeric = false;
    const qint64 ms = measured.chopped(3).toLongLong(&numeric);
    ASSERT_TRUE(numeric) << measured.toStdString();
    EXPECT_GE(ms, 0);
    EXPECT_EQ(bar()->networkChip()->config().tooltip,
              QStringLiteral("网络：%1 · %2ms").arg(core::robotLatencyFor(ms).level).arg(ms));
  }
  container().notifier(core::robotLatencyProvider(right.ip)).set(core::robotLatencyFor(23));
  settle();
  EXPECT_EQ(bar()->networkChip()->config().value, QStringLiteral("23 ms"));
  EXPECT_EQ(bar()->networkChip()->config().tooltip, QStringLiteral("网络：非常稳定 · 23ms"));
  container().notifier(core::speedModeProvider).set(QStringLiteral("sport"));
  settle();
  EXPECT_EQ(bar()->speedChip()->config().value, QStringLiteral("运动"));

  // By arm id: one segment per arm, named as the arm, the active one selected; a tap on the
  // other makes it active.
  QWidget* leftSegment = inBar(QStringLiteral("shell.arm-selector.arm.") + left.armId);
  QWidget* rightSegment = inBar(QStringLiteral("shell.arm-selector.arm.") + right.armId);
  ASSERT_NE(leftSegment, nullptr);
  ASSERT_NE(rightSegment, nullptr);
  EXPECT_EQ(leftSegment->toolTip(), left.displayName);
  EXPECT_LT(leftSegment->x(), rightSegment->x());
  click(rightSegment);  // the selected one does not react
  settle();
  EXPECT_EQ(container().read(core::activeArmIdProvider), right.armId);
  click(leftSegment);
  settle();
  EXPECT_EQ(container().read(core::activeArmIdProvider), left.armId);
  EXPECT_EQ(container().read(core::communicatorProvider), arms.links[0]);
  EXPECT_EQ(bar()->deviceChip()->config().value, left.displayName);

  // The disconnect button names all arms; its confirmation asks, and only "确认" disconnects.
  auto* disconnect = inBar<ShellTappable>(QStringLiteral("shell.disconnect"));
  ASSERT_NE(disconnect, nullptr);
  EXPECT_EQ(disconnect->toolTip(), QStringLiteral("全部断开"));
  click(disconnect);
  settle();
  QWidget* confirm = dialog(QStringLiteral("shell.disconnect-dialog"));
  ASSERT_NE(confirm, nullptr);
  EXPECT_TRUE(textsIn(confirm).contains(QStringLiteral("将依次使 2 台机械臂回初始位并失能断开。\n确认全部断开？")))
      << textsIn(confirm).join(u'|').toStdString();
  EXPECT_TRUE(textsIn(confirm).contains(QStringLiteral("断开连接")));
  click(byKey(confirm, QStringLiteral("shell.disconnect-cancel")));
  settle(30);
  EXPECT_EQ(disconnects, 0);
  click(disconnect);
  settle();
  click(byKey(dialog(QStringLiteral("shell.disconnect-dialog")), QStringLiteral("shell.disconnect-confirm")));
  settle(30);
  EXPECT_EQ(disconnects, 1);

  // By slot only (no arm-id maps): "左臂" and "右臂"; a tap on the other slot makes it active.
  container().notifier(core::connectedArmInstancesProvider).set({});
  container().notifier(core::communicatorByArmIdProvider).set({});
  settle();
  ASSERT_EQ(inBar(QStringLiteral("shell.arm-selector.arm.") + left.armId), nullptr);
  QWidget* leftSlot = inBar(QStringLiteral("shell.arm-selector.left"));
  QWidget* rightSlot = inBar(QStringLiteral("shell.arm-selector.right"));
  ASSERT_NE(leftSlot, nullptr);
  ASSERT_NE(rightSlot, nullptr);
  EXPECT_EQ(leftSlot->toolTip(), QStringLiteral("左臂"));
  EXPECT_EQ(rightSlot->toolTip(), QStringLiteral("右臂"));
  EXPECT_EQ(container().read(core::activeArmSlotProvider), ArmSlot::left);
  click(rightSlot);
  settle();
  EXPECT_EQ(container().read(core::activeArmSlotProvider), ArmSlot::right);
  EXPECT_EQ(container().read(core::communicatorProvider), arms.links[1]);
  EXPECT_EQ(disconnect->toolTip(), QStringLiteral("全部断开"));

  // One arm left: no selector, "断开" and the one-arm text.
  container().notifier(core::connectedArmsProvider).set(container().read(core::connectedArmsProvider).without(ArmSlot::left));
  settle();
  EXPECT_EQ(inBar(QStringLiteral("shell.arm-selector.left")), nullptr);
  EXPECT_FALSE(bar()->armSelector()->isVisible());
  EXPECT_EQ(disconnect->toolTip(), QStringLiteral("断开"));
  click(disconnect);
  settle();
  EXPECT_TRUE(textsIn(dialog(QStringLiteral("shell.disconnect-dialog")))
                  .contains(QStringLiteral("将使机械臂回初始位并失能断开。\n确认断开？")));
}

// Two single-arm controllers call their arm alike ("left_arm", "Sim Left"; the second is known as
// "left_arm@<serial>" and stands in the right side): the selector and the device chip tell them
// apart by side, and the disconnect and exit questions count both, also while only one of them is
// kept by side.
TEST_F(GlobalStatusBarTest, TwoArmsOfOneNameAreToldApartAndBothCounted) {
  makeShell(QSize(1400, 860));
  core::ArmConnection first = core::testing_fakes::testArmConnection(ArmSlot::left, QStringLiteral("SIMARM0001"),
                                                                      QStringLiteral("left_arm"));
  core::ArmConnection second = core::testing_fakes::testArmConnection(ArmSlot::right, QStringLiteral("OTHERARM0001"),
                                                                       QStringLiteral("left_arm@OTHERARM0001"));
  first.displayName = second.displayName = QStringLiteral("Sim Left");
  second.controllerArmId = QStringLiteral("left_arm");
  const auto firstLink = std::make_shared<testing_support::FakeRobotLink>();
  const auto secondLink = std::make_shared<testing_support::FakeRobotLink>();
  links.push_back(firstLink);
  links.push_back(secondLink);
  core::writeOperationalArm(container(), first, firstLink);
  core::writeOperationalArm(container(), second, secondLink);
  settle();
  openJoints();
  ASSERT_NE(bar(), nullptr);

  QWidget* firstSegment = inBar(QStringLiteral("shell.arm-selector.arm.left_arm"));
  QWidget* secondSegment = inBar(QStringLiteral("shell.arm-selector.arm.left_arm@OTHERARM0001"));
  ASSERT_NE(firstSegment, nullptr);
  ASSERT_NE(secondSegment, nullptr);
  EXPECT_EQ(firstSegment->toolTip(), QStringLiteral("Sim Left · 左臂"));
  EXPECT_EQ(secondSegment->toolTip(), QStringLiteral("Sim Left · 右臂"));
  EXPECT_EQ(bar()->deviceChip()->config().value, QStringLiteral("Sim Left · 右臂"));
  click(firstSegment);
  settle();
  EXPECT_EQ(bar()->deviceChip()->config().value, QStringLiteral("Sim Left · 左臂"));

  // Counted by arm, not by side: the side map holding one of them still counts two.
  container().notifier(core::connectedArmsProvider).set(container().read(core::connectedArmsProvider).without(ArmSlot::right));
  settle();
  EXPECT_EQ(bar()->model().disconnectCount, 2);
  auto* disconnect = inBar<ShellTappable>(QStringLiteral("shell.disconnect"));
  ASSERT_NE(disconnect, nullptr);
  EXPECT_EQ(disconnect->toolTip(), QStringLiteral("全部断开"));
  platform::detach(shell->showExitConfirmation(), QStringLiteral("test exit question"));
  settle();
  QWidget* exit = dialog(QStringLiteral("shell.exit-dialog"));
  ASSERT_NE(exit, nullptr);
  EXPECT_TRUE(textsIn(exit).contains(QStringLiteral("关闭应用前将依次使 2 台机械臂回初始位，随后失能并断开连接。确定关闭？")))
      << textsIn(exit).join(u'|').toStdString();
  click(byKey(exit, QStringLiteral("shell.exit-cancel")));
  settle(30);
  EXPECT_EQ(exitConfirmationText(1), QStringLiteral("关闭应用前将使机械臂回初始位，随后失能并断开连接。确定关闭？"));
}

// The dialogs and the developer entry, on an arm handed over without a socket.
// A still arm streams 50 state frames a second, each with a new sequence number and time: the
// bar's model follows what the bar shows (the connection text, the rate once a second), not
// every frame.
TEST_F(GlobalStatusBarSimTest, AStillArmsFramesDoNotRebuildTheBarsModel) {
  makeShell(QSize(1400, 860));
  runTask(arms.connectArm(container(), 0));
  ASSERT_TRUE(testing_support::waitUntil([&] {
    openJoints();
    return bar() != nullptr && bar()->isVisible() &&
           bar()->connectionChip()->config().value.endsWith(QStringLiteral(" Hz"));
  }));
  int frames = 0;
  int models = 0;
  platform::Subscription countFrames =
      container().listen(core::armSessionStatusBySlotProvider, [&](const auto&) { ++frames; });
  platform::Subscription countModels =
      container().listen(globalStatusBarModelProvider, [&](const GlobalStatusBarModel&) { ++models; });
  ASSERT_TRUE(testing_support::waitUntil([&] { return frames >= 100; }));
  // About two seconds of frames: the rate may change twice, nothing else does.
  EXPECT_LE(models, 4) << "over " << frames << " state frames";
}

// The heartbeat writes a new latency about once a second and the bar then brings every chip up
// to date with its model: only what reads differently repaints (the network figure), not the
// device chip with its name (the same tap action and width again) nor the theme toggle (the same
// icons again). A repaint of the whole bar (a new capture of its backdrop, a frame of the view
// beneath it on a busy machine) also repaints the speed chip, which nothing here changes: the
// paint cycles that reach the speed chip are left out.
TEST_F(GlobalStatusBarTest, ALatencyChangeRepaintsOnlyTheNetworkFigure) {
  connectFakeArm(ArmSlot::left, QStringLiteral("SN-QUIET"), QStringLiteral("arm-q"));
  makeShell(QSize(1300, 820));
  openJoints();
  ASSERT_NE(bar(), nullptr);
  const QString address = bar()->model().controllerAddress;
  ASSERT_FALSE(address.isEmpty());
  auto latency = container().notifier(core::robotLatencyProvider(address));
  latency.set(core::robotLatencyFor(23));
  settle();
  ASSERT_EQ(bar()->networkChip()->config().value, QStringLiteral("23 ms"));

  // The paints of the watched widgets in each paint cycle of the process.
  struct CycleRecorder : QObject {
    std::vector<std::set<QObject*>> cycles{{}};
    std::set<QObject*> watched;
    bool eventFilter(QObject* object, QEvent* event) override {
      if (event->type() == QEvent::UpdateRequest) cycles.emplace_back();
      if (event->type() == QEvent::Paint && watched.contains(object)) cycles.back().insert(object);
      return false;
    }
    int paintsOf(QObject* object, QObject* unless) const {
      return static_cast<int>(std::count_if(cycles.begin(), cycles.end(), [&](const std::set<QObject*>& c) {
        return c.contains(object) && !c.contains(unless);
      }));
    }
  } recorder;
  QWidget* const quiet[] = {bar()->deviceChip(), bar()->deviceChip()->valueText(), bar()->themeToggle()};
  ShellElidedText* figure = bar()->networkChip()->valueText();
  ShellElidedText* speed = bar()->speedChip()->valueText();
  recorder.watched = {quiet[0], quiet[1], quiet[2], figure, speed};
  qApp->installEventFilter(&recorder);
  const int models = bar()->modelSyncCount();
  for (int ms = 24; ms <= 28; ++ms) {
    const int before = recorder.paintsOf(figure, nullptr);
    latency.set(core::robotLatencyFor(ms));
    ASSERT_TRUE(testing_support::waitUntil([&] {
      settle(1);
      return recorder.paintsOf(figure, nullptr) > before;
    })) << ms;
  }
  qApp->removeEventFilter(&recorder);
  EXPECT_EQ(bar()->networkChip()->config().value, QStringLiteral("28 ms"));
  EXPECT_EQ(bar()->modelSyncCount(), models + 5);
  EXPECT_GE(recorder.paintsOf(figure, speed), 1);
  for (QWidget* w : quiet) {
    EXPECT_EQ(recorder.paintsOf(w, speed), 0) << w->metaObject()->className() << " " << w->objectName().toStdString();
  }
}

// A halo step of the connection chip's pulsing dot, on the joint page of a connected still arm,
// repaints the dot alone: no widget beneath it (the page and its 3D view, the bar's glass, the
// chip under its press effect) paints into its box in the cycles of its steps. The dot draws its
// copy of what lies beneath with the halo, and its box then reads exactly as after a repaint of
// the whole bar, also after the window was resized (in the same turn as a step, too). The themes
// and a change beneath the dot in the same turn as a step: PulseDot tests of the theme suite.
TEST_F(GlobalStatusBarSimTest, AHaloStepRepaintsTheDotAloneAndLooksAsAWholeRepaint) {
  LumaverilMotionOverride moving{true};
  LumaverilPulseClockHold hold;
  LumaverilPulseClock* clock = LumaverilPulseClock::instance();
  makeShell(QSize(1300, 820));
  runTask(arms.connectArm(container(), 0));
  ASSERT_TRUE(testing_support::waitUntil([&] {
    openJoints();
    return bar() != nullptr && bar()->isVisible() &&
           bar()->connectionChip()->config().value.endsWith(QStringLiteral(" Hz"));
  }));
  // (The chip makes its parts anew when what it shows changes kind, as when a stall of the stream
  // on a busy machine shows the link's status for a moment: the dot is looked up each time.)
  const auto dot = [&]() -> LumaverilPulseDot* { return bar()->connectionChip()->dot(); };
  ASSERT_NE(dot(), nullptr);
  ASSERT_TRUE(dot()->isPulsing());
  QWidget* top = shell->window();
  const auto box = [&] {
    LumaverilPulseDot* d = dot();
    return d == nullptr ? QRect() : QRect(d->mapTo(top, QPoint(0, 0)), d->size());
  };

  // Per paint cycle: the widgets that painted into the dot's box, and whether the dot painted
  // there as a step alone.
  struct Cycle {
    std::set<QWidget*> painters;   // painted into the box
    std::set<QWidget*> withinBox;  // painted only within the box
    bool dotAlone = false;
  };
  struct BoxRecorder : QObject {
    std::function<QRect()> box;
    QWidget* top = nullptr;
    std::function<LumaverilPulseDot*()> dot;
    std::vector<Cycle> cycles{{}};
    bool eventFilter(QObject* object, QEvent* event) override {
      if (event->type() == QEvent::UpdateRequest) cycles.emplace_back();
      if (event->type() == QEvent::Paint && object->isWidgetType()) {
        auto* w = static_cast<QWidget*>(object);
        const QRect painted = static_cast<QPaintEvent*>(event)->region().boundingRect();
        const QRect inWindow(w->mapTo(top, painted.topLeft()), painted.size());
        if (w->window() == top && inWindow.intersects(box())) {
          cycles.back().painters.insert(w);
          if (box().contains(inWindow)) cycles.back().withinBox.insert(w);
          if (w == dot()) cycles.back().dotAlone = w->testAttribute(Qt::WA_OpaquePaintEvent);
        }
      }
      return false;
    }
  } recorder;
  recorder.box = box;
  recorder.top = top;
  recorder.dot = dot;
  qApp->installEventFilter(&recorder);
  const auto shown = [&] {
    const QRect b = box();
    return top->screen()->grabWindow(top->winId(), b.x(), b.y(), b.width(), b.height()).toImage();
  };
  // The bar and the dot repainted whole (the dot as a translucent widget over what Qt paints
  // beneath it).
  const auto wholeRepaint = [&] {
    const size_t from = recorder.cycles.size();
    bar()->update();
    if (LumaverilPulseDot* d = dot()) d->update();
    EXPECT_TRUE(testing_support::waitUntil([&] {
      settle(1);
      return std::any_of(recorder.cycles.begin() + static_cast<std::ptrdiff_t>(from), recorder.cycles.end(),
                         [&](const Cycle& c) { return c.painters.contains(dot()) && c.painters.contains(bar()); });
    }));
    return shown();
  };

  struct Change {
    const char* name;
    std::function<void()> apply;
    bool withStep;  // a step in the same turn of the event loop as the change
  };
  const std::vector<Change> changes = {
      {"as shown", [] {}, false},
      {"resized", [&] { shell->resize(QSize(1180, 800)); }, false},
      {"resized again, with a step", [&] { shell->resize(QSize(1300, 820)); }, true},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // Early in a breath, where every 70 ms step changes the halo.
    clock->advanceBy((1.0 - clock->value()) * LumaverilPulseClock::kPeriodMs + 100);
    settle();
    change.apply();
    if (change.withStep) clock->advanceBy(70);
    settle();
    ASSERT_TRUE(testing_support::waitUntil([&] {
      settle(1);
      return dot() != nullptr && dot()->holdsBackdrop();
    }));
    // Steps until three were painted alone with nothing else in the box (a repaint around the
    // dot in the same cycle, such as a new picture of the view beneath the bar after the theme
    // changed, makes the dot take its copy again); then the box against a whole repaint at the
    // same halo. A paint beneath the dot that covers no more than the dot's box comes from a step
    // alone, and must not happen.
    const size_t from = recorder.cycles.size();
    const auto clean = [&](const Cycle& c) { return c.dotAlone && c.painters.size() == 1; };
    int alone = 0;
    for (int i = 0; i < 60 && alone < 3; ++i) {
      if (clock->value() > 0.5) clock->advanceBy((1.0 - clock->value()) * LumaverilPulseClock::kPeriodMs + 40);
      const size_t before = recorder.cycles.size();
      clock->advanceBy(70);
      ASSERT_TRUE(testing_support::waitUntil([&] {
        settle(1);
        return std::any_of(recorder.cycles.begin() + static_cast<std::ptrdiff_t>(before), recorder.cycles.end(),
                           [&](const Cycle& c) { return c.painters.contains(dot()); });
      })) << "step " << i;
      alone = static_cast<int>(std::count_if(recorder.cycles.begin() + static_cast<std::ptrdiff_t>(from),
                                             recorder.cycles.end(), clean));
    }
    EXPECT_GE(alone, 3);
    for (size_t c = from; c < recorder.cycles.size(); ++c) {
      if (!recorder.cycles[c].dotAlone) continue;
      for (QWidget* w : recorder.cycles[c].withinBox) {
        EXPECT_EQ(w, dot()) << "a widget other than the dot painted the dot's box alone in a step's cycle";
      }
    }
    const QImage alonePixels = shown();
    const QImage wholePixels = wholeRepaint();
    ASSERT_FALSE(wholePixels.isNull());
    EXPECT_EQ(alonePixels, wholePixels);
  }
  qApp->removeEventFilter(&recorder);
}

TEST_F(GlobalStatusBarTest, DeveloperChipAndAdministratorTools) {
  struct Call {
    QString armModel, address, mountMode, serial, slot;
    std::optional<std::array<double, 6>> positions;
  };
  std::vector<Call> calls;
  hooks.showMotorTuningAdminDialog = [&calls](QString armModel, QWidget*, std::optional<std::array<double, 6>> positions,
                                              QString address, QString mountMode, platform::ProviderReader,
                                              QString serial, QString slot) -> QCoro::Task<void> {
    calls.push_back({armModel, address, mountMode, serial, slot, positions});
    co_return;
  };
  // Without an arm the tools have nothing to work on.
  makeShell(QSize(1300, 820));
  runTask(shell->showActiveAdminToolsDialog());
  settle();
  EXPECT_EQ(currentToast(shell), QStringLiteral("当前没有可用的已连接机械臂"));
  LumaverilToastHost::of(shell)->hideCurrent();
  settle();

  connectFakeArm(ArmSlot::right, QStringLiteral("SN-DEV"), QStringLiteral("arm-r"));
  settle();
  openJoints();
  ASSERT_NE(bar(), nullptr);
  EXPECT_FALSE(bar()->developerChip()->isVisible());
  // A serial without a stored configuration: the developer-mode toast.
  runTask(shell->showActiveAdminToolsDialog());
  settle();
  EXPECT_EQ(currentToast(shell), QStringLiteral("请先为当前 SN 开启开发者模式"));
  EXPECT_TRUE(calls.empty());

  // Developer mode switched on for the active serial: the chip shows and opens the tools with the
  // arm's names, address and joint positions.
  auto configs = container().notifier(core::robotDeviceConfigsProvider);
  core::DeviceConfig config = configs->configForSerial(QStringLiteral("SN-DEV"));
  config.developerMode = true;
  configs->observeConfigForSerial(config, QStringLiteral("SN-DEV"));
  settle();
  ASSERT_TRUE(bar()->developerChip()->isVisible());
  EXPECT_EQ(bar()->developerChip()->config().value, QStringLiteral("管理员工具"));
  EXPECT_EQ(bar()->developerChip()->toolTip(), QStringLiteral("开发者：管理员工具"));
  core::JointStates joints;
  for (int j = 1; j <= 6; ++j) joints[j] = core::MotorState{0.1 * j, 0.0, 0.0, true, 1};
  container().notifier(core::jointStatesProvider)->updateAll(joints);
  click(inBar(QStringLiteral("shell.status.developer")));
  settle();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].serial, QStringLiteral("SN-DEV"));
  EXPECT_EQ(calls[0].address, QStringLiteral("127.0.0.1"));
  EXPECT_EQ(calls[0].slot, QStringLiteral("right"));
  EXPECT_EQ(calls[0].armModel, QStringLiteral("v4"));
  EXPECT_EQ(calls[0].mountMode, QStringLiteral("upright"));
  ASSERT_TRUE(calls[0].positions.has_value());
  EXPECT_DOUBLE_EQ((*calls[0].positions)[5], 0.6);

  // Switched off again: the chip goes at once.
  config.developerMode = false;
  configs->observeConfigForSerial(config, QStringLiteral("SN-DEV"));
  settle();
  EXPECT_FALSE(bar()->developerChip()->isVisible());
}

TEST_F(GlobalStatusBarTest, DeviceInformationAndConnectionQuality) {
  core::ArmConnection arm = core::testing_fakes::testArmConnection(ArmSlot::left, QStringLiteral("SN-INFO"), {});
  arm.hostDisplayName = QStringLiteral("kestrix-01");
  arm.softwareVersion = QStringLiteral("2.3.1");
  core::writeOperationalArm(container(), arm, std::make_shared<testing_support::FakeRobotLink>());
  makeShell(QSize(1300, 820));
  openJoints();
  ASSERT_NE(bar(), nullptr);

  // The name is the serial: no serial line.
  click(inBar(QStringLiteral("shell.status.device")));
  settle();
  QWidget* info = dialog(QStringLiteral("shell.device-info-dialog"));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(byKey(info, QStringLiteral("shell.device-info.serial")), nullptr);
  EXPECT_EQ(textsIn(byKey(info, QStringLiteral("shell.device-info.name"))), (QStringList{"当前名称", "SN-INFO"}));
  EXPECT_EQ(textsIn(byKey(info, QStringLiteral("shell.device-info.device"))), (QStringList{"设备", "kestrix-01"}));
  EXPECT_EQ(textsIn(byKey(info, QStringLiteral("shell.device-info.ip"))), (QStringList{"IP", "127.0.0.1"}));
  EXPECT_EQ(textsIn(byKey(info, QStringLiteral("shell.device-info.firmware"))), (QStringList{"固件版本", "2.3.1"}));
  EXPECT_TRUE(textsIn(info).contains(QStringLiteral("如需修改名称，请回到连接页操作。")));
  click(byKey(info, QStringLiteral("shell.device-info.close")));
  settle(30);
  EXPECT_EQ(dialog(QStringLiteral("shell.device-info-dialog")), nullptr);

  // An acknowledged name differs from the serial: the serial line shows; no host name, no
  // firmware version: the device line goes and the version is unknown.
  arm.hostDisplayName.reset();
  arm.softwareVersion.reset();
  core::writeOperationalArm(container(), arm, std::make_shared<testing_support::FakeRobotLink>());
  container().notifier(core::acknowledgedRobotNamesProvider)
      .set(core::RobotNameMap{{QStringLiteral("SN-INFO"), QStringLiteral("包装工位")}});
  settle();
  click(inBar(QStringLiteral("shell.status.device")));
  settle();
  info = dialog(QStringLiteral("shell.device-info-dialog"));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(textsIn(byKey(info, QStringLiteral("shell.device-info.name"))), (QStringList{"当前名称", "包装工位"}));
  EXPECT_EQ(textsIn(byKey(info, QStringLiteral("shell.device-info.serial"))), (QStringList{"序列号", "SN-INFO"}));
  EXPECT_EQ(byKey(info, QStringLiteral("shell.device-info.device")), nullptr);
  EXPECT_EQ(textsIn(byKey(info, QStringLiteral("shell.device-info.firmware"))), (QStringList{"固件版本", "未知"}));
  click(byKey(info, QStringLiteral("shell.device-info.close")));
  settle(30);

  // The network chip explains the latency.
  click(inBar(QStringLiteral("shell.status.network")));
  settle();
  QWidget* quality = dialog(QStringLiteral("shell.connection-quality-dialog"));
  ASSERT_NE(quality, nullptr);
  EXPECT_TRUE(textsIn(quality).contains(QStringLiteral("连接质量说明")));
  EXPECT_TRUE(textsIn(quality).contains(
      QStringLiteral("显示本机与机械臂的通信延迟（非 Wi‑Fi 信号强度），数值越小响应越快。")));
  click(byKey(quality, QStringLiteral("shell.connection-quality.close")));
  settle(30);
  EXPECT_EQ(dialog(QStringLiteral("shell.connection-quality-dialog")), nullptr);
}

// Chips that do not fit scroll sideways under the wheel, within their ends.
TEST_F(GlobalStatusBarTest, ChipsScrollSidewaysWhenTheyDoNotFit) {
  connectFakeArm(ArmSlot::left, QStringLiteral("SIMARM-WITH-A-LONG-SERIAL-0001"), QStringLiteral("arm-a"),
                 QStringLiteral("cam-1"));
  makeShell(QSize(700, 800));
  click(byKey(shell, navigationKey(ControlAppTab::logs)));
  settle();
  ASSERT_NE(bar(), nullptr);
  ASSERT_FALSE(bar()->isTwoRows());
  QWidget* strip = bar()->chipStrip();
  QWidget* camera = bar()->cameraChip();
  const auto cameraRight = [&] { return camera->mapTo(strip, QPoint(camera->width(), 0)).x(); };
  ASSERT_GT(cameraRight(), strip->width()) << "the chips overflow";
  const int deviceLeft = bar()->deviceChip()->mapTo(strip, QPoint()).x();
  const auto wheel = [&](int delta) {
    QWheelEvent event(QPointF(10, 10), strip->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(strip, &event);
  };
  for (int i = 0; i < 40; ++i) wheel(-120);
  // At the far end the last chip ends at the strip's edge; back at the start the first begins there.
  EXPECT_EQ(cameraRight(), strip->width());
  EXPECT_LT(bar()->deviceChip()->mapTo(strip, QPoint()).x(), deviceLeft);
  for (int i = 0; i < 40; ++i) wheel(120);
  EXPECT_EQ(bar()->deviceChip()->mapTo(strip, QPoint()).x(), deviceLeft);
}

// A preview controller whose state the test sets.
// The preview state as the test publishes it: the selected arm's initial state, and nothing
// started (the controller's own build, which starts and polls the runtime, is left out).
class ScriptedPreview : public core::CameraPreviewController {
 public:
  core::CameraPreviewViewState build(platform::Ref& ref) override {
    return core::CameraPreviewViewState::initial(ref.watch(core::selectedRobotProvider));
  }
  void publish(const core::CameraPreviewViewState& state) { setState(state); }
};

class GlobalStatusBarCameraTest : public GlobalStatusBarTest {
 protected:
  std::vector<platform::Override> overrides() override {
    std::vector<platform::Override> o = GlobalStatusBarTest::overrides();
    o.push_back(core::cameraPreviewControllerProvider.overrideWith([] { return std::make_shared<ScriptedPreview>(); }));
    return o;
  }
  void publish(const core::CameraPreviewViewState::Changes& changes) {
    auto preview = std::static_pointer_cast<ScriptedPreview>(container().notifier(core::cameraPreviewControllerProvider));
    preview->publish(container().read(core::cameraPreviewControllerProvider).copyWith(changes));
    settle(2);
  }
  QString cameraValue() const { return bar()->cameraChip()->config().value; }
};

// The camera chip follows the preview on its own: frames reach it without rebuilding the rest of
// the bar, and it reads where the picture is shown.
TEST_F(GlobalStatusBarCameraTest, CameraChipFollowsThePreviewAlone) {
  connectFakeArm(ArmSlot::left, QStringLiteral("SN-CAM"), QStringLiteral("arm-c"), QStringLiteral("cam-1"));
  makeShell(QSize(1400, 860));
  openJoints();
  ASSERT_NE(bar(), nullptr);
  ASSERT_TRUE(bar()->cameraChip()->isVisible());
  EXPECT_EQ(cameraValue(), QStringLiteral("准备中"));  // "正在检测末端相机并准备画面服务..."
  EXPECT_EQ(bar()->cameraChip()->toolTip(), QStringLiteral("末端画面：准备中"));

  const int modelSyncs = bar()->modelSyncCount();
  const int cameraSyncs = bar()->cameraChipSyncCount();
  for (int frame = 0; frame < 5; ++frame) {
    publish({.frameBytes = QByteArray("jpg") + QByteArray::number(frame),
             .statusMessage = QStringLiteral("末端画面已连接"),
             .requestInFlight = frame % 2 == 0,
             .lastFrameReceivedAt = platform::clock().wallMicros()});
  }
  EXPECT_EQ(cameraValue(), QStringLiteral("实时中"));
  EXPECT_GT(bar()->cameraChipSyncCount(), cameraSyncs);
  EXPECT_EQ(bar()->modelSyncCount(), modelSyncs);

  // The floating window shows the picture; the camera page shows it; a stale frame is frozen.
  container().notifier(core::cameraPreviewOverlayProvider)->show();
  settle(2);
  EXPECT_EQ(cameraValue(), QStringLiteral("小窗中"));
  click(byKey(shell, navigationKey(ControlAppTab::camera)));
  settle();
  EXPECT_EQ(cameraValue(), QStringLiteral("页面中"));
  click(byKey(shell, navigationKey(ControlAppTab::joints)));
  settle();
  publish({.lastFrameReceivedAt = platform::clock().wallMicros() - 5'000'000});
  EXPECT_EQ(cameraValue(), QStringLiteral("画面冻结"));
  publish({.paused = true});
  EXPECT_EQ(cameraValue(), QStringLiteral("已暂停"));

  // An arm without a camera tab has no camera chip.
  container().notifier(core::selectedRobotProvider)
      .set(core::testing_fakes::testArmConnection(ArmSlot::left, QStringLiteral("SN-CAM"), QStringLiteral("arm-c"))
               .toSelectedRobotMap());
  settle();
  EXPECT_FALSE(shell->hasCameraTab());
  EXPECT_FALSE(bar()->cameraChip()->isVisible());
}

// Pictures of the bar for review ("status-bar" in the test output folder): two arms, both
// themes, a wide and a narrow window; under a real X server (platform xcb) the screen as well.
TEST_F(GlobalStatusBarTest, Screenshots) {
  QDir dir = testing_support::artefactDir();
  dir.mkpath(QStringLiteral("status-bar"));
  dir.cd(QStringLiteral("status-bar"));
  connectFakeArm(ArmSlot::left, QStringLiteral("SIMARM0001"), QStringLiteral("left_arm"), QStringLiteral("cam-1"));
  connectFakeArm(ArmSlot::right, QStringLiteral("SIMARM0002"), QStringLiteral("right_arm"), QStringLiteral("cam-2"));
  container().notifier(core::robotLatencyProvider(QStringLiteral("127.0.0.1"))).set(core::robotLatencyFor(23));
  container().notifier(core::stateHzProvider).set(49.8);
  makeShell(QSize(1500, 900));
  openJoints();
  click(byKey(shell, navigationKey(ControlAppTab::logs)));
  settle();
  // The tour's guide button stands before the theme toggle.
  auto* guide = new QWidget();
  guide->setObjectName(QStringLiteral("shell.onboarding-guide"));
  guide->setFixedSize(36, 36);
  bar()->setGuideButton(guide);
  for (const core::AppThemeMode mode : {core::AppThemeMode::light, core::AppThemeMode::dark}) {
    container().notifier(core::appThemeModeProvider).set(mode);
    for (const int width : {1500, 600}) {
      shell->resize(width, 900);
      settle();
      ASSERT_NE(bar(), nullptr);
      EXPECT_EQ(bar()->isTwoRows(), width < 680);
      EXPECT_EQ(bar()->brand()->isVisible(), width >= 920);
      // Every control lies inside the bar.
      for (QWidget* control : {static_cast<QWidget*>(bar()->disconnectButton()), bar()->armSelector(),
                               static_cast<QWidget*>(bar()->themeToggle())}) {
        const QRect inBar(control->mapTo(bar(), QPoint()), control->size());
        EXPECT_TRUE(bar()->rect().contains(inBar)) << width;
      }
      EXPECT_LT(guide->mapTo(bar(), QPoint()).x(), bar()->themeToggle()->mapTo(bar(), QPoint()).x());
      const QString name = QStringLiteral("%1-%2").arg(mode == core::AppThemeMode::dark ? "dark" : "light").arg(width);
      ASSERT_TRUE(shell->grab().save(dir.filePath(name + QStringLiteral(".png"))));
      if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        shell->screen()->grabWindow(0).save(dir.filePath(name + QStringLiteral("-screen.png")));
      }
    }
  }
}

}  // namespace
}  // namespace shell_test
