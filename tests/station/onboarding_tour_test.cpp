// The guided tour over the real shell, driven with clicks and keys.

#include "core/widgets/onboarding/lumaveril_onboarding_host.h"

#include "core/widgets/onboarding/lumaveril_onboarding_anchor.h"
#include "platform/async/detach.h"
#include "platform/testing/test_support.h"
#include "tests/station/shell_test_support.h"

#include "core/widgets/shell/control_app_discovery_top_bar.h"
#include "core/widgets/shell/control_app_navigation_dock.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QVariantAnimation>
#include <QDir>
#include <QLabel>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>

namespace {

using core::OnboardingPhase;
using core::OnboardingState;
using namespace shell_test;

// Drives the guided tour through a real shell and compares three views of it: the state in the
// provider, the widgets found by key, and the hole the host reports. Tests build the shell
// themselves with makeShell(), then open the tour from the guide button or, in one case, through
// the automatic start. Each press looks its widget up afresh and lets the shell settle, so the
// next check sees the step that followed. The later tests cover what surrounds the tour: anchors,
// focus, stacking order, accessibility and background motion.
class OnboardingTourTest : public ShellTest {
 protected:
  bool autoStart = false;
  std::vector<platform::Override> overrides() override {
    std::vector<platform::Override> o = ShellTest::overrides();
    // The lambda captures the fixture and reads autoStart when the provider is evaluated, not when
    // this list is built. A test can therefore still change the flag, as long as it does so before
    // makeShell().
    o.push_back(core::onboardingAutoStartProvider.overrideWith([this](platform::Ref&) { return autoStart; }));
    return o;
  }
  OnboardingState tour() { return container().read(core::onboardingProvider); }
  LumaverilOnboardingHost* host() { return shell->findChild<LumaverilOnboardingHost*>(); }
  QWidget* key(const QString& k) { return byKey(shell, k); }
  void press(const QString& k) {
    QWidget* w = key(k);
    // A fatal assertion leaves only this helper, not the calling test. After a missing widget the
    // test runs on, so its next state check usually fails as well.
    ASSERT_NE(w, nullptr) << k.toStdString();
    click(w);
    settle();
  }
  void keyClick(Qt::Key k) {
    // The key goes straight to the host, whichever widget holds the focus. The host must therefore
    // exist when this is called.
    QTest::keyClick(host(), k);
    settle();
  }
  // Into the spotlight steps from the guide button.
  void startSpotlight() {
    press(QStringLiteral("shell.onboarding-guide"));
    // The last number of a dot's key is the zero-based page, so this is the third page. Its next
    // button leaves the welcome phase and lands on spotlight index 0.
    press(QStringLiteral("onboarding.dot.3.2"));
    press(QStringLiteral("onboarding.welcome.next"));
  }
};

TEST_F(OnboardingTourTest, WithAutomaticStartsOffTheGuideButtonStillStarts) {
  makeShell();
  settle();
  EXPECT_FALSE(tour().isActive());
  EXPECT_FALSE(host()->isVisible());
  press(QStringLiteral("shell.onboarding-guide"));
  EXPECT_EQ(tour(), (OnboardingState{OnboardingPhase::welcome, 0, 1, 1}));
  ASSERT_TRUE(host()->isVisible());
  ASSERT_NE(key(QStringLiteral("onboarding.welcome.card")), nullptr);
  EXPECT_EQ(byKey<QLabel>(shell, QStringLiteral("onboarding.welcome.title"))->text(),
            QStringLiteral("欢迎使用 Lumaveril Z8"));
  // The first page has no previous button at all, rather than a disabled one, so the lookup gives
  // null.
  EXPECT_EQ(key(QStringLiteral("onboarding.welcome.prev")), nullptr);
  EXPECT_NE(key(QStringLiteral("onboarding.welcome.body.0")), nullptr);
  // The third dot jumps to page 3, whose button starts the spotlight steps.
  press(QStringLiteral("onboarding.dot.3.2"));
  EXPECT_EQ(tour().index, 2);
  EXPECT_EQ(byKey<QAbstractButton>(shell, QStringLiteral("onboarding.welcome.next"))->text(),
            QStringLiteral("开始界面导览"));
  // From index 2 this goes back one page to index 1, so the skip below is tested from the middle
  // of the welcome pages.
  press(QStringLiteral("onboarding.welcome.prev"));
  EXPECT_EQ(tour().index, 1);
  press(QStringLiteral("onboarding.welcome.skip"));
  EXPECT_FALSE(tour().isActive());
  EXPECT_FALSE(host()->isVisible());
}

TEST_F(OnboardingTourTest, ShowsOnAFirstStartAndNotOnTheNext) {
  autoStart = true;
  makeShell();
  // The automatic start comes some time after the shell is built, so the test waits for it instead
  // of checking at once.
  ASSERT_TRUE(testing_support::waitUntil([&] { return tour().isActive(); }));
  press(QStringLiteral("onboarding.welcome.skip"));
  const QString file = supportFolder.path() + QStringLiteral("/kestrix_gui/onboarding.json");
  // The file must be on disk before the first shell goes away. It is what the second start has to
  // go by, and without this wait the restart could run ahead of the write.
  ASSERT_TRUE(testing_support::waitUntil([&] { return QFile::exists(file); }));
  // The shell goes before the scope is replaced, because it works on the providers of that scope.
  delete shell.data();
  settle();
  // A new scope starts without the provider state of the first run, while autoStart is still true
  // and the support folder is the same. A tour that stays closed now is due to what was stored,
  // not to something left in memory.
  scope = std::make_unique<platform::ProviderScope>(overrides());
  makeShell();
  settle();
  EXPECT_FALSE(tour().isActive());
}

TEST_F(OnboardingTourTest, OnTheConnectionTabTheJointStepsAreSkippedBothWays) {
  makeShell();
  startSpotlight();
  EXPECT_EQ(tour(), (OnboardingState{OnboardingPhase::spotlight, 0, 1, 1}));
  ASSERT_TRUE(host()->spotlightRect().has_value());
  // The hole is the top bar grown by 7.
  const QRect bar(shell->discoveryTopBar()->mapTo(shell, QPoint()), shell->discoveryTopBar()->size());
  // The clipping matters for a bar near the window edge: with its top at y = 3, growing by 7 gives
  // -4, and the intersection with the shell brings it back to 0.
  EXPECT_EQ(host()->spotlightRect()->toAlignedRect(), bar.adjusted(-7, -7, 7, 7).intersected(shell->rect()));
  EXPECT_EQ(byKey<QLabel>(shell, QStringLiteral("onboarding.spotlight.title"))->text(), QStringLiteral("状态与快捷工具"));
  // The mask is a keyed layer of its own, over the shell and under the card.
  shell->grab();
  QWidget* mask = key(QStringLiteral("onboarding.spotlight.mask"));
  ASSERT_NE(mask, nullptr);
  EXPECT_TRUE(mask->isVisibleTo(shell));
  // geometry() is relative to the parent and rect() starts at 0,0, so equality means that the mask
  // starts at the corner and has the full size of the host.
  EXPECT_EQ(mask->geometry(), host()->rect());
  // Steps 1 and 2 point at cards of the joint page, which is not open here. Next therefore goes
  // from 0 to 3, and previous goes from 3 straight back to 0.
  press(QStringLiteral("onboarding.spotlight.next"));
  EXPECT_EQ(tour(), (OnboardingState{OnboardingPhase::spotlight, 3, 1, 1}));
  EXPECT_NE(key(QStringLiteral("onboarding.spotlight.done")), nullptr);
  press(QStringLiteral("onboarding.spotlight.prev"));
  EXPECT_EQ(tour(), (OnboardingState{OnboardingPhase::spotlight, 0, 1, 1}));
  // Going back from the first spotlight step returns to the last welcome page, index 2, and does
  // not end the tour.
  press(QStringLiteral("onboarding.spotlight.prev"));
  EXPECT_EQ(tour(), (OnboardingState{OnboardingPhase::welcome, 2, 1, 1}));
}

TEST_F(OnboardingTourTest, OnTheJointPageTheJointStepsShowItsCards) {
  makeShell(QSize(1400, 900));
  connectFakeArm(core::ArmSlot::left, QStringLiteral("SN-TOUR"), QStringLiteral("arm-tour"));
  settle();
  // The page is changed before the tour starts, because during the tour a click on the dock is
  // taken by the host and would not change the tab.
  press(QStringLiteral("shell.navigation.joints"));
  ASSERT_EQ(shell->currentPage()->objectName(), QStringLiteral("screen.joints"));
  QWidget* modeCard = key(QStringLiteral("joint.mode-safety"));
  QWidget* sideBar = key(QStringLiteral("joint.side-bar"));
  ASSERT_NE(modeCard, nullptr);
  ASSERT_NE(sideBar, nullptr);
  startSpotlight();
  ASSERT_EQ(tour().index, 0);
  // 02: the mode-and-safety card; 03: the joint side bar; each hole is its card grown by 7.
  const auto hole = [&](QWidget* w) {
    return QRect(w->mapTo(shell, QPoint()), w->size()).adjusted(-7, -7, 7, 7).intersected(shell->rect());
  };
  press(QStringLiteral("onboarding.spotlight.next"));
  EXPECT_EQ(tour().index, 1);
  EXPECT_EQ(byKey<QLabel>(shell, QStringLiteral("onboarding.spotlight.title"))->text(), QStringLiteral("先使能，再操控"));
  ASSERT_TRUE(host()->spotlightRect().has_value());
  EXPECT_EQ(host()->spotlightRect()->toAlignedRect(), hole(modeCard));
  press(QStringLiteral("onboarding.spotlight.next"));
  EXPECT_EQ(tour().index, 2);
  EXPECT_EQ(byKey<QLabel>(shell, QStringLiteral("onboarding.spotlight.title"))->text(),
            QStringLiteral("关节索引与 3D 舞台"));
  EXPECT_EQ(host()->spotlightRect()->toAlignedRect(), hole(sideBar));
  press(QStringLiteral("onboarding.spotlight.next"));
  EXPECT_EQ(tour().index, 3);
}

TEST_F(OnboardingTourTest, ADialogHidesTheAnchorsAndGoingOnFinishes) {
  makeShell();
  startSpotlight();
  ASSERT_EQ(tour().index, 0);
  // The dialog's task is detached and not awaited: nothing in this test closes the dialog, and the
  // checks below need it open.
  platform::detach(shell->showLatencyInfoDialog(), QStringLiteral("test dialog"));
  settle();
  // These are the targets of the first and the last step. The joint steps have no cards on this
  // tab, so with both of these gone no step is left to move on to.
  EXPECT_FALSE(OnboardingAnchorRegistry::instance().rect(core::OnboardingTarget::status, host()).has_value());
  EXPECT_FALSE(OnboardingAnchorRegistry::instance().rect(core::OnboardingTarget::dock, host()).has_value());
  // No area of this or a later step is visible any more: the tour ends instead of showing an
  // empty spotlight, and the dialog stays.
  EXPECT_FALSE(tour().isActive());
  EXPECT_FALSE(host()->isVisible());
  EXPECT_NE(byKey(shell, QStringLiteral("lumaveril.dialog.barrier")), nullptr);
}

TEST_F(OnboardingTourTest, HiddenAndTransparentAnchorsDoNotCount) {
  makeShell();
  auto* hidden = new QWidget(shell);
  hidden->setGeometry(10, 10, 50, 50);
  hidden->hide();
  auto* transparent = new QWidget(shell);
  transparent->setGeometry(100, 100, 50, 50);
  auto* effect = new QGraphicsOpacityEffect(transparent);
  effect->setOpacity(0);
  transparent->setGraphicsEffect(effect);
  transparent->show();
  auto* outside = new QWidget(shell);
  outside->setGeometry(5000, 10, 50, 50);
  outside->show();
  // Three anchors for one target, each ruled out for its own reason: a hidden widget, one with
  // opacity 0, and one placed at x = 5000, beyond the shell. With no other candidate the registry
  // has to return no rectangle.
  new LumaverilOnboardingAnchor(core::OnboardingTarget::joints, hidden);
  new LumaverilOnboardingAnchor(core::OnboardingTarget::joints, transparent);
  new LumaverilOnboardingAnchor(core::OnboardingTarget::joints, outside);
  settle();
  EXPECT_FALSE(OnboardingAnchorRegistry::instance().rect(core::OnboardingTarget::joints, host()).has_value());
  auto* visible = new QWidget(shell);
  visible->setGeometry(200, 150, 60, 40);
  visible->show();
  new LumaverilOnboardingAnchor(core::OnboardingTarget::joints, visible);
  // The rectangle is given in the host's coordinates. It equals the geometry set in the shell,
  // which also shows that the host starts at the shell's corner.
  EXPECT_EQ(OnboardingAnchorRegistry::instance().rect(core::OnboardingTarget::joints, host()), QRectF(200, 150, 60, 40));
  effect->setOpacity(0.5);
  // Newest first: the visible one still wins over the older, now visible one.
  EXPECT_EQ(OnboardingAnchorRegistry::instance().rect(core::OnboardingTarget::joints, host()), QRectF(200, 150, 60, 40));
  delete visible;
  // Deleting the widget takes its anchor out of the search. Going from newest to oldest, the one
  // at x = 5000 still does not count, and the next is the widget now at opacity 0.5, at 100,100.
  EXPECT_EQ(OnboardingAnchorRegistry::instance().rect(core::OnboardingTarget::joints, host()), QRectF(100, 100, 50, 50));
}

TEST_F(OnboardingTourTest, KeysDriveTheTourAndClicksDoNotReachTheShell) {
  makeShell();
  // The field gives the keyboard focus a known owner before the tour, so the last check can tell
  // whether the focus came back. The window is activated first because focusWidget() reports only
  // the focus of an active window.
  auto* field = new QLineEdit(shell);
  field->setGeometry(300, 300, 120, 30);
  field->show();
  shell->activateWindow();
  field->setFocus();
  settle();
  QWidget* focusedBefore = QApplication::focusWidget();
  press(QStringLiteral("shell.onboarding-guide"));
  settle();
  EXPECT_TRUE(host()->hasFocus() || host()->isAncestorOf(QApplication::focusWidget()));
  keyClick(Qt::Key_Right);
  EXPECT_EQ(tour().index, 1);
  keyClick(Qt::Key_Return);
  EXPECT_EQ(tour().index, 2);
  keyClick(Qt::Key_Left);
  EXPECT_EQ(tour().index, 1);
  // A key without a meaning in the tour must leave the step as it is.
  keyClick(Qt::Key_A);
  EXPECT_EQ(tour().index, 1);
  // A click on the dock's log entry is taken by the tour.
  const int selected = shell->selectedIndex();
  QWidget* logs = byKey(shell, navigationKey(ControlAppTab::logs));
  ASSERT_NE(logs, nullptr);
  const QPoint at = logs->mapTo(shell, logs->rect().center());
  // QTest delivers a click to the widget it is given, whatever lies above it. Clicking the log
  // entry itself would bypass the tour, so the click goes to the topmost widget at that point,
  // with the position converted to its coordinates.
  QTest::mouseClick(shell->childAt(at), Qt::LeftButton, Qt::NoModifier, shell->childAt(at)->mapFrom(shell, at));
  settle();
  EXPECT_EQ(shell->childAt(at), host());
  EXPECT_EQ(shell->selectedIndex(), selected);
  keyClick(Qt::Key_Escape);
  EXPECT_FALSE(tour().isActive());
  settle();
  EXPECT_EQ(QApplication::focusWidget(), focusedBefore);
}

// The shell lays its bars and dock out again on every resize and rebuild (raising them above the
// page); the tour stays above them: the dock's and the top bar's places still belong to the tour
// and a click there changes no tab.
TEST_F(OnboardingTourTest, AfterTheShellLaysItselfOutAgainTheTourStaysOnTop) {
  makeShell(QSize(1200, 800));
  press(QStringLiteral("shell.onboarding-guide"));
  ASSERT_TRUE(tour().isActive());
  // The sizes grow, shrink and return to the start, so each round is a real resize and lays the
  // shell out again.
  for (const QSize size : {QSize(1300, 820), QSize(1000, 700), QSize(1200, 800)}) {
    shell->resize(size);
    settle();
    const int selected = shell->selectedIndex();
    for (QWidget* part : {static_cast<QWidget*>(byKey(shell, navigationKey(ControlAppTab::logs))),
                          static_cast<QWidget*>(shell->discoveryTopBar())}) {
      ASSERT_NE(part, nullptr);
      const QPoint at = part->mapTo(shell, part->rect().center());
      QWidget* under = shell->childAt(at);
      // Either the host itself or one of its children, such as the card, may lie at this point.
      // Both belong to the tour.
      EXPECT_TRUE(under == host() || host()->isAncestorOf(under))
          << size.width() << " " << (under ? under->metaObject()->className() : "none");
      QTest::mouseClick(under, Qt::LeftButton, Qt::NoModifier, under->mapFrom(shell, at));
      settle();
      EXPECT_EQ(shell->selectedIndex(), selected) << size.width();
    }
  }
}

TEST_F(OnboardingTourTest, ResizingMovesTheHole) {
  // With motion off the hole goes straight to its new place. Otherwise the comparison after the
  // resize could catch it on the way.
  LumaverilMotionOverride still(false);
  makeShell(QSize(1200, 800));
  startSpotlight();
  // On the connection tab this skips the joint steps and lands on index 3, the dock, whose place
  // depends on the window size.
  press(QStringLiteral("onboarding.spotlight.next"));
  ASSERT_EQ(tour().index, 3);
  const QRectF before = *host()->spotlightRect();
  shell->resize(1000, 700);
  settle();
  const QRect dock(shell->dock()->mapTo(shell, QPoint()), shell->dock()->size());
  EXPECT_NE(*host()->spotlightRect(), before);
  EXPECT_EQ(host()->spotlightRect()->toAlignedRect(), dock.adjusted(-7, -7, 7, 7).intersected(shell->rect()));
  // The bubble stays inside the window.
  EXPECT_TRUE(shell->rect().contains(host()->bubble()->geometry()));
}

// What assistive technology walking the window's tree reaches: every object with an interface
// that is not invisible, descending only through those.
QSet<QObject*> reachableByAccessibility(QWidget* window) {
  QSet<QObject*> reached;
  QList<QAccessibleInterface*> todo{QAccessible::queryAccessibleInterface(window)};
  while (!todo.isEmpty()) {
    QAccessibleInterface* item = todo.takeLast();
    // Skipping an item also skips everything below it, since children are only queued further
    // down. A visible button inside an invisible parent therefore counts as unreachable. child()
    // may return null, which is dropped here too.
    if (item == nullptr || !item->isValid() || item->state().invisible) continue;
    // An interface need not have a QObject behind it. Such an item is not recorded, but its
    // children are still visited.
    if (item->object() != nullptr) reached.insert(item->object());
    for (int i = 0; i < item->childCount(); ++i) todo.append(item->child(i));
  }
  return reached;
}

TEST_F(OnboardingTourTest, DuringTheTourOnlyTheTourIsReachableByAccessibility) {
  makeShell();
  QWidget* logs = byKey(shell, navigationKey(ControlAppTab::logs));
  QWidget* guide = byKey(shell, QStringLiteral("shell.onboarding-guide"));
  ASSERT_NE(logs, nullptr);
  ASSERT_NE(guide, nullptr);
  // This is the baseline: the log entry is reachable before the tour, so its absence later is the
  // tour's doing.
  EXPECT_TRUE(reachableByAccessibility(shell).contains(logs));

  press(QStringLiteral("shell.onboarding-guide"));
  QSet<QObject*> reached = reachableByAccessibility(shell);
  EXPECT_FALSE(reached.contains(logs));
  EXPECT_FALSE(reached.contains(guide));
  EXPECT_FALSE(reached.contains(shell->dock()));
  ASSERT_TRUE(reached.contains(host()));
  EXPECT_TRUE(reached.contains(key(QStringLiteral("onboarding.welcome.next"))));
  EXPECT_TRUE(reached.contains(key(QStringLiteral("onboarding.welcome.skip"))));
  EXPECT_FALSE(reached.contains(key(QStringLiteral("onboarding.illustration"))));  // told by the title and text
  QAccessibleInterface* overlay = QAccessible::queryAccessibleInterface(host());
  EXPECT_EQ(overlay->role(), QAccessible::Dialog);
  EXPECT_EQ(overlay->text(QAccessible::Name), QStringLiteral("新手指引"));
  // A dialog opened during the tour stays out of reach too.
  auto* late = new QWidget(shell);
  late->setGeometry(20, 20, 80, 40);
  late->show();
  settle();
  // Hiding the shell's children once at the start would not be enough: this widget was added while
  // the tour was already running.
  EXPECT_FALSE(reachableByAccessibility(shell).contains(late));
  press(QStringLiteral("onboarding.dot.3.2"));
  press(QStringLiteral("onboarding.welcome.next"));
  // The set is a snapshot, so it is collected again after each change of the tour.
  reached = reachableByAccessibility(shell);
  EXPECT_TRUE(reached.contains(key(QStringLiteral("onboarding.spotlight.next"))));
  EXPECT_FALSE(reached.contains(logs));

  keyClick(Qt::Key_Escape);
  ASSERT_FALSE(tour().isActive());
  reached = reachableByAccessibility(shell);
  EXPECT_TRUE(reached.contains(logs));
  EXPECT_TRUE(reached.contains(guide));
  EXPECT_TRUE(reached.contains(late));

  // A host that goes away during the tour gives the shell back too.
  press(QStringLiteral("shell.onboarding-guide"));
  ASSERT_TRUE(tour().isActive());
  ASSERT_FALSE(reachableByAccessibility(shell).contains(logs));
  // The host is deleted with the tour still active, so no regular end of the tour restores the
  // shell here. From this point host() returns null and keyClick() must not be used.
  delete host();
  reached = reachableByAccessibility(shell);
  EXPECT_TRUE(reached.contains(logs));
  EXPECT_TRUE(reached.contains(guide));
}

// Reports the application's state as the platform would, and the foreground again at the end.
class ApplicationStateReport {
 public:
  void set(Qt::ApplicationState state) {
    // Only the signal is sent, and the state that Qt itself keeps does not change. This reaches
    // code that listens to the signal, not code that asks for applicationState().
    emit qApp->applicationStateChanged(state);
    settle();
  }
  // Running in the destructor, this also happens when a failed assertion leaves the test early, so
  // the application is not left reported as in the background.
  ~ApplicationStateReport() { emit qApp->applicationStateChanged(Qt::ApplicationActive); }
};

TEST_F(OnboardingTourTest, MotionStopsWhileTheApplicationIsInTheBackground) {
  // Motion is forced on, so that a stopped animation can only come from the application state.
  LumaverilMotionOverride moving(true);
  ApplicationStateReport application;
  makeShell(QSize(1200, 800));
  application.set(Qt::ApplicationActive);
  press(QStringLiteral("shell.onboarding-guide"));
  QWidget* picture = key(QStringLiteral("onboarding.illustration"));
  ASSERT_NE(picture, nullptr);
  auto* breathing = picture->findChild<QVariantAnimation*>();
  ASSERT_NE(breathing, nullptr);
  EXPECT_EQ(breathing->state(), QAbstractAnimation::Running);
  EXPECT_TRUE(host()->isMotionEnabled());

  for (const Qt::ApplicationState away : {Qt::ApplicationInactive, Qt::ApplicationHidden, Qt::ApplicationSuspended}) {
    application.set(away);
    EXPECT_EQ(breathing->state(), QAbstractAnimation::Stopped) << away;
    EXPECT_FALSE(host()->isMotionEnabled()) << away;
    // Returning to the foreground after each state makes every round start from a running
    // animation, so each of the three states has to stop it by itself.
    application.set(Qt::ApplicationActive);
    EXPECT_EQ(breathing->state(), QAbstractAnimation::Running) << away;
    EXPECT_TRUE(host()->isMotionEnabled()) << away;
  }

  // In the background a spotlight move jumps to its end at once.
  press(QStringLiteral("onboarding.dot.3.2"));
  press(QStringLiteral("onboarding.welcome.next"));
  ASSERT_EQ(tour().index, 0);
  ASSERT_TRUE(host()->spotlightRect().has_value());
  application.set(Qt::ApplicationHidden);
  press(QStringLiteral("onboarding.spotlight.next"));
  ASSERT_EQ(tour().index, 3);
  ASSERT_TRUE(host()->targetRect().has_value());
  // Equality right after the step shows that no animation is under way: the hole is already at the
  // target of step 3.
  EXPECT_EQ(host()->spotlightRect(), host()->targetRect());
  // Back in the foreground the next move animates: it starts where the hole is now.
  application.set(Qt::ApplicationActive);
  press(QStringLiteral("onboarding.spotlight.prev"));
  ASSERT_EQ(tour().index, 0);
  // The move from step 3 back to step 0 is still running after press() has settled, so the hole
  // has not yet reached its target.
  EXPECT_NE(host()->spotlightRect(), host()->targetRect());
}

// Pictures for review ("onboarding" in the test output folder): a welcome page and a spotlight
// step in both themes.
TEST_F(OnboardingTourTest, Screenshots) {
  QDir dir = testing_support::artefactDir();
  dir.mkpath(QStringLiteral("onboarding"));
  dir.cd(QStringLiteral("onboarding"));
  makeShell(QSize(1200, 800));
  // Each theme goes through the whole tour again, from the guide button to the first spotlight
  // step.
  for (const core::AppThemeMode mode : {core::AppThemeMode::light, core::AppThemeMode::dark}) {
    container().notifier(core::appThemeModeProvider).set(mode);
    const QString theme = mode == core::AppThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
    press(QStringLiteral("shell.onboarding-guide"));
    for (int page = 0; page < 3; ++page) {
      press(QStringLiteral("onboarding.dot.3.%1").arg(page));
      // The file names count pages from 1: page 0 in the light theme becomes welcome-1-light.
      const QString name = QStringLiteral("welcome-%1-%2").arg(page + 1).arg(theme);
      ASSERT_TRUE(shell->grab().save(dir.filePath(name + QStringLiteral(".png"))));
      // grab() renders only the shell's own widgets. On X11 the whole screen is saved as well,
      // which shows the window as it is really displayed. That extra picture is not asserted.
      if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        shell->screen()->grabWindow(0).save(dir.filePath(name + QStringLiteral("-screen.png")));
      }
    }
    press(QStringLiteral("onboarding.dot.3.2"));
    press(QStringLiteral("onboarding.welcome.next"));
    ASSERT_TRUE(shell->grab().save(dir.filePath(QStringLiteral("spotlight-") + theme + QStringLiteral(".png"))));
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
      shell->screen()->grabWindow(0).save(dir.filePath(QStringLiteral("spotlight-") + theme + QStringLiteral("-screen.png")));
    }
    // Ends the tour, so the round for the next theme opens it again at the first welcome page.
    keyClick(Qt::Key_Escape);
  }
}

}  // namespace
