// Pictures of the grasp page for review, in both themes: before any step, busy, after each step,
// with an error, narrow and wide. Under a virtual X server (platform xcb) the window as the
// screen shows it as well. They land in the test output's "point-cloud-grasp" folder.

#include "tests/core/point_cloud_grasp/grasp_page_fixture.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view.h"
#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view_state.h"

#include <QAbstractButton>

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

namespace grasp_page {
namespace {

// Adds picture taking to the page fixture. The theme is shared by the whole process, so shoot sets
// it before a picture and leaves it dark afterwards.
class GraspPageScreenshots : public GraspPageTest {
 protected:
  // A failed save ends this helper but not the calling test, which goes on to its next stage.
  void shoot(const QString& name) {
    for (const bool dark : {false, true}) {
      LumaverilThemeMode::instance().setBrightness(dark ? LumaverilBrightness::dark : LumaverilBrightness::light);
      // Lets the event loop repaint the page in the new theme before it is grabbed.
      testing_support::spinFor(120ms);
      const QString file = dir.filePath(name + (dark ? QStringLiteral("-dark") : QStringLiteral("-light")));
      ASSERT_TRUE(page->grab().toImage().save(file + QStringLiteral(".png")));
      if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        // grab() has the widget paint itself, whereas this reads the window from the X server, so
        // the two can differ.
        page->screen()->grabWindow(page->winId()).save(file + QStringLiteral("-screen.png"));
      }
    }
  }
  // Scrolls the list so that the card with `key` is at the top.
  void scrollTo(const QString& key) {
    auto* list = byKey<QScrollArea>(page.get(), QStringLiteral("grasp.list"));
    QWidget* card = byKey(page.get(), key);
    // The position is taken within the scrolled content, so the current scroll offset does not
    // matter: a card 900 pixels down gives 900, limited by the end of the bar.
    list->verticalScrollBar()->setValue(card->mapTo(list->widget(), QPoint()).y());
    testing_support::spinFor(50ms);
  }

  QDir dir = [] {
    QDir d = testing_support::artefactDir();
    // The folder must exist before cd, which leaves the path unchanged when it fails.
    d.mkpath(QStringLiteral("point-cloud-grasp"));
    d.cd(QStringLiteral("point-cloud-grasp"));
    return d;
  }();
};

TEST_F(GraspPageScreenshots, EveryStageInBothThemes) {
  connect();
  open(true, QSize(1180, 1500));
  // The live preview arrives on its own schedule; without this wait the first picture could show
  // an empty viewport.
  ASSERT_TRUE(waitUntil([&] { return page->previewViewport()->showsPicture(); }, 20s));
  shoot(QStringLiteral("01-before-any-step"));

  step(QStringLiteral("grasp.check-service"));
  type(QStringLiteral("grasp.count"), QStringLiteral("4"));
  type(QStringLiteral("grasp.interval"), QStringLiteral("0.1"));
  type(QStringLiteral("grasp.settle"), QStringLiteral("0"));
  step(QStringLiteral("grasp.scan"));
  testing_support::spinFor(500ms);
  shoot(QStringLiteral("02-scanned"));

  PathFault stall;
  stall.kind = PathFault::Kind::stallHead;
  service.addFault(kReconstructPath, stall);
  // Uses press and not step: the stalled answer keeps the page busy, and step would wait up to 60
  // s for it to finish.
  press(QStringLiteral("grasp.reconstruct"));
  shoot(QStringLiteral("03-busy"));
  // The address is edited while the reconstruction is still stalled, and the run then starts again
  // from the health check.
  type(QStringLiteral("grasp.service-url"), service.baseUrl() + QStringLiteral("/"));
  // Needed before the steps run again, or the new reconstruction could stall as well.
  service.clearAllFaults();
  step(QStringLiteral("grasp.check-service"));
  step(QStringLiteral("grasp.scan"));
  step(QStringLiteral("grasp.reconstruct"));
  step(QStringLiteral("grasp.segment"));
  type(QStringLiteral("grasp.model-path"), modelPath());
  step(QStringLiteral("grasp.fit"));
  core::PointCloudSceneView* view = page->sceneView();
  ASSERT_TRUE(waitUntil([&] { return view->placeholderText().isEmpty(); }, 60s));
  testing_support::spinFor(1500ms);
  shoot(QStringLiteral("04-fitted-top"));
  scrollTo(QStringLiteral("grasp.card.workflow"));
  shoot(QStringLiteral("05-fitted-scene"));
  scrollTo(QStringLiteral("grasp.card.results"));
  shoot(QStringLiteral("06-fitted-results"));

  PathFault refuse;
  refuse.kind = PathFault::Kind::status;
  refuse.status = 500;
  refuse.message = "ICP 未收敛：请换一个聚类或模型";
  service.addFault(kFitPath, refuse);
  // step waits for the page to stop being busy and does not look at errors, so it also suits a
  // step that is meant to fail.
  step(QStringLiteral("grasp.fit"));
  scrollTo(QStringLiteral("grasp.card.intro"));
  shoot(QStringLiteral("07-error"));

  page->resize(440, 1500);
  testing_support::spinFor(200ms);
  shoot(QStringLiteral("08-narrow"));
  scrollTo(QStringLiteral("grasp.card.workflow"));
  shoot(QStringLiteral("09-narrow-workflow"));
  page->resize(1600, 1100);
  testing_support::spinFor(200ms);
  // The new width changes the layout, so the card's position has to be worked out again.
  scrollTo(QStringLiteral("grasp.card.intro"));
  shoot(QStringLiteral("10-wide"));
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::dark);
}

// The 3D view after a fit of a 200,000-point scene, the arm reference shown and hidden, the view's
// card at the top of the window.
TEST_F(GraspPageScreenshots, TheFittedSceneWithAndWithoutTheArmReference) {
  // Replaces the 6000 points chosen in SetUp and has to come before the scan.
  service.execute(QStringLiteral("grasp points 200000"));
  connect();
  open(true, QSize(1180, 1000));
  runToTheFit();
  // Failures inside runToTheFit do not end this test by themselves, so the fit is checked here.
  ASSERT_TRUE(state().poseFitResult());
  core::PointCloudSceneView* view = page->sceneView();
  auto* armChip = byKey<QAbstractButton>(page.get(), QStringLiteral("grasp.arm-reference"));
  for (const bool arm : {true, false}) {
    // The chip toggles, so it is clicked only when its state differs from the wanted one.
    if (armChip->isChecked() != arm) click(armChip);
    // An empty placeholder is not enough, as parts of the view load separately. The cluster, the
    // overlays and the arm model's presence must match this pass, with no reload or rendering left
    // to do.
    ASSERT_TRUE(waitUntil([&] {
      const auto& s = view->state();
      return view->placeholderText().isEmpty() && s.cloud(core::PointCloudSource::cluster).points &&
             (s._armModel != nullptr) == arm && !s._overlayGroups.empty() && !s._reloadInFlight &&
             s._sceneRender && !s._sceneRender->needsRender() && !s._sceneRender->busy();
    }, 60s)) << arm;
    scrollTo(QStringLiteral("grasp.card.visualization"));
    testing_support::spinFor(300ms);
    shoot(arm ? QStringLiteral("11-fitted-arm") : QStringLiteral("12-fitted-no-arm"));
  }
}

}  // namespace
}  // namespace grasp_page
