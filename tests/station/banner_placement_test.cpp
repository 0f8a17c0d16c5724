// The banner of the active arm's refused command over the real pages of the shell: the page makes
// room for it, so that no enabled control of the page lies under it (by a hit test at each
// control's centre and by their rectangles), and the operator can close it.

#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "core/widgets/lumaveril/lumaveril_feedback.h"
#include "core/widgets/shell/page_navigator.h"
#include "platform/testing/test_support.h"
#include "tests/station/shell_test_support.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>

#include <functional>

namespace shell_test {
namespace {

using BannerPlacementTest = ShellTest;

// Whether the operator can act on `widget`: a control of the design system (by its role) or of
// the toolkit.
bool isBannerTestControl(const QWidget* widget) {
  const QString role = widget->property(GuiDiagnosticsRoles::kProperty).toString();
  static const QStringList roles = {GuiDiagnosticsRoles::pushButton,     GuiDiagnosticsRoles::iconButton,
                                    GuiDiagnosticsRoles::textField,      GuiDiagnosticsRoles::formTextField,
                                    GuiDiagnosticsRoles::slider,         GuiDiagnosticsRoles::segmentedButton,
                                    GuiDiagnosticsRoles::popupMenuButton, GuiDiagnosticsRoles::dropdownButton,
                                    GuiDiagnosticsRoles::chip,           GuiDiagnosticsRoles::switchControl,
                                    GuiDiagnosticsRoles::expansionTile};
  if (roles.contains(role)) return true;
  return qobject_cast<const QAbstractButton*>(widget) != nullptr || qobject_cast<const QLineEdit*>(widget) != nullptr ||
         qobject_cast<const QComboBox*>(widget) != nullptr;
}

bool isWithinBanner(const QWidget* widget, const QWidget* ancestor) {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    if (w == ancestor) return true;
  }
  return false;
}

// The page's enabled, visible controls that the banner lies over: by rectangle, and by what a
// press at the control's centre reaches.
QStringList controlsUnderBanner(QWidget* shell, QWidget* page, QWidget* banner) {
  const QRect bannerRect(banner->mapTo(shell, QPoint(0, 0)), banner->size());
  QStringList covered;
  for (QWidget* control : page->findChildren<QWidget*>()) {
    if (!isBannerTestControl(control) || !control->isVisibleTo(shell) || !control->isEnabled()) continue;
    const QRect rect(control->mapTo(shell, QPoint(0, 0)), control->size());
    if (!rect.intersects(shell->rect())) continue;
    const QString name = control->objectName().isEmpty() ? QString::fromLatin1(control->metaObject()->className())
                                                         : control->objectName();
    if (rect.intersects(bannerRect)) {
      covered << name + QStringLiteral(" (rect)");
      continue;
    }
    if (QWidget* hit = shell->childAt(rect.center()); hit != nullptr && isWithinBanner(hit, banner)) {
      covered << name + QStringLiteral(" (hit)");
    }
  }
  return covered;
}

TEST_F(BannerPlacementTest, ARefusedTargetsBannerLiesOverNoEnabledControlOfAnyPageAndCanBeClosed) {
  QDir pictures = testing_support::artefactDir();
  pictures.mkpath(QStringLiteral("banner"));
  pictures.cd(QStringLiteral("banner"));
  makeShell(QSize(1280, 800));
  connectFakeArm(core::ArmSlot::left, QStringLiteral("SIMARM0001"), QStringLiteral("left_arm"), QStringLiteral("cam-1"));
  settle();
  const core::ArmCommandException refused(QStringLiteral("ik_unreachable"), core::ArmCommandResultType::rejected,
                                          QStringLiteral("r-1"), QString(""), true);
  const QString shownText = QStringLiteral("目标位姿不可达，新目标未执行。 原已接受的运动目标保持不变。");
  struct Page {
    const char* name;
    std::function<void()> open;
  };
  const auto tab = [this](ControlAppTab t) {
    return [this, t] {
      click(byKey(shell, navigationKey(t)));
      settle();
    };
  };
  const Page pages[] = {
      {"joints", tab(ControlAppTab::joints)},
      {"teaching", tab(ControlAppTab::teaching)},
      {"pose", tab(ControlAppTab::pose)},
      {"interaction", tab(ControlAppTab::interaction)},
      {"apps", tab(ControlAppTab::apps)},
      {"blocks",
       [&] {
         tab(ControlAppTab::apps)();
         click(byKey(shell, QStringLiteral("app.blocks")));
         settle(40);
         ASSERT_EQ(shell->navigator()->top()->objectName(), QStringLiteral("screen.blocks"));
       }},
      {"logs", tab(ControlAppTab::logs)},
  };
  for (const Page& page : pages) {
    container().notifier(core::armCommandErrorBySlotProvider).set({});
    settle();
    page.open();
    container().notifier(core::armCommandErrorBySlotProvider).set(
        core::BySlot<core::ArmCommandException>{}.with(core::ArmSlot::left, refused));
    settle(40);
    QWidget* banner = byKey(shell, QStringLiteral("fault.banner"));
    ASSERT_NE(banner, nullptr) << page.name;
    ASSERT_TRUE(banner->isVisibleTo(shell)) << page.name;
    QWidget* text = byKey(shell, QStringLiteral("fault.command-error"));
    ASSERT_NE(text, nullptr) << page.name;
    EXPECT_EQ(text->property("text").toString(), shownText) << page.name;
    QWidget* current = shell->navigator()->top();
    ASSERT_NE(current, nullptr) << page.name;
    const QStringList covered = controlsUnderBanner(shell, current, banner);
    EXPECT_TRUE(covered.isEmpty()) << page.name << ": " << covered.join(QStringLiteral(", ")).toStdString();
    // For review: the page with the banner (under a real X server the screen as well).
    const QString file = pictures.filePath(QString::fromLatin1(page.name) + QStringLiteral(".png"));
    shell->grab().save(file);
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
      shell->screen()->grabWindow(0).save(pictures.filePath(QString::fromLatin1(page.name) + QStringLiteral("-screen.png")));
    }
  }

  // Closed by the operator, it stays closed until another failure is reported.
  click(byKey(shell, QStringLiteral("fault.dismiss")));
  settle(40);
  EXPECT_EQ(byKey(shell, QStringLiteral("fault.banner")), nullptr);
  const core::ArmCommandException another(QStringLiteral("motion_busy"), core::ArmCommandResultType::rejected,
                                          QStringLiteral("r-2"), QString(""), false);
  container().notifier(core::armCommandErrorBySlotProvider).set(
      core::BySlot<core::ArmCommandException>{}.with(core::ArmSlot::left, another));
  settle(40);
  ASSERT_NE(byKey(shell, QStringLiteral("fault.banner")), nullptr);
}

// What the banner shows changes while it shows (a stalled arm's notice, then the failure of the
// run it ended; one refusal, then another): the banner stays, as high as it now is.
TEST_F(BannerPlacementTest, ABannerWhoseTextChangesWhileItShowsStaysShownAtItsNewHeight) {
  makeShell(QSize(1280, 800));
  connectFakeArm(core::ArmSlot::left, QStringLiteral("SIMARM0001"), QStringLiteral("left_arm"), QStringLiteral("cam-1"));
  settle();
  click(byKey(shell, navigationKey(ControlAppTab::pose)));
  settle();
  const auto error = [](const char* reason, const char* request) {
    return core::BySlot<core::ArmCommandException>{}.with(
        core::ArmSlot::left, core::ArmCommandException(QString::fromLatin1(reason), core::ArmCommandResultType::rejected,
                                                       QString::fromLatin1(request), QString(""), false));
  };
  // The state stalls: the banner says so.
  core::ArmSessionStatus stale = *container().read(core::activeArmSessionStatusProvider);
  stale.phase = core::ArmConnectionPhase::stale;
  stale.reason = QStringLiteral("state_timeout");
  container().notifier(core::armSessionStatusByArmIdProvider)
      .set(container().read(core::armSessionStatusByArmIdProvider).with(QStringLiteral("left_arm"), stale));
  container().notifier(core::armSessionStatusBySlotProvider)
      .set(container().read(core::armSessionStatusBySlotProvider).with(core::ArmSlot::left, stale));
  settle(40);
  QWidget* slot = byKey(shell, QStringLiteral("shell.fault-banner"));
  ASSERT_NE(slot, nullptr);
  ASSERT_NE(byKey(shell, QStringLiteral("fault.link")), nullptr);
  ASSERT_TRUE(slot->isVisibleTo(shell));
  const int linkOnly = slot->height();
  // A run's failure joins it; then another refusal replaces that.
  for (const auto& [reason, request] : {std::pair{"motion_state_unconfirmed", "r-1"}, std::pair{"ik_unreachable", "r-2"}}) {
    SCOPED_TRACE(reason);
    container().notifier(core::armCommandErrorBySlotProvider).set(error(reason, request));
    settle(40);
    QWidget* text = byKey(shell, QStringLiteral("fault.command-error"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->property("text").toString(), core::describeArmCommandError(QString::fromLatin1(reason)));
    EXPECT_TRUE(slot->isVisibleTo(shell));
    EXPECT_TRUE(text->isVisibleTo(shell));
    EXPECT_GT(slot->height(), linkOnly);
    QWidget* banner = byKey(shell, QStringLiteral("fault.banner"));
    ASSERT_NE(banner, nullptr);
    EXPECT_GE(slot->height(), banner->height());
  }
}

}  // namespace
}  // namespace shell_test
