// Pictures of the interactive page in the shell for review, connected to the simulated controller
// over loopback and enabled from the page: both themes and every width class (wide, medium,
// compact, and the stacked layout of a narrow window), and before and after a drag on the gizmo's
// X handle. They are saved in the test output folder ("interactive"); under a real X server
// (platform xcb) the screen is saved as well.

#include "core/screens/interactive/interactive_control_screen.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "platform/scene/frame_ticker.h"
#include "platform/scene/scene_viewer.h"
#include "platform/async/detach.h"
#include "platform/testing/test_support.h"
#include "core/providers/arm_state_providers.h"
#include "core/scene/arm_scene_frames.h"
#include "tests/station/shell_sim_fixture.h"
#include "tests/support/gizmo_drag.h"

#include <QGuiApplication>
#include <QImage>
#include <QScreen>

namespace shell_test {
namespace {

using testing_support::runTask;
using testing_support::waitUntil;

class InteractivePageShotTest : public ShellSimTest {
 protected:
  InteractiveControlScreen* page() { return shell->findChild<InteractiveControlScreen*>(); }
  // The 3D view has drawn the arm as it stands and has nothing more to draw.
  bool viewDrawn() {
    core::Arm3DView* view = page()->view();
    if (view == nullptr) return false;
    core::Arm3DViewState& state = view->state();
    platform::scene::SceneViewer* viewer = state._viewer.get();
    return viewer != nullptr && viewer->mounted() && state._modelRoot != nullptr && !state.renderNeeded() &&
           !(viewer->ticker() != nullptr && viewer->ticker()->isActive());
  }
  // The shell connected to the simulated arm with its joints off, on the interaction tab, enabled
  // from the page.
  void openEnabledPage(QSize size) {
    makeShell(size);
    for (int joint = 1; joint <= 6; ++joint) arms.sim->setJointEnabled(0, joint, false);
    runTask(arms.connectArm(container(), 0));
    ASSERT_TRUE(waitUntil([&] { return container().read(core::activeJointStatesProvider).size() == 6; }));
    // (On a busy machine the bar may still be rebuilt for the connected arm as the click lands:
    // clicked again until the tab is selected.)
    ASSERT_TRUE(waitUntil([&] {
      if (QWidget* tab = byKey(shell, navigationKey(ControlAppTab::interaction));
          tab != nullptr && shell->currentTab() != ControlAppTab::interaction) {
        click(tab);
      }
      settle(1);
      return shell->currentTab() == ControlAppTab::interaction;
    }));
    ASSERT_NE(page(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return page()->state().canControl() && page()->state().jointsComplete(); }));
    click(byKey(page(), QStringLiteral("interactive-arm-enable-button")));
    ASSERT_TRUE(waitUntil([&] { return page()->state().motionAllowed(); }));
  }
  void save(const QDir& dir, const QString& file) {
    ASSERT_TRUE(shell->grab().toImage().save(dir.filePath(file + QStringLiteral(".png"))));
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
      shell->screen()->grabWindow(0).save(dir.filePath(file + QStringLiteral("-screen.png")));
    }
  }
  static QDir pictureDir() {
    QDir dir = testing_support::artefactDir();
    dir.mkpath(QStringLiteral("interactive"));
    dir.cd(QStringLiteral("interactive"));
    return dir;
  }
};

TEST_F(InteractivePageShotTest, EnabledPageInBothThemesAndEveryWidthClass) {
  const QDir dir = pictureDir();
  ASSERT_NO_FATAL_FAILURE(openEnabledPage(QSize(1400, 900)));

  const struct {
    QString name;
    QSize size;
  } sizes[] = {{"wide", {1400, 900}}, {"medium", {1100, 800}}, {"compact", {960, 720}}, {"narrow", {720, 900}}};
  for (const core::AppThemeMode mode : {core::AppThemeMode::light, core::AppThemeMode::dark}) {
    container().notifier(core::appThemeModeProvider).set(mode);
    for (const auto& [name, size] : sizes) {
      shell->resize(size);
      settle();
      testing_support::spinFor(std::chrono::milliseconds(150));
      ASSERT_TRUE(waitUntil([&] { return viewDrawn(); }, std::chrono::seconds(20)))
          << page()->view()->state().placeholderText().toStdString();
      const QString file = QStringLiteral("interactive-%1-%2").arg(name, mode == core::AppThemeMode::dark ? "dark" : "light");
      save(dir, file);
      // The panels lie inside the page, clear of each other.
      auto* left = byKey(page(), QStringLiteral("interactive.left-panel"));
      auto* right = byKey(page(), QStringLiteral("interactive.right-panel"));
      ASSERT_NE(left, nullptr);
      ASSERT_NE(right, nullptr);
      const QRect leftBox(left->mapTo(page(), QPoint(0, 0)), left->size());
      const QRect rightBox(right->mapTo(page(), QPoint(0, 0)), right->size());
      EXPECT_FALSE(leftBox.intersects(rightBox)) << file.toStdString();
      const InteractiveWorkspaceMetrics metrics = page()->workspaceMetrics();
      if (name != QLatin1String("narrow")) {
        EXPECT_EQ(leftBox.left(), metrics.margin) << file.toStdString();
        EXPECT_EQ(leftBox.width(), metrics.leftPanelWidth) << file.toStdString();
        EXPECT_EQ(rightBox.width(), metrics.rightPanelWidth) << file.toStdString();
        EXPECT_EQ(page()->width() - rightBox.right() - 1, metrics.margin) << file.toStdString();
        EXPECT_EQ(rightBox.bottom() + 1, page()->height() - metrics.bottomInset) << file.toStdString();
      } else {
        EXPECT_NE(byKey(page(), QStringLiteral("arm.workspace.narrow")), nullptr);
        EXPECT_TRUE(byKey(page(), QStringLiteral("arm.workspace.narrow"))->isVisible());
      }
    }
  }
}

// The gizmo stands on the arm's tool before the drag, and after it the arm's tool stands where the
// gizmo was dragged: both moved together, in each theme.
TEST_F(InteractivePageShotTest, BeforeAndAfterADragOnTheXHandle) {
  const QDir dir = pictureDir();
  ASSERT_NO_FATAL_FAILURE(openEnabledPage(QSize(1280, 800)));
  core::Arm3DViewState& view = page()->view()->state();
  // The scene position of the arm's tool as the controller reports it.
  const auto toolInScene = [&] {
    const core::Pose pose = *container().read(core::activeEndEffectorPoseProvider);
    return core::baseToScenePosition({pose.x, pose.y, pose.z});
  };
  const auto gizmoOnTool = [&](double tolerance) {
    core::ArmGizmo* gizmo = core::arm3DViewGizmo(view);
    if (gizmo == nullptr || !container().read(core::activeEndEffectorPoseProvider)) return false;
    const platform::scene::Vector3 at = gizmo->target()->position;
    const core::Vec3d tool = toolInScene();
    return std::abs(at.x - tool[0]) < tolerance && std::abs(at.y - tool[1]) < tolerance && std::abs(at.z - tool[2]) < tolerance;
  };
  // Every time the arm stopped counting as operational, with why (printed when the drag fails).
  QStringList lapses;
  auto statusWatch = container().listen(core::armSessionStatusByArmIdProvider, [&](const core::ByArmId<core::ArmSessionStatus>& all) {
    for (const auto& [armId, status] : all) {
      if (status.phase != core::ArmConnectionPhase::operational || !status.motionReady) lapses << status.reason;
    }
  });
  for (const core::AppThemeMode mode : {core::AppThemeMode::light, core::AppThemeMode::dark}) {
    const QString theme = mode == core::AppThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
    SCOPED_TRACE(theme.toStdString());
    container().notifier(core::appThemeModeProvider).set(mode);
    settle();
    std::optional<platform::ordered_json> x;
    ASSERT_TRUE(waitUntil([&] { return viewDrawn() && (x = testing_support::verifiedGizmoHandle(view, "X")).has_value(); },
                          std::chrono::seconds(20)))
        << "no X handle to drag";
    ASSERT_TRUE(gizmoOnTool(0.002)) << "the gizmo does not stand on the arm's tool";
    const core::Vec3d toolBefore = toolInScene();
    save(dir, QStringLiteral("interactive-drag-before-") + theme);
    // The 3D view alone (the status bar's rate changes between any two grabs of the window).
    QWidget* display = view._viewer->display();
    const QImage before = display->grab().toImage();

    // A drag that starts while the gizmo's previous stop still runs sends nothing: wait it out.
    core::ArmGizmo* gizmo = core::arm3DViewGizmo(view);
    ASSERT_NE(gizmo, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !gizmo->stopping(); }, std::chrono::seconds(10)));
    ASSERT_TRUE(testing_support::dragGizmoHandle(view, *x, 6.0, 10)) << "the press at the verified point missed the handle";
    // Where the cube was let go: the arm's tool must end there, not the cube back on the tool.
    const platform::scene::Vector3 cube = gizmo->target()->position;
    ASSERT_GT(std::abs(double(cube.x) - toolBefore[0]), 0.01)
        << "the cube did not stay where it was dragged; refused: "
        << gizmo->lastRejection().value_or(QStringLiteral("(nothing)")).toStdString()
        << "; the arm's lapses: " << lapses.join(QLatin1Char(',')).toStdString();
    ASSERT_TRUE(waitUntil([&] {
      const core::Vec3d tool = toolInScene();
      return std::abs(tool[0] - cube.x) < 0.003 && std::abs(tool[1] - cube.y) < 0.003 && std::abs(tool[2] - cube.z) < 0.003;
    }, std::chrono::seconds(20)))
        << "the arm did not follow the gizmo";
    ASSERT_TRUE(gizmoOnTool(0.003)) << "the gizmo does not stand on the arm's tool after the move";
    const core::Vec3d toolAfter = toolInScene();
    EXPECT_GT(std::abs(toolAfter[0] - toolBefore[0]), 0.01) << "the drag moved the tool less than 1 cm along x";
    EXPECT_NEAR(toolAfter[1], toolBefore[1], 0.003);
    EXPECT_NEAR(toolAfter[2], toolBefore[2], 0.003);
    ASSERT_TRUE(waitUntil([&] { return viewDrawn(); }, std::chrono::seconds(20)));
    save(dir, QStringLiteral("interactive-drag-after-") + theme);
    EXPECT_NE(display->grab().toImage(), before) << "the 3D view's picture did not change";
  }
  // 释放 leaves the arm where it was dragged.
  click(byKey(page(), QStringLiteral("interactive-arm-enable-button")));
  ASSERT_TRUE(waitUntil([&] { return !page()->state().busy() && !page()->state().motionAllowed(); }));
}

// The shell's disconnect with the page on screen: the arm is parked and disabled, the page goes
// with the connection, and the arm's manual-control state does not outlive its link.
TEST_F(InteractivePageShotTest, TheShellsDisconnectFromTheEnabledPage) {
  ASSERT_NO_FATAL_FAILURE(openEnabledPage(QSize(1280, 800)));
  const QString key = *container().read(core::activeArmResourceKeyProvider);
  ASSERT_TRUE(container().read(core::armManualControlStatesProvider).contains(key));
  platform::detach(shell->disconnectRobot(), QStringLiteral("test disconnect"));
  ASSERT_TRUE(waitUntil([&] { return shell->isDisconnectFlowRunning(); }));
  ASSERT_TRUE(waitUntil([&] { return !shell->isDisconnectFlowRunning(); }, std::chrono::seconds(30)));
  settle();
  EXPECT_TRUE(shell->connectedRobotTargets().empty());
  EXPECT_EQ(page(), nullptr);
  EXPECT_EQ(arms.sim->arm(0).enabledState(), "DISABLED");
  EXPECT_FALSE(container().read(core::armManualControlStatesProvider).contains(key))
      << "the arm would come back shown as enabled by the page";
}

}  // namespace
}  // namespace shell_test
