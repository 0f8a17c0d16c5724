// The pose control page in a window against the simulated controller over loopback: the arm
// connected through the connect step's provider writes, its coordinator from the providers, the
// sliders, switches and buttons driven as an operator drives them, every target the page sends
// read back from the transport events, and the simulated arm's pose watched as it follows.

#include "core/screens/pose/pose_control_screen.h"

#include "core/communication/robot_transport_diagnostics.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/screens/joint/joint_control_screen.h"
#include "core/screens/joint/joint_control_widgets.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/arm_command/arm_target_session.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/services/discovery/active_arm_selection.h"
#include "core/services/trajectory/adaptive_trajectory_executor.h"
#include "core/theme/lumaveril_theme.h"
#include "core/utils/arm_geometry.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_number_field.h"
#include "core/widgets/lumaveril/lumaveril_slider.h"
#include "core/widgets/trajectory/trajectory_controls.h"
#include "core/widgets/trajectory/trajectory_editor.h"
#include "platform/async/durations.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "platform/text/numbers.h"
#include "tests/core/screens/screen_test_support.h"
#include "tests/support/sim_arms.h"
#include "tests/support/widget_keys.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QLineEdit>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using core::PoseControlScreenState;
using core::TrajectoryExecutorState;
using platform::ordered_json;
using testing_support::byKey;
using testing_support::runTask;
using testing_support::spinFor;
using testing_support::waitUntil;

// ---- Pure pieces -----------------------------------------------------------------------------

TEST(PoseControlTexts, WorkspaceMetricsByWidthClass) {
  struct Row {
    QSizeF size;
    InteractiveWorkspaceMetrics metrics;
  };
  const Row rows[] = {
      {{1220, 760}, {264, 284, 20, 18 + 10, 102}},  // wide
      {{1600, 759}, {244, 272, 16, 12 + 10, 92}},   // wide enough but too low: medium
      {{980, 600}, {244, 272, 16, 12 + 10, 92}},    // medium
      {{979, 900}, {220, 268, 16, 12 + 10, 82}},    // compact
  };
  for (const Row& row : rows) {
    EXPECT_EQ(poseWorkspaceMetrics(row.size, 10), row.metrics) << row.size.width() << "x" << row.size.height();
  }
}

TEST(PoseControlTexts, SliderValuesAndTheirWidenedRange) {
  EXPECT_EQ(poseSliderValueText("X", 0.25), "0.250 m");
  EXPECT_EQ(poseSliderValueText("RZ", -3.14159), "-3.142 rad");
  EXPECT_EQ(poseSliderRange(-0.5, 0.5, 0.62), std::make_pair(-0.5, 0.62));
  EXPECT_EQ(poseSliderRange(-0.5, 0.5, -0.7), std::make_pair(-0.7, 0.5));
  EXPECT_EQ(poseSliderRange(-0.5, 0.5, 0.1), std::make_pair(-0.5, 0.5));
  EXPECT_EQ(poseSliderRange(-0.5, 0.5, std::nan("")), std::make_pair(-0.5, 0.5));
}

TEST(PoseControlTexts, TrajectoryTimes) {
  const std::pair<double, QString> rows[] = {{0, "0.0s"}, {4.76, "4.8s"}, {59.94, "59.9s"}, {75.4, "1m 15s"}, {120, "2m 0s"}};
  for (const auto& [seconds, text] : rows) EXPECT_EQ(core::formatTrajectoryTime(seconds), text) << seconds;
}

TEST(PoseControlTexts, EulerHalfAngleQuaternion) {
  const core::QuaternionWXYZ flip = core::eulerZYXToQuaternion(std::numbers::pi, 0, 0);
  EXPECT_NEAR(flip.w, 0, 1e-12);
  EXPECT_NEAR(flip.x, 1, 1e-12);
  EXPECT_NEAR(flip.y, 0, 1e-12);
  EXPECT_NEAR(flip.z, 0, 1e-12);
  // Back through the page's read-out conversion.
  const core::QuaternionWXYZ q = core::eulerZYXToQuaternion(0.3, -0.2, 1.1);
  const core::EulerZYX e = core::quaternionToEulerZYX(q.w, q.x, q.y, q.z);
  EXPECT_NEAR(e.rx, 0.3, 1e-12);
  EXPECT_NEAR(e.ry, -0.2, 1e-12);
  EXPECT_NEAR(e.rz, 1.1, 1e-12);
}

// ---- The editor, offscreen -------------------------------------------------------------------

class TrajectoryEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<QWidget>();
    window->resize(420, 900);
    auto* layout = new QVBoxLayout(window.get());
    editor = new core::TrajectoryEditor(
        core::TrajectoryEditorMode::circle, [this](const core::Trajectory& t) { generated.push_back(t); },
        [this](const core::Trajectory& t) { previewed.push_back(t); });
    layout->addWidget(editor);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  void type(const QString& key, const QString& text) {
    QLineEdit* field = editor->field(key);
    ASSERT_NE(field, nullptr) << key.toStdString();
    field->selectAll();
    QTest::keyClicks(field, text);
    ASSERT_EQ(field->text(), text);
  }
  void press(const QString& key) { testing_support::click(byKey<QWidget>(window.get(), key)); }
  std::optional<QString> toast() {
    const auto shown = screen_test::shownToast(window.get());
    if (!shown) return std::nullopt;
    return shown->message;
  }

  LumaverilMotionOverride still{false};
  std::unique_ptr<QWidget> window;
  core::TrajectoryEditor* editor = nullptr;
  std::vector<core::Trajectory> generated;
  std::vector<core::Trajectory> previewed;
};

TEST_F(TrajectoryEditorTest, DefaultsStartTheCircleAndKeepValuesAcrossModes) {
  press("path.start");
  ASSERT_EQ(generated.size(), 1u);
  EXPECT_TRUE(previewed.empty());
  EXPECT_EQ(generated[0].type, core::TrajectoryType::circle);
  EXPECT_TRUE(generated[0].name.startsWith("Circle_0.04")) << generated[0].name.toStdString();
  EXPECT_EQ(generated[0].points.size(), 33u);

  type("path.circle.radius", "0.05");
  type("path.line.end-x", "0.45");
  press("path.type.line");
  EXPECT_EQ(editor->currentMode(), core::TrajectoryEditorMode::line);
  EXPECT_FALSE(editor->field("path.circle.radius")->isVisible());
  EXPECT_TRUE(editor->field("path.line.end-x")->isVisible());
  press("path.type.circle");
  EXPECT_EQ(editor->field("path.circle.radius")->text(), "0.05");
  EXPECT_EQ(editor->field("path.line.end-x")->text(), "0.45");
}

// The line's fields take the room they need: no gap where the circle's taller group would be.
TEST_F(TrajectoryEditorTest, TheLineModeLeavesNoGapOfTheCircleFields) {
  QWidget* circle = editor->findChild<QWidget*>(QStringLiteral("circle"));
  QWidget* line = editor->findChild<QWidget*>(QStringLiteral("line"));
  ASSERT_NE(circle, nullptr);
  ASSERT_NE(line, nullptr);
  const int circleHeight = editor->sizeHint().height();
  press("path.type.line");
  QApplication::processEvents();
  const int lineHeight = editor->sizeHint().height();
  const int saved = circle->sizeHint().height() - line->sizeHint().height();
  ASSERT_GT(saved, 100);
  EXPECT_EQ(circleHeight - lineHeight, saved);
  // Laid out in a window: what follows the line's fields starts right below them.
  window->adjustSize();
  QApplication::processEvents();
  QWidget* lastField = editor->field("path.line.end-z");
  QWidget* firstAfter = editor->field("path.orientation.roll");
  const int gap = firstAfter->mapTo(editor, QPoint(0, 0)).y() -
                  (lastField->mapTo(editor, QPoint(0, 0)).y() + lastField->height());
  EXPECT_LT(gap, 60) << "an empty gap of " << gap << " px below the line's fields";
  press("path.type.circle");
  QApplication::processEvents();
  EXPECT_EQ(editor->sizeHint().height(), circleHeight);
}

TEST_F(TrajectoryEditorTest, TheSlowPresetStretchesTheLine) {
  press("path.type.line");
  press("path.preview");
  ASSERT_EQ(previewed.size(), 1u);
  EXPECT_NEAR(previewed[0].totalDuration(), 4.76, 0.05);
  press("path.speed.safe");
  EXPECT_EQ(editor->speedMode(), "safe");
  press("path.preview");
  ASSERT_EQ(previewed.size(), 2u);
  EXPECT_NEAR(previewed[1].totalDuration(), 14.2, 0.1);
  EXPECT_TRUE(generated.empty());
}

TEST_F(TrajectoryEditorTest, BadFieldsToastAndCallNothing) {
  struct Row {
    const char* key;
    const char* text;
    const char* toast;  // the whole notice: the field by its label and the fault, in Chinese
  };
  const Row rows[] = {
      {"path.orientation.yaw", "abc", "参数错误: “固定姿态 Yaw”不是有效的数字"},
      {"path.orientation.roll", "1e400", "参数错误: 固定姿态必须为有限弧度值"},
      {"path.circle.radius", "r", "参数错误: “半径”不是有效的数字"},
      {"path.circle.radius", "-0.1", "参数错误: “半径”必须大于 0"},
      {"path.circle.normal-z", "0", "参数错误: “法向量”不能为零向量"},
      {"path.circle.end-angle", "0", "参数错误: 圆轨迹的起止角度不能相同"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    const QString before = editor->field(row.key)->text();
    type(row.key, row.text);
    for (const char* button : {"path.start", "path.preview"}) {
      LumaverilToastHost::of(window.get())->clear();
      press(button);
      ASSERT_TRUE(waitUntil([&] { return toast().has_value(); }));
      EXPECT_EQ(*toast(), QString::fromUtf8(row.toast));
      EXPECT_EQ(screen_test::shownToast(window.get())->tone, LumaverilTone::danger);
      EXPECT_TRUE(screen_test::shownToast(window.get())->key.startsWith("path.validation-notice."));
    }
    EXPECT_EQ(editor->field(row.key)->text(), row.text) << "the operator's text stays for correcting";
    type(row.key, before);
  }
  EXPECT_TRUE(generated.empty());
  EXPECT_TRUE(previewed.empty());
  // The normal's other components of zero alone are not the fault: a tilted plane generates.
  type("path.circle.normal-x", "1");
  press("path.start");
  EXPECT_EQ(generated.size(), 1u);
}

// A field without focus shows its value from the start (never the tail of a long one), at the
// field's precision (0.1 mm, 0.1 mrad), with the whole value in its tool tip and its caption as its
// name; focused it shows the text as typed; the trajectory is made of the whole text.
TEST_F(TrajectoryEditorTest, FieldsShowTheirValueFromTheStartAndGenerateFromTheWholeText) {
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
  for (const core::TrajectoryEditorField& f : core::trajectoryEditorFields()) {
    const QString key = QString::fromLatin1(f.key);
    QLineEdit* field = editor->field(key);
    ASSERT_NE(field, nullptr) << f.key;
    EXPECT_FALSE(field->hasFocus()) << f.key;
    EXPECT_EQ(field->cursorPosition(), 0) << f.key;
    EXPECT_EQ(field->toolTip(), QString::fromLatin1(f.defaultText)) << f.key;
    EXPECT_FALSE(field->accessibleName().isEmpty()) << f.key;
  }
  auto* end = qobject_cast<LumaverilNumberField*>(editor->field(QStringLiteral("path.circle.end-angle")));
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->accessibleName(), QStringLiteral("结束"));
  EXPECT_EQ(end->shownText(), QStringLiteral("4.7124"));
  EXPECT_EQ(end->text(), QStringLiteral("4.71238898038469"));

  // Typed into, it shows the text as it is; left, its start at the precision again.
  end->setFocus(Qt::MouseFocusReason);
  ASSERT_TRUE(waitUntil([&] { return end->hasFocus(); }));
  type(QStringLiteral("path.circle.end-angle"), QStringLiteral("3.14159265358979"));
  EXPECT_EQ(end->shownText(), QStringLiteral("3.14159265358979"));
  editor->field(QStringLiteral("path.circle.radius"))->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(waitUntil([&] { return !end->hasFocus(); }));
  EXPECT_EQ(end->cursorPosition(), 0);
  EXPECT_EQ(end->shownText(), QStringLiteral("3.1416"));
  EXPECT_EQ(end->toolTip(), QStringLiteral("3.14159265358979"));

  press("path.start");
  ASSERT_EQ(generated.size(), 1u);
  std::map<QString, QString> texts;
  for (const core::TrajectoryEditorField& f : core::trajectoryEditorFields()) {
    texts[QString::fromLatin1(f.key)] = editor->field(QString::fromLatin1(f.key))->text();
  }
  EXPECT_EQ(texts[QStringLiteral("path.circle.end-angle")], QStringLiteral("3.14159265358979"));
  EXPECT_EQ(generated.front().points,
            core::generateEditorTrajectory(core::TrajectoryEditorMode::circle, QStringLiteral("normal"), texts).points);
}

// ---- The page against the simulated arm ------------------------------------------------------

struct SentTarget {
  ordered_json target;
  ordered_json requirements;
};

class PoseControlTest : public ::testing::Test {
 protected:
  void SetUp() override { startSim(1); }
  void startSim(int armCount, arm_sim::HelloMode hello = arm_sim::HelloMode::Normal) {
    QString error;
    // The simulator answers on this test's event loop, which the view's renders at a new window
    // size hold up for seconds on a busy machine (measured up to 2.2 s). An anchor read before
    // such a hold-up has run out when the next target goes, and the controller rightly refuses it
    // ("time_anchor_expired"); its lifetimes get room, as in the other page tests on a shared loop.
    ASSERT_TRUE(arms.start({.stateRateHz = 100.0, .armCount = armCount, .timeContractScale = 8.0}, &error))
        << error.toStdString();
    for (int arm = 0; arm < armCount; ++arm) arms.sim->setHelloMode(arm, hello);
    ASSERT_TRUE(supportFolder.isValid());
    scope = std::make_unique<platform::ProviderScope>(std::vector<platform::Override>{
        core::applicationSupportFolderProvider.overrideWithValue(supportFolder.path())});
    live = container().listen(core::robotStateListenerProvider, [](const std::monostate&) {});
    transport = core::RobotTransportDiagnostics::events().listen([this](const ordered_json& event) {
      // The latest requests both ways, for the message of a failed wait.
      if (const auto p = event.find("payload"); p != event.end() && p->is_object() && p->value("type", "") != "state_frame" &&
          p->value("type", "") != "time_anchor") {
        exchanged.push_back(event.value("direction", "") + " " + p->dump().substr(0, 200));
        if (exchanged.size() > 12) exchanged.pop_front();
      }
      if (event.value("direction", "") != "sent") return;
      const auto payload = event.find("payload");
      if (payload == event.end() || !payload->is_object() || payload->value("type", "") != "api_request") return;
      if (payload->value("method", "") != "move_once") return;
      const ordered_json params = payload->value("params", ordered_json::object());
      if (!params.contains("target") || params["target"].value("type", "") != "POSE") return;
      sent.push_back(SentTarget{params["target"], params.value("requirements", ordered_json::object())});
    });
  }
  void TearDown() override {
    delete window;
    // Whatever the test did, the arms end standing still.
    if (arms.sim) {
      for (int arm = 0; arm < arms.sim->armCount(); ++arm) {
        arms.sim->setStopNeverConfirms(arm, false);
        EXPECT_TRUE(waitUntil([&] { return arms.sim->arm(arm).stopState() == "CONFIRMED"; }, 8s))
            << "the simulated arm is still moving";
      }
    }
    transport.cancel();
    live.cancel();
    arms.disposeLinks();
    scope.reset();
  }

  platform::ProviderContainer& container() { return scope->container(); }
  core::ArmCommandCoordinatorPtr coordinator() { return container().read(core::activeArmCommandCoordinatorProvider); }
  std::optional<core::Pose> pose() { return container().read(core::activeEndEffectorPoseProvider); }

  void connect(int arm = 0) {
    runTask(arms.connectArm(container(), arm));
    ASSERT_TRUE(waitUntil([&] { return container().read(core::activeArmOperationalProvider); }));
    ASSERT_TRUE(waitUntil([&] { return pose().has_value(); }));
  }
  void openPage(QSize size = QSize(1280, 860), bool waitForBinding = true) {
    window = new QWidget();
    window->resize(size);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    page = new PoseControlScreen(container());
    layout->addWidget(page);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    if (waitForBinding) ASSERT_TRUE(waitUntil([&] { return state().binding().has_value() && state().slidersEnabled(); }));
  }
  PoseControlScreenState& state() { return page->state(); }
  core::JointValueSlider* slider(int axis) { return page->slider(axis); }
  LumaverilSlider* knob(int axis) { return slider(axis)->slider(); }
  QWidget* key(const QString& name) { return byKey<QWidget>(window, name); }
  void click(const QString& name) {
    QWidget* target = key(name);
    ASSERT_NE(target, nullptr) << name.toStdString();
    ASSERT_TRUE(target->isEnabled()) << name.toStdString();
    ASSERT_TRUE(target->isVisible()) << name.toStdString();
    ASSERT_TRUE(waitUntil([&] { return !target->rect().isEmpty(); })) << name.toStdString() << " is not laid out";
    testing_support::click(target);
  }
  // The newest POSE target on the wire carries `axis` (0..2) at `value`.
  ::testing::AssertionResult sentReaches(int axis, double value, double tolerance = 1e-6) {
    std::vector<std::string> toasts;  // every toast shown meanwhile, for the message
    if (waitUntil([&] {
          if (const auto shown = toast(); shown && (toasts.empty() || toasts.back() != shown->message.toStdString())) {
            toasts.push_back(shown->message.toStdString());
          }
          return !sent.empty() && std::abs(sent.back().target["position_m"][axis].get<double>() - value) < tolerance;
        })) {
      return ::testing::AssertionSuccess();
    }
    const auto shown = toast();
    return ::testing::AssertionFailure() << sent.size() << " sent, the last "
                                         << (sent.empty() ? std::string("none") : sent.back().target.dump())
                                         << "; toast: " << (shown ? shown->message.toStdString() : std::string("none"))
                                         << "; toasts meanwhile: " << ::testing::PrintToString(toasts)
                                         << "; page session: " << (state().targetSession() ? "open" : "none")
                                         << "; requests in flight: " << coordinator()->_serialPending()
                                         << "; the latest exchanged:\n" << exchangedText();
  }
  // A drag of the slider through `values`, each a change event of the real widget.
  void drag(int axis, const std::vector<double>& values) {
    // A busy machine can hold the state frames back long enough for the arm to count as stale for
    // a moment; the page then refuses with "not ready", as it should. The operator drags once it is
    // ready again, and so does the test.
    EXPECT_TRUE(waitUntil([&] { return container().read(core::activeArmOperationalProvider); }))
        << "the arm does not become ready";
    knob(axis)->setSliderDown(true);
    for (double value : values) knob(axis)->setValue(static_cast<int>(std::lround(value * 1000)));
    knob(axis)->setSliderDown(false);
  }
  std::vector<double> steps(double from, double to, int count) {
    std::vector<double> out;
    for (int i = 1; i <= count; ++i) out.push_back(from + (to - from) * i / count);
    return out;
  }
  std::optional<screen_test::ShownToast> toast() { return screen_test::shownToast(window); }
  bool toastShows(const QString& text) {
    return waitUntil(
        [&] {
          const auto shown = toast();
          return shown && shown->message == text;
        },
        10s);
  }
  // The arm settled within `tolerance` of the position.
  bool armReaches(double x, double y, double z, double tolerance = 2e-3) {
    return waitUntil(
        [&] {
          const auto p = pose();
          return p && std::abs(p->x - x) < tolerance && std::abs(p->y - y) < tolerance && std::abs(p->z - z) < tolerance &&
                 arms.sim->arm(0).stopState() == "CONFIRMED";
        },
        8s);
  }
  // A control of the joint page, chosen as an operator chooses it (the joint page in a window of
  // its own for the moment).
  void chooseOnJointPage(const QString& name) {
    QWidget joints;
    joints.resize(1400, 900);
    auto* jointPage = new JointControlScreen(container(), &joints, false);
    jointPage->setGeometry(0, 0, 1400, 900);
    joints.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&joints));
    ASSERT_TRUE(waitUntil([&] {
      QWidget* control = byKey<QWidget>(jointPage, name);
      return control != nullptr && control->isEnabled();
    })) << name.toStdString() << " is not offered";
    testing_support::click(byKey<QWidget>(jointPage, name));
  }
  core::AdaptiveTrajectoryExecutor* executor() { return state().trajectoryExecutor(); }
  void type(const QString& name, double value) {
    auto* field = byKey<QLineEdit>(window, name);
    ASSERT_NE(field, nullptr) << name.toStdString();
    field->setText(QString::number(value, 'g', 17));
  }
  // The editor's circle (its default radius, normal, angles and speed) centred so that it starts
  // at the arm's tool and keeps the tool's orientation: the default centre (0.35, 0, 0.25) with
  // the base orientation is out of the simulated arm's reach from its initial pose.
  void aimCircleAtTheArm() {
    const core::Pose p = *state().boundPose();
    const core::EulerZYX e = p.eulerZYX();
    ASSERT_NO_FATAL_FAILURE(type("path.circle.center-x", p.x - 0.04));
    ASSERT_NO_FATAL_FAILURE(type("path.circle.center-y", p.y));
    ASSERT_NO_FATAL_FAILURE(type("path.circle.center-z", p.z));
    ASSERT_NO_FATAL_FAILURE(type("path.orientation.roll", e.rx));
    ASSERT_NO_FATAL_FAILURE(type("path.orientation.pitch", e.ry));
    ASSERT_NO_FATAL_FAILURE(type("path.orientation.yaw", e.rz));
  }
  // The trajectory mode on, the circle aimed at the arm at "0.1 m/s", started and running.
  void startSlowCircle() {
    click("path.enabled");
    ASSERT_NO_FATAL_FAILURE(aimCircleAtTheArm());
    click("path.speed.safe");
    click("path.start");
    ASSERT_TRUE(waitUntil([&] { return executor() != nullptr && executor()->state() == TrajectoryExecutorState::running; }));
  }
  bool bar() { return page->trajectoryControls() != nullptr && page->trajectoryControls()->isVisible(); }
  // The window as the display shows it (on a real X server) or as it paints itself, for review.
  void saveShot(const QString& name) {
    const QPixmap pixels = QGuiApplication::platformName() == QLatin1String("xcb")
                               ? window->screen()->grabWindow(window->winId())
                               : window->grab();
    pixels.save(testing_support::artefactDir().filePath(name));
  }

  LumaverilMotionOverride still{false};
  // The simulator's replies wait on this process's own event loop, which a busy machine holds up
  // for seconds while the view renders: no test here waits for a reply that never comes.
  platform::ScopedDurationOverride replies{core::kArmCommandReplyTimeout, 10s};
  testing_support::SimArms arms;
  QTemporaryDir supportFolder;
  std::unique_ptr<platform::ProviderScope> scope;
  platform::Subscription live;
  platform::Subscription transport;
  QWidget* window = nullptr;
  PoseControlScreen* page = nullptr;  // owned by the window
  std::vector<SentTarget> sent;
  std::deque<std::string> exchanged;
  std::string exchangedText() const {
    std::string out;
    for (const std::string& line : exchanged) out += "  " + line + "\n";
    return out;
  }
};

TEST_F(PoseControlTest, SlidersWaitForAPoseThenLoad) {
  ASSERT_NO_FATAL_FAILURE(openPage(QSize(1280, 860), false));
  spinFor(100ms);
  const std::array<const char*, 6> initial = {"0.250 m", "0.150 m", "0.300 m", "0.000 rad", "0.785 rad", "0.000 rad"};
  const std::array<const char*, 6> keys = {"x", "y", "z", "rx", "ry", "rz"};
  for (int axis = 0; axis < 6; ++axis) {
    EXPECT_FALSE(slider(axis)->isEnabled()) << keys[axis];
    EXPECT_EQ(byKey<LumaverilLabel>(window, QStringLiteral("pose.axis.%1.value").arg(keys[axis]))->text(), initial[axis]);
    EXPECT_TRUE(byKey<LumaverilLabel>(window, QStringLiteral("pose.current.%1").arg(keys[axis]))->text().startsWith("--"));
  }
  EXPECT_FALSE(key("pose.sync-target")->isEnabled());

  connect();
  ASSERT_TRUE(waitUntil([&] { return state().slidersEnabled(); }));
  const core::Pose first = *state().boundPose();
  const core::EulerZYX e = first.eulerZYX();
  const std::array<double, 6> loaded = {first.x, first.y, first.z, e.rx, e.ry, e.rz};
  for (int axis = 0; axis < 6; ++axis) {
    EXPECT_NEAR(state().targets()[axis], loaded[axis], 1e-9) << keys[axis];
    EXPECT_NEAR(slider(axis)->value(), loaded[axis], 1e-3) << keys[axis];
    EXPECT_TRUE(slider(axis)->isEnabled());
  }
  EXPECT_EQ(byKey<LumaverilLabel>(window, "pose.current.x")->text(), platform::toFixed(first.x, 3) + " m");

  // The arm moves under another owner while the page has sent nothing: the read-outs and the
  // sliders follow it (a slider change then starts from where the arm is).
  runTask(coordinator()->send(arms.jointMove(0, 0.3), QStringLiteral("test:other")));
  ASSERT_TRUE(waitUntil([&] { return std::abs(pose()->y - first.y) > 0.02; }, 8s));
  ASSERT_TRUE(waitUntil([&] {
    return arms.sim->arm(0).stopState() == "CONFIRMED" && std::abs(state().targets()[core::kPoseY] - pose()->y) < 1e-9;
  }, 8s)) << "slider Y " << state().targets()[core::kPoseY] << ", arm at " << pose()->y;
  EXPECT_EQ(byKey<LumaverilLabel>(window, "pose.axis.y.value")->text(), poseSliderValueText("Y", pose()->y));
  EXPECT_FALSE(state().steersArm());
  EXPECT_TRUE(sent.empty());

  // "同步到目标" loads them again (and sends nothing).
  click("pose.sync-target");
  EXPECT_NEAR(state().targets()[core::kPoseY], pose()->y, 1e-3);
  EXPECT_TRUE(sent.empty());

  // The arm stretched forward beyond 0.5 m: the sliders follow, and the X slider's range reaches
  // the value instead of clamping it.
  arm_geometry::JointVector stretched;
  std::optional<double> reach;
  for (const double shoulder : {-1.3, 1.3}) {
    stretched << 0.0, shoulder, 0.0, 0.0, 0.0, 0.0;
    const double x = arm_geometry::forwardKinematics(arm_geometry::defaultArmGeometry(), stretched).translation().x();
    if (x > 0.52) {
      reach = x;
      break;
    }
  }
  ASSERT_TRUE(reach.has_value());
  ordered_json q = ordered_json::array();
  for (int i = 0; i < 6; ++i) q.push_back(stretched[i]);
  runTask(coordinator()->send(ordered_json{{"type", "move_once"},
                                           {"target", {{"type", "JOINT"}, {"q_rad", q}}},
                                           {"requirements", {{"speed_scale", 1.0}}}},
                              QStringLiteral("test:other")));
  ASSERT_TRUE(waitUntil([&] { return std::abs(pose()->x - *reach) < 1e-3; }, 8s));
  ASSERT_TRUE(waitUntil([&] { return slider(core::kPoseX)->maximum() > 0.5; })) << slider(core::kPoseX)->maximum();
  click("pose.sync-target");
  EXPECT_NEAR(state().targets()[core::kPoseX], *reach, 1e-3);
  EXPECT_DOUBLE_EQ(slider(core::kPoseX)->minimum(), -0.5);
  EXPECT_NEAR(slider(core::kPoseX)->maximum(), state().targets()[core::kPoseX], 1e-12);
  EXPECT_NEAR(slider(core::kPoseX)->value(), state().targets()[core::kPoseX], 1e-3);
  EXPECT_EQ(byKey<LumaverilLabel>(window, "pose.axis.x.value")->text(),
            poseSliderValueText("X", state().targets()[core::kPoseX]));
  EXPECT_TRUE(sent.empty());
}

// In absolute mode one slider change sends all six sliders. Where the page's own target is in
// force the sliders hold it; once the arm went elsewhere (the page's trajectory run, another
// owner's move, a let-go arm moved by hand) they follow the arm, so that the next change moves
// it on from where it stands and never back to a pose it has left.
TEST_F(PoseControlTest, AbsoluteSlidersFollowTheArmWhereThePageDoesNotSteerIt) {
  connect();
  ASSERT_NO_FATAL_FAILURE(openPage());
  const core::Pose start = *state().boundPose();
  const auto sliderTexts = [&] {
    std::string out;
    for (const char* axis : {"x", "y", "z"}) {
      out += byKey<LumaverilLabel>(window, QStringLiteral("pose.axis.%1.value").arg(QString::fromLatin1(axis)))->text().toStdString() + " ";
    }
    return out;
  };
  // The sliders show the arm's position (three decimals) and hold it exactly.
  const auto slidersOnTheArm = [&] {
    const core::Pose p = *pose();
    const std::array<double, 3> at = {p.x, p.y, p.z};
    for (int axis = 0; axis < 3; ++axis) {
      if (std::abs(state().targets()[axis] - at[axis]) > 1e-9) return false;
      const QString label = QString::fromLatin1(axis == 0 ? "X" : axis == 1 ? "Y" : "Z");
      const QString key = QStringLiteral("pose.axis.%1.value").arg(label.toLower());
      if (byKey<LumaverilLabel>(window, key)->text() != poseSliderValueText(label, at[axis])) return false;
    }
    return true;
  };
  // One key step on a position slider (a thousandth of a metre up from the value it shows); the
  // target sent keeps the other two at `others`, and the arm gets there.
  const auto stepAndCheck = [&](int axis, const std::string& why) {
    const core::Pose from = *pose();
    const std::array<double, 3> at = {from.x, from.y, from.z};
    std::array<double, 3> expected = at;
    expected[axis] = static_cast<double>(std::lround(at[axis] * 1000) + 1) / 1000;
    knob(axis)->setFocus();
    QTest::keyClick(knob(axis), Qt::Key_Right);
    ASSERT_TRUE(sentReaches(axis, expected[axis])) << why;
    for (int other = 0; other < 3; ++other) {
      EXPECT_NEAR(sent.back().target["position_m"][other].get<double>(), expected[other], 1e-9) << why << ", axis " << other;
    }
    // The step is a millimetre: the arm counts as there within a fifth of it, and the step's
    // target is then the arm's motion target.
    EXPECT_TRUE(armReaches(expected[0], expected[1], expected[2], 2e-4)) << why;
    ASSERT_TRUE(waitUntil([&] { return state().targetSession()->isCurrentEndpoint() && state().steersArm(); })) << why;
  };

  // 1. The page's own target: the sliders hold it while the arm goes there and once it stands.
  drag(core::kPoseZ, steps(start.z, start.z + 0.03, 10));
  const double z = std::round((start.z + 0.03) * 1000) / 1000;
  ASSERT_TRUE(sentReaches(2, z));
  ASSERT_TRUE(armReaches(start.x, start.y, z));
  ASSERT_TRUE(waitUntil([&] { return state().targetSession()->isCurrentEndpoint() && state().steersArm(); }));
  EXPECT_DOUBLE_EQ(state().targets()[core::kPoseZ], z);
  EXPECT_DOUBLE_EQ(state().targets()[core::kPoseX], start.x);

  // 2. The page's trajectory run takes the arm along a circle: afterwards the sliders are where
  // the run left it, and a step moves it on from there.
  click("path.enabled");
  ASSERT_NO_FATAL_FAILURE(aimCircleAtTheArm());
  click("path.start");
  ASSERT_TRUE(toastShows("轨迹已到达终点并保持")) << (toast() ? toast()->message.toStdString() : "") << "; run state "
                                                << int(executor()->state()) << " at point "
                                                << executor()->currentPointIndex() << " of 33";
  ASSERT_TRUE(waitUntil(slidersOnTheArm, 8s)) << "sliders " << sliderTexts() << "; arm at " << pose()->x << ", "
                                               << pose()->y << ", " << pose()->z;
  EXPECT_GT(std::abs(pose()->y - start.y), 0.03) << "the run has not moved the arm";
  saveShot(QStringLiteral("pose_sliders_after_the_run.png"));
  ASSERT_NO_FATAL_FAILURE(stepAndCheck(core::kPoseX, "after the run"));

  // 3. Another owner moves the arm on from the page's target.
  runTask(coordinator()->send(arms.jointMove(0, -0.25), QStringLiteral("test:other")));
  ASSERT_TRUE(waitUntil([&] { return arms.sim->arm(0).stopState() == "CONFIRMED" && slidersOnTheArm(); }, 8s))
      << "sliders " << sliderTexts() << "; arm at " << pose()->x << ", " << pose()->y << ", " << pose()->z;
  EXPECT_FALSE(state().steersArm());
  saveShot(QStringLiteral("pose_sliders_after_another_owners_move.png"));
  ASSERT_NO_FATAL_FAILURE(stepAndCheck(core::kPoseZ, "after another owner's move"));

  // 4. With the page's target in force the arm is let go (every joint off, as a fault leaves it)
  // and a hand moves it: the sliders follow, although the page's target is still the arm's last.
  ASSERT_TRUE(state().steersArm());
  const std::array<double, 6> held = state().targets();
  for (int joint = 1; joint <= 6; ++joint) arms.sim->setJointEnabled(0, joint, false);
  arm_geometry::JointVector moved = arms.sim->arm(0).jointPositions();
  moved[0] += 0.2;
  arms.sim->arm(0).setJointPositions(moved);
  ASSERT_TRUE(waitUntil([&] { return !state().steersArm() && std::abs(pose()->y - held[core::kPoseY]) > 0.02 && slidersOnTheArm(); }, 8s))
      << "sliders " << sliderTexts() << "; arm at " << pose()->x << ", " << pose()->y << ", " << pose()->z;
}

TEST_F(PoseControlTest, AbsoluteTargetsStreamWithTheSpeedModesOrCartesianLimits) {
  connect();
  ASSERT_NO_FATAL_FAILURE(openPage());
  const core::Pose start = *state().boundPose();
  const core::ArmConnection connection = coordinator()->connection();

  // JOINT planning: the speed mode's joint limits ("normal": vel 10, acc 30, jerk 50).
  drag(core::kPoseZ, steps(start.z, start.z + 0.03, 15));
  ASSERT_TRUE(sentReaches(2, std::round((start.z + 0.03) * 1000) / 1000));
  const SentTarget& last = sent.back();
  EXPECT_EQ(last.target["type"], "POSE");
  EXPECT_EQ(last.target["frame"], "base");
  EXPECT_EQ(last.target["tool_id"], connection.eefName.toStdString());
  const ordered_json joint{{"path", "JOINT"},   {"mode", 1},        {"speed_scale", 1.0},
                           {"limits_contract", "kestrix.tf_limits.v1"}, {"max_vel", 10.0}, {"max_acc", 30.0},
                           {"max_jerk", 50.0}};
  for (const auto& [name, value] : joint.items()) EXPECT_EQ(last.requirements.at(name), value) << name;
  EXPECT_TRUE(armReaches(start.x, start.y, std::round((start.z + 0.03) * 1000) / 1000));

  // CARTESIAN planning: the switch alone sends nothing; the next change carries the arm's
  // Cartesian limits at a quarter.
  const std::size_t before = sent.size();
  click("pose.planning.cartesian");
  EXPECT_EQ(state().planningMode(), "cartesian");
  spinFor(50ms);
  EXPECT_EQ(sent.size(), before);
  drag(core::kPoseX, steps(start.x, start.x - 0.02, 10));
  ASSERT_TRUE(sentReaches(0, std::round((start.x - 0.02) * 1000) / 1000));
  const ordered_json& requirements = sent.back().requirements;
  EXPECT_EQ(requirements["path"], "CARTESIAN");
  EXPECT_EQ(requirements["mode"], 1);
  for (const char* limit : {"max_vel", "max_acc", "max_jerk", "max_omega", "max_alpha", "max_beta"}) {
    EXPECT_NEAR(requirements.at(limit).get<double>(), connection.cartesianLimits->at(limit).get<double>() * 0.25, 1e-12)
        << limit;
  }
  EXPECT_TRUE(armReaches(std::round((start.x - 0.02) * 1000) / 1000, start.y, std::round((start.z + 0.03) * 1000) / 1000));
  EXPECT_TRUE(state().targetSession()->owner().startsWith("tessel_gui:manual_pose:"));
}

TEST_F(PoseControlTest, PreciseModeRefusesCartesianPlanning) {
  connect();
  ASSERT_NO_FATAL_FAILURE(chooseOnJointPage(QStringLiteral("joint.input-mode.precise")));
  ASSERT_EQ(container().read(core::armControlModeProvider), core::ArmControlMode::precise);
  ASSERT_NO_FATAL_FAILURE(openPage());
  click("pose.planning.cartesian");
  const core::Pose start = *state().boundPose();
  drag(core::kPoseZ, steps(start.z, start.z + 0.02, 5));
  EXPECT_TRUE(toastShows(core::describeArmCommandError(QStringLiteral("tf_requires_dynamic"))));
  EXPECT_TRUE(sent.empty());
  // JOINT planning in precise mode goes, with mode 4 and no acceleration or jerk limit.
  click("pose.planning.joint");
  drag(core::kPoseZ, steps(start.z + 0.02, start.z + 0.01, 5));
  ASSERT_TRUE(sentReaches(2, std::round((start.z + 0.01) * 1000) / 1000));
  EXPECT_EQ(sent.back().requirements["mode"], 4);
  EXPECT_FALSE(sent.back().requirements.contains("max_acc"));
  EXPECT_TRUE(armReaches(start.x, start.y, std::round((start.z + 0.01) * 1000) / 1000));
}

TEST_F(PoseControlTest, RelativeDragEndsAtTheReferencePlusTheSlidersValue) {
  connect();
  ASSERT_NO_FATAL_FAILURE(openPage());
  click("pose.mode.relative");
  for (double value : state().targets()) EXPECT_EQ(value, 0.0);
  const core::Pose reference = *state().boundPose();

  // 60 small events while the arm moves: each targets reference + the slider's value.
  knob(core::kPoseY)->setSliderDown(true);
  for (const double value : steps(0.0, 0.04, 60)) {
    knob(core::kPoseY)->setValue(static_cast<int>(std::lround(value * 1000)));
    spinFor(5ms);
  }
  EXPECT_NEAR(state().targets()[core::kPoseY], 0.04, 1e-9) << "no spring back during the drag";
  knob(core::kPoseY)->setSliderDown(false);
  ASSERT_TRUE(sentReaches(1, reference.y + 0.04));
  for (const SentTarget& target : sent) {
    EXPECT_LE(target.target["position_m"][1].get<double>(), reference.y + 0.04 + 1e-9) << "a target beyond the drag";
  }
  EXPECT_TRUE(armReaches(reference.x, reference.y + 0.04, reference.z));
  for (double value : state().targets()) EXPECT_EQ(value, 0.0) << "the sliders spring back when the drag ends";

  // A key step outside a drag: the current pose + the step, once.
  const core::Pose now = *state().boundPose();
  const std::size_t before = sent.size();
  knob(core::kPoseZ)->setFocus();
  QTest::keyClick(knob(core::kPoseZ), Qt::Key_Right);
  ASSERT_TRUE(sentReaches(2, now.z + 0.001));
  spinFor(100ms);
  EXPECT_EQ(sent.size(), before + 1);
  EXPECT_EQ(state().targets()[core::kPoseZ], 0.0);
}

TEST_F(PoseControlTest, WithoutATrajectoryTheBarOffersOnlyPlay) {
  connect();
  for (const bool withPlay : {false, true}) {
    core::AdaptiveTrajectoryExecutor executor(coordinator(), QStringLiteral("tessel_gui:trajectory_pose:test"));
    int plays = 0;
    core::TrajectoryControls bar(&executor, [] {}, withPlay ? std::function<void()>([&] { ++plays; }) : nullptr);
    bar.resize(300, 100);
    bar.show();
    EXPECT_EQ(byKey<LumaverilLabel>(&bar, "trajectory.time")->text(), "0.0s / 0.0s");
    EXPECT_FALSE(byKey<QWidget>(&bar, "trajectory.progress")->isEnabled());
    EXPECT_FALSE(byKey<QWidget>(&bar, "trajectory.stop")->isEnabled());
    auto* play = byKey<QAbstractButton>(&bar, "trajectory.play_pause");
    EXPECT_EQ(play->isEnabled(), withPlay);
    EXPECT_EQ(play->toolTip(), "开始");
    EXPECT_EQ(byKey<LumaverilLabel>(&bar, "trajectory.speed-label")->text(), "1.0x");
    if (withPlay) {
      testing_support::click(play);
      EXPECT_EQ(plays, 1);
    }
  }
}

class PoseNoToolTest : public PoseControlTest {
 protected:
  void SetUp() override { startSim(1, arm_sim::HelloMode::NoEefName); }
};

TEST_F(PoseNoToolTest, AnArmWithoutAToolIdReceivesNothing) {
  connect();
  ASSERT_TRUE(coordinator()->connection().eefName.isEmpty());
  ASSERT_NO_FATAL_FAILURE(openPage());
  const core::Pose start = *state().boundPose();
  drag(core::kPoseZ, steps(start.z, start.z + 0.02, 5));
  EXPECT_TRUE(toastShows(core::describeArmCommandError(QStringLiteral("cartesian_tool_id_unadvertised"))));
  spinFor(100ms);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(state().targetSession(), nullptr);
}

TEST_F(PoseControlTest, TheDefaultCircleRunsToItsEndAndPreviewSendsNothing) {
  connect();
  ASSERT_NO_FATAL_FAILURE(openPage());
  EXPECT_FALSE(page->editor()->isVisible());
  click("path.enabled");
  ASSERT_TRUE(page->editor()->isVisible());

  click("path.preview");
  ASSERT_TRUE(waitUntil([&] { return toast().has_value(); }));
  const auto preview = toast();
  ASSERT_TRUE(preview.has_value());
  EXPECT_TRUE(preview->message.startsWith("轨迹已生成: 33 点, 时长 ")) << preview->message.toStdString();
  EXPECT_TRUE(preview->key.startsWith("path.preview-notice."));
  spinFor(50ms);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(executor(), nullptr);

  ASSERT_NO_FATAL_FAILURE(aimCircleAtTheArm());
  const core::Pose from = *state().boundPose();
  LumaverilToastHost::of(window)->clear();
  click("path.start");
  ASSERT_TRUE(waitUntil([&] { return executor() != nullptr && bar(); }));
  EXPECT_TRUE(executor()->ownerId().startsWith("tessel_gui:trajectory_pose:"));
  ASSERT_TRUE(toastShows("轨迹已到达终点并保持")) << (toast() ? toast()->message.toStdString() : "") << "; run state "
                                                << int(executor()->state()) << " at point "
                                                << executor()->currentPointIndex() << " of 33";
  EXPECT_EQ(executor()->state(), TrajectoryExecutorState::completed);
  EXPECT_NEAR(sent.front().target["position_m"][0].get<double>(), from.x, 1e-9);
  EXPECT_EQ(sent.front().requirements["speed_scale"], 1.0);
  // The arc ends at 3π/2, a radius below the centre in Y.
  EXPECT_TRUE(armReaches(from.x - 0.04, from.y - 0.04, from.z, 3e-3));
  EXPECT_EQ(byKey<LumaverilLabel>(window, "trajectory.percent")->text(), "100%");
}

TEST_F(PoseControlTest, TheBarDrivesTheRunAndASecondStartReusesItsExecutor) {
  connect();
  ASSERT_NO_FATAL_FAILURE(openPage());
  ASSERT_NO_FATAL_FAILURE(startSlowCircle());
  core::AdaptiveTrajectoryExecutor* first = executor();

  // Speed from the bar's slider.
  auto* speed = byKey<LumaverilSlider>(window, "trajectory.speed");
  speed->setValue(3);
  EXPECT_DOUBLE_EQ(first->speedScale(), 0.3);
  EXPECT_EQ(byKey<LumaverilLabel>(window, "trajectory.speed-label")->text(), "0.3x");

  // Pause, seek while paused, resume.
  click("trajectory.play_pause");
  ASSERT_TRUE(waitUntil([&] { return first->state() == TrajectoryExecutorState::paused; }));
  EXPECT_EQ(byKey<QAbstractButton>(window, "trajectory.play_pause")->toolTip(), "恢复");
  byKey<LumaverilSlider>(window, "trajectory.progress")->setValue(500);
  const std::size_t n = first->trajectory()->points.size();
  EXPECT_EQ(first->currentPointIndex(), static_cast<std::size_t>(std::lround(0.5 * (n - 1))));
  const std::size_t sentWhilePaused = sent.size();
  spinFor(100ms);
  EXPECT_EQ(sent.size(), sentWhilePaused);
  click("trajectory.play_pause");
  ASSERT_TRUE(waitUntil([&] { return first->state() == TrajectoryExecutorState::running && sent.size() > sentWhilePaused; }));
  EXPECT_EQ(byKey<QAbstractButton>(window, "trajectory.play_pause")->toolTip(), "暂停");

  // A second start while it plays: the run stops first, the executor and its speed stay.
  click("path.start");
  ASSERT_TRUE(waitUntil([&] {
    return !state().trajectoryStarting() && executor() == first && first->state() == TrajectoryExecutorState::running &&
           first->currentPointIndex() < n / 2;
  }));
  EXPECT_DOUBLE_EQ(first->speedScale(), 0.3);

  // The switch turned off while it plays: the editor goes, the bar (its only stop) stays.
  click("path.enabled");
  EXPECT_FALSE(page->editor()->isVisible());
  EXPECT_TRUE(bar());
  click("trajectory.stop");
  ASSERT_TRUE(waitUntil([&] { return first->state() == TrajectoryExecutorState::idle; }));
  ASSERT_TRUE(waitUntil([&] { return !bar(); }));
}

TEST_F(PoseControlTest, AStopThatIsNotConfirmedStartsNothingNew) {
  platform::ScopedDurationOverride stopLimit{core::kArmOperationStopTimeout, 500ms};
  connect();
  ASSERT_NO_FATAL_FAILURE(openPage());
  ASSERT_NO_FATAL_FAILURE(startSlowCircle());
  const auto firstPoint = sent.front().target["position_m"];
  arms.sim->setStopNeverConfirms(0, true);
  click("path.start");
  ASSERT_TRUE(waitUntil([&] { return executor()->state() == TrajectoryExecutorState::error && !state().trajectoryStarting(); }, 8s));
  ASSERT_TRUE(waitUntil([&] {
    const auto shown = toast();
    return shown && shown->message.startsWith("执行错误: 停止未得到设备确认: ");
  }));
  // No new run began: no second first point went out.
  int starts = 0;
  for (const SentTarget& target : sent) starts += target.target["position_m"] == firstPoint ? 1 : 0;
  EXPECT_EQ(starts, 1);
  arms.sim->setStopNeverConfirms(0, false);
  click("trajectory.stop");
  ASSERT_TRUE(waitUntil([&] { return executor()->state() == TrajectoryExecutorState::idle; }, 8s));
}

class PoseTwoArmsTest : public PoseControlTest {
 protected:
  void SetUp() override { startSim(2); }
};

TEST_F(PoseTwoArmsTest, ChangingTheActiveArmLetsGoOfTheFirst) {
  connect(0);
  connect(1);
  core::setActiveArmSlot(container(), core::ArmSlot::left);
  ASSERT_NO_FATAL_FAILURE(openPage());
  const core::ArmCommandCoordinatorPtr left = coordinator();
  const core::Pose start = *state().boundPose();
  drag(core::kPoseZ, steps(start.z, start.z + 0.01, 3));
  ASSERT_TRUE(waitUntil([&] { return state().targetSession() != nullptr; }));
  const std::shared_ptr<core::ArmTargetSession> manual = state().targetSession();
  ASSERT_NO_FATAL_FAILURE(startSlowCircle());
  const QPointer<core::AdaptiveTrajectoryExecutor> first = executor();

  core::setActiveArmSlot(container(), core::ArmSlot::right);
  ASSERT_TRUE(waitUntil([&] { return state().slidersEnabled() && state().binding()->coordinator() != left; }));
  EXPECT_EQ(executor(), nullptr);
  EXPECT_TRUE(first.isNull() || first->disposed());
  EXPECT_EQ(page->trajectoryControls(), nullptr);
  EXPECT_EQ(state().targetSession(), nullptr);
  EXPECT_FALSE(state().lastTrajectory().has_value());
  // The left arm is let go of: nothing runs on it any more and its stop is confirmed (right after
  // the switch it can still stand with the circle's stream started but not yet moving).
  EXPECT_TRUE(waitUntil([&] {
    return arms.sim->arm(0).stopState() == "CONFIRMED" && arms.sim->arm(0).armOperation() == nullptr;
  })) << "the left arm's stop state: " << arms.sim->arm(0).stopState()
      << (arms.sim->arm(0).armOperation() != nullptr ? ", an operation still runs" : "");
  EXPECT_TRUE(waitUntil([&] { return manual->closed(); }));
  const core::Pose right = *state().boundPose();
  EXPECT_NEAR(state().targets()[core::kPoseX], right.x, 1e-9);
  EXPECT_NEAR(state().targets()[core::kPoseZ], right.z, 1e-9);
}

}  // namespace

// The page in each width class and both themes, the arm following a slider and a circle running
// with its bar; each look is left as a screenshot for review.
TEST_F(PoseControlTest, PanelsByWidthClassInBothThemes) {
  connect();
  ASSERT_NO_FATAL_FAILURE(openPage(QSize(1400, 900)));
  // The view's first frames may hold the event loop long enough for the arm's state to go stale
  // for a moment (a real window renders on the machine's GL): the drag waits until they are done.
  ASSERT_TRUE(waitUntil([&] { return page->view() != nullptr && page->view()->state().renderCount > 0; }, 20s));
  spinFor(500ms);
  ASSERT_TRUE(waitUntil([&] { return container().read(core::activeArmOperationalProvider) && state().slidersEnabled(); }));
  const core::Pose start = *state().boundPose();
  drag(core::kPoseZ, steps(start.z, start.z + 0.03, 10));
  ASSERT_TRUE(armReaches(start.x, start.y, std::round((start.z + 0.03) * 1000) / 1000))
      << sent.size() << " targets sent, the last at z " << (sent.empty() ? 0.0 : sent.back().target["position_m"][2].get<double>())
      << ", the arm at z " << pose()->z << " from " << start.z << "; target z " << state().targets()[core::kPoseZ]
      << ", toast " << (toast() ? toast()->message.toStdString() : "none");
  ASSERT_NO_FATAL_FAILURE(startSlowCircle());
  byKey<LumaverilSlider>(window, "trajectory.speed")->setValue(1);  // slow enough to outlast the shots
  struct Row {
    const char* name;
    QSize size;
  };
  const Row rows[] = {{"wide", {1400, 900}}, {"medium", {1100, 800}}, {"compact", {900, 760}}};
  for (const LumaverilBrightness brightness : {LumaverilBrightness::light, LumaverilBrightness::dark}) {
    LumaverilThemeMode::instance().setBrightness(brightness);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      window->resize(row.size);
      spinFor(300ms);
      const InteractiveWorkspaceMetrics m = page->workspaceMetrics();
      EXPECT_EQ(m, poseWorkspaceMetrics(QSizeF(row.size), 0));
      QWidget* left = key("pose.left-panel");
      QWidget* right = key("pose.right-panel");
      EXPECT_EQ(left->width(), m.leftPanelWidth);
      EXPECT_EQ(right->width(), m.rightPanelWidth);
      EXPECT_EQ(left->mapTo(page, QPoint(0, 0)), QPoint(m.margin, m.topInset));
      EXPECT_EQ(right->mapTo(page, QPoint(0, 0)).x(), row.size.width() - m.margin - m.rightPanelWidth);
      EXPECT_TRUE(bar());
      // The right panel's content fits its width, and the bar is scrolled into view.
      auto* scroll = byKey<QScrollArea>(window, "pose.right-scroll");
      EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width());
      const QString theme = brightness == LumaverilBrightness::light ? QStringLiteral("light") : QStringLiteral("dark");
      // The sliders at the top of the panel, then the bar scrolled into view.
      scroll->ensureWidgetVisible(key("pose.mode"));
      spinFor(100ms);
      window->grab().save(testing_support::artefactDir().filePath(
          QStringLiteral("pose_%1_%2_sliders.png").arg(QString::fromLatin1(row.name), theme)));
      scroll->ensureWidgetVisible(page->trajectoryControls());
      spinFor(100ms);
      window->grab().save(testing_support::artefactDir().filePath(
          QStringLiteral("pose_%1_%2_bar.png").arg(QString::fromLatin1(row.name), theme)));
    }
  }
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
  EXPECT_EQ(executor()->state(), TrajectoryExecutorState::running)
      << "toast " << (toast() ? toast()->message.toStdString() : "none") << "; the latest exchanged:\n"
      << exchangedText();
  click("trajectory.stop");
  ASSERT_TRUE(waitUntil([&] { return executor()->state() == TrajectoryExecutorState::idle; }, 8s));
}
