// Pictures of the joint page in the real shell for review, connected to the simulated controller:
// both themes, the wide and medium classes (the shell shows the joint tab only from 1024 wide,
// where the page is never compact), a focused joint with its HUD card and
// leader, zero gravity, the all-axes panel and the screwdriver bar. They are saved in the test
// output folder ("joint-page"); under a real X server (platform xcb) the screen is saved as well.
// Where the 3D view reports no projection, the pictures hand the page a stand-in of their own.

#include "core/providers/robot_device_config_provider.h"
#include "core/screens/joint/joint_control_screen.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "platform/testing/test_support.h"
#include "tests/station/shell_sim_fixture.h"

#include <QGuiApplication>
#include <QImage>
#include <QAbstractButton>
#include <QScreen>

namespace shell_test {
namespace {

using testing_support::runTask;
using testing_support::waitUntil;
using namespace std::chrono_literals;

using JointPageScreenshotTest = ShellSimTest;

TEST_F(JointPageScreenshotTest, ThePageInBothThemesAndEveryClass) {
  QDir dir = testing_support::artefactDir();
  dir.mkpath(QStringLiteral("joint-page"));
  dir.cd(QStringLiteral("joint-page"));
  makeShell(QSize(1440, 900));
  runTask(arms.connectArm(container(), 0));
  ASSERT_TRUE(waitUntil([&] { return container().read(core::activeJointStatesProvider).size() == 6; }));
  settle();
  click(byKey(shell, navigationKey(ControlAppTab::joints)));
  settle();
  // The shell may make the page anew (a configuration change of the arm does): always the
  // current one.
  JointControlScreen* page = nullptr;
  const auto current = [&] {
    page = qobject_cast<JointControlScreen*>(shell->currentPage());
    return page != nullptr && page->state().slidersInitialized();
  };
  ASSERT_TRUE(waitUntil(current));
  runTask(page->state()._enableArmHoldCurrent());
  ASSERT_TRUE(page->state().armEnabled());
  // Where an arm would stand in the middle of the stage, and its elbow.
  const core::ArmSceneProjection arm{{QRectF(0.36, 0.22, 0.2, 0.56), QRectF(0.42, 0.3, 0.08, 0.12)}, false};
  const core::JointScreenProjection elbow{3, QPointF(0.46, 0.36)};

  struct Scene {
    QString name;
    QSize size;
    std::function<void()> set;
  } scenes[] = {
      {"wide-joint", {1440, 900}, [&] { page->state()._selectJoint(3); }},
      {"wide-zero-gravity", {1440, 900}, [&] { runTask(page->state()._startGravityCompensation()); }},
      {"wide-all-axes", {1440, 900}, [&] {
         runTask(page->state()._enableArmHoldCurrent());
         page->state()._setAllAxesExpanded(true);
       }},
      {"medium-screwdriver", {1200, 800}, [&] {
         page->state()._setAllAxesExpanded(false);
         core::DeviceConfig config = container().read(core::deviceConfigProvider);
         config.endEffectorType = core::EndEffectorType::screwdriver;
         container().notifier(core::robotDeviceConfigsProvider)->observeConfigForSerial(config, arms.serial(0));
         page->state()._selectJoint(3);
       }},
      {"medium-screwdriver-tool", {1200, 800}, [&] { page->state()._selectJoint(0); }},
      {"medium-gripper-joint", {1024, 720}, [&] {
         core::DeviceConfig config = container().read(core::deviceConfigProvider);
         config.endEffectorType = core::EndEffectorType::gripper;
         config.gripperModel = core::GripperModel::standardParallel;
         container().notifier(core::robotDeviceConfigsProvider)->observeConfigForSerial(config, arms.serial(0));
         page->state()._selectJoint(3);
       }},
  };
  for (const core::AppThemeMode mode : {core::AppThemeMode::dark, core::AppThemeMode::light}) {
    container().notifier(core::appThemeModeProvider).set(mode);
    const bool dark = mode == core::AppThemeMode::dark;
    for (const Scene& scene : scenes) {
      shell->resize(scene.size);
      settle();
      ASSERT_TRUE(waitUntil(current));
      scene.set();
      settle();
      ASSERT_TRUE(waitUntil(current)) << scene.name.toStdString() << " " << shell->currentPage()->objectName().toStdString();
      if (!page->state().armEnabled()) runTask(page->state()._enableArmHoldCurrent());
      if (scene.name.contains(QStringLiteral("tool"))) page->state()._selectJoint(0);
      if (scene.name.contains(QStringLiteral("zero-gravity"))) runTask(page->state()._startGravityCompensation());
      if (scene.name.endsWith(QStringLiteral("-joint")) || scene.name == QStringLiteral("medium-screwdriver")) {
        page->state()._selectJoint(3);
      }
      settle();
      // The live view draws the arm and reports where it stands; its first picture is waited for.
      if (core::Arm3DView* view = page->armView()) {
        waitUntil([&] {
          const core::Arm3DViewState& s = view->state();
          return s._viewer && s.mounted() && s.renderCount > 0;
        }, std::chrono::seconds(20));
        testing_support::spinFor(std::chrono::milliseconds(400));
      }
      // Without a report of the view, a stand-in arm in the middle of the stage.
      if (!page->sceneProjection()) page->_onSceneProjectionChanged(arm);
      if (!page->jointProjection()) page->_onJointProjectionChanged(elbow);
      settle();
      const QString name = scene.name + (dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
      const QImage image = shell->grab().toImage();
      ASSERT_TRUE(image.save(dir.filePath(name + QStringLiteral(".png"))));
      if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        shell->screen()->grabWindow(0).save(dir.filePath(name + QStringLiteral("-screen.png")));
      }
      // A focused joint's card keeps off the arm's rectangles, grown by 12.
      if (page->hudPlacement() && !page->hudPlacement()->docked && page->state().focusedJoint()) {
        for (const QRectF& r : page->sceneProjection()->rects) {
          const QRectF px(r.left() * page->width(), r.top() * page->height(), r.width() * page->width(),
                          r.height() * page->height());
          EXPECT_FALSE(page->hudPlacement()->rect.intersects(px.adjusted(-12, -12, 12, 12))) << name.toStdString();
        }
      }
    }
    // Back to the first scene's state for the next theme.
    core::DeviceConfig config = container().read(core::deviceConfigProvider);
    config.endEffectorType = core::EndEffectorType::none;
    container().notifier(core::robotDeviceConfigsProvider)->observeConfigForSerial(config, arms.serial(0));
    ASSERT_TRUE(waitUntil(current));
    runTask(page->state()._enableArmHoldCurrent());
    page->state()._setAllAxesExpanded(false);
  }
}

// The smallest window over the joint page while the arm's stop-and-disable is not confirmed (the
// arm does not show itself disabled although its state is fresh, or its state frames stopped):
// the banner says so in the words of the case, whole, and "释放" is shown fenced with its reason.
// Pictures in "joint-page" for review.
TEST_F(JointPageScreenshotTest, TheSmallestWindowWhileTheArmsStopAndDisableIsUnconfirmed) {
  QDir dir = testing_support::artefactDir();
  dir.mkpath(QStringLiteral("joint-page"));
  dir.cd(QStringLiteral("joint-page"));
  makeShell(QSize(1024, 700));
  runTask(arms.connectArm(container(), 0));
  ASSERT_TRUE(waitUntil([&] { return container().read(core::activeJointStatesProvider).size() == 6; }));
  settle();
  click(byKey(shell, navigationKey(ControlAppTab::joints)));
  JointControlScreen* page = nullptr;
  const auto current = [&] {
    page = qobject_cast<JointControlScreen*>(shell->currentPage());
    return page != nullptr && page->state().slidersInitialized();
  };
  ASSERT_TRUE(waitUntil(current));
  const core::ArmCommandCoordinatorPtr coordinator = container().read(core::activeArmCommandCoordinatorProvider);
  ASSERT_TRUE(coordinator);

  struct Row {
    const char* name;
    std::function<void(bool)> fault;
    bool stateFresh;
  } rows[] = {
      {"not-disabled", [&](bool on) { arms.sim->setDisableNeverConfirms(0, on); }, true},
      {"state-lost", [&](bool on) { arms.sim->setFramesPaused(0, on); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(waitUntil(current));
    if (!page->state().armEnabled()) runTask(page->state()._enableArmHoldCurrent());
    ASSERT_TRUE(page->state().armEnabled());
    row.fault(true);
    click(byKey(page, QStringLiteral("joint.enable-release")));  // "释放"
    const QString words = core::describeStopDisablePending(row.stateFresh);
    LumaverilLabel* said = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
          said = byKey<LumaverilLabel>(shell, QStringLiteral("fault.stop-disable"));
          return said != nullptr && said->isVisibleTo(shell) && said->text() == words;
        },
        30s));
    ASSERT_TRUE(waitUntil(current));
    settle();
    // The whole text shows: the line is as tall as its text needs at its width.
    EXPECT_GE(said->height(), said->heightForWidth(said->width()));
    auto* release = byKey<QAbstractButton>(page, QStringLiteral("joint.enable-release"));
    ASSERT_NE(release, nullptr);
    EXPECT_FALSE(release->isEnabled());
    EXPECT_EQ(byKey<LumaverilParagraph>(page, QStringLiteral("joint.enable-hint"))->text(),
              QStringLiteral("停止和失能尚未得到确认，确认前不能操作机械臂"));
    for (const core::AppThemeMode mode : {core::AppThemeMode::light, core::AppThemeMode::dark}) {
      container().notifier(core::appThemeModeProvider).set(mode);
      settle();
      const QString name = QStringLiteral("smallest-unconfirmed-") + QString::fromLatin1(row.name) +
                           (mode == core::AppThemeMode::dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
      ASSERT_TRUE(shell->grab().toImage().save(dir.filePath(name + QStringLiteral(".png"))));
      if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        shell->screen()->grabWindow(0).save(dir.filePath(name + QStringLiteral("-screen.png")));
      }
    }
    // The arm takes it: the banner's line goes and "使能" is offered again.
    row.fault(false);
    ASSERT_TRUE(waitUntil([&] { return !coordinator->stopAndDisablePending(); }, 60s));
    ASSERT_TRUE(waitUntil([&] {
      auto* line = byKey<LumaverilLabel>(shell, QStringLiteral("fault.stop-disable"));
      return (line == nullptr || !line->isVisibleTo(shell)) && current() &&
             byKey<QAbstractButton>(page, QStringLiteral("joint.enable-release"))->isEnabled();
    }));
  }
}

}  // namespace
}  // namespace shell_test
