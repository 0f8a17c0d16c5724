// Pictures of the shell for review, in both themes: the connection tab and a connected control
// page. They are saved in the test output folder ("shell"); under a real X server (platform
// xcb) the screen is saved as well.

#include "core/widgets/shell/control_app_discovery_top_bar.h"
#include "core/widgets/shell/control_app_navigation_dock.h"
#include "core/widgets/shell/control_app_status_bar.h"
#include "core/widgets/shell/disconnect_exit_dialogs.h"
#include "platform/async/detach.h"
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
      const bool liveView = scene.tab == ControlAppTab::joints || scene.tab == ControlAppTab::interaction;
      QImage image = shell->grab().toImage().convertToFormat(QImage::Format_ARGB32);
      if (liveView) {
        // The live 3D view's first frame comes after the page shows (seconds later on two busy
        // cores): the shot waits for the studio to be drawn.
        testing_support::waitUntil([&] {
          image = shell->grab().toImage().convertToFormat(QImage::Format_ARGB32);
          const double ratio = image.devicePixelRatio();
          const QColor at = image.pixelColor(static_cast<int>(3 * ratio), static_cast<int>(300 * ratio));
          return (at.lightness() > 128) == !dark;
        }, std::chrono::seconds(30));
      }
      ASSERT_TRUE(image.save(dir.filePath(name + QStringLiteral(".png"))));
      if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        shell->screen()->grabWindow(0).save(dir.filePath(name + QStringLiteral("-screen.png")));
      }
      // The theme is the one chosen (the canvas at the edge); the bars are those of the tab.
      const double dpr = image.devicePixelRatio();
      const QColor edge = image.pixelColor(static_cast<int>(3 * dpr), static_cast<int>(300 * dpr));
      if (liveView) {
        // These pages show the live 3D view's studio behind their panels, light or dark with the theme.
        EXPECT_EQ(edge.lightness() > 128, !dark) << name.toStdString() << " " << edge.name().toStdString();
      } else {
        EXPECT_TRUE(near(edge, tokens.canvas)) << name.toStdString();
      }
      EXPECT_TRUE(shell->dock()->isVisible());
      EXPECT_EQ(shell->statusBar() != nullptr && shell->statusBar()->isVisible(), scene.connected);
      EXPECT_EQ(shell->discoveryTopBar()->isVisible(), scene.tab == ControlAppTab::connection);
    }
  }
}

// The dialogs of the disconnect and exit, each over the shell: whole inside the window, no wider
// than their frames allow.
TEST_F(ShellScreenshotTest, DisconnectAndExitDialogs) {
  QDir dir = testing_support::artefactDir();
  dir.mkpath(QStringLiteral("shell"));
  dir.cd(QStringLiteral("shell"));
  makeShell(QSize(1200, 800));
  struct Scene {
    QString name;
    QString key;
    std::function<void()> open;
    QString closeKey;
  } scenes[] = {
      {"exit-dialog", "shell.exit-dialog", [&] { platform::detach([](QWidget* c) -> QCoro::Task<void> { co_await showExitConfirmationDialog(c, 1); }(shell), "shot"); }, "shell.exit-cancel"},
      {"disconnect-failure", "shell.disconnect-failure",
       [&] {
         platform::detach([](QWidget* c) -> QCoro::Task<void> {
           co_await showDisconnectFailureDialog(c, false, QStringLiteral("停止或失能确认超时，连接已保留。"));
         }(shell), "shot");
       },
       "shell.disconnect-keep"},
      {"force-exit-warning", "shell.force-exit-warning", [&] { platform::detach([](QWidget* c) -> QCoro::Task<void> { co_await showForceExitWarningDialog(c); }(shell), "shot"); }, "shell.force-exit-local-only"},
  };
  for (const Scene& scene : scenes) {
    scene.open();
    settle();
    QWidget* dialog = byKey(shell->window(), scene.key);
    ASSERT_NE(dialog, nullptr) << scene.name.toStdString();
    const QRect inWindow(dialog->mapTo(shell->window(), QPoint(0, 0)), dialog->size());
    EXPECT_TRUE(shell->window()->rect().contains(inWindow)) << scene.name.toStdString();
    EXPECT_LE(dialog->width(), 460) << scene.name.toStdString();
    const QImage image = shell->window()->grab().toImage();
    ASSERT_TRUE(image.save(dir.filePath(scene.name + QStringLiteral(".png"))));
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
      shell->screen()->grabWindow(0).save(dir.filePath(scene.name + QStringLiteral("-screen.png")));
    }
    click(byKey(shell->window(), scene.closeKey));
    settle();
  }
}

}  // namespace
}  // namespace shell_test
