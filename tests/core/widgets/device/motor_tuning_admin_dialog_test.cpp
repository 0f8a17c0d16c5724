// The administrator's motor tuning dialog against the simulated controller over loopback, driven
// by its keys: typed text that does not read (blocks saving until it does), the ff_kp limit, save
// confirmed and cancelled, a failed save that keeps the edits, the initial pose with and without
// six positions, and a failed read.

#include "core/widgets/device/motor_tuning_admin_dialog.h"

#include "core/communication/controller_endpoints.h"
#include "core/providers/arm_state_providers.h"
#include "core/services/maintenance/motor_tuning_service.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_status_pill.h"
#include "core/widgets/device/motor_tuning_admin_section.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "tests/core/screens/screen_test_support.h"
#include "tests/support/sim_arms.h"

#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace std::chrono_literals;
using platform::ordered_json;
using screen_test::byKey;
using screen_test::click;
using screen_test::shownToast;
using testing_support::runTask;
using testing_support::waitUntil;

// The dialog runs in a real window while a simulated controller answers it, so a test can check
// both what the widgets show and what the controller holds. A test calls open(), which keeps the
// dialog's unfinished coroutine in `dialog`, then finds widgets by key and sends them clicks and
// keystrokes. Saved tuning is read back through a separate fetch, never from the dialog itself.
// Whatever is still open at the end is closed by TearDown, which lets the coroutine finish before
// the window goes.
constexpr std::array<double, 6> kPositions{0.1, -0.25, 0.3, 0.0, 0.5, -0.125};

class MotorTuningAdminDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(arms.start({.steppedTime = true, .startRuntimes = false}, &error)) << error.toStdString();
    // The port exists only once start() has succeeded, so the override is built here and held by
    // pointer instead of being a plain member.
    endpoints = std::make_unique<core::ScopedControllerEndpoints>(core::ControllerEndpoints{arms.sim->controlPort(), 0, 0});
    window = std::make_unique<QWidget>();
    window->resize(1100, 900);
    window->show();
    // show() returns before the window system has exposed the window; waiting here gives the tests
    // a window that is ready for input.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  void TearDown() override {
    // The coroutine ends only after its dialog closes, so the click comes first; running the task
    // while the dialog is still up would wait for an answer nobody gives. A test that never called
    // open(), or that reset `dialog` itself, has no task to run.
    if (QWidget* close = key("admin.close")) click(close);
    if (dialog) runTask(std::move(*dialog));
    window.reset();
    // No event loop runs after the test, so objects handed to deleteLater() are destroyed here,
    // while the container and the simulator still exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  QWidget* key(const QString& name) const { return byKey(window.get(), name); }
  // The key is built from the joint number and the parameter name: joint 2 with ff_kp gives
  // "admin.parameter.2-ff_kp".
  QLineEdit* field(int joint, const char* name) const {
    return byKey<QLineEdit>(window.get(), QStringLiteral("admin.parameter.%1-%2").arg(joint).arg(name));
  }
  LumaverilDialogButton* button(const QString& name) const { return byKey<LumaverilDialogButton>(window.get(), name); }
  // Gives an empty string when the error box is absent or hidden as well as when it has no text,
  // so comparing with "" means that the user sees no error.
  QString errors() const {
    auto* box = key("admin.errors");
    auto* text = byKey<LumaverilParagraph>(window.get(), "admin.errors.text");
    return box != nullptr && box->isVisible() && text != nullptr ? text->text() : QString();
  }
  // Sends real key events instead of calling setText(), so the text takes the same path as a
  // user's typing. An empty `text` leaves just the Delete, which empties the field. A failed
  // ASSERT here leaves this helper only, not the test that called it.
  void type(QLineEdit* edit, const QString& text) {
    ASSERT_NE(edit, nullptr);
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
  }
  // Opens the dialog for the first arm and waits until it shows.
  void open(std::optional<std::array<double, 6>> positions = kPositions, QString serial = {}) {
    // The task is stored, not awaited, because it stays unfinished for as long as the dialog is
    // open. An empty `serial` selects the first simulated arm.
    dialog.emplace(showMotorTuningAdminDialog("v4", window.get(), positions, "127.0.0.1", "upright",
                                              platform::ProviderReader::reading(container),
                                              serial.isEmpty() ? arms.serial(0) : serial, "left"));
    // The tuning is fetched before the form appears; a field of the last joint serves as the sign
    // that the form has been built.
    ASSERT_TRUE(waitUntil([&] { return field(6, "ff_kd") != nullptr; }));
  }
  // Presses a button of the dialog, then the confirmation's button `answer`.
  void pressAndAnswer(const QString& action, const QString& answer) {
    ASSERT_NE(button(action), nullptr);
    ASSERT_TRUE(button(action)->isEnabled());
    click(button(action));
    // The confirmation need not be there as soon as the click returns, so its button is waited for
    // until it exists and is visible. Nothing waits after the second click: callers wait for the
    // result they expect.
    ASSERT_TRUE(waitUntil([&] { return button(answer) != nullptr && button(answer)->isVisible(); }));
    click(button(answer));
  }
  core::MotorTuningDocument controllerTuning() {
    return runTask(core::MotorTuningService().fetch("v4", "127.0.0.1", arms.serial(0)));
  }
  std::optional<screen_test::ShownToast> toastWhen(const QString& message) {
    waitUntil([&] {
      const auto shown = shownToast(window.get());
      return shown && shown->message == message;
    });
    return shownToast(window.get());
  }

  // Members are destroyed in reverse order: the task before the window, the window before the
  // container, and the endpoints before the simulator whose port they name. A new member needs a
  // place that keeps this order.
  LumaverilMotionOverride still{false};
  testing_support::SimArms arms;
  std::unique_ptr<core::ScopedControllerEndpoints> endpoints;
  platform::ProviderContainer container;
  std::unique_ptr<QWidget> window;
  std::optional<QCoro::Task<void>> dialog;
};

TEST_F(MotorTuningAdminDialogTest, ShowsTheFetchedTuningWithItsSubtitle) {
  open();
  EXPECT_EQ(byKey<LumaverilStatusPill>(window.get(), "admin.subtitle")->label(), "SN: " + arms.serial(0) + " · upright");
  EXPECT_EQ(byKey<LumaverilLabel>(window.get(), "admin.axis.3.title")->text(), "J3  0x03");
  EXPECT_EQ(field(2, "ff_kp")->text(), "20.0");
  EXPECT_EQ(field(1, "joint_min")->text(), "-3.14");
  EXPECT_EQ(errors(), "");
  EXPECT_TRUE(button("admin.save")->isEnabled());
  EXPECT_EQ(button("admin.save")->label(), "保存调参");
}

// A letter never makes the value silently absent: the field is marked, saving is blocked until
// the text reads, and what is then saved is what the field shows.
TEST_F(MotorTuningAdminDialogTest, TextThatIsNoNumberBlocksSavingUntilItReads) {
  open();
  type(field(2, "ff_kp"), "12a");
  // The field does not filter the letter out; the whole text stays visible beside the error that
  // names it.
  EXPECT_EQ(field(2, "ff_kp")->text(), "12a");
  EXPECT_EQ(errors(), "0x02 ff_kp must be a number");
  EXPECT_FALSE(button("admin.save")->isEnabled());

  type(field(2, "ff_kp"), "120");
  EXPECT_EQ(errors(), "");
  pressAndAnswer("admin.save", "admin.save.confirm");
  ASSERT_TRUE(waitUntil([&] { return key("admin.dialog") == nullptr; }));
  runTask(std::move(*dialog));
  // The task has been moved from and has finished; emptying the optional keeps TearDown from
  // running it a second time.
  dialog.reset();
  EXPECT_EQ(controllerTuning().axis("0x02").valueForField("ff_kp"), 120.0);
}

TEST_F(MotorTuningAdminDialogTest, FeedForwardAboveItsLimitDisablesSaving) {
  open();
  type(field(2, "ff_kp"), "600");
  EXPECT_EQ(errors(), "0x02 ff_kp must be at most 500");
  EXPECT_FALSE(button("admin.save")->isEnabled());
  // The limit itself is allowed, and spaces around the number do not matter: " 500 " reads as 500,
  // while 600 was refused.
  type(field(2, "ff_kp"), " 500 ");
  EXPECT_EQ(errors(), "");
  EXPECT_TRUE(button("admin.save")->isEnabled());
}

TEST_F(MotorTuningAdminDialogTest, SaveCancelledThenConfirmed) {
  open();
  type(field(3, "pos_kp"), "31");
  type(field(1, "vel_ki"), "");  // emptied: the controller keeps its base value
  pressAndAnswer("admin.save", "admin.save.cancel");
  // The first confirmation must be gone before saving again, or the next lookup by key could find
  // its buttons instead of the new ones.
  ASSERT_TRUE(waitUntil([&] { return button("admin.save.cancel") == nullptr; }));
  EXPECT_NE(key("admin.dialog"), nullptr);
  // An empty object means that the controller holds no overrides, so the cancelled save changed
  // nothing there.
  EXPECT_EQ(controllerTuning().toOverrideJson(), ordered_json::object());

  pressAndAnswer("admin.save", "admin.save.confirm");
  const auto toast = toastWhen("调参已保存，重启控制服务后生效");
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->tone, LumaverilTone::success);
  ASSERT_TRUE(waitUntil([&] { return key("admin.dialog") == nullptr; }));
  // Only the changed value is stored: the emptied vel_ki of joint 1 leaves no "0x01" entry, and
  // the typed 31 comes back as the floating-point 31.0.
  EXPECT_EQ(controllerTuning().toOverrideJson().dump(), R"({"0x03":{"pos_kp":31.0}})");
}

TEST_F(MotorTuningAdminDialogTest, AFailedSaveKeepsTheDialogAndItsEdits) {
  open();
  type(field(4, "ff_kd"), "0.75");
  // The rewrite is never removed, yet the second save below must close the dialog, so the test
  // counts on it affecting the first save only.
  arms.sim->rewriteReplies("save_motor_tuning", [](ordered_json& reply) {
    reply = ordered_json{{"type", "error"}, {"reason", "busy"}};
  });
  pressAndAnswer("admin.save", "admin.save.confirm");
  // The controller's reason in the operator's words (its own English stays in the log).
  const auto toast = toastWhen("保存调参配置失败：控制器拒绝了请求：设备当前忙碌，命令没有执行。请稍后再试。");
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->tone, LumaverilTone::danger);
  ASSERT_TRUE(waitUntil([&] { return button("admin.save")->isEnabled(); }));
  EXPECT_EQ(button("admin.save")->label(), "保存调参");
  EXPECT_NE(key("admin.dialog"), nullptr);
  EXPECT_EQ(field(4, "ff_kd")->text(), "0.75");

  // The same edits saved again reach the controller.
  LumaverilToastHost::of(window.get())->clear();
  pressAndAnswer("admin.save", "admin.save.confirm");
  ASSERT_TRUE(waitUntil([&] { return key("admin.dialog") == nullptr; }));
  EXPECT_EQ(controllerTuning().axis("0x04").valueForField("ff_kd"), 0.75);
}

TEST_F(MotorTuningAdminDialogTest, RecordsTheShownPoseWhenTheLiveStatesAreIncomplete) {
  open();
  auto* positions = byKey<LumaverilParagraph>(window.get(), "admin.initial.positions");
  EXPECT_EQ(positions->text(), "J1 0.100  J2 -0.250  J3 0.300  J4 0.000  J5 0.500  J6 -0.125");
  pressAndAnswer("admin.initial", "admin.initial.confirm");
  const auto toast = toastWhen("初始姿态已记录，重启控制服务或重新选择机械臂后生效");
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->tone, LumaverilTone::success);
  EXPECT_NE(key("admin.dialog"), nullptr);  // recording never closes the dialog
  // Once the button is enabled again the recording is over, and the simulator can be inspected
  // directly.
  ASSERT_TRUE(waitUntil([&] { return button("admin.initial")->isEnabled(); }));
  // A recorded pose stays pending until the controller applies it, as the toast says; this call
  // takes the place of that restart.
  arms.sim->arm(0).applyPendingInitialPose();
  EXPECT_EQ(arms.sim->arm(0).initialPose(), std::vector<double>(kPositions.begin(), kPositions.end()));
}

TEST_F(MotorTuningAdminDialogTest, RecordsTheLiveJointStatesWhenTheyAreComplete) {
  open();
  core::JointStates live;
  const std::vector<double> livePositions{0.05, 0.1, 0.15, 0.2, 0.25, 0.3};
  // Joints count from 1 and the vector from 0, so joint 6 takes element 5, which is 0.3. Each
  // value differs from the same joint's entry in kPositions, so the recorded pose shows which
  // source was used.
  for (int j = 1; j <= 6; ++j) live[j] = core::MotorState{livePositions[static_cast<std::size_t>(j - 1)], 0.0, 0.0, true, 1};
  // The states arrive after the dialog has opened, so the test passes only if they are read when
  // the button is pressed.
  container.notifier(core::jointStatesProvider)->updateAll(live);
  pressAndAnswer("admin.initial", "admin.initial.confirm");
  ASSERT_TRUE(toastWhen("初始姿态已记录，重启控制服务或重新选择机械臂后生效"));
  arms.sim->arm(0).applyPendingInitialPose();
  EXPECT_EQ(arms.sim->arm(0).initialPose(), livePositions);
  // The box still shows the positions given at opening.
  EXPECT_EQ(byKey<LumaverilParagraph>(window.get(), "admin.initial.positions")->text(),
            "J1 0.100  J2 -0.250  J3 0.300  J4 0.000  J5 0.500  J6 -0.125");
}

TEST_F(MotorTuningAdminDialogTest, WithoutSixPositionsThePoseCannotBeRecorded) {
  open(std::nullopt);
  EXPECT_EQ(byKey<LumaverilParagraph>(window.get(), "admin.initial.positions")->text(),
            "需要连接当前机械臂并收到 J1-J6 反馈");
  EXPECT_FALSE(button("admin.initial")->isEnabled());
}

TEST_F(MotorTuningAdminDialogTest, AFailedReadShowsNoDialog) {
  // Runs the task directly, since open() would wait for a field that never appears. With no dialog
  // to answer, the task ends by itself after the refused fetch.
  runTask(showMotorTuningAdminDialog("v4", window.get(), kPositions, "127.0.0.1", "upright",
                                     platform::ProviderReader::reading(container), "NO-SUCH-ARM", "left"));
  EXPECT_EQ(key("admin.dialog"), nullptr);
  const auto toast = shownToast(window.get());
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->message, "读取调参配置失败：控制器拒绝了请求：控制器上没有这个序列号的机械臂。");
  EXPECT_EQ(toast->tone, LumaverilTone::danger);
}

}  // namespace

namespace {

// For a person to look at: the dialog with an invalid field, in both themes.
TEST_F(MotorTuningAdminDialogTest, Screenshot) {
  open();
  type(field(2, "ff_kp"), "12a");
  type(field(3, "pos_kp"), "-1");
  // The same open dialog is restyled for each theme, so both pictures show the same typed text and
  // errors.
  for (const bool dark : {false, true}) {
    setLumaverilBrightnessOverride(window.get(), dark ? LumaverilBrightness::dark : LumaverilBrightness::light);
    ASSERT_TRUE(waitUntil([&] { return key("admin.dialog") != nullptr && key("admin.dialog")->isVisible(); }));
    // Lets the event loop run briefly so that the new theme is painted before the window is
    // grabbed.
    testing_support::spinFor(50ms);
    const QImage image = window->grab().toImage();
    EXPECT_TRUE(image.save(testing_support::artefactDir().filePath(
        dark ? QStringLiteral("motor-tuning-dialog-dark.png") : QStringLiteral("motor-tuning-dialog-light.png"))));
  }
}

}  // namespace
