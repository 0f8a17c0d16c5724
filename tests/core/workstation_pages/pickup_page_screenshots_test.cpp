// Pictures of the print-bed pickup page for review, in both themes: fresh, with a printer that is
// not ready, busy, and with a plan drawn in the 3D view (its seven key frames), wide and narrow.
// Under a virtual X server (platform xcb) the window as the screen shows it as well. They land in
// the test output's "print-bed-pickup" folder.

#include "tests/core/workstation_pages/pickup_page_fixture.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view.h"

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

namespace pickup_page {
namespace {

class PickupPageScreenshots : public PickupPageTest {
 protected:
  void shoot(const QString& name) {
    for (const bool dark : {false, true}) {
      LumaverilThemeMode::instance().setBrightness(dark ? LumaverilBrightness::dark : LumaverilBrightness::light);
      stepUntil([] { return false; }, 300ms);
      const QString file = dir.filePath(name + (dark ? QStringLiteral("-dark") : QStringLiteral("-light")));
      ASSERT_TRUE(page->grab().toImage().save(file + QStringLiteral(".png")));
      if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        page->screen()->grabWindow(page->winId()).save(file + QStringLiteral("-screen.png"));
      }
    }
  }
  void scrollTo(const QString& key) {
    auto* list = byKey<QScrollArea>(page.get(), QStringLiteral("pickup.list"));
    QWidget* card = widget(key);
    list->verticalScrollBar()->setValue(card->mapTo(list->widget(), QPoint()).y());
    settle();
  }

  QDir dir = [] {
    QDir d = testing_support::artefactDir();
    d.mkpath(QStringLiteral("print-bed-pickup"));
    d.cd(QStringLiteral("print-bed-pickup"));
    return d;
  }();
};

TEST_F(PickupPageScreenshots, NotReadyAndPlannedInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(connectArm());
  open(true, QSize(1440, 1100));
  shoot(QStringLiteral("01-fresh-wide"));

  service.execute(QStringLiteral("printer state cooling"));
  service.execute(QStringLiteral("printer bed 58.4"));
  service.execute(QStringLiteral("printer nozzle 131"));
  step(QStringLiteral("pickup.one-click"));
  ASSERT_EQ(text(QStringLiteral("pickup.ready.state")), QStringLiteral("Not Ready"));
  shoot(QStringLiteral("02-not-ready-wide"));

  PathFault stall;
  stall.kind = PathFault::Kind::stallHead;
  service.addFault(kApi + QStringLiteral("mark-ready"), stall);
  press(QStringLiteral("pickup.mark-ready"));
  settle();
  shoot(QStringLiteral("03-busy-wide"));
  page.reset();
  service.clearAllFaults();

  open(true, QSize(1440, 1100));
  step(QStringLiteral("pickup.refresh-catalogs"));
  step(QStringLiteral("pickup.mark-ready"));
  step(QStringLiteral("pickup.one-click"));
  ASSERT_EQ(state().error(), std::nullopt);
  ASSERT_EQ(text(QStringLiteral("pickup.chip.frames")), QStringLiteral("7 个关键帧"));
  core::PointCloudSceneView* view = page->sceneView();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(stepUntil([&] { return view->placeholderText().isEmpty(); }, 60s));
  stepUntil([] { return false; }, 1500ms);
  shoot(QStringLiteral("04-planned-wide"));

  page->resize(560, 1500);
  settle();
  shoot(QStringLiteral("05-planned-narrow-top"));
  scrollTo(QStringLiteral("pickup.card.scene"));
  shoot(QStringLiteral("06-planned-narrow-scene"));
  scrollTo(QStringLiteral("pickup.card.ready"));
  shoot(QStringLiteral("07-planned-narrow-ready"));
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::dark);
}

}  // namespace
}  // namespace pickup_page
