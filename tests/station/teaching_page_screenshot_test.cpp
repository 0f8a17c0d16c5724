// Pictures of the teaching page in the real shell for review, connected to the simulated
// controller: both themes and the three size classes, idle, recording while a scripted hand
// guides the arm, a selected trajectory drawn over the arm, and a replay. They are saved in the
// test output folder ("teaching-page"); under a real X server (platform xcb) the screen as well.

#include "core/screens/teaching/trajectory_teaching_screen.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "platform/async/detach.h"
#include "platform/testing/test_support.h"
#include "tests/station/shell_sim_fixture.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>

namespace shell_test {
namespace {

using testing_support::runTask;
using testing_support::waitUntil;

using TeachingPageScreenshotTest = ShellSimTest;

TEST_F(TeachingPageScreenshotTest, EveryStateInBothThemesAndEveryClass) {
  QDir dir = testing_support::artefactDir();
  dir.mkpath(QStringLiteral("teaching-page"));
  dir.cd(QStringLiteral("teaching-page"));
  makeShell(QSize(1440, 900));
  runTask(arms.connectArm(container(), 0));
  ASSERT_TRUE(waitUntil([&] { return container().read(core::activeJointStatesProvider).size() == 6; }));
  settle();
  click(byKey(shell, navigationKey(ControlAppTab::teaching)));
  settle();
  TrajectoryTeachingScreen* page = nullptr;
  const auto current = [&] {
    page = qobject_cast<TrajectoryTeachingScreen*>(shell->currentPage());
    return page != nullptr;
  };
  ASSERT_TRUE(waitUntil(current));
  arms.sim->guideByHand(0, {{0.5, -0.2, 0.6, 0.3, -0.4, 0.2}, {-0.3, -0.5, 0.9, -0.2, -0.3, -0.1}}, 0.5, true);
  const auto drawn = [&] {
    if (core::Arm3DView* view = page->view()) {
      waitUntil([&] {
        const core::Arm3DViewState& s = view->state();
        return s._viewer && s.mounted() && s.renderCount > 0;
      }, std::chrono::seconds(20));
      testing_support::spinFor(std::chrono::milliseconds(300));
    }
  };

  struct Scene {
    QString name;
    std::function<void()> set;
    std::function<bool()> ready;
  } scenes[] = {
      {"idle", [&] {}, [&] { return !page->state().recording(); }},
      {"recording",
       [&] { platform::detach(page->state()._startTeaching()); },
       [&] { return page->state().recording() && page->state().recordedFrames().size() > 40; }},
      {"selected",
       [&] {
         platform::detach(page->state()._stopTeaching());
         ASSERT_TRUE(waitUntil([&] { return page->saveDialogOpen(); }, std::chrono::seconds(10)));
         // The dialog's 保存 under the offered name.
         for (auto* overlay : shell->window()->findChildren<LumaverilDialogOverlay*>()) {
           if (auto* save = overlay->findChild<QAbstractButton*>(QStringLiteral("teaching.save"))) click(save);
         }
         ASSERT_TRUE(waitUntil([&] { return !page->saveDialogOpen(); }));
         page->state().selectTrajectory(0);
       },
       [&] { return page->state().selectedIndex().has_value() && !page->state().teachingStopping(); }},
      {"replay",
       [&] { platform::detach(page->state()._startReplay()); },
       [&] { return page->state().replaying(); }},
  };
  const struct {
    const char* name;
    QSize size;
    TeachingSizeClass sizeClass;
  } classes[] = {{"wide", {1440, 900}, TeachingSizeClass::wide},
                 {"normal", {1100, 800}, TeachingSizeClass::normal},
                 {"compact", {900, 760}, TeachingSizeClass::compact}};
  for (const core::AppThemeMode mode : {core::AppThemeMode::dark, core::AppThemeMode::light}) {
    container().notifier(core::appThemeModeProvider).set(mode);
    const bool dark = mode == core::AppThemeMode::dark;
    for (const Scene& scene : scenes) {
      shell->resize(1440, 900);
      settle();
      ASSERT_TRUE(waitUntil(current));
      scene.set();
      ASSERT_TRUE(waitUntil(scene.ready, std::chrono::seconds(15))) << scene.name.toStdString();
      for (const auto& sizeClass : classes) {
        shell->resize(sizeClass.size);
        settle();
        ASSERT_TRUE(waitUntil(current));
        drawn();
        EXPECT_EQ(page->workspaceMetrics().sizeClass, sizeClass.sizeClass) << sizeClass.name;
        // Both panels lie inside the page.
        for (const char* panel : {"teaching.left-panel", "teaching.right-panel"}) {
          QWidget* w = byKey(page, QString::fromLatin1(panel));
          ASSERT_NE(w, nullptr);
          const QRect inPage(w->mapTo(page, QPoint()), w->size());
          if (w->isVisible() && !inPage.isEmpty()) {
            EXPECT_TRUE(page->rect().contains(inPage) || page->findChild<QWidget*>(QStringLiteral("arm.workspace.narrow")))
                << panel << " " << sizeClass.name;
          }
        }
        const QString name = QStringLiteral("%1-%2-%3").arg(scene.name, QString::fromLatin1(sizeClass.name),
                                                            dark ? QStringLiteral("dark") : QStringLiteral("light"));
        ASSERT_TRUE(shell->grab().toImage().save(dir.filePath(name + QStringLiteral(".png"))));
        if (QGuiApplication::platformName() == QLatin1String("xcb")) {
          shell->screen()->grabWindow(0).save(dir.filePath(name + QStringLiteral("-screen.png")));
        }
      }
    }
    // Back to idle for the next theme.
    platform::detach(page->state()._stopReplay());
    ASSERT_TRUE(waitUntil([&] { return !page->state().anyReplayPhase(); }, std::chrono::seconds(10)));
    page->state()._deleteTrajectory(0);
  }
  arms.sim->guideByHand(0, {});
}

}  // namespace
}  // namespace shell_test
