// The UI snapshot of a diagnostics run names every control it lists: a test harness (and an
// operator's assistive tool) finds a control by its label as well as by its key. The walk goes
// through every tab of the shell with an arm of the simulated controller connected, and through
// every page that the apps page opens, and lists each control whose label is empty.

#include "core/screens/blocks/app_store_templates.h"
#include "core/screens/blocks/block_programming_screen.h"
#include "core/screens/function_panel/function_panel_screen.h"
#include "core/services/diagnostics/gui_snapshot.h"
#include "core/trajectory/saved_trajectories.h"
#include "core/widgets/shell/page_navigator.h"
#include "platform/testing/test_support.h"
#include "tests/station/shell_sim_fixture.h"

#include <QStringList>

#include <functional>
#include <utility>
#include <vector>

namespace shell_test {
namespace {

using platform::ordered_json;
using testing_support::runTask;
using testing_support::waitUntil;

using ControlLabelsTest = ShellSimTest;

// The controls of the shell's window without a label, each as "where: id (kind)".
QStringList unlabelledControls(QWidget* window, const QString& where) {
  QStringList out;
  const ordered_json snapshot = core::collectGuiSnapshot(window);
  for (const ordered_json& control : snapshot["controls"]) {
    const std::string label = control.value("label", std::string());
    if (!QString::fromStdString(label).trimmed().isEmpty()) continue;
    out << where + QStringLiteral(": ") + QString::fromStdString(control["id"].get<std::string>()) +
               QStringLiteral(" (") + QString::fromStdString(control["kind"].get<std::string>()) +
               QStringLiteral(" at ") + QString::fromStdString(control.value("layout_bounds", ordered_json()).dump()) +
               QStringLiteral(")");
  }
  return out;
}

TEST_F(ControlLabelsTest, EveryControlOfEveryPageCarriesALabel) {
  makeShell(QSize(1440, 900));
  runTask(arms.connectArm(container(), 0));
  ASSERT_TRUE(waitUntil([&] { return container().read(core::activeJointStatesProvider).size() == 6; }));
  settle();
  // The teaching page lists a trajectory (its rows and their delete buttons are controls).
  const std::vector<double> pose = arms.sim->arm(0).initialPose();
  container().notifier(core::savedTrajectoriesProvider)->addTrajectory(QStringLiteral("示教轨迹"), {pose, pose, pose});

  QStringList unlabelled;
  QStringList walked;
  const std::vector<ControlAppTab> tabs = shell->tabs();
  for (const ControlAppTab tab : tabs) {
    click(byKey(shell, navigationKey(tab)));
    settle();
    ASSERT_TRUE(waitUntil([&] { return shell->currentTab() == tab; }))
        << name(tab).toStdString() << " shows " << name(shell->currentTab()).toStdString();
    settle();
    unlabelled << unlabelledControls(shell, name(tab));
    walked << name(tab);
  }

  // The pages of the apps page, each pushed over it as its card does.
  click(byKey(shell, navigationKey(ControlAppTab::apps)));
  ASSERT_TRUE(waitUntil([&] { return shell->currentTab() == ControlAppTab::apps; }));
  settle();
  PageNavigator* navigator = shell->navigator();
  ASSERT_NE(navigator, nullptr);
  const FunctionPanelPages pages = FunctionPanelPages::standard(container());
  const std::vector<std::pair<QString, FunctionPageBuilder>> pushed = {
      {QStringLiteral("blocks"), pages.blocks},         {QStringLiteral("teaching"), pages.teaching},
      {QStringLiteral("vr"), pages.vr},                 {QStringLiteral("print-pickup"), pages.printPickup},
      {QStringLiteral("assembly"), pages.assembly},     {QStringLiteral("grasp"), pages.grasp},
      {QStringLiteral("hand-eye"), pages.handEye},      {QStringLiteral("app-store"), pages.appStore},
      {QStringLiteral("capabilities"), pages.pluginCenter},
      // The block page with a program: its block rows are controls too.
      {QStringLiteral("blocks with a program"),
       [this] {
         return new BlockProgrammingScreen(container(), core::_buildLocalApps(core::ProgramTime::now()).front());
       }},
  };
  for (const auto& [where, build] : pushed) {
    ASSERT_TRUE(build) << where.toStdString();
    QWidget* page = build();
    navigator->push(page);
    ASSERT_TRUE(waitUntil([&] { return PageNavigator::isRouteCurrent(page) && page->isVisible(); })) << where.toStdString();
    settle();
    unlabelled << unlabelledControls(shell, where);
    walked << where;
    navigator->pop();
    settle();
  }
  EXPECT_EQ(walked.size(), int(shell->tabs().size() + pushed.size()));
  EXPECT_TRUE(unlabelled.isEmpty()) << unlabelled.join(QLatin1Char('\n')).toStdString();
}

}  // namespace
}  // namespace shell_test
