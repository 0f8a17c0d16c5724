// The interactive (gizmo) page in a window against the simulated controller over loopback: the arm
// connected through the connect step's provider writes, its coordinator from the providers, the
// page's buttons clicked as an operator clicks them, and every command it sends read back from
// the transport events.

#include "core/screens/interactive/interactive_control_screen.h"

#include "core/screens/joint/joint_control_screen.h"

#include "core/communication/robot_transport_diagnostics.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/services/discovery/active_arm_selection.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/arm_command/arm_target_session.h"
#include "core/services/arm_command/manual_gizmo_owner.h"
#include "core/scene/arm_gizmo.h"
#include "core/scene/arm_transform_controls.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "core/widgets/arm_3d/arm_3d_view_facet_factories.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/shell/control_app_status_bar.h"
#include "core/widgets/shell/status_summary_chip.h"
#include "platform/async/timer.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "tests/core/screens/screen_test_support.h"
#include "tests/support/gizmo_drag.h"
#include "tests/support/recording_diagnostics.h"
#include "tests/support/sim_arms.h"
#include "tests/support/widget_keys.h"

#include <QScrollArea>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using core::InteractiveControlScreenState;
using platform::ordered_json;
using testing_support::byKey;
using testing_support::runTask;
using testing_support::spinFor;
using testing_support::waitUntil;

struct SentRequest {
  std::string method;
  ordered_json params;
};

// ---- Pure pieces -----------------------------------------------------------------------------

TEST(InteractiveControlTexts, ReadOuts) {
  struct Row {
    std::optional<double> metres;
    QString text;
  };
  const Row millimetres[] = {{0.25, "250.0"}, {std::nullopt, "-- mm"}, {-0.1234, "-123.4"}, {0.00005, "0.1"}};
  for (const Row& row : millimetres) {
    EXPECT_EQ(core::gizmoMillimetresText(row.metres), row.text) << row.text.toStdString();
  }
  // 3.1415926535 rather than π: 1.5707963268 rad (π/2 to ten places) is 90.0000000015°.
  const Row degrees[] = {{std::nullopt, "-- °"}, {M_PI / 2, "90°"}, {-M_PI, "-180°"}, {0.00873, "1°"}, {0.0087, "0°"}, {0.0, "0°"}};
  for (const Row& row : degrees) {
    EXPECT_EQ(core::gizmoDegreesText(row.metres), row.text) << row.text.toStdString();
  }
  const std::pair<QString, double> scales[] = {{"safe", 0.15}, {"normal", 0.5}, {"sport", 1.0}, {"", 0.5}};
  for (const auto& [mode, scale] : scales) EXPECT_EQ(core::interactiveReturnSpeedScale(mode), scale) << mode.toStdString();
}

TEST(InteractiveControlTexts, WorkspaceMetricsByWidthClass) {
  struct Row {
    QSizeF size;
    InteractiveWorkspaceMetrics metrics;
  };
  const Row rows[] = {
      {{1220, 760}, {264, 284, 18, 16 + 20, 102}},  // wide
      {{1600, 759}, {240, 264, 16, 12 + 20, 92}},   // wide enough but too low: medium
      {{1219, 900}, {240, 264, 16, 12 + 20, 92}},   // medium
      {{980, 600}, {240, 264, 16, 12 + 20, 92}},    // medium
      {{979, 900}, {228, 248, 16, 12 + 20, 82}},    // compact
  };
  for (const Row& row : rows) {
    EXPECT_EQ(interactiveWorkspaceMetrics(row.size, 20), row.metrics) << row.size.width() << "x" << row.size.height();
  }
}

// ---- The page against the simulated arm ------------------------------------------------------

class InteractiveControlTest : public ::testing::Test {
 protected:
  void SetUp() override { startSim(1); }
  void startSim(int armCount) {
    QString error;
    ASSERT_TRUE(arms.start({.stateRateHz = 100.0, .armCount = armCount, .timeContractScale = 8.0}, &error)) << error.toStdString();
    ASSERT_TRUE(supportFolder.isValid());
    scope = std::make_unique<platform::ProviderScope>(std::vector<platform::Override>{
        core::applicationSupportFolderProvider.overrideWithValue(supportFolder.path())});
    live = container().listen(core::robotStateListenerProvider, [](const std::monostate&) {});
    lapseWatch = container().listen(core::armSessionStatusByArmIdProvider, [this](const core::ByArmId<core::ArmSessionStatus>& all) {
      for (const auto& [armId, status] : all) {
        if (status.phase != core::ArmConnectionPhase::operational || !status.motionReady) {
          lapses.push_back(armId.toStdString() + ":" + status.reason.toStdString());
        }
      }
    });
    transport = core::RobotTransportDiagnostics::events().listen([this](const ordered_json& event) {
      if (event.value("direction", "") != "sent") return;
      const auto payload = event.find("payload");
      if (payload == event.end() || !payload->is_object() || payload->value("type", "") != "api_request") return;
      sent.push_back(SentRequest{payload->value("method", ""), payload->value("params", ordered_json::object())});
    });
  }
  void TearDown() override {
    delete window;
    // Whatever the test did, the arms end standing still.
    if (arms.sim) {
      for (int arm = 0; arm < arms.sim->armCount(); ++arm) {
        EXPECT_TRUE(waitUntil([&] { return arms.sim->arm(arm).stopState() == "CONFIRMED"; }, 5s))
            << "the simulated arm is still moving";
      }
    }
    transport.cancel();
    lapseWatch.cancel();
    live.cancel();
    arms.disposeLinks();
    scope.reset();
  }

  platform::ProviderContainer& container() { return scope->container(); }
  arm_sim::SimArm& simArm(int arm = 0) { return arms.sim->arm(arm); }
  core::ArmCommandCoordinatorPtr coordinator() { return container().read(core::activeArmCommandCoordinatorProvider); }

  void connect(int arm = 0) {
    runTask(arms.connectArm(container(), arm));
    ASSERT_TRUE(waitUntil([&] { return container().read(core::activeArmOperationalProvider); }));
    ASSERT_TRUE(waitUntil([&] { return container().read(core::activeJointStatesProvider).size() == 6; }));
  }
  // The simulated joints switched off (as after a power-up without hold), seen by the providers.
  void disableSimJoints(int arm = 0) {
    for (int joint = 1; joint <= 6; ++joint) arms.sim->setJointEnabled(arm, joint, false);
    ASSERT_TRUE(waitUntil([&] { return !anyJointReportedEnabled(); }));
  }
  bool anyJointReportedEnabled() {
    for (const auto& [joint, state] : container().read(core::activeJointStatesProvider)) {
      if (state.enable) return true;
    }
    return false;
  }
  // The page in a window as the shell shows it, bound to the arm after its first frame.
  void openPage(QSize size = QSize(1280, 800)) {
    window = new QWidget();
    window->resize(size);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    page = new InteractiveControlScreen(container());
    layout->addWidget(page);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_TRUE(waitUntil([&] { return state().binding().has_value(); }));
  }
  InteractiveControlScreenState& state() { return page->state(); }
  InteractiveActionButton* button(const QString& key) { return byKey<InteractiveActionButton>(page, key); }
  InteractiveActionButton* enableButton() { return button(QStringLiteral("interactive-arm-enable-button")); }
  QString textOf(const QString& key) {
    if (auto* label = byKey<QLabel>(page, key)) return label->text();
    if (auto* paragraph = byKey<LumaverilParagraph>(page, key)) return paragraph->text();
    return QStringLiteral("<no %1>").arg(key);
  }
  bool flag() { return container().read(core::activeArmManualControlStateProvider).armEnabled; }
  void click(const QString& key) {
    auto* target = button(key);
    ASSERT_NE(target, nullptr) << key.toStdString();
    ASSERT_TRUE(target->isEnabled()) << key.toStdString();
    testing_support::click(target);
  }
  // The speed mode chosen with its buttons on the joint page, as an operator chooses it (the joint
  // page in a window of its own for the moment; its buttons need an arm that reports its joints
  // enabled). Leaving the joint page lets go of nothing on the arm.
  void chooseSpeedMode(const QString& mode) {
    QWidget joints;
    joints.resize(1400, 900);
    auto* jointPage = new JointControlScreen(container(), &joints, false);
    jointPage->setGeometry(0, 0, 1400, 900);
    joints.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&joints));
    const QString key = QStringLiteral("joint.speed.") + mode;
    ASSERT_TRUE(waitUntil([&] {
      QWidget* control = byKey<QWidget>(jointPage, key);
      return control != nullptr && control->isEnabled();
    })) << key.toStdString() << " is not offered";
    testing_support::click(byKey<QWidget>(jointPage, key));
    ASSERT_EQ(container().read(core::speedModeProvider), mode);
  }
  // "使能" clicked and its hold done.
  void enableByPage() {
    ASSERT_EQ(enableButton()->label(), QStringLiteral("使能"));
    click(QStringLiteral("interactive-arm-enable-button"));
    ASSERT_TRUE(waitUntil([&] { return flag() && !state().busy(); })) << whyNot();
  }
  // What the page and the arm say, for a wait that failed.
  std::string whyNot() {
    std::string out = "busy " + std::to_string(state().busy()) + ", enabled flag " + std::to_string(flag());
    if (const auto toast = screen_test::shownToast(page)) out += ", toast \"" + toast->message.toStdString() + "\"";
    for (const auto& [slot, error] : container().read(core::armCommandErrorBySlotProvider)) {
      out += ", command error " + error.reason().toStdString();
    }
    for (const auto& [armId, status] : container().read(core::armSessionStatusByArmIdProvider)) {
      out += ", arm " + armId.toStdString() + " " + status.reason.toStdString() + " ready " + std::to_string(status.motionReady);
    }
    out += ", lapses";
    for (const std::string& lapse : lapses) out += " " + lapse;
    return out;
  }
  std::vector<std::string> lapses;  // every status of an arm that was not ready for motion, in order
  platform::Subscription lapseWatch;

  std::vector<SentRequest> sentOf(const std::string& method) const {
    std::vector<SentRequest> out;
    for (const SentRequest& request : sent) {
      if (request.method == method) out.push_back(request);
    }
    return out;
  }
  std::size_t countOf(const std::string& method) const { return sentOf(method).size(); }
  std::vector<double> simJoints(int arm = 0) {
    const auto q = simArm(arm).jointPositions();
    return {q.data(), q.data() + q.size()};
  }
  static bool near(const std::vector<double>& a, const std::vector<double>& b, double tolerance = 1e-3) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::abs(a[i] - b[i]) > tolerance) return false;
    }
    return true;
  }
  std::vector<double> initialPose(int arm = 0) {
    const auto pose = container().read(core::activeArmConnectionProvider)->initialJointPositionsRad;
    return {pose->begin(), pose->end()};
  }
  void dropInitialPositions() {
    auto connection = *container().read(core::activeArmConnectionProvider);
    connection.initialJointPositionsRad = std::nullopt;
    container().notifier(core::connectedArmsProvider)
        .set(container().read(core::connectedArmsProvider).with(connection.slot, connection));
    container().notifier(core::connectedArmInstancesProvider)
        .set(container().read(core::connectedArmInstancesProvider).with(connection.armId, connection));
  }

  LumaverilMotionOverride still{false};
  // The simulator sends its state frames on this process's own event loop, and a busy machine
  // holds that loop up for seconds while the page paints: its silence is then this process's,
  // not the arm's. No test here looks for a silent arm, so the watchdog's limit leaves room.
  platform::ScopedDurationOverride silence{core::kArmStateStaleAfter, std::chrono::seconds(5)};
  // Its replies wait on the same loop: no test here waits for a reply that never comes.
  platform::ScopedDurationOverride replies{core::kArmCommandReplyTimeout, std::chrono::seconds(10)};
  testing_support::SimArms arms;
  QTemporaryDir supportFolder;
  std::unique_ptr<platform::ProviderScope> scope;
  platform::Subscription live;
  platform::Subscription transport;
  QWidget* window = nullptr;
  InteractiveControlScreen* page = nullptr;  // owned by the window
  std::vector<SentRequest> sent;
};

TEST_F(InteractiveControlTest, WithoutACoordinatorThePageIsOnlyItsNotice) {
  window = new QWidget();
  window->resize(1000, 700);
  auto* layout = new QVBoxLayout(window);
  page = new InteractiveControlScreen(container());
  layout->addWidget(page);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  ASSERT_TRUE(waitUntil([&] { return byKey<QLabel>(page, "interactive.disconnected") != nullptr; }));
  EXPECT_EQ(textOf("interactive.disconnected"), QStringLiteral("未连接机器人"));
  EXPECT_EQ(enableButton(), nullptr);
  EXPECT_FALSE(state().binding().has_value());

  // The arm connects: the workspace replaces the notice and the page binds.
  connect();
  ASSERT_TRUE(waitUntil([&] { return state().binding().has_value(); }));
  EXPECT_EQ(byKey<QLabel>(page, "interactive.disconnected"), nullptr);
  ASSERT_NE(enableButton(), nullptr);
}

TEST_F(InteractiveControlTest, EnableTakesGizmoControlWithTheSpeedModesLimits) {
  // Each speed mode's limits go with "enable_hold"; "释放" in between.
  const std::pair<QString, ordered_json> rows[] = {
      {"sport", {{"max_vel", 20.0}, {"max_acc", 80.0}, {"max_jerk", 100.0}}},
      {"safe", {{"max_vel", 3.0}, {"max_acc", 5.0}, {"max_jerk", 5.0}}},
      {"normal", {{"max_vel", 10.0}, {"max_acc", 30.0}, {"max_jerk", 50.0}}},
  };
  connect();
  // The first mode is chosen while the simulated arm still reports its joints enabled.
  ASSERT_NO_FATAL_FAILURE(chooseSpeedMode(rows[0].first));
  disableSimJoints();
  openPage();
  EXPECT_EQ(textOf("interactive.enabled-state"), QStringLiteral("未使能"));
  EXPECT_EQ(enableButton()->label(), QStringLiteral("使能"));
  EXPECT_EQ(enableButton()->look(), InteractiveActionButton::Look::primary);
  EXPECT_TRUE(enableButton()->isEnabled());
  EXPECT_EQ(textOf("interactive.status"), QStringLiteral("使能后才会开放运动操作"));
  EXPECT_EQ(textOf("interactive.hint"), QStringLiteral("请先使能机械臂"));
  EXPECT_FALSE(button("interactive.mode.translate")->isEnabled());
  EXPECT_FALSE(button("interactive.initial")->isEnabled());
  EXPECT_FALSE(state().motionAllowed());

  for (std::size_t row = 0; row < std::size(rows); ++row) {
    const auto& [mode, limits] = rows[row];
    SCOPED_TRACE(mode.toStdString());
    const std::size_t holds = countOf("enable_hold");
    enableByPage();
    ASSERT_EQ(countOf("enable_hold"), holds + 1);
    const ordered_json params = sentOf("enable_hold").back().params;
    for (const auto& [key, value] : limits.items()) EXPECT_EQ(params.at(key), value) << key;
    EXPECT_TRUE(state().motionAllowed());
    EXPECT_EQ(textOf("interactive.enabled-state"), QStringLiteral("已使能"));
    EXPECT_EQ(enableButton()->label(), QStringLiteral("释放"));
    EXPECT_EQ(enableButton()->look(), InteractiveActionButton::Look::danger);
    EXPECT_EQ(textOf("interactive.hint"), QStringLiteral("拖动 3D 箭头平移末端"));
    EXPECT_EQ(textOf("interactive.status"), QStringLiteral("可拖动 3D 控制器进行运动"));
    EXPECT_TRUE(button("interactive.mode.rotate")->isEnabled());
    EXPECT_TRUE(button("interactive.initial")->isEnabled());
    for (int joint = 1; joint <= 6; ++joint) EXPECT_TRUE(simArm().jointEnabled(joint));

    // The next row's mode, chosen while the arm is held.
    if (row + 1 < std::size(rows)) ASSERT_NO_FATAL_FAILURE(chooseSpeedMode(rows[row + 1].first));
    click("interactive-arm-enable-button");
    ASSERT_TRUE(waitUntil([&] { return !flag() && !state().busy(); }));
    ASSERT_TRUE(waitUntil([&] { return textOf("interactive.enabled-state") == QStringLiteral("未使能"); }));
  }
}

// "安全" chosen before the first "使能" stays in force after it: the return and a second hold use
// it, and the status bar shows it all along.
TEST_F(InteractiveControlTest, TheChosenSpeedModeStaysInForceAfterTheFirstEnable) {
  connect();  // the simulated arm comes up with its joints enabled
  ControlAppStatusBar bar(container(), ControlAppStatusBarActions{});
  const auto barShows = [&](const char16_t* text) {
    return waitUntil([&] { return bar.speedChip()->config().value == QString::fromUtf16(text); });
  };
  ASSERT_NO_FATAL_FAILURE(chooseSpeedMode(QStringLiteral("safe")));
  EXPECT_TRUE(barShows(u"安全"));
  openPage();
  // Enabled elsewhere: released here, then held by this page.
  click("interactive-arm-enable-button");
  ASSERT_TRUE(waitUntil([&] { return !state().busy() && !anyJointReportedEnabled(); }));
  const ordered_json safeLimits{{"max_vel", 3.0}, {"max_acc", 5.0}, {"max_jerk", 5.0}};
  const auto holdLimits = [&] {
    const ordered_json params = sentOf("enable_hold").back().params;
    return ordered_json{{"max_vel", params.at("max_vel")}, {"max_acc", params.at("max_acc")},
                        {"max_jerk", params.at("max_jerk")}};
  };
  enableByPage();
  EXPECT_EQ(holdLimits(), safeLimits);
  EXPECT_EQ(container().read(core::activeSpeedModeProvider), QStringLiteral("safe"));
  EXPECT_TRUE(barShows(u"安全"));

  // "返回初始位" at the safe scale.
  const std::vector<double> initial = initialPose();
  simArm().setJointPositions(arm_geometry::JointVector{initial[0] + 0.1, initial[1] - 0.1, initial[2] + 0.1,
                                                       initial[3] - 0.1, initial[4] + 0.1, initial[5] - 0.1});
  click("interactive.initial");
  ASSERT_TRUE(waitUntil([&] { return !state().returningToInitial(); }, 10s));
  ASSERT_EQ(countOf("move_once"), 1u);
  EXPECT_EQ(sentOf("move_once").back().params.at("requirements").at("speed_scale"), 0.15);

  // Released and held again: the same limits.
  click("interactive-arm-enable-button");
  ASSERT_TRUE(waitUntil([&] { return !flag() && !state().busy(); }));
  ASSERT_TRUE(waitUntil([&] { return !anyJointReportedEnabled(); }));
  enableByPage();
  ASSERT_EQ(countOf("enable_hold"), 2u);
  EXPECT_EQ(holdLimits(), safeLimits);
  EXPECT_TRUE(barShows(u"安全"));
}

TEST_F(InteractiveControlTest, RotateModeTurnsTheViewsGizmoToLocalAxesWithATenDegreeSnap) {
  connect();
  disableSimJoints();
  openPage();
  core::Arm3DView* view = page->view();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(waitUntil([&] { return core::arm3DViewGizmo(view->state()) != nullptr; }, 20s))
      << view->state().placeholderText().toStdString();
  EXPECT_FALSE(view->params().gizmoEnabled) << "the gizmo drives the arm only after 使能";
  EXPECT_TRUE(view->params().showGizmo);
  EXPECT_FALSE(view->params().showTrajectory);
  EXPECT_TRUE(view->params().composeStage) << "the arm is fitted into the stage between the panels";
  enableByPage();
  ASSERT_TRUE(waitUntil([&] { return view->params().gizmoEnabled; }));
  click("interactive.mode.rotate");
  EXPECT_EQ(state().gizmoMode(), QStringLiteral("rotate"));
  EXPECT_EQ(button("interactive.mode.rotate")->look(), InteractiveActionButton::Look::selected);
  EXPECT_EQ(textOf("interactive.hint"), QStringLiteral("拖动 3D 圆环旋转末端"));
  core::ArmGizmo* gizmo = core::arm3DViewGizmo(view->state());
  ASSERT_NE(gizmo, nullptr);
  EXPECT_EQ(gizmo->mode(), platform::scene::TransformMode::rotate);
  EXPECT_EQ(gizmo->controls()->space(), platform::scene::TransformSpace::local);
  ASSERT_TRUE(gizmo->controls()->rotationSnap.has_value());
  EXPECT_NEAR(*gizmo->controls()->rotationSnap, M_PI / 18, 1e-6);
  // "重新加载 3D" builds a new viewer and a new gizmo: it keeps the mode the page shows.
  // (The new gizmo may take the old one's address: the old one is watched through a weak pointer.)
  const std::weak_ptr<core::ArmGizmo> replaced = gizmo->weak_from_this();
  view->state()._retry3dRendering();
  ASSERT_TRUE(waitUntil([&] {
    core::ArmGizmo* rebuilt = core::arm3DViewGizmo(view->state());
    return replaced.expired() && rebuilt != nullptr && rebuilt->controls() != nullptr;
  }, 20s)) << view->state().placeholderText().toStdString();
  gizmo = core::arm3DViewGizmo(view->state());
  EXPECT_EQ(gizmo->mode(), platform::scene::TransformMode::rotate);
  EXPECT_EQ(gizmo->controls()->mode(), platform::scene::TransformMode::rotate);
  EXPECT_EQ(gizmo->controls()->space(), platform::scene::TransformSpace::local);
  EXPECT_EQ(textOf("interactive.hint"), QStringLiteral("拖动 3D 圆环旋转末端"));
  click("interactive.mode.translate");
  EXPECT_EQ(gizmo->mode(), platform::scene::TransformMode::translate);
  EXPECT_EQ(gizmo->controls()->space(), platform::scene::TransformSpace::world);
  EXPECT_FALSE(gizmo->controls()->rotationSnap.has_value());
  // Released: the gizmo no longer drives the arm.
  click("interactive-arm-enable-button");
  ASSERT_TRUE(waitUntil([&] { return !state().busy() && !view->params().gizmoEnabled; })) << whyNot();
}

TEST_F(InteractiveControlTest, ADragOnTheXHandleStreamsPoseTargetsUnderTheViewsOwnerAndTheArmFollows) {
  connect();
  disableSimJoints();
  openPage();
  core::Arm3DView* view = page->view();
  ASSERT_NE(view, nullptr);
  core::Arm3DViewState& viewState = view->state();
  ASSERT_TRUE(waitUntil([&] { return core::arm3DViewGizmo(viewState) != nullptr; }, 20s))
      << viewState.placeholderText().toStdString();
  // Before 使能 the gizmo has no handle to drag.
  spinFor(50ms);
  EXPECT_FALSE(testing_support::verifiedGizmoHandle(viewState, "X"));
  enableByPage();

  // The X handle where the view draws it, clear of the page's panels.
  std::optional<ordered_json> x;
  ASSERT_TRUE(waitUntil([&] { return (x = testing_support::verifiedGizmoHandle(viewState, "X")).has_value(); }, 10s))
      << "the enabled gizmo shows no X handle that picks";
  QWidget* display = viewState._viewer->display();
  const QPoint hit = display->mapTo(page, testing_support::gizmoHitPointOn(display, *x).toPoint());
  for (const char* panel : {"interactive.left-panel", "interactive.right-panel"}) {
    QWidget* box = byKey<QWidget>(page, panel);
    ASSERT_NE(box, nullptr) << panel;
    EXPECT_FALSE(QRect(box->mapTo(page, QPoint(0, 0)), box->size()).contains(hit)) << "the X handle lies under " << panel;
  }

  core::ArmGizmo* gizmo = core::arm3DViewGizmo(viewState);
  const platform::scene::Vector3 start = gizmo->target()->position;
  const std::size_t before = sent.size();
  testing_support::RecordingDiagnostics::Installed inputs(QStringLiteral("target_input"));
  ASSERT_TRUE(testing_support::dragGizmoHandle(viewState, *x, 5.0, 8)) << "the press at the verified point missed the handle";
  const platform::scene::Vector3 end = gizmo->target()->position;
  EXPECT_GT(std::abs(end.x - start.x), 0.005f) << "the cube did not move along x";
  EXPECT_EQ(end.y, start.y);
  EXPECT_EQ(end.z, start.z);

  // POSE targets under the view's own owner, never the page's; the page moves nothing meanwhile.
  ASSERT_TRUE(waitUntil([&] { return !inputs->of(QStringLiteral("target_input")).empty(); }));
  ASSERT_NE(gizmo->targetSession(), nullptr);
  const QString viewOwner = gizmo->targetSession()->owner();
  EXPECT_TRUE(viewOwner.startsWith(QString::fromLatin1(core::kManualGizmoOwnerPrefix)));
  EXPECT_NE(viewOwner, state().owner());
  for (const ordered_json& input : inputs->of(QStringLiteral("target_input"))) {
    EXPECT_EQ(input["owner"], viewOwner.toStdString());
    EXPECT_EQ(input["target"]["type"], "POSE");
    EXPECT_EQ(input["target"]["frame"], "base");
  }
  ASSERT_TRUE(waitUntil([&] {
    return std::any_of(sent.begin() + std::ptrdiff_t(before), sent.end(),
                       [](const SentRequest& r) { return r.method == "move_once"; });
  })) << "no target reached the controller";
  for (auto r = sent.begin() + std::ptrdiff_t(before); r != sent.end(); ++r) {
    if (r->method == "move_once") EXPECT_EQ(r->params["target"]["type"], "POSE") << "a JOINT move during the drag";
  }
  // Scene (x, y, z) is base (x, −z, y): the simulated arm's tool reaches the cube.
  ASSERT_TRUE(waitUntil([&] {
    const std::optional<core::Pose> pose = container().read(core::activeEndEffectorPoseProvider);
    return pose && std::abs(pose->x - end.x) < 0.003 && std::abs(pose->y + end.z) < 0.003 && std::abs(pose->z - end.y) < 0.003;
  }, 8s)) << "the simulated arm did not follow the gizmo";
  // The read-out follows the arm.
  EXPECT_TRUE(waitUntil([&] {
    const std::optional<core::Pose> pose = container().read(core::activeEndEffectorPoseProvider);
    return pose && textOf("interactive.coord.x") == core::gizmoMillimetresText(pose->x);
  })) << textOf("interactive.coord.x").toStdString();

  // 释放 ends the drag's session: the page turns the gizmo off, and the gizmo's stop (cancel,
  // then release of its owner) ends the session on later turns, so it is waited for.
  click("interactive-arm-enable-button");
  ASSERT_TRUE(waitUntil([&] { return !flag() && !state().busy(); }));
  EXPECT_FALSE(view->params().gizmoEnabled);
  EXPECT_TRUE(waitUntil([&] { return gizmo->targetSession() == nullptr; })) << "the drag's session outlives 释放";
}

// A drag while another owner's hold runs is refused inside the coordinator ("motion_busy"): nothing
// of it reaches the arm, which stands; the drag ends, the cube goes back to the live pose and the
// page says why. Once the hold has ended the next drag drives the arm.
TEST_F(InteractiveControlTest, ATargetRefusedBeforeItIsSentPutsTheCubeBackAndSaysWhy) {
  connect();
  disableSimJoints();
  openPage();
  core::Arm3DView* view = page->view();
  ASSERT_NE(view, nullptr);
  core::Arm3DViewState& viewState = view->state();
  ASSERT_TRUE(waitUntil([&] { return core::arm3DViewGizmo(viewState) != nullptr; }, 20s))
      << viewState.placeholderText().toStdString();
  enableByPage();
  std::optional<ordered_json> x;
  ASSERT_TRUE(waitUntil([&] { return (x = testing_support::verifiedGizmoHandle(viewState, "X")).has_value(); }, 10s));
  core::ArmGizmo* gizmo = core::arm3DViewGizmo(viewState);
  const platform::scene::Vector3 live = gizmo->target()->position;
  const auto cubeOnTheLivePose = [&] {
    const platform::scene::Vector3 at = gizmo->target()->position;
    return std::abs(at.x - live.x) < 1e-4f && std::abs(at.y - live.y) < 1e-4f && std::abs(at.z - live.z) < 1e-4f;
  };

  // Another page's hold runs (its answer comes late); the arm stands.
  arms.sim->delayReplies("enable_hold", 1500ms);
  QCoro::Task<core::ArmCommandResult> other =
      coordinator()->send(ordered_json{{"type", "enable_hold"}}, QStringLiteral("tessel_gui:manual_joint:elsewhere"));
  ASSERT_NE(coordinator()->activeTerminalOperation(), nullptr);
  const std::size_t moves = countOf("move_once");
  ASSERT_TRUE(testing_support::dragGizmoHandle(viewState, *x, 5.0, 8)) << "the press missed the handle";
  EXPECT_EQ(gizmo->lastRejection(), std::optional<QString>(QStringLiteral("motion_busy")));
  EXPECT_TRUE(waitUntil(cubeOnTheLivePose)) << "the cube stands where it was dragged";
  const QString why = core::describeArmCommandException(core::ArmCommandException(QStringLiteral("motion_busy")));
  EXPECT_TRUE(waitUntil([&] {
    const std::optional<screen_test::ShownToast> toast = screen_test::shownToast(window);
    return toast && toast->message == why && toast->tone == LumaverilTone::danger;
  })) << "no word of the refusal";
  EXPECT_EQ(countOf("move_once"), moves);

  // The hold ends: the next drag reaches the arm.
  runTask(std::move(other));
  ASSERT_TRUE(waitUntil([&] { return coordinator()->activeTerminalOperation() == nullptr; }));
  ASSERT_TRUE(waitUntil([&] { return (x = testing_support::verifiedGizmoHandle(viewState, "X")).has_value(); }, 10s));
  ASSERT_TRUE(testing_support::dragGizmoHandle(viewState, *x, 5.0, 8)) << "the press missed the handle";
  EXPECT_TRUE(waitUntil([&] { return countOf("move_once") > moves; })) << "the next drag sent nothing";
  click("interactive-arm-enable-button");
  ASSERT_TRUE(waitUntil([&] { return !flag() && !state().busy(); }));
}

// A controller that advertises no tool: no drag can be sent. The released cube goes back to the
// live pose and the page says why (the coordinator reports no such refusal itself).
TEST_F(InteractiveControlTest, WithoutAnAdvertisedToolTheCubeGoesBackAndThePageSaysWhy) {
  arms.sim->setHelloMode(0, arm_sim::HelloMode::NoEefName);
  connect();
  ASSERT_TRUE(container().read(core::activeArmConnectionProvider)->eefName.isEmpty());
  disableSimJoints();
  openPage();
  core::Arm3DViewState& viewState = page->view()->state();
  ASSERT_TRUE(waitUntil([&] { return core::arm3DViewGizmo(viewState) != nullptr; }, 20s))
      << viewState.placeholderText().toStdString();
  enableByPage();
  std::optional<ordered_json> x;
  ASSERT_TRUE(waitUntil([&] { return (x = testing_support::verifiedGizmoHandle(viewState, "X")).has_value(); }, 10s));
  core::ArmGizmo* gizmo = core::arm3DViewGizmo(viewState);
  const platform::scene::Vector3 live = gizmo->target()->position;
  ASSERT_TRUE(testing_support::dragGizmoHandle(viewState, *x, 5.0, 8)) << "the press missed the handle";
  EXPECT_EQ(gizmo->lastRejection(), std::optional<QString>(QStringLiteral("cartesian_tool_id_unadvertised")));
  EXPECT_TRUE(waitUntil([&] {
    const platform::scene::Vector3 at = gizmo->target()->position;
    return std::abs(at.x - live.x) < 1e-4f && std::abs(at.y - live.y) < 1e-4f && std::abs(at.z - live.z) < 1e-4f;
  })) << "the cube stands where it was dragged";
  const QString why = core::describeArmCommandException(
      core::ArmCommandException(QStringLiteral("cartesian_tool_id_unadvertised")));
  EXPECT_TRUE(waitUntil([&] {
    const std::optional<screen_test::ShownToast> toast = screen_test::shownToast(window);
    return toast && toast->message == why;
  })) << "no word of the refusal";
  EXPECT_EQ(countOf("move_once"), 0u);
}

// A still arm streams the same joints and pose frame after frame: the page redraws nothing for
// them. A moved arm is shown at once.
TEST_F(InteractiveControlTest, AStillArmsFramesDoNotRedrawThePageAndAMovedArmIsShown) {
  connect();
  openPage();
  ASSERT_TRUE(waitUntil([&] { return state().jointsComplete() && state().pose().has_value(); })) << whyNot();
  int redraws = 0;
  QObject::connect(&state(), &core::InteractiveControlScreenState::changed, page, [&] { ++redraws; });
  int frames = 0;
  const platform::Subscription frameWatch = container().listen(
      core::activeArmSessionStatusProvider, [&](const std::optional<core::ArmSessionStatus>&) { ++frames; });
  ASSERT_TRUE(waitUntil([&] { return frames >= 40; }));
  // Each frame wrote the status anew (its sequence number), the same joints and pose were not
  // written again (two redraws a frame before that); a status that changed meanwhile may still
  // redraw once or twice.
  EXPECT_LE(redraws, 4) << "over " << frames << " frames of a still arm";

  const QString shownX = textOf(QStringLiteral("interactive.coord.x"));
  auto moved = simArm().jointPositions();
  moved[0] += 0.2;
  simArm().setJointPositions(moved);
  ASSERT_TRUE(waitUntil([&] { return textOf(QStringLiteral("interactive.coord.x")) != shownX; }))
      << shownX.toStdString() << " stayed";
  EXPECT_GT(redraws, 0);
}

TEST_F(InteractiveControlTest, ReleaseStopsAndDisables) {
  connect();
  disableSimJoints();
  openPage();
  enableByPage();
  const std::size_t disables = countOf("disable");
  click("interactive-arm-enable-button");
  // Busy while it runs: "处理中" with a spinner, nothing to press.
  EXPECT_TRUE(state().busy());
  EXPECT_EQ(enableButton()->label(), QStringLiteral("处理中"));
  EXPECT_TRUE(enableButton()->working());
  EXPECT_FALSE(enableButton()->isEnabled());
  EXPECT_FALSE(state().motionAllowed());
  ASSERT_TRUE(waitUntil([&] { return !state().busy(); }));
  EXPECT_FALSE(flag());
  EXPECT_EQ(countOf("disable"), disables + 1);
  ASSERT_TRUE(waitUntil([&] { return textOf("interactive.enabled-state") == QStringLiteral("未使能"); }));
  EXPECT_EQ(enableButton()->label(), QStringLiteral("使能"));
  EXPECT_EQ(textOf("interactive.hint"), QStringLiteral("请先使能机械臂"));
  for (int joint = 1; joint <= 6; ++joint) EXPECT_FALSE(simArm().jointEnabled(joint));
  // The page keeps its owner after a release.
  EXPECT_TRUE(state().owner().startsWith(QString::fromLatin1(core::kManualGizmoOwnerPrefix)));
}

TEST_F(InteractiveControlTest, ReturnToInitialStopsTheGizmoFirstThenMovesAtTheModesScale) {
  connect();
  disableSimJoints();
  openPage();
  struct Row {
    QString speedMode;
    core::ArmControlMode controlMode;
    double scale;
    int mode;
  };
  const Row rows[] = {{"safe", core::ArmControlMode::dynamic, 0.15, 1},
                      {"normal", core::ArmControlMode::precise, 0.5, 4},
                      {"sport", core::ArmControlMode::dynamic, 1.0, 1}};
  // The gizmo's stop, as the page calls it: recorded with the moves sent before it completes.
  std::vector<std::size_t> movesAtStop;
  std::vector<std::size_t> movesWhenStopped;
  ASSERT_TRUE(state().stopGizmoMotion) << "the page's view hands its stop to the page";
  const auto viewStop = state().stopGizmoMotion;
  state().stopGizmoMotion = [&, viewStop]() -> QCoro::Task<void> {
    movesAtStop.push_back(countOf("move_once"));
    co_await platform::sleepFor(50ms);
    co_await viewStop();
    movesWhenStopped.push_back(countOf("move_once"));
  };
  enableByPage();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.speedMode.toStdString());
    ASSERT_NO_FATAL_FAILURE(chooseSpeedMode(row.speedMode));
    container().notifier(core::requestedArmControlModeProvider).set(row.controlMode);
    // A short way from the initial pose, so that even the safe scale arrives soon.
    const std::vector<double> initial = initialPose();
    simArm().setJointPositions(arm_geometry::JointVector{initial[0] + 0.1, initial[1] - 0.1, initial[2] + 0.1,
                                                         initial[3] - 0.1, initial[4] + 0.1, initial[5] - 0.1});
    const std::size_t moves = countOf("move_once");
    click("interactive.initial");
    EXPECT_TRUE(state().returningToInitial());
    EXPECT_EQ(button("interactive.initial")->label(), QStringLiteral("返回中"));
    EXPECT_TRUE(button("interactive.initial")->working());
    EXPECT_EQ(textOf("interactive.hint"), QStringLiteral("正在返回初始位"));
    EXPECT_EQ(textOf("interactive.status"), QStringLiteral("正在返回初始位，可随时释放停止"));
    EXPECT_FALSE(state().motionAllowed());
    EXPECT_TRUE(enableButton()->isEnabled()) << "release stays available";
    ASSERT_TRUE(waitUntil([&] { return !state().returningToInitial(); }, 10s));
    ASSERT_EQ(movesAtStop.size(), static_cast<std::size_t>(&row - rows) + 1);
    EXPECT_EQ(movesAtStop.back(), moves) << "the move was sent before the gizmo had stopped";
    ASSERT_EQ(movesWhenStopped.size(), movesAtStop.size());
    EXPECT_EQ(movesWhenStopped.back(), moves) << "the move did not wait for the gizmo's stop";
    ASSERT_EQ(countOf("move_once"), moves + 1);
    const ordered_json move = sentOf("move_once").back().params;
    EXPECT_EQ(move.at("target"), (ordered_json{{"type", "JOINT"}, {"q_rad", initialPose()}}));
    EXPECT_EQ(move.at("requirements"),
              (ordered_json{{"path", "JOINT"}, {"mode", row.mode}, {"speed_scale", row.scale}}));
    EXPECT_TRUE(near(simJoints(), initialPose()));
    EXPECT_EQ(button("interactive.initial")->label(), QStringLiteral("返回初始位"));
  }
}

TEST_F(InteractiveControlTest, ReleaseDuringTheReturnEndsIt) {
  connect();
  ASSERT_NO_FATAL_FAILURE(chooseSpeedMode(QStringLiteral("safe")));
  disableSimJoints();
  openPage();
  enableByPage();
  simArm().setJointPositions(arm_geometry::JointVector{1.0, 0.9, -1.2, 0.6, 0.9, 0.8});
  click("interactive.initial");
  ASSERT_TRUE(waitUntil([&] { return countOf("move_once") == 1; }));
  ASSERT_TRUE(state().returningToInitial());
  click("interactive-arm-enable-button");
  ASSERT_TRUE(waitUntil([&] { return !state().returningToInitial() && !state().busy(); }, 10s));
  EXPECT_FALSE(flag());
  ASSERT_TRUE(waitUntil([&] { return textOf("interactive.enabled-state") == QStringLiteral("未使能"); }));
  EXPECT_FALSE(near(simJoints(), initialPose())) << "the return went on after the release";
  EXPECT_EQ(button("interactive.initial")->label(), QStringLiteral("返回初始位"));
}

TEST_F(InteractiveControlTest, JointsEnabledElsewhereShowReleaseButTheGizmoDoesNotDrive) {
  // The simulated arm comes up with its joints enabled; this page did not enable it.
  connect();
  openPage();
  ASSERT_TRUE(anyJointReportedEnabled());
  EXPECT_FALSE(flag());
  EXPECT_EQ(textOf("interactive.enabled-state"), QStringLiteral("已使能"));
  EXPECT_EQ(enableButton()->label(), QStringLiteral("释放"));
  EXPECT_TRUE(enableButton()->isEnabled());
  EXPECT_FALSE(state().motionAllowed());
  ASSERT_NE(page->view(), nullptr);
  EXPECT_FALSE(page->view()->params().gizmoEnabled) << "the gizmo drives only after 使能 on this page";
  EXPECT_FALSE(button("interactive.mode.translate")->isEnabled());
  EXPECT_FALSE(button("interactive.mode.rotate")->isEnabled());
  EXPECT_FALSE(button("interactive.initial")->isEnabled());
  EXPECT_EQ(textOf("interactive.hint"), QStringLiteral("请先使能机械臂"));
  // Nothing on the page promises a drag the gizmo will not make: the status line says how to get it.
  EXPECT_EQ(textOf("interactive.status"), QStringLiteral("设备仍处于使能状态，点击释放后再使能"));
  // A mode change is refused; a return sends nothing.
  state()._selectGizmoMode(QStringLiteral("rotate"));
  EXPECT_EQ(state().gizmoMode(), QStringLiteral("translate"));
  runTask(state()._returnToInitial());
  EXPECT_EQ(countOf("move_once"), 0u);

  // Release, then enable here to take gizmo control.
  click("interactive-arm-enable-button");
  ASSERT_TRUE(waitUntil([&] { return !state().busy() && !anyJointReportedEnabled(); }));
  ASSERT_TRUE(waitUntil([&] { return textOf("interactive.enabled-state") == QStringLiteral("未使能"); }));
  EXPECT_EQ(textOf("interactive.status"), QStringLiteral("使能后才会开放运动操作"));
  enableByPage();
  EXPECT_TRUE(state().motionAllowed());
  EXPECT_EQ(textOf("interactive.status"), QStringLiteral("可拖动 3D 控制器进行运动"));
  EXPECT_EQ(textOf("interactive.hint"), QStringLiteral("拖动 3D 箭头平移末端"));
}

TEST_F(InteractiveControlTest, FiveJointStatesOrNoInitialPose) {
  connect();
  disableSimJoints();
  openPage();
  EXPECT_EQ(byKey<QWidget>(page, "interactive.initial-missing")->isVisible(), false);
  arms.sim->setStateIncomplete(0, true);
  ASSERT_TRUE(waitUntil([&] { return container().read(core::activeJointStatesProvider).size() == 5; }))
      << container().read(core::activeJointStatesProvider).size();
  ASSERT_TRUE(waitUntil([&] { return textOf("interactive.status") == QStringLiteral("正在等待 6 个关节状态"); }));
  EXPECT_EQ(enableButton()->label(), QStringLiteral("使能"));
  EXPECT_FALSE(enableButton()->isEnabled());
  runTask(state()._enableArmHoldCurrent());
  EXPECT_EQ(countOf("enable_hold"), 0u);
  arms.sim->setStateIncomplete(0, false);
  ASSERT_TRUE(waitUntil([&] { return enableButton()->isEnabled(); }));

  // Without advertised initial positions: return disabled, with its line.
  enableByPage();
  EXPECT_TRUE(button("interactive.initial")->isEnabled());
  dropInitialPositions();
  ASSERT_TRUE(waitUntil([&] { return !button("interactive.initial")->isEnabled(); }));
  EXPECT_TRUE(byKey<QWidget>(page, "interactive.initial-missing")->isVisible());
  EXPECT_EQ(textOf("interactive.initial-missing"), QStringLiteral("设备未提供初始姿态，请重新连接获取"));
  runTask(state()._returnToInitial());
  EXPECT_EQ(countOf("move_once"), 0u);
}

TEST_F(InteractiveControlTest, ReconnectingTheSameArmResetsItsManualControlState) {
  connect();
  disableSimJoints();
  openPage();
  enableByPage();
  const QString firstOwner = state().owner();
  const QString key = *container().read(core::activeArmResourceKeyProvider);
  // A new runtime of the same arm on a new link.
  arms.disposeLinks();
  arms.sim->restartRuntime(0);
  connect();
  ASSERT_TRUE(waitUntil([&] { return state().owner() != firstOwner && state().canControl(); }));
  EXPECT_FALSE(container().read(core::armManualControlStatesProvider).contains(key));
  EXPECT_FALSE(flag());
  EXPECT_FALSE(state().motionAllowed());
  EXPECT_FALSE(state().busy());
  EXPECT_FALSE(state().returningToInitial());
}

TEST_F(InteractiveControlTest, TheCommandErrorToastAndTheLostLink) {
  connect();
  disableSimJoints();
  openPage();
  arms.sim->rejectRequests("enable_hold", "fault_active");
  click("interactive-arm-enable-button");
  ASSERT_TRUE(waitUntil([&] { return !state().busy(); }));
  EXPECT_FALSE(flag());
  ASSERT_TRUE(waitUntil([&] { return screen_test::shownToast(window).has_value(); }));
  const screen_test::ShownToast toast = *screen_test::shownToast(window);
  EXPECT_EQ(toast.message, core::describeArmCommandError(QStringLiteral("fault_active")));
  EXPECT_EQ(toast.tone, LumaverilTone::danger);
  EXPECT_TRUE(toast.key.startsWith(QStringLiteral("motion.command-notice."))) << toast.key.toStdString();

  enableByPage();
  // The link is gone (as a disconnect writes it): the arm's manual-control state goes with it.
  const core::ArmConnection connection = *container().read(core::activeArmConnectionProvider);
  {
    platform::ProviderBatch batch(container());
    container().notifier(core::communicatorBySlotProvider)
        .set(container().read(core::communicatorBySlotProvider).without(connection.slot));
    container().notifier(core::communicatorByArmIdProvider)
        .set(container().read(core::communicatorByArmIdProvider).without(connection.armId));
    container().notifier(core::communicatorProvider).set(nullptr);
  }
  EXPECT_FALSE(container().read(core::armManualControlStatesProvider).contains(connection.armId));
  EXPECT_FALSE(state().motionAllowed());
}

TEST_F(InteractiveControlTest, ALinkThatDiesWithdrawsTheGizmoAndTheButtons) {
  connect();
  disableSimJoints();
  openPage();
  enableByPage();
  core::Arm3DView* view = page->view();
  ASSERT_TRUE(view->params().gizmoEnabled);
  // The link dies under the page; the providers keep it until the shell forgets the arm, and the
  // arm's session goes stale when its state stops.
  // This test waits for the silence, so the watchdog has its own limit back.
  platform::ScopedDurationOverride ownLimit{core::kArmStateStaleAfter, core::kArmStateStaleAfter.defaultValue()};
  const std::optional<core::ArmSessionStatus> before = container().read(core::activeArmSessionStatusProvider);
  arms.disposeLinks();
  ASSERT_TRUE(waitUntil([&] { return container().read(core::activeArmSessionStatusProvider) != before; }));
  EXPECT_FALSE(state().canControl());
  EXPECT_FALSE(view->params().gizmoEnabled) << "the gizmo stays draggable without an arm behind it";
  EXPECT_FALSE(enableButton()->isEnabled());
  EXPECT_FALSE(button("interactive.mode.rotate")->isEnabled());
  EXPECT_FALSE(button("interactive.initial")->isEnabled());
}

TEST_F(InteractiveControlTest, TheShellsDisconnectWhileThePageIsOpen) {
  connect();
  disableSimJoints();
  openPage();
  enableByPage();
  const QString key = *container().read(core::activeArmResourceKeyProvider);
  // As the shell disconnects: the links disposed, then every entry of the arm forgotten in one
  // batch, so the arm, its link and its coordinator go away in one wave.
  const std::vector<core::ConnectedRobotTarget> targets = core::connectedRobotTargets(container());
  arms.disposeLinks();
  core::clearRobotConnectionState(container(), targets);
  ASSERT_EQ(container().read(core::activeCommunicatorProvider), nullptr);
  ASSERT_FALSE(container().read(core::activeArmResourceKeyProvider).has_value());
  // The arm's resource key went with its link: the state of the arm that was active goes too, or
  // the arm would come back enabled by this page.
  EXPECT_FALSE(container().read(core::armManualControlStatesProvider).contains(key));
  EXPECT_EQ(textOf("interactive.disconnected"), QStringLiteral("未连接机器人"));
  EXPECT_EQ(page->view(), nullptr);
  EXPECT_EQ(enableButton(), nullptr);
}

TEST_F(InteractiveControlTest, LeavingThePageReleasesItsOwnerAndLeavesTheArmAsItIs) {
  connect();
  disableSimJoints();
  openPage();
  enableByPage();
  const QString owner = state().owner();
  const core::ArmCommandCoordinatorPtr held = coordinator();
  delete window;
  window = nullptr;
  spinFor(100ms);
  EXPECT_EQ(countOf("disable"), 0u);
  EXPECT_TRUE(flag()) << "the manual-control state stays";
  for (int joint = 1; joint <= 6; ++joint) EXPECT_TRUE(simArm().jointEnabled(joint));
  EXPECT_TRUE(waitUntil([&] { return !held->hasActiveOperation(owner); })) << "the page's owner is released";
}

TEST_F(InteractiveControlTest, LeavingThePageDuringTheReturnReleasesItsOwnerButTheArmGoesOn) {
  connect();
  disableSimJoints();
  openPage();
  enableByPage();
  const std::vector<double> initial = initialPose();
  simArm().setJointPositions(arm_geometry::JointVector{initial[0] + 0.2, initial[1] - 0.2, initial[2] + 0.2,
                                                       initial[3] - 0.2, initial[4] + 0.2, initial[5] - 0.2});
  const QString owner = state().owner();
  const core::ArmCommandCoordinatorPtr held = coordinator();
  click("interactive.initial");
  ASSERT_TRUE(waitUntil([&] { return held->hasActiveOperation(owner); }));
  const std::int64_t generation = held->_ownerGeneration(owner);
  delete window;
  window = nullptr;
  // The owner's claim ends at once (its pending return is cancelled for the page); nothing stops
  // or disables the arm, and the move runs out.
  EXPECT_EQ(held->_ownerGeneration(owner), generation + 1);
  EXPECT_EQ(countOf("disable"), 0u);
  EXPECT_TRUE(flag()) << "the manual-control state stays";
  EXPECT_TRUE(waitUntil([&] { return near(simJoints(), initialPose()); }, 10s));
}

TEST_F(InteractiveControlTest, AnErrorOfTheSameReasonIsToastedOnce) {
  connect();
  disableSimJoints();
  openPage();
  // The notices the page hands to its toast (the toasts themselves queue behind each other).
  std::vector<QString> notices;
  const auto toast = state().onCommandNotice;
  ASSERT_TRUE(toast);
  state().onCommandNotice = [&notices, toast](const QString& message, std::function<bool()> stillTrue) {
    notices.push_back(message);
    toast(message, std::move(stillTrue));
  };
  const char* const reasons[] = {"fault_active", "fault_active", "joint_limit_violation"};
  for (const char* reason : reasons) {
    arms.sim->rejectRequests("enable_hold", reason);
    const std::size_t holds = countOf("enable_hold");
    click("interactive-arm-enable-button");
    ASSERT_TRUE(waitUntil([&] { return countOf("enable_hold") == holds + 1 && !state().busy(); })) << reason;
    ASSERT_TRUE(waitUntil([&] {
      const std::optional<core::ArmCommandException> error = container().read(core::activeArmCommandErrorProvider);
      return error && error->reason() == QLatin1String(reason);
    })) << reason;
    spinFor(30ms);
  }
  EXPECT_TRUE(waitUntil([&] { return notices.size() >= 2; }));
  EXPECT_EQ(notices, (std::vector<QString>{core::describeArmCommandError(QStringLiteral("fault_active")),
                                           core::describeArmCommandError(QStringLiteral("joint_limit_violation"))}));
  ASSERT_TRUE(screen_test::shownToast(window).has_value());
  EXPECT_EQ(screen_test::shownToast(window)->message, notices.front());
}

// The notice that the arm may still be moving because its state frames stopped during a drag can
// wait behind another notice: when its turn comes it is shown while the frames are still away, and
// dropped unseen once fresh state shows the arm stopped (it would tell of motion that is not there).
class InteractiveStallNoticeTest : public InteractiveControlTest {
 protected:
  // Another notice on screen; a drag takes a target, then the arm's frames stop while it goes on:
  // the stall notice waits behind the other one.
  void stallDuringADragBehindAnotherNotice() {
    connect();
    disableSimJoints();
    openPage();
    core::Arm3DViewState& viewState = page->view()->state();
    ASSERT_TRUE(waitUntil([&] { return core::arm3DViewGizmo(viewState) != nullptr; }, 20s))
        << viewState.placeholderText().toStdString();
    enableByPage();
    host = LumaverilToastHost::of(window);
    const QString stalled = core::describeArmCommandError(QStringLiteral("motion_state_unconfirmed"));
    const QMetaObject::Connection added =
        QObject::connect(host, &LumaverilToastHost::added, [&](LumaverilSnackBarController* bar) {
          if (bar != nullptr && screen_test::toastOf(*bar)->message == stalled) notice = bar;
        });
    LumaverilShowToastOptions longer;
    longer.durationMs = 60000;
    blocker = showLumaverilToast(window, QStringLiteral("已保存"), LumaverilTone::info, longer);
    ASSERT_TRUE(blocker && blocker->isVisible());

    std::optional<ordered_json> x;
    ASSERT_TRUE(waitUntil([&] { return (x = testing_support::verifiedGizmoHandle(viewState, "X")).has_value(); }, 10s));
    QWidget* display = viewState._viewer->display();
    const QPointF hit = testing_support::gizmoHitPointOn(display, *x);
    QPointF direction((*x)["drag_direction"]["x"].get<double>(), (*x)["drag_direction"]["y"].get<double>());
    if (QPointF::dotProduct(direction, QPointF(display->width() / 2.0, display->height() / 2.0) - hit) < 0) {
      direction = -direction;
    }
    QTest::mouseMove(display, hit.toPoint());
    QTest::mousePress(display, Qt::LeftButton, Qt::NoModifier, hit.toPoint());
    ASSERT_TRUE(core::arm3DViewGizmo(viewState)->controls()->dragging()) << "the press missed the handle";
    QPointF at = hit;
    const auto step = [&] {
      at += direction;
      QTest::mouseMove(display, at.toPoint());
      spinFor(30ms);
    };
    const std::size_t moves = countOf("move_once");
    for (int i = 0; i < 200 && !(countOf("move_once") > moves && coordinator()->acceptedTargetActive()); ++i) step();
    ASSERT_GT(countOf("move_once"), moves) << "the drag sent no target";
    arms.sim->setFramesPaused(0, true);
    for (int i = 0; i < 300 && !notice; ++i) step();
    QTest::mouseRelease(display, Qt::LeftButton, Qt::NoModifier, at.toPoint());
    QObject::disconnect(added);
    ASSERT_TRUE(notice) << "the stall was not told of; " << whyNot();
    EXPECT_FALSE(notice->isVisible());
    EXPECT_EQ(host->current(), blocker.data());
  }
  bool armSeenStopped() {
    const std::optional<core::ArmSessionStatus> status = container().read(core::activeArmSessionStatusProvider);
    return status && status->phase == core::ArmConnectionPhase::operational &&
           status->stopState == QLatin1String("CONFIRMED");
  }

  // This fixture waits for the silence, so the watchdog has its own limit back.
  platform::ScopedDurationOverride ownLimit{core::kArmStateStaleAfter, core::kArmStateStaleAfter.defaultValue()};
  LumaverilToastHost* host = nullptr;
  QPointer<LumaverilSnackBarController> blocker;
  QPointer<LumaverilSnackBarController> notice;
};

TEST_F(InteractiveStallNoticeTest, ShownWhenItsTurnComesWhileTheFramesAreStillAway) {
  stallDuringADragBehindAnotherNotice();
  if (HasFatalFailure()) return;
  blocker->close();
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->isVisible()) << "a notice that still holds was hidden";
  arms.sim->setFramesPaused(0, false);
}

TEST_F(InteractiveStallNoticeTest, DroppedUnseenOnceFreshStateShowsTheArmStopped) {
  stallDuringADragBehindAnotherNotice();
  if (HasFatalFailure()) return;
  bool seen = false;
  QObject::connect(notice, &LumaverilSnackBarController::becameVisible, [&] { seen = true; });
  QCoro::Task<QString> closed = notice->closed();
  arms.sim->setFramesPaused(0, false);
  ASSERT_TRUE(waitUntil([&] { return armSeenStopped(); }, 10s)) << whyNot();
  blocker->close();
  EXPECT_EQ(runTask(std::move(closed)), QStringLiteral("remove"));
  EXPECT_FALSE(seen) << "the stall notice was shown after fresh state showed the arm stopped";
  EXPECT_EQ(host->current(), nullptr);
}

TEST_F(InteractiveControlTest, PageTagsAndGizmoTagsNeverMeet) {
  connect();
  openPage();
  // Tags taken for 3D views in between the page's own.
  const QString viewTag = core::takeManualGizmoOwnerTag();
  const QString first = state().owner();
  arms.disposeLinks();
  arms.sim->restartRuntime(0);
  connect();
  ASSERT_TRUE(waitUntil([&] { return state().owner() != first; }));
  const QString second = state().owner();
  const QString laterViewTag = core::takeManualGizmoOwnerTag();
  const std::vector<QString> tags = {first, viewTag, second, laterViewTag};
  for (std::size_t i = 0; i < tags.size(); ++i) {
    EXPECT_TRUE(tags[i].startsWith(QStringLiteral("tessel_gui:manual_3d_gizmo:"))) << tags[i].toStdString();
    for (std::size_t j = i + 1; j < tags.size(); ++j) EXPECT_NE(tags[i], tags[j]);
  }
}

class InteractiveTwoArmsTest : public InteractiveControlTest {
 protected:
  void SetUp() override { startSim(2); }
  // Both arms connected with their joints off, the left one active, the page open on it.
  void openOnTheLeftArm() {
    connect(0);
    connect(1);
    core::setActiveArmSlot(container(), core::ArmSlot::left);
    for (int arm = 0; arm < 2; ++arm) {
      for (int joint = 1; joint <= 6; ++joint) arms.sim->setJointEnabled(arm, joint, false);
    }
    ASSERT_TRUE(waitUntil([&] { return !anyJointReportedEnabled(); }));
    openPage();
  }
};

TEST_F(InteractiveTwoArmsTest, EachArmKeepsItsOwnManualControlState) {
  ASSERT_NO_FATAL_FAILURE(openOnTheLeftArm());
  enableByPage();
  const QString leftKey = *container().read(core::activeArmResourceKeyProvider);
  const QString leftOwner = state().owner();

  core::setActiveArmSlot(container(), core::ArmSlot::right);
  ASSERT_TRUE(waitUntil([&] { return state().owner() != leftOwner && state().canControl(); }));
  EXPECT_NE(*container().read(core::activeArmResourceKeyProvider), leftKey);
  EXPECT_FALSE(flag());
  EXPECT_EQ(enableButton()->label(), QStringLiteral("使能"));
  EXPECT_TRUE(container().read(core::armManualControlStatesProvider).value(leftKey).value_or(core::ArmManualControlState{}).armEnabled)
      << "switching arms kept the left arm's state";

  core::setActiveArmSlot(container(), core::ArmSlot::left);
  ASSERT_TRUE(waitUntil([&] { return flag() && state().canControl(); }));
  EXPECT_TRUE(state().motionAllowed());
  EXPECT_EQ(enableButton()->label(), QStringLiteral("释放"));
}

TEST_F(InteractiveTwoArmsTest, DisconnectingTheActiveArmOfTwoForgetsItsState) {
  ASSERT_NO_FATAL_FAILURE(openOnTheLeftArm());
  enableByPage();
  const QString leftKey = *container().read(core::activeArmResourceKeyProvider);
  const QString leftOwner = state().owner();
  // The shell disconnects the left arm alone: the right one becomes active, and a link remains.
  std::vector<core::ConnectedRobotTarget> left;
  for (const core::ConnectedRobotTarget& target : core::connectedRobotTargets(container())) {
    if (target.slot == core::ArmSlot::left) left.push_back(target);
  }
  ASSERT_EQ(left.size(), 1u);
  runTask(left.front().communicator->dispose());
  core::clearRobotConnectionState(container(), left);
  ASSERT_NE(container().read(core::activeCommunicatorProvider), nullptr);
  ASSERT_TRUE(waitUntil([&] { return state().owner() != leftOwner && state().canControl(); }));
  EXPECT_NE(*container().read(core::activeArmResourceKeyProvider), leftKey);
  EXPECT_FALSE(container().read(core::armManualControlStatesProvider).contains(leftKey))
      << "the left arm would come back enabled by this page";
}

TEST_F(InteractiveTwoArmsTest, AnEnableThatEndsAfterTheBindingChangedLeavesTheStateAlone) {
  ASSERT_NO_FATAL_FAILURE(openOnTheLeftArm());
  const QString leftKey = *container().read(core::activeArmResourceKeyProvider);
  const QString firstOwner = state().owner();
  // The left arm's hold is answered late; meanwhile the operator switches to the right arm and
  // back, so the page is bound to the left arm again, under a new owner.
  arms.sim->delayReplies("enable_hold", 400ms, 1, 0);
  QCoro::Task<void> enable = state()._enableArmHoldCurrent();  // as "使能" starts it
  ASSERT_TRUE(state().busy());
  ASSERT_TRUE(waitUntil([&] { return countOf("enable_hold") == 1; }));
  core::setActiveArmSlot(container(), core::ArmSlot::right);
  core::setActiveArmSlot(container(), core::ArmSlot::left);
  ASSERT_TRUE(waitUntil([&] { return state().canControl(); }));
  EXPECT_NE(state().owner(), firstOwner);
  EXPECT_FALSE(state().busy()) << "the new binding cleared it";
  // The hold completes on the arm; its result belongs to the old binding and is dropped.
  runTask(std::move(enable));
  for (int joint = 1; joint <= 6; ++joint) EXPECT_TRUE(simArm(0).jointEnabled(joint));
  EXPECT_FALSE(container().read(core::armManualControlStatesProvider).value(leftKey).value_or(core::ArmManualControlState{}).armEnabled);
  EXPECT_FALSE(state().motionAllowed());
  EXPECT_FALSE(state().busy());
}

}  // namespace
