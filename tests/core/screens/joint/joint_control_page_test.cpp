// The joint page's widgets, driven headless over the simulated controller: what each width class
// and theme lays out, which cards a configuration shows, where the HUD card goes and when it
// holds still, the focus marks, and the enable rule of every control in each state.

#include "core/screens/joint/joint_control_screen.h"

#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/screens/joint/joint_focus_leader_painter.h"
#include "core/screens/joint/joint_workspace_layout.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_slider.h"
#include "platform/async/detach.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "tests/support/sim_arms.h"
#include "tests/support/widget_keys.h"

#include <QAbstractButton>
#include <QPainter>
#include <QGuiApplication>
#include <QScreen>
#include <QLabel>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <set>

namespace {

using namespace std::chrono_literals;
using core::JointWidthClass;
using core::JointWorkspaceLayout;
using testing_support::byKey;
using testing_support::click;
using testing_support::runTask;
using testing_support::spinFor;
using testing_support::waitUntil;

const platform::StateProvider<core::DeviceConfig> pageDeviceConfig{core::DeviceConfig{}};

// ---- Pure geometry ---------------------------------------------------------------------------

TEST(JointWorkspaceLayoutTest, WidthClasses) {
  struct Case {
    QSizeF size;
    JointWidthClass expected;
  } cases[] = {
      {{1219, 800}, JointWidthClass::medium}, {{1220, 719}, JointWidthClass::medium},
      {{1220, 720}, JointWidthClass::wide},   {{979, 900}, JointWidthClass::compact},
      {{980, 700}, JointWidthClass::medium},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::jointWidthClassFor(c.size), c.expected) << c.size.width() << "x" << c.size.height();
  }
}

TEST(JointWorkspaceLayoutTest, WideGeometryFollowsTheTheme) {
  const auto dark = JointWorkspaceLayout::compute({1400, 900}, 72, LumaverilBrightness::dark);
  const auto light = JointWorkspaceLayout::compute({1400, 900}, 72, LumaverilBrightness::light);
  EXPECT_EQ(dark.sideBarWidth, 329);
  EXPECT_EQ(light.sideBarWidth, 274);
  EXPECT_EQ(dark.hudCardWidth, 312);
  EXPECT_EQ(light.hudCardWidth, 287);
  EXPECT_TRUE(dark.stepperBelowSlider);
  EXPECT_FALSE(light.stepperBelowSlider);
  // 900 x 155/768 = 181.6, inside [82, 182]; the light set is top inset + 11.
  EXPECT_NEAR(dark.sideBarTop, 900 * 155.0 / 768.0, 1e-9);
  EXPECT_EQ(light.sideBarTop, 83);
  EXPECT_EQ(dark.rightColumnTop, 85);
  EXPECT_EQ(dark.bottomInset, 96);
  // The preferred corner from the theme's fractions.
  EXPECT_NEAR(dark.hudPreferredCorner().x(), 1400 * 0.5247093023255814, 1e-9);
  EXPECT_NEAR(light.hudPreferredCorner().y(), 900 * 0.51171875, 1e-9);
  // The medium class ignores the theme.
  const auto medium = JointWorkspaceLayout::compute({1219, 900}, 72, LumaverilBrightness::dark);
  EXPECT_EQ(medium.sideBarWidth, 236);
  EXPECT_EQ(medium.hudCardWidth, 280);
  EXPECT_EQ(medium.bottomInset, 90);
}

TEST(JointWorkspaceLayoutTest, PreferredCornerAndDockArea) {
  // 700 wide, compact: hi = 700 - 228 - 12 - 280 - 16 = 164 lies below lo = 188 + 28, so x = lo.
  const auto narrow = JointWorkspaceLayout::compute({700, 600}, 72, LumaverilBrightness::light);
  EXPECT_EQ(narrow.hudPreferredCorner(), QPointF(216, 600 - 82 - 160));
  // A medium page: halfway between lo and hi.
  const auto medium = JointWorkspaceLayout::compute({1100, 700}, 72, LumaverilBrightness::light);
  EXPECT_EQ(medium.hudPreferredCorner().x(), (264 + (1100 - 230 - 12 - 280 - 16)) / 2.0);
  // The dock area is at least 80 high, even below a card ending near the bottom.
  EXPECT_EQ(medium.hudDockArea(680), QRectF(1100 - 12 - 230, 692, 230, 80));
  EXPECT_EQ(medium.hudDockArea(300), QRectF(858, 312, 230, 700 - 12 - 312));
  // With the shell's navigation band (91 at the bottom) no slot reaches into it: the slot ends 12
  // above the band, and is empty when the right column ends lower than that.
  EXPECT_EQ(medium.hudDockArea(300, 91), QRectF(858, 312, 230, 700 - 91 - 12 - 312));
  EXPECT_EQ(medium.hudDockArea(680, 91).height(), 0);
  // The second slot: below the side bar, as wide as the card, from the page's margin.
  EXPECT_EQ(medium.hudSideDockArea(392, 91), QRectF(12, 404, 280, 700 - 91 - 12 - 404));
  EXPECT_EQ(medium.hudSideDockArea(650, 91).height(), 0);
  // Overlay insets: the side bar's right edge, or the margin alone with the all-axes panel.
  EXPECT_EQ(medium.overlayInsets(false), QMarginsF(12 + 236 + 12, 80, 242, 90));
  EXPECT_EQ(medium.overlayInsets(true).left(), 12);
}

// ---- The page over the simulated arm -----------------------------------------------------------

class JointControlPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(arms.start({.stateRateHz = 100.0, .armCount = 1}, &error)) << error.toStdString();
    ASSERT_TRUE(supportFolder.isValid());
    scope = std::make_unique<platform::ProviderScope>(std::vector<platform::Override>{
        core::applicationSupportFolderProvider.overrideWithValue(supportFolder.path()),
        core::deviceConfigProvider.overrideWith([](platform::Ref& ref) { return ref.watch(pageDeviceConfig); })});
    live = container().listen(core::robotStateListenerProvider, [](const std::monostate&) {});
  }
  void TearDown() override {
    delete window;
    if (arms.sim) {
      EXPECT_TRUE(waitUntil([&] { return arms.sim->arm(0).stopState() == "CONFIRMED"; }, 5s))
          << "the simulated arm is still moving";
    }
    live.cancel();
    arms.disposeLinks();
    scope.reset();
    LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
  }
  platform::ProviderContainer& container() { return scope->container(); }

  void connect() {
    runTask(arms.connectArm(container(), 0));
    ASSERT_TRUE(waitUntil([&] { return container().read(core::activeJointStatesProvider).size() == 6; }));
  }
  // The page alone in a window of `size`, with the shell's top inset, bound and initialised.
  void openPage(QSize size = QSize(1400, 900)) {
    window = new QWidget;
    window->resize(size);
    page = new JointControlScreen(container(), window, false);
    page->setGeometry(QRect(QPoint(), size));
    page->setSafeAreaInsets(QMargins(0, 72, 0, 0));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_TRUE(waitUntil([&] { return page->state().binding().has_value() && page->state().slidersInitialized(); }));
    spinFor(20ms);
  }
  void enable() {
    runTask(page->state()._enableArmHoldCurrent());
    ASSERT_TRUE(page->state()._controlsUnlocked());
  }
  void setConfig(const core::DeviceConfig& config) {
    container().notifier(pageDeviceConfig).set(config);
    spinFor(10ms);
  }
  template <typename T = QWidget>
  T* key(const QString& k) {
    return byKey<T>(page, k);
  }
  bool shown(const QString& k) {
    QWidget* w = key(k);
    return w != nullptr && w->isVisibleTo(page);
  }
  // Everything a key names inside `root`.
  static bool inside(QWidget* root, QWidget* w) { return root != nullptr && w != nullptr && root->isAncestorOf(w); }

  LumaverilMotionOverride still{false};
  testing_support::SimArms arms;
  QTemporaryDir supportFolder;
  std::unique_ptr<platform::ProviderScope> scope;
  platform::Subscription live;
  QWidget* window = nullptr;
  JointControlScreen* page = nullptr;
};

TEST_F(JointControlPageTest, WithoutACoordinatorOnlyTheNoticeShows) {
  window = new QWidget;
  window->resize(1000, 700);
  page = new JointControlScreen(container(), window, false);
  page->setGeometry(0, 0, 1000, 700);
  window->show();
  ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("joint.not-connected")); }));
  EXPECT_EQ(key<QLabel>(QStringLiteral("joint.not-connected"))->text(), QStringLiteral("未连接机器人"));
  EXPECT_FALSE(shown(QStringLiteral("joint.mode-safety")));
  EXPECT_FALSE(shown(QStringLiteral("joint.side-bar")));
  EXPECT_FALSE(shown(QStringLiteral("joint.hud")));
  // Connecting brings the page.
  connect();
  ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("joint.side-bar")); }));
  EXPECT_FALSE(shown(QStringLiteral("joint.not-connected")));
  EXPECT_TRUE(shown(QStringLiteral("joint.mode-safety")));
}

TEST_F(JointControlPageTest, TheSignatureExamplesAndFeedbackThatLeavesItAloneDoesNotRebuild) {
  connect();
  openPage();
  // A still arm streams at 100 Hz: its frames change nothing shown, and the shown feedback is
  // not even formatted again.
  const int before = page->rebuildCount();
  const int formats = page->feedbackSignatureFormats();
  int frames = 0;
  platform::Subscription frameWatch =
      container().listen(core::activeArmSessionStatusProvider, [&](const std::optional<core::ArmSessionStatus>&) { ++frames; });
  ASSERT_TRUE(waitUntil([&] { return frames >= 30; }));
  frameWatch.cancel();
  EXPECT_EQ(page->rebuildCount(), before);
  EXPECT_EQ(page->feedbackSignatureFormats(), formats) << "over " << frames << " frames of a still arm";
  const core::ArmConnection arm = *container().read(core::activeArmConnectionProvider);
  const auto write = [&](auto change) {
    const auto byArm = container().read(core::jointStatesByArmIdProvider);
    core::JointStates states = *byArm.find(arm.armId);
    change(states);
    container().notifier(core::jointStatesByArmIdProvider).set(byArm.with(arm.armId, states));
  };
  arms.sim->setFramesPaused(0, true);
  spinFor(30ms);
  const int paused = page->rebuildCount();
  // A position, or the velocity of a joint that is not displayed: no rebuild.
  write([](core::JointStates& s) { s[1].position += 0.3; });
  write([](core::JointStates& s) { s[4].velocity = 1.5; });
  EXPECT_EQ(page->rebuildCount(), paused);
  // The focused joint's torque at two decimals: a rebuild, and the HUD line shows it.
  write([](core::JointStates& s) {
    s[1].torque = -1.234;
    s[1].velocity = 0.04;
  });
  EXPECT_EQ(page->rebuildCount(), paused + 1);
  EXPECT_TRUE(page->displaySignature().endsWith(QStringLiteral("1:0.0:-1.23;"))) << page->displaySignature().toStdString();
  EXPECT_EQ(key<QLabel>(QStringLiteral("joint.axis.1.value"))->text(),
            page->state().targets()[0] >= 0 ? QStringLiteral("+%1 rad · 0.0 rad/s · -1.23 N·m")
                                                  .arg(QString::number(page->state().targets()[0], 'f', 2))
                                            : QStringLiteral("%1 rad · 0.0 rad/s · -1.23 N·m")
                                                  .arg(QString::number(page->state().targets()[0], 'f', 2)));
  // With the all-axes panel every joint counts, torque at one decimal.
  page->state()._setAllAxesExpanded(true);
  const int expanded = page->rebuildCount();
  write([](core::JointStates& s) { s[4].velocity = -0.26; });
  EXPECT_EQ(page->rebuildCount(), expanded + 1);
  EXPECT_TRUE(page->displaySignature().contains(QStringLiteral("1:0.0:-1.2;"))) << page->displaySignature().toStdString();
  EXPECT_TRUE(page->displaySignature().contains(QStringLiteral("4:-0.3:"))) << page->displaySignature().toStdString();
  arms.sim->setFramesPaused(0, false);
}

TEST_F(JointControlPageTest, WidthClassesOfThePageAndTheWideGeometryFollowsTheTheme) {
  connect();
  openPage(QSize(1219, 800));
  EXPECT_EQ(page->workspaceLayout().widthClass, JointWidthClass::medium);
  page->resize(1220, 719);
  EXPECT_EQ(page->workspaceLayout().widthClass, JointWidthClass::medium);
  page->resize(979, 800);
  EXPECT_EQ(page->workspaceLayout().widthClass, JointWidthClass::compact);
  EXPECT_EQ(key(QStringLiteral("joint.side-bar"))->width(), 188);

  window->resize(1400, 900);
  page->resize(1400, 900);
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::dark);
  ASSERT_TRUE(waitUntil([&] { return key(QStringLiteral("joint.side-bar"))->width() == 329; }))
      << key(QStringLiteral("joint.side-bar"))->width();
  ASSERT_EQ(page->workspaceLayout().widthClass, JointWidthClass::wide);
  EXPECT_EQ(key(QStringLiteral("joint.hud"))->width(), 312);
  QWidget* slider = key(QStringLiteral("joint.axis.1.slider"));
  QWidget* plus = key(QStringLiteral("joint.axis.1.increment"));
  const auto yIn = [&](QWidget* w) { return w->mapTo(page, QPoint(0, 0)).y(); };
  EXPECT_GT(yIn(plus), yIn(slider) + slider->height() - 1) << "the steppers stand below the slider";

  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
  EXPECT_TRUE(waitUntil([&] { return key(QStringLiteral("joint.side-bar"))->width() == 274; }))
      << key(QStringLiteral("joint.side-bar"))->width();
  EXPECT_EQ(key(QStringLiteral("joint.hud"))->width(), 287);
  slider = key(QStringLiteral("joint.axis.1.slider"));
  plus = key(QStringLiteral("joint.axis.1.increment"));
  EXPECT_GT(plus->mapTo(page, QPoint(0, 0)).x(), slider->mapTo(page, QPoint(slider->width(), 0)).x() - 1)
      << "the steppers stand beside the slider";
  EXPECT_LT(std::abs(yIn(plus) + plus->height() / 2 - (yIn(slider) + slider->height() / 2)), 12);
}

TEST_F(JointControlPageTest, ACustomEndEffectorForcesTheAllAxesPanel) {
  core::DeviceConfig config;
  config.endEffectorType = core::EndEffectorType::custom4310;
  setConfig(config);
  arms.sim->arm(0).setEndEffectorConfig(platform::ordered_json{{"type", "custom"}});
  connect();
  container().notifier(core::robotDeviceConfigsProvider)->observeConfigForSerial(config, arms.serial(0));
  openPage();
  EXPECT_TRUE(page->state().showAllAxes());
  EXPECT_TRUE(shown(QStringLiteral("joint.all-axes")));
  EXPECT_FALSE(shown(QStringLiteral("joint.collapse-all")));
  EXPECT_EQ(key(QStringLiteral("joint.side-bar")), nullptr);
  EXPECT_EQ(key(QStringLiteral("joint.hud")), nullptr);
  EXPECT_EQ(key(QStringLiteral("joint.leader")), nullptr);
  EXPECT_EQ(key(QStringLiteral("joint.tool.tile")), nullptr);
  const core::ArmConnection arm = *container().read(core::activeArmConnectionProvider);
  const QString customKey = QStringLiteral("custom-eef-") + arm.serial + QStringLiteral("-") + arm.runtimeId;
  EXPECT_TRUE(inside(key(QStringLiteral("joint.all-axes")), key(customKey))) << customKey.toStdString();
  // The view frames the arm without regard to the overlays.
  EXPECT_FALSE(page->viewInputs().composeStage);
  EXPECT_EQ(page->viewInputs().overlayInsets.left(), 12);
  // Two tile columns on a desktop-sized window.
  QWidget* j1 = key(QStringLiteral("joint.axis.1.tile"));
  QWidget* j2 = key(QStringLiteral("joint.axis.2.tile"));
  EXPECT_EQ(j1->y(), j2->y());
  EXPECT_EQ(j1->height(), 108);
}

TEST_F(JointControlPageTest, AGripperTypeWithoutAModelShowsNoGripperControls) {
  core::DeviceConfig config;
  config.endEffectorType = core::EndEffectorType::gripper;
  config.gripperModel.reset();
  setConfig(config);
  connect();
  openPage();
  EXPECT_EQ(key(QStringLiteral("joint.tool.gripper")), nullptr);
  page->state()._selectJoint(0);
  EXPECT_TRUE(shown(QStringLiteral("joint.hud")));
  EXPECT_EQ(key(QStringLiteral("joint.gripper.slider")), nullptr);
  page->state()._setAllAxesExpanded(true);
  EXPECT_EQ(key(QStringLiteral("joint.tool.tile")), nullptr);
  // With a model the gripper rows, tile and card come.
  config.gripperModel = core::GripperModel::standardParallel;
  setConfig(config);
  EXPECT_NE(key(QStringLiteral("joint.tool.tile")), nullptr);
  page->state()._setAllAxesExpanded(false);
  EXPECT_TRUE(shown(QStringLiteral("joint.tool.gripper")));
  EXPECT_TRUE(inside(key(QStringLiteral("joint.hud")), key(QStringLiteral("joint.gripper.slider"))));
}

TEST_F(JointControlPageTest, AScrewdriverBarStandsBesideTheSideBarOrInTheToolCard) {
  core::DeviceConfig config;
  config.endEffectorType = core::EndEffectorType::screwdriver;
  config.screwdriverConfig.maxVelocity = 1.5;
  setConfig(config);
  connect();
  openPage();
  ASSERT_TRUE(shown(QStringLiteral("joint.screwdriver-bar")));
  QWidget* bar = key(QStringLiteral("joint.screwdriver-bar"));
  EXPECT_EQ(bar->x(), 12 + page->workspaceLayout().sideBarWidth + 20);
  EXPECT_EQ(bar->width(), 280);
  // The label shows what forward and reverse send: the set 2.0 capped at the maximum 1.5.
  EXPECT_EQ(key<QLabel>(QStringLiteral("joint.screwdriver.speed-text"))->text(), QStringLiteral("1.5 rad/s"));
  EXPECT_EQ(key<QSlider>(QStringLiteral("joint.screwdriver.speed"))->value(), 15);

  page->state()._selectJoint(0);
  EXPECT_EQ(key(QStringLiteral("joint.screwdriver-bar")), nullptr);
  QWidget* hud = key(QStringLiteral("joint.hud"));
  EXPECT_TRUE(inside(hud, key(QStringLiteral("joint.screwdriver.forward"))));
  EXPECT_EQ(page->findChildren<QWidget*>(QStringLiteral("joint.screwdriver.forward")).size(), 1);
  EXPECT_EQ(page->leaderPainter(), nullptr) << "no leader for the tool";
  EXPECT_EQ(key(QStringLiteral("joint.leader")), nullptr);
}

TEST_F(JointControlPageTest, TheHudCardHoldsStillWhileAnyPointerIsDown) {
  connect();
  openPage();
  ASSERT_TRUE(waitUntil([&] { return page->hudDockArea().has_value() && page->hudPlacement().has_value(); }));
  const std::optional<core::JointHudPlacement> first = page->hudPlacement();
  ASSERT_TRUE(first.has_value());
  // Without a projection the card sits at the preferred corner.
  EXPECT_EQ(first->rect.topLeft().toPoint(), page->workspaceLayout().hudPreferredCorner().toPoint());

  // Two fingers on the card (the window's points), the first lifted: still held.
  // The test owns the device it creates (deleting it unregisters it).
  const std::unique_ptr<QPointingDevice> device(QTest::createTouchDevice());
  QPointingDevice* touch = device.get();
  QWidget* card = key(QStringLiteral("joint.hud"));
  const QPoint a = card->mapTo(window, QPoint(20, 10));
  const QPoint b = card->mapTo(window, QPoint(card->width() - 20, 12));
  QTest::touchEvent(window, touch).press(0, a);
  ASSERT_TRUE(page->hudLockRect().has_value());
  const QRectF locked = *page->hudLockRect();
  EXPECT_EQ(locked, QRectF(card->mapTo(page, QPoint(0, 0)), QSizeF(card->size())));
  QTest::touchEvent(window, touch).stationary(0).press(1, b);
  QTest::touchEvent(window, touch).release(0, a).stationary(1);
  ASSERT_TRUE(page->hudLockRect().has_value()) << "the second finger keeps it";
  EXPECT_EQ(page->hudPointers(), (std::set<int>{1}));
  // The arm now covers the card's place: the card does not move under the finger.
  page->_onSceneProjectionChanged(core::ArmSceneProjection{{QRectF(0, 0, 1, 1)}, false});
  EXPECT_EQ(page->hudPlacement()->rect, locked);
  QTest::touchEvent(window, touch).release(1, b);
  EXPECT_FALSE(page->hudLockRect().has_value());
  EXPECT_TRUE(page->hudPointers().empty());
  // Released and nowhere clear: docked.
  EXPECT_TRUE(page->hudPlacement()->docked);
  EXPECT_EQ(page->hudPlacement()->rect.topLeft(), page->hudDockArea()->topLeft());

  // A press on the card's slider locks it as well, the release frees it.
  page->_onSceneProjectionChanged(core::ArmSceneProjection{{QRectF(0.3, 0.2, 0.1, 0.2)}, false});
  QWidget* slider = key(QStringLiteral("joint.axis.1.slider"));
  QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, slider->rect().center());
  EXPECT_TRUE(page->hudLockRect().has_value());
  QTest::mouseRelease(slider, Qt::LeftButton, Qt::NoModifier, slider->rect().center());
  EXPECT_FALSE(page->hudLockRect().has_value());
  // Clear of the arm's rectangle grown by 12.
  const QRectF arm(0.3 * page->width(), 0.2 * page->height(), 0.1 * page->width(), 0.2 * page->height());
  EXPECT_FALSE(page->hudPlacement()->rect.intersects(arm.adjusted(-12, -12, 12, 12)));
}

TEST_F(JointControlPageTest, TheFocusMarksBelongToTheFocusedJointOnly) {
  connect();
  openPage();
  const core::JointFocusLeaderPainter* painter = page->leaderPainter();
  ASSERT_NE(painter, nullptr);
  EXPECT_FALSE(painter->plan().has_value()) << "no projection yet";
  page->_onJointProjectionChanged(core::JointScreenProjection{2, QPointF(0.4, 0.5)});
  EXPECT_FALSE(page->leaderPainter()->plan().has_value()) << "another joint's projection";
  page->_onJointProjectionChanged(core::JointScreenProjection{1, QPointF(0.2, 0.3)});
  const auto plan = page->leaderPainter()->plan();
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->anchor, QPointF(0.2 * page->width(), 0.3 * page->height()));
  ASSERT_TRUE(plan->leader.has_value());
  EXPECT_EQ(plan->leader->end.x(), page->_rectInLeader(QStringLiteral("joint.hud"))->left()) << "the card lies to the right";
  // A tap in the view on another joint moves the focus; the tool has no leader layer.
  page->viewInputs().onJointTap(3);
  EXPECT_EQ(page->state().focusedJoint(), 3);
  EXPECT_EQ(page->leaderPainter()->focusedJoint(), 3);
  page->state()._selectJoint(std::nullopt);
  EXPECT_EQ(page->leaderPainter(), nullptr);
  EXPECT_EQ(key(QStringLiteral("joint.hud")), nullptr);
}

// The focus marks' layer spans the page, so repaints of whatever lies over it reach it (a status
// dot's halo step in the bar above the view): it draws only those that meet its marks, and the
// marks lie within the bounds it judges by, in either theme, with the card on either side.
TEST_F(JointControlPageTest, TheFocusMarksDrawOnlyForRepaintsThatMeetThem) {
  connect();
  openPage();
  QWidget* layer = key(QStringLiteral("joint.leader"));
  ASSERT_NE(layer, nullptr);
  const struct {
    QPointF anchor;
    bool dark;
  } cases[] = {{QPointF(0.2, 0.3), false}, {QPointF(0.4, 0.7), false}, {QPointF(0.2, 0.3), true}, {QPointF(0.45, 0.25), true}};
  for (const auto& c : cases) {
    LumaverilThemeMode::instance().setBrightness(c.dark ? LumaverilBrightness::dark : LumaverilBrightness::light);
    page->_onJointProjectionChanged(core::JointScreenProjection{1, c.anchor});
    QCoreApplication::processEvents();
    const core::JointFocusLeaderPainter* painter = page->leaderPainter();
    ASSERT_NE(painter, nullptr);
    ASSERT_EQ(painter->dark(), c.dark);
    const auto plan = painter->plan();
    ASSERT_TRUE(plan.has_value());
    ASSERT_TRUE(plan->leader.has_value()) << c.anchor.x() << ", " << c.anchor.y() << (c.dark ? " dark" : " light");
    const QRect bounds = core::JointFocusLeaderPainter::bounds(*plan, c.dark).toAlignedRect();

    // Every pixel the marks colour lies within the bounds.
    QImage marks(layer->size(), QImage::Format_ARGB32_Premultiplied);
    marks.fill(Qt::transparent);
    {
      QPainter p(&marks);
      painter->paint(p);
    }
    int inside = 0;
    for (int y = 0; y < marks.height(); ++y) {
      for (int x = 0; x < marks.width(); ++x) {
        if (qAlpha(marks.pixel(x, y)) == 0) continue;
        ASSERT_TRUE(bounds.contains(x, y)) << "(" << x << ", " << y << ") outside " << bounds.x() << "," << bounds.y()
                                           << " " << bounds.width() << "x" << bounds.height();
        ++inside;
      }
    }
    EXPECT_GT(inside, 1000);

    // A small repaint away from the marks draws nothing; one over the anchor draws them.
    const QRect away = QRect(bounds.right() + 40, 20, 11, 11).intersects(bounds) ? QRect(5, 5, 11, 11)
                                                                                   : QRect(bounds.right() + 40, 20, 11, 11);
    ASSERT_FALSE(away.intersects(bounds));
    ASSERT_TRUE(layer->rect().contains(away));
    layer->repaint();  // what the projection's change left to paint, first
    const int draws = page->leaderDrawCount();
    layer->repaint(away);
    EXPECT_EQ(page->leaderDrawCount(), draws);
    layer->repaint(QRect(plan->anchor.toPoint(), QSize(11, 11)));
    EXPECT_EQ(page->leaderDrawCount(), draws + 1);
  }
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
}

// The enable rule of each control, state by state.
TEST_F(JointControlPageTest, EveryControlIsEnabledByItsRule) {
  core::DeviceConfig config;
  config.endEffectorType = core::EndEffectorType::screwdriver;
  setConfig(config);
  connect();
  openPage();
  const QStringList keys = {"joint.enable-release", "joint.mode.normal", "joint.mode.gravity",
                            "joint.mode.impedance", "joint.pause", "joint.zero", "joint.initial",
                            "joint.input-mode.dynamic", "joint.input-mode.precise", "joint.speed.safe",
                            "joint.speed.normal", "joint.speed.sport", "joint.axis.1.slider",
                            "joint.axis.1.decrement", "joint.axis.1.increment", "joint.screwdriver.speed",
                            "joint.screwdriver.forward", "joint.screwdriver.stop", "joint.screwdriver.reverse"};
  const auto enabledKeys = [&] {
    QStringList out;
    for (const QString& k : keys) {
      QWidget* w = key(k);
      EXPECT_NE(w, nullptr) << k.toStdString();
      if (w != nullptr && w->isEnabled()) out << k;
    }
    return out.join(QLatin1Char(' ')).toStdString();
  };
  const bool initial = page->state()._initPositionsRad().has_value();
  const QString initialKey = initial ? QStringLiteral(" joint.initial") : QString();
  const std::string motion = (QStringLiteral("joint.enable-release joint.mode.normal joint.mode.gravity joint.pause "
                                             "joint.zero") + initialKey +
                              QStringLiteral(" joint.input-mode.dynamic joint.input-mode.precise joint.speed.safe "
                                             "joint.speed.normal joint.speed.sport"))
                                 .toStdString();
  const std::string hands = " joint.axis.1.slider joint.axis.1.decrement joint.axis.1.increment";
  const std::string tool =
      " joint.screwdriver.speed joint.screwdriver.forward joint.screwdriver.stop joint.screwdriver.reverse";

  // The arm reports its joints enabled, but this page did not enable it: release, or take it
  // over with 正常; speed follows the active arm.
  ASSERT_TRUE(page->state().armActive());
  EXPECT_EQ(enabledKeys(), "joint.enable-release joint.mode.normal joint.input-mode.dynamic joint.input-mode.precise "
                           "joint.speed.safe joint.speed.normal joint.speed.sport");
  EXPECT_EQ(key<QAbstractButton>(QStringLiteral("joint.enable-release"))->text(), QStringLiteral("释放"));
  EXPECT_EQ(key<LumaverilParagraph>(QStringLiteral("joint.enable-hint"))->text(),
            QStringLiteral("设备仍处于使能状态，点击正常或释放"));
  runTask(page->state()._disableArmControls());
  ASSERT_TRUE(waitUntil([&] { return !page->state().armActive(); }, 5s));

  // Disabled: enable and the control mode only.
  EXPECT_EQ(enabledKeys(), "joint.enable-release joint.input-mode.dynamic joint.input-mode.precise");
  EXPECT_EQ(key<QAbstractButton>(QStringLiteral("joint.enable-release"))->text(), QStringLiteral("使能"));
  EXPECT_EQ(key<LumaverilParagraph>(QStringLiteral("joint.enable-hint"))->text(),
            QStringLiteral("请先点击使能，其他控制随后解锁"));

  // Enabled: everything but impedance.
  enable();
  EXPECT_EQ(enabledKeys(), motion + hands + tool);
  EXPECT_EQ(key<QAbstractButton>(QStringLiteral("joint.enable-release"))->text(), QStringLiteral("释放"));
  EXPECT_FALSE(shown(QStringLiteral("joint.enable-hint")));

  // Zero gravity: joints locked, the control mode too.
  runTask(page->state()._startGravityCompensation());
  ASSERT_EQ(page->state().inputMode(), QStringLiteral("zero_gravity"));
  EXPECT_TRUE(shown(QStringLiteral("joint.mode-safety.warning")));
  EXPECT_EQ(enabledKeys(), (QStringLiteral("joint.enable-release joint.mode.normal joint.mode.gravity joint.pause "
                                           "joint.zero") + initialKey +
                            QStringLiteral(" joint.speed.safe joint.speed.normal joint.speed.sport"))
                                   .toStdString() +
                               tool);
  runTask(page->state()._enableArmHoldCurrent());
  ASSERT_EQ(page->state().inputMode(), QStringLiteral("normal"));

  // Paused: continue and release stay.
  click(key(QStringLiteral("joint.pause")));
  ASSERT_FALSE(page->state().sendingEnabled());
  EXPECT_EQ(key<QAbstractButton>(QStringLiteral("joint.pause"))->text(), QStringLiteral("继续发送"));
  EXPECT_EQ(enabledKeys(), "joint.enable-release joint.pause");
  click(key(QStringLiteral("joint.pause")));
  ASSERT_TRUE(page->state().sendingEnabled());

  // Releasing: nothing until it ends but pause (it follows the page's enable alone) and the
  // control mode.
  click(key(QStringLiteral("joint.enable-release")));
  ASSERT_TRUE(page->state().releasing());
  EXPECT_EQ(enabledKeys(), "joint.pause joint.input-mode.dynamic joint.input-mode.precise");
  ASSERT_TRUE(waitUntil([&] { return !page->state().releasing(); }, 5s));
  ASSERT_TRUE(waitUntil([&] { return !page->state().armActive(); }, 5s));
  EXPECT_EQ(enabledKeys(), "joint.enable-release joint.input-mode.dynamic joint.input-mode.precise");
}

// While the page's own 零位 move runs the arm takes no other command: the joint inputs are shown
// disabled and a step sends nothing and latches nothing; once the move has ended the steppers
// reach the arm again.
TEST_F(JointControlPageTest, JointInputWaitsForThePagesOwnPoseMove) {
  connect();
  openPage();
  ASSERT_TRUE(page->state().armActive());
  click(key(QStringLiteral("joint.mode.normal")));
  ASSERT_TRUE(waitUntil([&] { return page->state().armEnabled(); }, 5s));
  const core::ArmCommandCoordinatorPtr coordinator = container().read(core::activeArmCommandCoordinatorProvider);
  const QStringList inputs = {"joint.axis.1.slider", "joint.axis.1.decrement", "joint.axis.1.increment"};
  for (const QString& k : inputs) ASSERT_TRUE(key(k)->isEnabled()) << k.toStdString();

  // The move's answer comes late, so it surely runs while the page is looked at.
  arms.sim->delayReplies("move_once", 400ms);
  click(key(QStringLiteral("joint.zero")));
  ASSERT_NE(coordinator->activeTerminalOperation(), nullptr);
  for (const QString& k : inputs) EXPECT_FALSE(key(k)->isEnabled()) << k.toStdString() << " during the move";
  // A step made anyway (as the stepper would make it) changes and sends nothing.
  const auto before = page->state().targets();
  page->state()._nudgeJoint(1, core::kJointStepRad);
  EXPECT_EQ(page->state().targets(), before);

  ASSERT_TRUE(waitUntil(
      [&] { return coordinator->activeTerminalOperation() == nullptr && key(inputs[2])->isEnabled(); }, 15s));
  for (const QString& k : inputs) EXPECT_TRUE(key(k)->isEnabled()) << k.toStdString() << " after the move";
  EXPECT_FALSE(page->state().targetRejected());
  click(key(QStringLiteral("joint.axis.1.increment")));
  EXPECT_NEAR(page->state().targets()[0], 0.05, 1e-9);
  EXPECT_TRUE(waitUntil(
      [&] {
        return std::abs(arms.sim->arm(0).jointPositions()[0] - 0.05) < 1e-3 &&
               arms.sim->arm(0).stopState() == "CONFIRMED";
      },
      10s))
      << "the step after the move did not reach the arm";
}

// A gripper opening set while the page's own move runs would never reach the arm: the gripper
// slider is disabled meanwhile, so the opening shown stays the one the gripper has; afterwards a
// change reaches it.
TEST_F(JointControlPageTest, TheGripperWaitsForThePagesOwnPoseMove) {
  core::DeviceConfig config;
  config.endEffectorType = core::EndEffectorType::gripper;
  config.gripperModel = core::GripperModel::standardParallel;
  setConfig(config);
  arms.sim->arm(0).setEndEffectorConfig(platform::ordered_json{{"type", "gripper"}});
  connect();
  openPage();
  click(key(QStringLiteral("joint.mode.normal")));
  ASSERT_TRUE(waitUntil([&] { return page->state().armEnabled(); }, 5s));
  page->state()._selectJoint(0);  // the tool's card, with the gripper slider
  const auto gripperSlider = [&] { return key<QSlider>(QStringLiteral("joint.gripper.slider")); };
  ASSERT_NE(gripperSlider(), nullptr);
  ASSERT_TRUE(gripperSlider()->isEnabled());
  // The opening shown is the one the gripper has.
  const auto gripperHasShownOpening = [&] {
    const auto gripper = container().read(core::activeGripperStateProvider);
    return gripper && std::abs(gripper->position - config.gripperPercentToPosition(page->state().gripperPercent())) < 1e-3;
  };
  ASSERT_TRUE(waitUntil(gripperHasShownOpening));
  // A key press that moves the slider a page's step.
  const auto stepTheSlider = [&] {
    QSlider* slider = gripperSlider();
    QTest::keyClick(slider, slider->value() > (slider->minimum() + slider->maximum()) / 2 ? Qt::Key_PageDown : Qt::Key_PageUp);
  };

  arms.sim->delayReplies("move_once", 400ms);
  click(key(QStringLiteral("joint.zero")));
  const core::ArmCommandCoordinatorPtr coordinator = container().read(core::activeArmCommandCoordinatorProvider);
  ASSERT_NE(coordinator->activeTerminalOperation(), nullptr);
  EXPECT_FALSE(gripperSlider()->isEnabled()) << "during the move";
  const double shown = page->state().gripperPercent();
  stepTheSlider();
  EXPECT_EQ(page->state().gripperPercent(), shown);

  ASSERT_TRUE(waitUntil([&] { return coordinator->activeTerminalOperation() == nullptr && gripperSlider()->isEnabled(); }, 15s));
  spinFor(100ms);
  EXPECT_TRUE(gripperHasShownOpening()) << "the page shows an opening the gripper never took";
  // After the move the slider reaches the gripper.
  stepTheSlider();
  EXPECT_NE(page->state().gripperPercent(), shown);
  EXPECT_TRUE(waitUntil(gripperHasShownOpening, 5s));
}

// Where the page does not steer the joints (the arm came up enabled and was moved elsewhere, or a
// hand moves it in zero gravity), the joint values it shows are the arm's own: the side bar and
// the HUD card follow the moving arm, the HUD with the joint's velocity, instead of a pose the
// arm has left.
TEST_F(JointControlPageTest, AnArmThePageDoesNotSteerIsShownWhereItIs) {
  connect();
  openPage();
  ASSERT_TRUE(page->state().armActive());
  ASSERT_FALSE(page->state().armEnabled());
  const auto row = [&](int joint) { return key(QStringLiteral("joint.axis.%1.card").arg(joint))->accessibleDescription(); };
  const auto hud = [&] { return key<QLabel>(QStringLiteral("joint.axis.1.value"))->text(); };

  // Put elsewhere while nothing on the page holds it (the initial pose is 0, -0.4, 0.8, 0, -0.4, 0).
  arms.sim->arm(0).setJointPositions(arm_geometry::JointVector{0.3, -0.2, 0.6, 0.0, -0.4, 0.0});
  ASSERT_TRUE(waitUntil([&] {
    return row(1) == QStringLiteral("+0.30") && row(2) == QStringLiteral("-0.20") && row(3) == QStringLiteral("+0.60");
  }))
      << row(1).toStdString() << " " << row(2).toStdString() << " " << row(3).toStdString();
  EXPECT_TRUE(hud().startsWith(QStringLiteral("+0.30 rad · 0.0 rad/s"))) << hud().toStdString();

  // Held by the page, then in zero gravity a hand takes joint 1 on to 0.9 at 0.3 rad/s.
  click(key(QStringLiteral("joint.mode.normal")));
  ASSERT_TRUE(waitUntil([&] { return page->state().armEnabled() && !page->state().transitionBusy(); }, 5s));
  arms.sim->guideByHand(0, {{0.9, -0.2, 0.6, 0.0, -0.4, 0.0}}, 0.3);
  click(key(QStringLiteral("joint.mode.gravity")));
  ASSERT_TRUE(waitUntil([&] { return page->state().inputMode() == QStringLiteral("zero_gravity"); }, 5s));
  // On the way the side bar is where the joint is, and the card gives its speed.
  ASSERT_TRUE(waitUntil([&] {
    const double q = arms.sim->arm(0).jointPositions()[0];
    return q > 0.45 && q < 0.8 && std::abs(row(1).toDouble() - q) < 0.05 && hud().contains(QStringLiteral(" · 0.3 rad/s · "));
  }, 10s)) << "side bar " << row(1).toStdString() << ", card " << hud().toStdString() << ", arm "
           << arms.sim->arm(0).jointPositions()[0];
  // The hand rests at 0.9.
  ASSERT_TRUE(waitUntil([&] { return row(1) == QStringLiteral("+0.90") && hud().startsWith(QStringLiteral("+0.90 rad · 0.0 rad/s")); }, 10s))
      << row(1).toStdString() << ", " << hud().toStdString();
  EXPECT_EQ(row(2), QStringLiteral("-0.20"));

  // 正常 holds the arm where the hand left it, and the page's targets are that pose.
  click(key(QStringLiteral("joint.mode.normal")));
  ASSERT_TRUE(waitUntil([&] { return page->state().inputMode() == QStringLiteral("normal") && page->state().armEnabled() &&
                                     !page->state().transitionBusy(); }, 5s));
  EXPECT_NEAR(page->state().targets()[0], 0.9, 1e-6);
  EXPECT_EQ(row(1), QStringLiteral("+0.90"));
}

// The page's zero move that the arm refuses leaves the arm where it stands: the targets, which
// showed the zero pose while the move ran, go back to the joints, so that the side bar shows
// where the arm is and the next step moves only the joint stepped, not the rest of the arm on
// toward a pose it never took.
TEST_F(JointControlPageTest, AZeroMoveTheArmRefusedLeavesTheTargetsOnTheJoints) {
  connect();
  openPage();
  click(key(QStringLiteral("joint.mode.normal")));
  ASSERT_TRUE(waitUntil([&] { return page->state().armEnabled() && !page->state().transitionBusy(); }, 5s));
  const auto row = [&](int joint) { return key(QStringLiteral("joint.axis.%1.card").arg(joint))->accessibleDescription(); };
  const auto q = [&] { return arms.sim->arm(0).jointPositions(); };
  // Every target on its joint, and every side bar row showing it.
  const auto targetsOnTheJoints = [&] {
    for (int joint = 1; joint <= 6; ++joint) {
      const double at = q()[joint - 1];
      if (std::abs(page->state().targets()[joint - 1] - at) > 1e-9) return false;
      if (std::abs(row(joint).toDouble() - at) > 0.006) return false;
    }
    return true;
  };
  const auto shown = [&] {
    std::string out;
    for (int joint = 1; joint <= 6; ++joint) out += row(joint).toStdString() + " ";
    return out;
  };
  ASSERT_EQ(row(2), QStringLiteral("-0.40"));
  ASSERT_EQ(row(3), QStringLiteral("+0.80"));

  arms.sim->rejectRequests("move_once", "trajectory_infeasible");
  click(key(QStringLiteral("joint.zero")));
  ASSERT_TRUE(waitUntil([&] { return !page->state().poseMoveRunning(); }, 5s));
  ASSERT_TRUE(waitUntil(targetsOnTheJoints)) << "side bar " << shown();
  {
    // The page as the operator sees it after the refusal, for review.
    const QPixmap pixels = QGuiApplication::platformName() == QLatin1String("xcb")
                               ? window->screen()->grabWindow(window->winId())
                               : window->grab();
    pixels.save(testing_support::artefactDir().filePath(QStringLiteral("joint_refused_zero_move.png")));
  }
  EXPECT_EQ(row(2), QStringLiteral("-0.40"));
  EXPECT_EQ(row(3), QStringLiteral("+0.80"));

  // A step of joint 1 moves joint 1 alone.
  click(key(QStringLiteral("joint.axis.1.increment")));
  EXPECT_NEAR(page->state().targets()[0], 0.05, 1e-9);
  EXPECT_NEAR(page->state().targets()[1], -0.4, 1e-6);
  ASSERT_TRUE(waitUntil([&] { return std::abs(q()[0] - 0.05) < 1e-3 && arms.sim->arm(0).stopState() == "CONFIRMED"; }, 10s))
      << "joint 1 at " << q()[0];
  EXPECT_NEAR(q()[1], -0.4, 1e-3) << "joint 2 went on toward the refused zero pose";
  EXPECT_NEAR(q()[2], 0.8, 1e-3) << "joint 3 went on toward the refused zero pose";
  // The step's target holds: the targets no longer follow the joints.
  EXPECT_EQ(row(1), QStringLiteral("+0.05"));
  EXPECT_NEAR(page->state().targets()[0], 0.05, 1e-9);
}

TEST_F(JointControlPageTest, ControlsReachTheArm) {
  connect();
  openPage();
  // The arm comes up enabled: 正常 takes it over.
  ASSERT_TRUE(page->state().armActive());
  click(key(QStringLiteral("joint.mode.normal")));
  ASSERT_TRUE(waitUntil([&] { return page->state().armEnabled(); }, 5s));
  // A side bar row focuses its joint; the stepper moves it.
  click(key(QStringLiteral("joint.axis.2.card")));
  EXPECT_EQ(page->state().focusedJoint(), 2);
  const double before = page->state().targets()[1];
  click(key(QStringLiteral("joint.axis.2.increment")));
  EXPECT_NEAR(page->state().targets()[1], before + 0.05, 1e-9);
  // The simulated joint gets there and stays (a wait that ends on a pass through the target
  // would read it again on the way).
  ASSERT_TRUE(waitUntil(
      [&] {
        return std::abs(arms.sim->arm(0).jointPositions()[1] - (before + 0.05)) < 1e-3 &&
               arms.sim->arm(0).stopState() == "CONFIRMED";
      },
      5s));
  // Speed and control mode go to their providers.
  click(key(QStringLiteral("joint.speed.safe")));
  EXPECT_EQ(container().read(core::speedModeProvider), QStringLiteral("safe"));
  click(key(QStringLiteral("joint.input-mode.precise")));
  EXPECT_EQ(container().read(core::requestedArmControlModeProvider), core::ArmControlMode::precise);
  // Expand and collapse.
  click(key(QStringLiteral("joint.expand-all")));
  EXPECT_TRUE(shown(QStringLiteral("joint.all-axes")));
  click(key(QStringLiteral("joint.collapse-all")));
  EXPECT_TRUE(shown(QStringLiteral("joint.side-bar")));
  click(key(QStringLiteral("joint.axis.2.dismiss")));
  EXPECT_FALSE(page->state().focusedJoint().has_value());
}

}  // namespace
