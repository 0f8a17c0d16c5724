// The view in a real X window (tools/point_cloud_view_demo under xvfb-run) with the
// application's own arm model, in both themes: the scene, its cluster and the arm are drawn over
// the view's dark backdrop.

#include "platform/testing/test_support.h"
#include "tests/support/golden_image.h"
#include "tests/support/xvfb_window.h"

#include <QFile>
#include <QImage>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {

// Each theme is a separate run of the demo program, judged by its exit code, its printed output
// and the picture it saves; a missing xvfb-run skips the test instead of failing it.
TEST(PointCloudViewWindow, TheGraspSceneIsDrawnInARealWindowInBothThemes) {
  const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
  if (xvfbRun.isEmpty()) GTEST_SKIP() << "xvfb-run is not installed (scripts/setup.sh installs the xvfb package)";
  for (const bool dark : {false, true}) {
    const QString shot = testing_support::artefactDir().filePath(dark ? QStringLiteral("point_cloud_window_dark.png")
                                                                      : QStringLiteral("point_cloud_window_light.png"));
    // An earlier run's picture is removed first, so a demo that saves nothing ends in a failed
    // size check rather than passing on old pixels.
    QFile::remove(shot);
    QStringList args{QStringLiteral("--cluster"), QStringLiteral("--fit"), QStringLiteral("--arm"),
                     QStringLiteral("--size"), QStringLiteral("640x400"), QStringLiteral("--shot"), shot};
    if (dark) args << QStringLiteral("--dark");
    const testing_support::XvfbRun run =
        testing_support::runUnderXvfb(xvfbRun, QStringLiteral(POINT_CLOUD_VIEW_DEMO_BIN), args);
    ASSERT_TRUE(run.finished) << "the demo did not finish under xvfb-run";
    const QString& output = run.output;
    ASSERT_EQ(run.exitCode, 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("platform xcb"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("placeholder \"\""))) << output.toStdString();
    const QImage image(shot);
    // Stops here on a missing or unreadable file, whose QImage has size 0x0, before any pixel is
    // read.
    ASSERT_EQ(image.size(), QSize(640, 400)) << output.toStdString();
    const QColor corner = image.pixelColor(image.width() - 4, 4);
    EXPECT_TRUE(testing_support::coloursNear(corner, QColor(0x02, 0x06, 0x17), 6)) << corner.name().toStdString();
    // Every second pixel of every second row is sampled, 320 x 200 or 64,000 in all; more than 40
    // must be amber, with red above 200, green from 121 to 189 and blue below 80.
    int amber = 0;
    for (int y = 0; y < image.height(); y += 2) {
      for (int x = 0; x < image.width(); x += 2) {
        const QColor c = image.pixelColor(x, y);
        amber += (c.red() > 200 && c.green() > 120 && c.green() < 190 && c.blue() < 80) ? 1 : 0;
      }
    }
    EXPECT_GT(amber, 40) << (dark ? "dark" : "light");
  }
}

}  // namespace
