// The point-cloud view as the operator sees it, rendered on llvmpipe and grabbed with its panels:
// a grasp-sized coloured scene with the cluster, the fit frame with a ghost gripper and the arm,
// in both themes; and the error placeholder in both themes.

#include "tests/core/point_cloud_view/point_cloud_view_fixture.h"

#include "tests/support/golden_image.h"

#include <QAbstractButton>
#include <QDir>
#include <QTest>

#include <cstdlib>

namespace core::testing {
namespace {

using testing_support::waitUntil;

QImage grabbed(QWidget& widget) { return widget.grab().toImage().convertToFormat(QImage::Format_RGB32); }


TEST_F(PointCloudViewTest, TheGraspSceneInBothThemes) {
  container().notifier(testJoints).set(jointPositions({0.2, -0.3, 0.6, 0.0, 0.5, 0.0}));
  container().notifier(testConfig).set(gripperConfig(GripperModel::standardParallel));
  for (const bool dark : {false, true}) {
    LumaverilThemeMode::instance().setBrightness(dark ? LumaverilBrightness::dark : LumaverilBrightness::light);
    SceneFrameOverlay grasp;
    grasp.label = QStringLiteral("抓取位姿");
    grasp.poseMatrix = PoseMatrixRows{{0, 0, 1, 0.5}, {0, 1, 0, 0.05}, {-1, 0, 0, 0.16}, {0, 0, 0, 1}};
    grasp.color = 0xFF3B82F6;
    grasp.showGhostGripper = true;
    grasp.gripperWidthMm = 50;
    PointCloudSceneViewParams p = params();
    p.clusterPath = path("cluster.ply");
    p.fitMatrix = blockFitMatrix();
    p.overlayFrames = {grasp};
    p.showArmModel = true;
    makeView({560, 360}, p);
    onCanvas();
    ASSERT_TRUE(ready());
    ASSERT_TRUE(waitUntil([&] { return state()._armModel && points(PointCloudSource::cluster); }, std::chrono::seconds(20)));
    // The legend opened in the light picture, closed in the dark one.
    if (!dark) QTest::mouseClick(view->findChild<QAbstractButton*>(PointCloudSceneView::kLegendHeaderKey), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return view->legendExpanded() == !dark; }));
    ASSERT_TRUE(idle());
    EXPECT_EQ(state()._overlayGroups.size(), 2u);

    const QImage rendered = frame();
    // The scene's colours: the dark backdrop in a corner, the amber cluster, the file colours of the table.
    EXPECT_TRUE(testing_support::coloursNear(rendered.pixelColor(rendered.width() - 3, 3), QColor(0x02, 0x06, 0x17), 6));
    int amber = 0, table = 0;
    for (int y = 0; y < rendered.height(); y += 2) {
      for (int x = 0; x < rendered.width(); x += 2) {
        const QColor c = rendered.pixelColor(x, y);
        amber += (c.red() > 200 && c.green() > 120 && c.green() < 190 && c.blue() < 80) ? 1 : 0;
        // The table's warm greys as the file has them: red 110-170, green 12 and blue 30 below it.
        table += (c.red() >= 105 && c.red() <= 175 && std::abs(c.green() - (c.red() - 12)) <= 3 &&
                  std::abs(c.blue() - (c.red() - 30)) <= 3)
                     ? 1
                     : 0;
      }
    }
    EXPECT_GT(amber, 60);
    EXPECT_GT(table, 400);

    const QString name = dark ? QStringLiteral("grasp_scene_dark.png") : QStringLiteral("grasp_scene_light.png");
    const QImage picture = grabbed(*view);
    testing_support::expectMatchesGolden(picture, QStringLiteral(POINT_CLOUD_VIEW_GOLDEN_DIR), name);
    view.reset();
    EXPECT_TRUE(waitUntil([] { return LinuxArmViewer::sharedRegistry()->producerCount() == 0; }));
  }
}

TEST_F(PointCloudViewTest, TheErrorPlaceholderInBothThemes) {
  for (const bool dark : {false, true}) {
    LumaverilThemeMode::instance().setBrightness(dark ? LumaverilBrightness::dark : LumaverilBrightness::light);
    PointCloudSceneViewParams p = params();
    p.clusterPath = QStringLiteral("/nonexistent/cluster.ply");
    makeView({420, 240}, p);
    onCanvas();
    ASSERT_TRUE(waitUntil([&] { return view->placeholderIsError(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(waitUntil([&] { return !state()._reloadInFlight; }));
    const QString name = dark ? QStringLiteral("error_dark.png") : QStringLiteral("error_light.png");
    testing_support::expectMatchesGolden(grabbed(*view), QStringLiteral(POINT_CLOUD_VIEW_GOLDEN_DIR), name);
    view.reset();
  }
}

}  // namespace
}  // namespace core::testing
