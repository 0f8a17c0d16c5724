// The view in a real X window (tools/arm_view_demo under xvfb-run), in both themes, with the
// application's own arm models: the arm is drawn over the theme's scene colour.

#include "platform/testing/test_support.h"
#include "tests/support/golden_image.h"
#include "tests/support/xvfb_window.h"

#include <QFile>
#include <QImage>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {

TEST(Arm3DViewWindow, TheArmIsDrawnInARealWindowInBothThemes) {
  const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
  if (xvfbRun.isEmpty()) GTEST_SKIP() << "xvfb-run is not installed (scripts/setup.sh installs the xvfb package)";
  for (const bool dark : {false, true}) {
    const QString shot = testing_support::artefactDir().filePath(dark ? QStringLiteral("arm_view_window_dark.png")
                                                                      : QStringLiteral("arm_view_window_light.png"));
    QFile::remove(shot);
    QStringList args{QStringLiteral("--gripper"), QStringLiteral("--size"), QStringLiteral("640x420"),
                     QStringLiteral("--shot"), shot};
    if (dark) args << QStringLiteral("--dark");
    const testing_support::XvfbRun run = testing_support::runUnderXvfb(xvfbRun, QStringLiteral(ARM_VIEW_DEMO_BIN), args);
    ASSERT_TRUE(run.finished) << "the demo did not finish under xvfb-run";
    const QString& output = run.output;
    ASSERT_EQ(run.exitCode, 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("platform xcb"))) << output.toStdString();
    const QImage image(shot);
    ASSERT_EQ(image.size(), QSize(640, 420)) << output.toStdString();
    const QColor background = dark ? QColor(0x16, 0x19, 0x1D) : QColor(0xF3, 0xF2, 0xEE);
    const QColor corner = image.pixelColor(3, 3);
    EXPECT_TRUE(testing_support::coloursNear(corner, background, 4)) << corner.name().toStdString();
    int arm = 0;
    for (int y = 0; y < image.height(); y += 3) {
      for (int x = 0; x < image.width(); x += 3) {
        // The arm's white shells stand out against the dark theme, its shading against the light.
        const QColor c = image.pixelColor(x, y);
        arm += dark ? (c.lightness() > 150 ? 1 : 0) : (c.lightness() < 200 ? 1 : 0);
      }
    }
    EXPECT_GT(arm, 600) << (dark ? "dark" : "light");
  }
}

}  // namespace
