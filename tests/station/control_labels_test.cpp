// The UI snapshot of a diagnostics run names every control it lists: a test harness (and an
// operator's assistive tool) finds a control by its label as well as by its key. The walk goes
// through every tab of the shell with an arm of the simulated controller connected, and through
// every page that the apps page opens, and lists each control whose label is empty. A second walk
// opens every dialog and mode (the connection dialog, the device configuration with each end
// effector, the teaching save dialog, both file dialogs, the status bar's dialogs, the joint
// page's focused joint and all-axes panel, the pose page's trajectory mode) and asks of each control a label, an id no
// other control on the screen carries, and the state its role reports.

#include "core/providers/robot_device_config_provider.h"
#include "core/screens/blocks/app_store_templates.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/screens/joint/joint_control_screen.h"
#include "core/screens/teaching/trajectory_teaching_screen.h"
#include "core/screens/blocks/block_programming_screen.h"
#include "core/screens/function_panel/function_panel_screen.h"
#include "core/services/diagnostics/gui_snapshot.h"
#include "core/trajectory/saved_trajectories.h"
#include "core/widgets/shell/page_navigator.h"
#include "platform/async/detach.h"
#include "platform/desktop/open_file_dialog.h"
#include "platform/desktop/save_file_dialog.h"
#include "platform/testing/test_support.h"
#include "tests/station/shell_sim_fixture.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QStringList>

#include <functional>
#include <tuple>
#include <utility>
#include <vector>

namespace shell_test {
namespace {

using platform::ordered_json;
using testing_support::runTask;
using testing_support::waitUntil;

class ControlLabelsTest : public ShellSimTest {
 protected:
  // The shell with the arm connected (its six joints known) and a trajectory in the teaching
  // page's list (its rows and their delete buttons are controls).
  void showConnectedShell() {
    makeShell(QSize(1440, 900));
    runTask(arms.connectArm(container(), 0));
    ASSERT_TRUE(waitUntil([&] { return container().read(core::activeJointStatesProvider).size() == 6; }));
    settle();
    const std::vector<double> pose = arms.sim->arm(0).initialPose();
    container().notifier(core::savedTrajectoriesProvider)->addTrajectory(QStringLiteral("示教轨迹"), {pose, pose, pose});
  }

  void goTo(ControlAppTab tab) {
    click(byKey(shell, navigationKey(tab)));
    settle();
    ASSERT_TRUE(waitUntil([&] { return shell->currentTab() == tab; })) << name(tab).toStdString();
    settle();
  }

  // Whether the widget of `key` comes up visible.
  bool shown(const QString& key) {
    return waitUntil([&] {
      QWidget* w = byKey(shell, key);
      return w != nullptr && w->isVisible();
    });
  }
};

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

// What is wrong with the controls on screen, each as "where: id: what": no label, an explicit id
// that another visible control carries too, or a state its role does not report.
QStringList controlProblems(QWidget* window, const QString& where) {
  QStringList out;
  const ordered_json snapshot = core::collectGuiSnapshot(window);
  const auto describe = [&where](const ordered_json& control, const QString& what) {
    return where + QStringLiteral(": ") + QString::fromStdString(control["id"].get<std::string>()) +
           QStringLiteral(": ") + what;
  };
  for (const ordered_json& control : snapshot["controls"]) {
    const QString label = QString::fromStdString(control.value("label", std::string())).trimmed();
    if (label.isEmpty()) out << describe(control, QStringLiteral("no label"));
    const std::string kind = control["kind"].get<std::string>();
    const auto has = [&control](const char* key, auto test) { return control.contains(key) && test(control[key]); };
    const auto boolean = [](const ordered_json& v) { return v.is_boolean(); };
    const auto number = [](const ordered_json& v) { return v.is_number(); };
    if ((kind == "switch" || kind == "chip" || kind == "list_tile") && !has("value", boolean)) {
      out << describe(control, QStringLiteral("a %1 without an on/off value").arg(QString::fromStdString(kind)));
    }
    if (kind == "slider" && !(has("value", number) && has("min", number) && has("max", number))) {
      out << describe(control, QStringLiteral("a slider without value, min and max"));
    }
    if (kind == "text_field" && !control["obscured"].get<bool>() && !control.contains("value")) {
      out << describe(control, QStringLiteral("a text field without its value"));
    }
    if (kind == "dropdown" && !control.contains("value")) out << describe(control, QStringLiteral("a drop-down without its value"));
  }
  for (const ordered_json& id : snapshot["duplicate_ids"]) {
    out << where + QStringLiteral(": ") + QString::fromStdString(id.get<std::string>()) + QStringLiteral(": not unique");
  }
  return out;
}

// The control record of `id` in the window's snapshot, null when it is not there.
ordered_json controlRecord(QWidget* window, const std::string& id) {
  const ordered_json snapshot = core::collectGuiSnapshot(window);
  for (const ordered_json& control : snapshot["controls"]) {
    if (control["id"] == id) return control;
  }
  return nullptr;
}

TEST_F(ControlLabelsTest, EveryControlOfEveryPageCarriesALabel) {
  ASSERT_NO_FATAL_FAILURE(showConnectedShell());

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

TEST_F(ControlLabelsTest, EveryDialogAndModeNamesEachControlOnceWithItsState) {
  ASSERT_NO_FATAL_FAILURE(showConnectedShell());
  QStringList problems;
  QStringList walked;
  const auto check = [&](const QString& where) {
    settle();
    problems << controlProblems(shell, where);
    walked << where;
  };

  // The connection dialog ("输入 IP").
  goTo(ControlAppTab::connection);
  click(byKey(shell, QStringLiteral("discovery.manual-ip")));
  ASSERT_TRUE(shown(QStringLiteral("discovery.manual-ip.dialog")));
  check(QStringLiteral("connection dialog"));
  EXPECT_EQ(controlRecord(shell, "key:discovery.ip-input").value("label", std::string()), "设备 IP");
  click(byKey(shell, QStringLiteral("discovery.cancel")));
  ASSERT_TRUE(waitUntil([&] { return byKey(shell, QStringLiteral("discovery.manual-ip.dialog")) == nullptr; }));

  // The device configuration, with each end effector.
  auto* discovery = qobject_cast<DiscoveryScreen*>(shell->currentPage());
  ASSERT_NE(discovery, nullptr);
  platform::detach(discovery->_showDeviceConfigDialog(QStringLiteral("Sim Left"), QStringLiteral("127.0.0.1"), arms.serial(0)),
                   QStringLiteral("test device configuration"));
  ASSERT_TRUE(shown(QStringLiteral("settings.dialog")));
  const std::vector<core::EndEffectorType> types = {core::EndEffectorType::none, core::EndEffectorType::gripper,
                                                    core::EndEffectorType::screwdriver, core::EndEffectorType::custom4310,
                                                    core::EndEffectorType::custom4340};
  for (const core::EndEffectorType type : types) {
    auto* box = byKey<QComboBox>(shell, QStringLiteral("settings.eef"));
    if (box == nullptr) box = byKey<QWidget>(shell, QStringLiteral("settings.eef"))->findChild<QComboBox*>();
    ASSERT_NE(box, nullptr);
    const int index = box->findData(core::name(type), Qt::UserRole);
    ASSERT_GE(index, 0) << core::name(type).toStdString();
    box->setCurrentIndex(index);
    emit box->activated(index);
    check(QStringLiteral("device configuration, ") + core::name(type));
  }
  // The switch rows are switches with their state; the sliders are named by their captions.
  const ordered_json developer = controlRecord(shell, "key:settings.developer");
  EXPECT_EQ(developer.value("role", std::string()), "switch");
  EXPECT_TRUE(developer.contains("value") && developer["value"].is_boolean());
  EXPECT_EQ(developer.value("label", std::string()), "开发者模式");
  EXPECT_EQ(controlRecord(shell, "key:settings.custom.strength").value("label", std::string()), "力度 4");
  {
    auto* box = byKey<QComboBox>(shell, QStringLiteral("settings.eef"));
    if (box == nullptr) box = byKey<QWidget>(shell, QStringLiteral("settings.eef"))->findChild<QComboBox*>();
    const int index = box->findData(core::name(core::EndEffectorType::screwdriver), Qt::UserRole);
    box->setCurrentIndex(index);
    emit box->activated(index);
    settle();
    EXPECT_EQ(controlRecord(shell, "key:settings.screwdriver-speed").value("label", std::string()), "默认转速 2.0 rad/s");
  }
  click(byKey(shell, QStringLiteral("settings.cancel")));
  ASSERT_TRUE(waitUntil([&] { return byKey(shell, QStringLiteral("settings.dialog")) == nullptr; }));

  // The teaching page's save dialog, and its rows.
  goTo(ControlAppTab::teaching);
  auto* teaching = qobject_cast<TrajectoryTeachingScreen*>(shell->currentPage());
  ASSERT_NE(teaching, nullptr);
  const ordered_json row = controlRecord(shell, "key:teaching.item.示教轨迹");
  EXPECT_FALSE(QString::fromStdString(row.value("label", std::string())).contains(QStringLiteral("删除")))
      << row.dump();
  platform::detach(teaching->_showSaveTrajectoryDialog(), QStringLiteral("test save dialog"));
  ASSERT_TRUE(shown(QStringLiteral("teaching.save-dialog")));
  check(QStringLiteral("teaching save dialog"));
  EXPECT_EQ(controlRecord(shell, "key:teaching.name").value("label", std::string()), "轨迹名称");
  click(byKey(shell, QStringLiteral("teaching.cancel")));
  ASSERT_TRUE(waitUntil([&] { return byKey(shell, QStringLiteral("teaching.save-dialog")) == nullptr; }));

  // The file dialogs, over the window, with the toolkit's texts in Chinese as the program has them.
  const ChineseToolkitTexts chinese;
  ASSERT_TRUE(chinese.installed);
  for (const bool save : {false, true}) {
    const QString where = save ? QStringLiteral("save file dialog") : QStringLiteral("open file dialog");
    openDesktopFileDialog(shell.data(), save);
    ASSERT_TRUE(waitUntil([] { return shownFileDialog() != nullptr; })) << where.toStdString();
    settle();
    check(where);
    // Its controls are in the snapshot, on a route of their own above the window's.
    const ordered_json name = controlRecord(shell, "key:file-dialog.name");
    EXPECT_EQ(name.value("role", std::string()), "text_field") << where.toStdString();
    EXPECT_TRUE(name.value("enabled", false)) << where.toStdString();
    const ordered_json accept = controlRecord(shell, "key:file-dialog.accept");
    EXPECT_EQ(accept.value("role", std::string()), "button") << where.toStdString();
    // Its buttons read as they are shown, without the mnemonic marker ("打开(&O)").
    EXPECT_EQ(accept.value("label", std::string()), save ? "保存" : "打开") << where.toStdString();
    EXPECT_EQ(controlRecord(shell, "key:file-dialog.cancel").value("label", std::string()), "取消") << where.toStdString();
    shownFileDialog()->reject();
    ASSERT_TRUE(waitUntil([] { return shownFileDialog() == nullptr; }));
    settle();
  }

  // The status bar's dialogs over the joint page.
  goTo(ControlAppTab::joints);
  for (const auto& [opener, frame, closer] :
       {std::tuple{"shell.status.device", "shell.device-info.close", "shell.device-info.close"},
        std::tuple{"shell.status.network", "shell.connection-quality.close", "shell.connection-quality.close"},
        std::tuple{"shell.disconnect", "shell.disconnect-dialog", "shell.disconnect-cancel"}}) {
    const QString closeKey = QString::fromLatin1(closer);
    click(byKey(shell, QString::fromLatin1(opener)));
    ASSERT_TRUE(shown(QString::fromLatin1(frame))) << opener;
    check(QStringLiteral("dialog of ") + QString::fromLatin1(opener));
    click(byKey(shell, closeKey));
    ASSERT_TRUE(waitUntil([&] { return byKey(shell, closeKey) == nullptr; })) << closer;
  }

  // The joint page with a focused joint, then with every axis.
  JointControlScreen* joints = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    joints = qobject_cast<JointControlScreen*>(shell->currentPage());
    return joints != nullptr && joints->state().slidersInitialized();
  }));
  joints->state()._selectJoint(3);
  check(QStringLiteral("joint page, J3"));
  joints->state()._setAllAxesExpanded(true);
  check(QStringLiteral("joint page, all axes"));
  joints->state()._setAllAxesExpanded(false);

  // The pose page in its trajectory mode.
  goTo(ControlAppTab::pose);
  const ordered_json mode = controlRecord(shell, "key:path.enabled");
  EXPECT_EQ(mode.value("role", std::string()), "switch");
  EXPECT_EQ(mode.value("label", std::string()), "轨迹模式");
  click(byKey(shell, QStringLiteral("path.enabled")));
  check(QStringLiteral("pose page, trajectory mode"));
  EXPECT_EQ(controlRecord(shell, "key:path.enabled").value("value", false), true);

  EXPECT_EQ(walked.size(), 15);
  EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
}

// What is wrong with the segments of the choice keyed `group` in the window's snapshot: each of
// `values`, and no other, is a button keyed group + "." + value that reports its group key, its
// value and whether it is the selected one (`selected`; empty: none is).
QStringList segmentProblems(QWidget* window, const std::string& group, const std::vector<std::string>& values,
                            const std::string& selected) {
  QStringList out;
  const ordered_json snapshot = core::collectGuiSnapshot(window);
  std::vector<std::string> reported;
  for (const ordered_json& control : snapshot["controls"]) {
    if (control.value("group_key", std::string()) == group) reported.push_back(control.value("value", std::string()));
  }
  if (reported != values) {
    out << QString::fromStdString(group + ": segments " + ordered_json(reported).dump() + ", not " +
                                  ordered_json(values).dump());
  }
  for (const std::string& value : values) {
    const std::string id = "key:" + group + "." + value;
    const ordered_json control = controlRecord(window, id);
    const auto what = [&](const std::string& problem) { out << QString::fromStdString(id + ": " + problem); };
    if (control.is_null()) {
      what("not in the snapshot");
      continue;
    }
    if (control.value("role", std::string()) != "button") what("role " + control.value("role", std::string()));
    if (control.value("group_key", std::string()) != group || control.value("value", std::string()) != value) {
      what("group_key and value " + control.value("group_key", std::string()) + ", " + control.value("value", std::string()));
    }
    if (!control.contains("selected") || control["selected"] != (value == selected)) {
      what("selected " + control.value("selected", ordered_json()).dump() + ", the selection is \"" + selected + "\"");
    }
  }
  return out;
}

// Every segmented choice of the pages and dialogs (the device configuration's arm model, the
// joint page's modes and speed, the pose page's modes and its path editor's, the interactive
// page's mode, the VR page's hand) reports its segments with their selection; a tap on a
// segment moves it, and the snapshot follows.
TEST_F(ControlLabelsTest, EverySegmentedChoiceReportsItsSegmentsAndTheirSelection) {
  ASSERT_NO_FATAL_FAILURE(showConnectedShell());
  QWidget* vrPage = nullptr;
  struct Row {
    std::string group;
    std::vector<std::string> values;
    std::string selected;  // empty: none
    std::string tap;       // a segment tapped, which is then the selected one; empty: none
    std::function<void()> before;  // brings the choice on screen
    std::function<void()> after;
  };
  const std::vector<Row> rows = {
      {"settings.arm-model", {"v3", "v4"}, "v4", "v3",
       [&] {
         goTo(ControlAppTab::connection);
         auto* discovery = qobject_cast<DiscoveryScreen*>(shell->currentPage());
         ASSERT_NE(discovery, nullptr);
         platform::detach(discovery->_showDeviceConfigDialog(QStringLiteral("Sim Left"), QStringLiteral("127.0.0.1"),
                                                             arms.serial(0)),
                          QStringLiteral("test device configuration"));
         ASSERT_TRUE(shown(QStringLiteral("settings.dialog")));
       },
       [&] {
         click(byKey(shell, QStringLiteral("settings.cancel")));
         ASSERT_TRUE(waitUntil([&] { return byKey(shell, QStringLiteral("settings.dialog")) == nullptr; }));
       }},
      {"joint.mode", {"normal", "gravity", "impedance"}, "", "", [&] { goTo(ControlAppTab::joints); }, {}},
      {"joint.input-mode", {"dynamic", "precise"}, "dynamic", "", {}, {}},
      {"joint.speed", {"safe", "normal", "sport"}, "normal", "safe", {}, {}},
      {"pose.mode", {"absolute", "relative"}, "absolute", "relative", [&] { goTo(ControlAppTab::pose); }, {}},
      {"pose.planning", {"joint", "cartesian"}, "joint", "cartesian", {}, {}},
      {"path.type", {"circle", "line"}, "circle", "line", [&] { click(byKey(shell, QStringLiteral("path.enabled"))); }, {}},
      {"path.speed", {"safe", "normal", "sport"}, "normal", "sport", {}, {}},
      {"interactive.mode", {"translate", "rotate"}, "translate", "", [&] { goTo(ControlAppTab::interaction); }, {}},
      {"vr.controller.selector", {"left", "right"}, "right", "left",
       [&] {
         goTo(ControlAppTab::apps);
         vrPage = FunctionPanelPages::standard(container()).vr();
         shell->navigator()->push(vrPage);
         ASSERT_TRUE(waitUntil([&] { return PageNavigator::isRouteCurrent(vrPage) && vrPage->isVisible(); }));
       },
       [&] { shell->navigator()->pop(); }},
  };
  QStringList problems;
  for (const Row& row : rows) {
    if (row.before) ASSERT_NO_FATAL_FAILURE(row.before()) << row.group;
    settle();
    problems << segmentProblems(shell, row.group, row.values, row.selected);
    if (!row.tap.empty()) {
      QWidget* segment = byKey(shell, QString::fromStdString(row.group + "." + row.tap));
      ASSERT_NE(segment, nullptr) << row.group << "." << row.tap;
      click(segment);
      settle();
      problems << segmentProblems(shell, row.group, row.values, row.tap);
    }
    if (row.after) ASSERT_NO_FATAL_FAILURE(row.after()) << row.group;
  }
  EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
}

}  // namespace
}  // namespace shell_test
