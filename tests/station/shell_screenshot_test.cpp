// Pictures of the shell for review, in both themes: the connection tab and a connected control
// page. They are saved in the test output folder ("shell"); under a real X server (platform
// xcb) the screen is saved as well.

#include "core/widgets/control_app_discovery_top_bar.h"
#include "core/widgets/control_app_navigation_dock.h"
#include "core/widgets/control_app_status_bar.h"
#include "platform/testing/test_support.h"
#include "tests/station/shell_test_support.h"

#include <QGuiApplication>
#include <QImage>
#include <QScreen>

namespace shell_test {
namespace {

bool near(const QColor& a, const QColor& b, int tolerance = 6) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

using ShellScreenshotTest = ShellTest;

TEST_F(ShellScreenshotTest, ConnectionTabAndConnectedPagesInBothThemes) {
  QDir dir = testing_support::artefactDir();
  dir.mkpath(QStringLiteral("shell"));
  dir.cd(QStringLiteral("shell"));
  struct Scene {
    QString name;
    ControlAppTab tab;
    QSize size;
    bool connected;
  } scenes[] = {
      {"connection", ControlAppTab::connection, {1200, 800}, false},
      {"joints", ControlAppTab::joints, {1200, 800}, true},
      {"logs", ControlAppTab::logs, {1200, 800}, true},
      {"interaction-compact", ControlAppTab::interaction, {1000, 700}, true},
  };
  makeShell(QSize(1200, 800));
  for (const core::AppThemeMode mode : {core::AppThemeMode::light, core::AppThemeMode::dark}) {
    container().notifier(core::appThemeModeProvider).set(mode);
    const bool dark = mode == core::AppThemeMode::dark;
    const LumaverilThemeTokens& tokens = dark ? LumaverilThemeTokens::dark() : LumaverilThemeTokens::light();
    for (const Scene& scene : scenes) {
      if (scene.connected) {
        connectFakeArm(core::ArmSlot::left, QStringLiteral("SIMARM0001"), QStringLiteral("left_arm"), QStringLiteral("cam-1"));
      } else {
        container().notifier(core::connectedArmsProvider).set({});
        container().notifier(core::connectedArmInstancesProvider).set({});
        container().notifier(core::activeArmIdProvider).set(std::nullopt);
        container().notifier(core::connectionStatusProvider).set(QStringLiteral("未连接"));
      }
      shell->resize(scene.size);
      settle();
      click(byKey(shell, navigationKey(scene.tab)));
      settle();
      ASSERT_EQ(shell->currentTab(), scene.tab) << scene.name.toStdString();
      const QString name = scene.name + (dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
      const QImage image = shell->grab().toImage().convertToFormat(QImage::Format_ARGB32);
      ASSERT_TRUE(image.save(dir.filePath(name + QStringLiteral(".png"))));
      if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        shell->screen()->grabWindow(0).save(dir.filePath(name + QStringLiteral("-screen.png")));
      }
      // The theme is the one chosen (the canvas at the edge); the bars are those of the tab.
      const double dpr = image.devicePixelRatio();
      EXPECT_TRUE(near(image.pixelColor(static_cast<int>(3 * dpr), static_cast<int>(300 * dpr)), tokens.canvas))
          << name.toStdString();
      EXPECT_TRUE(shell->dock()->isVisible());
      EXPECT_EQ(shell->statusBar() != nullptr && shell->statusBar()->isVisible(), scene.connected);
      EXPECT_EQ(shell->discoveryTopBar()->isVisible(), scene.tab == ControlAppTab::connection);
    }
  }
}

}  // namespace
}  // namespace shell_test
