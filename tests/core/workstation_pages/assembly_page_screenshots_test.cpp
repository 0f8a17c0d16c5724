// Pictures of the assembly page for review, in both themes, wide and narrow: before any step,
// with a plan drawn in the 3D view (the scene, the chosen cluster and the plan's frames), with
// an error, with a plan the arm cannot finish, and after a run whose review was refused. Under a
// virtual X server (platform xcb) the window as the screen shows it as well. They land in the
// test output's "assembly-page" folder.

#include "tests/core/workstation_pages/assembly_page_fixture.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view.h"

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

namespace assembly_page {
namespace {

class AssemblyPageScreenshots : public AssemblyPageTest {
 protected:
  void shoot(const QString& name) {
    for (const bool dark : {false, true}) {
      LumaverilThemeMode::instance().setBrightness(dark ? LumaverilBrightness::dark : LumaverilBrightness::light);
      settleFor(150ms);
      const QString file = dir.filePath(name + (dark ? QStringLiteral("-dark") : QStringLiteral("-light")));
      ASSERT_TRUE(page->grab().toImage().save(file + QStringLiteral(".png")));
      if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        page->screen()->grabWindow(page->winId()).save(file + QStringLiteral("-screen.png"));
      }
    }
  }
  // The loop turns in real time while the simulator stands (the 3D view renders meanwhile).
  void settleFor(std::chrono::milliseconds duration) { testing_support::spinFor(duration); }
  void scrollTo(const QString& key) {
    auto* body = byKey<QScrollArea>(page.get(), QStringLiteral("assembly.body"));
    QWidget* card = byKey(page.get(), key);
    body->verticalScrollBar()->setValue(card->mapTo(body->widget(), QPoint()).y());
    settleFor(50ms);
  }

  QDir dir = [] {
    QDir d = testing_support::artefactDir();
    d.mkpath(QStringLiteral("assembly-page"));
    d.cd(QStringLiteral("assembly-page"));
    return d;
  }();
};

TEST_F(AssemblyPageScreenshots, APlanInTheThreeDViewInBothThemesWideAndNarrow) {
  connectArm();
  open(QSize(1280, 1500), true);
  shoot(QStringLiteral("01-fresh-wide"));
  quickScanInputs();
  run(QStringLiteral("assembly.one-click"));
  ASSERT_TRUE(state().selectedCandidate());
  core::PointCloudSceneView* view = page->sceneView();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(waitUntil([&] { return view->placeholderText().isEmpty(); }, 60s));
  settleFor(1500ms);
  shoot(QStringLiteral("02-plan-wide"));
  page->resize(900, 1700);
  settleFor(800ms);
  shoot(QStringLiteral("03-plan-narrow"));
  scrollTo(QStringLiteral("assembly.card.workflow"));
  shoot(QStringLiteral("04-plan-narrow-workflow"));
  page->resize(480, 1600);
  settleFor(800ms);
  shoot(QStringLiteral("05-plan-mobile"));
  ASSERT_EQ(service->execute(QStringLiteral("assembly planner off")), QStringLiteral("ok"));
  page->resize(1280, 1500);
  run(QStringLiteral("assembly.one-click"));
  settleFor(300ms);
  shoot(QStringLiteral("06-error-wide"));
  // A plan the arm cannot finish: shown with its refusal, "执行" closed.
  ASSERT_EQ(service->execute(QStringLiteral("assembly planner on")), QStringLiteral("ok"));
  fault(kPlanPath + QStringLiteral(" set selectedPlan.retreatPose.matrix [[1,0,0,1e308],[0,1,0,0],[0,0,1,0.2],[0,0,0,1]]"));
  run(QStringLiteral("assembly.one-click"));
  ASSERT_TRUE(state().planRefusal());
  settleFor(1500ms);
  shoot(QStringLiteral("07-plan-refused-wide"));
  // A run whose review was refused: the run's notice with the review's failure below it.
  service->clearFaults(kPlanPath);
  run(QStringLiteral("assembly.one-click"));
  fault(kPlanPath + QStringLiteral(" set selectedPlan.gripperWidthMm 100"));
  run(QStringLiteral("assembly.execute"), 300s);
  ASSERT_TRUE(state().notice() && state().notice()->contains(QStringLiteral("抓前复核失败")));
  scrollTo(QStringLiteral("assembly.banner.notice"));
  shoot(QStringLiteral("08-review-refused-wide"));
  page->resize(1024, 700);
  settleFor(800ms);
  scrollTo(QStringLiteral("assembly.banner.notice"));
  shoot(QStringLiteral("09-review-refused-smallest"));
}

}  // namespace
}  // namespace assembly_page
