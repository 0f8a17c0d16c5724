// Pictures of the teaching page in the real shell for review, connected to the simulated
// controller: both themes and the three size classes, idle, recording while a scripted hand
// guides the arm, a selected trajectory drawn over the arm, and a replay. They are saved in the
// test output folder ("teaching-page"); under a real X server (platform xcb) the screen as well.

#include "core/screens/teaching/trajectory_teaching_screen.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dot_matrix_clock.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "platform/async/detach.h"
#include "platform/testing/test_support.h"
#include "tests/station/shell_sim_fixture.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QImage>
#include <QMap>
#include <QScreen>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

namespace shell_test {
namespace {

using testing_support::runTask;
using testing_support::waitUntil;

using TeachingPageScreenshotTest = ShellSimTest;

// Relative luminance and contrast ratio of two colours, as the accessibility guidelines define them.
double teachingLuminance(const QColor& c) {
  const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double teachingContrast(const QColor& a, const QColor& b) {
  const double la = teachingLuminance(a);
  const double lb = teachingLuminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// What lies beneath a text in the picture: the most frequent colour of its box (the glyphs are
// the minority), averaged over that colour's pixels.
QColor teachingBackgroundIn(const QImage& image, const QRect& box) {
  std::map<int, std::pair<int, std::array<double, 3>>> bins;
  for (int y = box.top(); y <= box.bottom(); ++y) {
    for (int x = box.left(); x <= box.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      auto& [count, sum] = bins[(c.red() >> 4) << 8 | (c.green() >> 4) << 4 | (c.blue() >> 4)];
      ++count;
      sum[0] += c.red();
      sum[1] += c.green();
      sum[2] += c.blue();
    }
  }
  const auto most = std::max_element(bins.begin(), bins.end(),
                                     [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
  const auto& [count, sum] = most->second;
  return QColor(int(sum[0] / count), int(sum[1] / count), int(sum[2] / count));
}

// The texts of `page` (labels, paragraphs, the clock) whose ink against what the picture shows
// beneath them stays under 4.5:1.
QStringList teachingLowContrastTexts(QWidget* shell, QWidget* page, const QImage& image) {
  const double dpr = image.devicePixelRatio();
  QStringList low;
  for (QWidget* w : page->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(shell) || w->width() < 4 || w->height() < 4) continue;
    QColor ink;
    QString text;
    if (auto* label = qobject_cast<LumaverilLabel*>(w)) {
      ink = label->currentColor();
      text = label->text();
    } else if (auto* paragraph = qobject_cast<LumaverilParagraph*>(w)) {
      ink = paragraph->currentColor();
      text = paragraph->text();
    } else if (auto* clock = qobject_cast<LumaverilDotMatrixClock*>(w)) {
      ink = clock->color();
      text = clock->text();
    } else {
      continue;
    }
    if (text.trimmed().isEmpty()) continue;
    const QRect inShell(w->mapTo(shell, QPoint(0, 0)), w->size());
    const QRect box = QRect(QPoint(int(inShell.left() * dpr), int(inShell.top() * dpr)),
                            QSize(int(inShell.width() * dpr), int(inShell.height() * dpr)))
                          .intersected(image.rect());
    if (box.width() < 4 || box.height() < 4) continue;
    const QColor beneath = teachingBackgroundIn(image, box);
    const double ratio = teachingContrast(ink, beneath);
    if (ratio < 4.5) {
      low << QStringLiteral("%1 %2 on %3: %4").arg(text.left(20), ink.name(), beneath.name()).arg(ratio, 0, 'f', 2);
    }
  }
  return low;
}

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
  // The view drawn at the last theme change and its frames then: the picture waits for a frame of
  // the theme shown (glass over a frame of the other theme reads as neither).
  core::Arm3DView* viewAtTheme = nullptr;
  int rendersAtTheme = 0;
  QMap<QString, int> capturesAtTheme;
  const auto drawn = [&] {
    if (core::Arm3DView* view = page->view()) {
      waitUntil([&] {
        const core::Arm3DViewState& s = view->state();
        const bool newFrame = view != viewAtTheme || s.renderCount > rendersAtTheme;
        return s._viewer && s.mounted() && s.renderCount > 0 && newFrame;
      }, std::chrono::seconds(20));
      testing_support::spinFor(std::chrono::milliseconds(300));
      // The glass panels have taken their backdrop again since the theme changed.
      for (const char* key : {"teaching.left-panel", "teaching.right-panel"}) {
        auto* glass = qobject_cast<LumaverilGlassSurface*>(byKey(page, QString::fromLatin1(key)));
        if (glass == nullptr || !glass->isVisible()) continue;
        const int before = capturesAtTheme.value(QString::fromLatin1(key), -1);
        waitUntil([&] { return glass->backdropCaptureCount() > before; }, std::chrono::seconds(10));
      }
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
    viewAtTheme = page->view();
    rendersAtTheme = viewAtTheme != nullptr ? viewAtTheme->state().renderCount : 0;
    capturesAtTheme.clear();
    for (const char* key : {"teaching.left-panel", "teaching.right-panel"}) {
      if (auto* glass = qobject_cast<LumaverilGlassSurface*>(byKey(page, QString::fromLatin1(key)))) {
        capturesAtTheme[QString::fromLatin1(key)] = glass->backdropCaptureCount();
      }
    }
    container().notifier(core::appThemeModeProvider).set(mode);
    const bool dark = mode == core::AppThemeMode::dark;
    for (const Scene& scene : scenes) {
      // A size of its own first: the glass takes its backdrop again (it keeps the one taken at the
      // theme change, before the 3D view's first frame of the new theme, until it moves; left to
      // the glass surface's owner).
      shell->resize(1400, 880);
      settle();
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
        const QImage picture = shell->grab().toImage().convertToFormat(QImage::Format_RGB32);
        ASSERT_TRUE(picture.save(dir.filePath(name + QStringLiteral(".png"))));
        // Every text of the page stands out from what lies beneath it.
        const QStringList low = teachingLowContrastTexts(shell, page, picture);
        EXPECT_TRUE(low.isEmpty()) << name.toStdString() << ": " << low.join(QStringLiteral("; ")).toStdString();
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

// Glass over the 3D view takes its backdrop at a theme change, while the view still shows its
// frame of the old theme: it takes it again once the view's frames of the new theme have come,
// without anything moving (the panels kept the dark backdrop after a switch back to light).
TEST_F(TeachingPageScreenshotTest, AfterAThemeChangeThePanelsTakeTheViewsNewFrameAsBackdrop) {
  makeShell(QSize(1440, 900));
  container().notifier(core::appThemeModeProvider).set(core::AppThemeMode::light);
  runTask(arms.connectArm(container(), 0));
  ASSERT_TRUE(waitUntil([&] { return container().read(core::activeJointStatesProvider).size() == 6; }));
  settle();
  click(byKey(shell, navigationKey(ControlAppTab::teaching)));
  settle();
  TrajectoryTeachingScreen* page = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    page = qobject_cast<TrajectoryTeachingScreen*>(shell->currentPage());
    return page != nullptr && page->view() != nullptr && page->view()->state().renderCount > 0;
  }));
  auto* panel = qobject_cast<LumaverilGlassSurface*>(byKey(page, QStringLiteral("teaching.left-panel")));
  ASSERT_NE(panel, nullptr);
  // A spot of the panel's own glass: its inside, just above its bottom edge.
  const auto glassColour = [&] {
    const QImage picture = shell->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QPoint spot = panel->mapTo(shell, QPoint(panel->width() / 2, panel->height() - 6));
    return teachingBackgroundIn(picture, QRect(spot - QPoint(20, 2), QSize(40, 4)));
  };
  // The view's frames after `count`, then a rest for the glass.
  const auto framesAfter = [&](int count) {
    EXPECT_TRUE(waitUntil([&] { return page->view()->state().renderCount > count; }, std::chrono::seconds(20)));
    testing_support::spinFor(std::chrono::milliseconds(800));
  };
  framesAfter(0);
  const QColor light = glassColour();
  for (const core::AppThemeMode mode : {core::AppThemeMode::dark, core::AppThemeMode::light}) {
    const int rendered = page->view()->state().renderCount;
    container().notifier(core::appThemeModeProvider).set(mode);
    framesAfter(rendered);
  }
  const QColor again = glassColour();
  const int apart = std::max({std::abs(light.red() - again.red()), std::abs(light.green() - again.green()),
                              std::abs(light.blue() - again.blue())});
  EXPECT_LE(apart, 12) << "light " << light.name().toStdString() << ", after dark and back " << again.name().toStdString();
}

}  // namespace
}  // namespace shell_test
