// Pictures of the interactive page in the shell for review, connected to the simulated controller
// over loopback and enabled from the page: both themes and every width class (wide, medium,
// compact, and the stacked layout of a narrow window). They are saved in the test output folder
// ("interactive"); under a real X server (platform xcb) the screen is saved as well.

#include "core/screens/interactive_control_screen.h"
#include "core/widgets/arm_3d_view.h"
#include "core/widgets/arm_3d_view_state.h"
#include "platform/scene/frame_ticker.h"
#include "platform/scene/scene_viewer.h"
#include "platform/testing/test_support.h"
#include "tests/station/shell_sim_fixture.h"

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
};

TEST_F(InteractivePageShotTest, EnabledPageInBothThemesAndEveryWidthClass) {
  QDir dir = testing_support::artefactDir();
  dir.mkpath(QStringLiteral("interactive"));
  dir.cd(QStringLiteral("interactive"));
  makeShell(QSize(1400, 900));
  for (int joint = 1; joint <= 6; ++joint) arms.sim->setJointEnabled(0, joint, false);
  runTask(arms.connectArm(container(), 0));
  ASSERT_TRUE(waitUntil([&] { return container().read(core::activeJointStatesProvider).size() == 6; }));
  click(byKey(shell, navigationKey(ControlAppTab::interaction)));
  settle();
  ASSERT_EQ(shell->currentTab(), ControlAppTab::interaction);
  ASSERT_NE(page(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return page()->state().canControl() && page()->state().jointsComplete(); }));
  click(byKey(page(), QStringLiteral("interactive-arm-enable-button")));
  ASSERT_TRUE(waitUntil([&] { return page()->state().motionAllowed(); }));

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
      ASSERT_TRUE(shell->grab().toImage().save(dir.filePath(file + QStringLiteral(".png"))));
      if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        shell->screen()->grabWindow(0).save(dir.filePath(file + QStringLiteral("-screen.png")));
      }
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

}  // namespace
}  // namespace shell_test
