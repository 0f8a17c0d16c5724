// The custom end-effector card on the active arm's coordinator against the simulated controller
// with a custom end effector, fed as a host page feeds it (customEndEffectorCardForActiveArm on
// every state frame): targets and their limits, apply then stop, zero calibration, a refused
// stop, the stroke-end abort, and the stop sent when the card goes away after an apply.

#include "core/widgets/device/custom_end_effector_card.h"

#include "core/communication/robot_transport_diagnostics.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_slider.h"
#include "core/widgets/lumaveril/lumaveril_status_pill.h"
#include "platform/async/durations.h"
#include "platform/providers/provider_scope.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "tests/core/screens/screen_test_support.h"
#include "tests/support/sim_arms.h"

#include <QComboBox>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using namespace std::chrono_literals;
using platform::ordered_json;
using screen_test::byKey;
using screen_test::click;
using testing_support::runTask;
using testing_support::waitUntil;

class CustomEndEffectorCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    // The end effector crosses its whole stroke in a tenth of a second (the simulator's default,
    // 0.5 units/s, takes up to 4.4 s, close to a wait's limit on a loaded machine). The simulator
    // answers on this test's own event loop, which a loaded machine holds up past the lifetime of
    // a time anchor: a command then goes with an anchor the controller (or the dispatch itself)
    // rightly calls expired; its lifetimes get room, as in the page tests on a shared loop.
    ASSERT_TRUE(arms.start({.stateRateHz = 100.0, .armCount = 1, .gripperVelocity = 22.0, .timeContractScale = 8.0},
                           &error))
        << error.toStdString();
    scope = std::make_unique<platform::ProviderScope>(std::vector<platform::Override>{
        core::applicationSupportFolderProvider.overrideWithValue(folder.path())});
    live = container().listen(core::robotStateListenerProvider, [](const std::monostate&) {});
    sent = core::RobotTransportDiagnostics::events().listen([this](const ordered_json& event) {
      if (event.value("direction", "") != "sent") return;
      const auto payload = event.find("payload");
      if (payload == event.end() || !payload->is_object() || payload->value("type", "") != "api_request") return;
      const std::string method = payload->value("method", "");
      if (method.rfind("set_", 0) == 0) commands.push_back(ordered_json{{"method", method}, {"params", (*payload)["params"]}});
    });
    window = std::make_unique<QWidget>();
    window->resize(520, 640);
    new QVBoxLayout(window.get());
    window->show();
  }
  void TearDown() override {
    frames.cancel();
    delete card.data();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    window.reset();
    sent.cancel();
    live.cancel();
    arms.disposeLinks();
    scope.reset();
  }

  platform::ProviderContainer& container() { return scope->container(); }

  // The arm with a custom end effector of `model` on the controller and in its stored
  // configuration, connected, and the card shown for it and fed on every state frame.
  void connectWith(core::EndEffectorType type) {
    const bool dm4340 = type == core::EndEffectorType::custom4340;
    arms.sim->arm(0).setEndEffectorConfig(ordered_json{{"type", "custom"},
                                                       {"model", dm4340 ? "DM4340" : "DM4310"},
                                                       {"strength", 4},
                                                       {"stroke_min", 0.01},
                                                       {"stroke_max", 2.2}});
    core::DeviceConfig config;
    config.endEffectorType = type;
    container().notifier(core::robotDeviceConfigsProvider)->observeConfigForSerial(config, arms.serial(0));
    runTask(arms.connectArm(container(), 0));
    ASSERT_TRUE(waitUntil([&] { return container().read(core::activeArmOperationalProvider); }));
    const auto binding = customEndEffectorCardForActiveArm(container(), false);
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->key, "custom-eef-" + arms.serial(0) + "-" +
                                container().read(core::activeArmConnectionProvider)->runtimeId);
    card = new CustomEndEffectorCard(binding->inputs, binding->key);
    auto* layout = static_cast<QVBoxLayout*>(window->layout());
    layout->addWidget(card);
    layout->addStretch(1);
    // As the joint page feeds it: each frame (each writes the session status) may move the
    // command's progress that the card reads from the arm's latest frame.
    frames = container().listen(core::activeArmSessionStatusProvider, [this](const std::optional<core::ArmSessionStatus>&) {
      if (!card) return;
      if (const auto next = customEndEffectorCardForActiveArm(container(), false)) card->setInputs(next->inputs);
    });
    ASSERT_TRUE(waitUntil([&] { return status() != "反馈不可用"; }));
  }

  QString status() const { return byKey<LumaverilStatusPill>(card, "custom-eef.state")->label(); }
  LumaverilDialogButton* button(const char* key) const { return byKey<LumaverilDialogButton>(card, key); }
  void chooseMode(const QString& mode) {
    screen_test::choose(byKey<QComboBox>(card, "custom-eef.mode"), mode, Qt::UserRole);
  }
  void setTarget(const QString& text) {
    QLineEdit* edit = byKey<QLineEdit>(card, "custom-eef.target");
    ASSERT_NE(edit, nullptr);
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
  }
  // Presses apply; true when a command was sent (and its reply came back). A refused target
  // leaves nothing pending, so the button stays enabled at once.
  bool apply() {
    const std::size_t before = commands.size();
    click(button("custom-eef.apply"));
    if (button("custom-eef.apply")->isEnabled()) return false;
    const bool sent = waitUntil([&] { return commands.size() > before; });
    EXPECT_TRUE(sent) << "nothing sent; the card says: " << card->errorText().toStdString();
    return waitUntil([&] { return button("custom-eef.apply")->isEnabled(); }) && sent;
  }
  std::optional<core::MotorState> endEffector() { return container().read(core::activeEndEffectorStateProvider); }

  LumaverilMotionOverride still{false};
  // The session never turns stale here: a loaded machine can hold the event loop past the
  // half-second limit, and the command sent next would be refused as "arm_not_operational".
  platform::ScopedDurationOverride neverStale{core::kArmStateStaleAfter, std::chrono::minutes(10)};
  testing_support::SimArms arms;
  QTemporaryDir folder;
  std::unique_ptr<platform::ProviderScope> scope;
  platform::Subscription live;
  platform::Subscription sent;
  platform::Subscription frames;
  std::unique_ptr<QWidget> window;
  QPointer<CustomEndEffectorCard> card;
  std::vector<ordered_json> commands;  // the set_* commands sent, in order
};

TEST_F(CustomEndEffectorCardTest, VelocityAndTorqueTargetsWithinTheMotorsLimits) {
  ASSERT_NO_FATAL_FAILURE(connectWith(core::EndEffectorType::custom4340));
  EXPECT_EQ(byKey<LumaverilLabel>(card, "custom-eef.title")->text(), "自定义末端 · DM4340 · MIT · 0x07");
  chooseMode("velocity");
  EXPECT_EQ(byKey<LumaverilLabel>(card, "custom-eef.target.label")->text(), "目标速度（rad/s）");
  struct Case {
    const char* mode;
    const char* text;
    std::optional<double> sent;  // none: refused
    const char* refusal;
  } cases[] = {
      {"velocity", "3.77", std::nullopt, "请输入有效目标，范围 ±3.77"},
      {"velocity", "", std::nullopt, "请输入有效目标，范围 ±3.77"},
      {"velocity", "fast", std::nullopt, "请输入有效目标，范围 ±3.77"},
      {"velocity", "Infinity", std::nullopt, "请输入有效目标，范围 ±3.77"},
      {"velocity", "3.7699", 3.7699, nullptr},
      {"velocity", "-3.7699", -3.7699, nullptr},
      {"torque", "28.01", std::nullopt, "请输入有效目标，范围 ±28.0"},
      {"torque", "-28", -28.0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.text);
    chooseMode(c.mode);
    setTarget(c.text);
    const bool sentOne = apply();
    EXPECT_EQ(sentOne, c.sent.has_value());
    if (c.sent && sentOne) {
      const ordered_json& params = commands.back()["params"];
      const bool velocity = std::string(c.mode) == "velocity";
      EXPECT_EQ(commands.back()["method"], velocity ? "set_screwdriver" : "set_gripper_torque");
      EXPECT_EQ(params[velocity ? "target_vel" : "target_tau"].get<double>(), *c.sent);
      EXPECT_EQ(params["enable"], true);
      EXPECT_EQ(card->errorText(), "");
    } else {
      EXPECT_EQ(card->errorText(), c.refusal);
    }
  }
  // Another mode resets the target text but the label stays until a stop is confirmed.
  chooseMode("torque");
  EXPECT_EQ(byKey<QLineEdit>(card, "custom-eef.target")->text(), "0");
  EXPECT_EQ(button("custom-eef.apply")->label(), "更新目标");
}

TEST_F(CustomEndEffectorCardTest, DM4310TorqueLimitAndStrokePositions) {
  ASSERT_NO_FATAL_FAILURE(connectWith(core::EndEffectorType::custom4310));
  chooseMode("torque");
  setTarget("-10.01");
  EXPECT_FALSE(apply());
  EXPECT_EQ(card->errorText(), "请输入有效目标，范围 ±10.0");
  setTarget("-10");
  ASSERT_TRUE(apply());
  EXPECT_EQ(commands.back()["params"]["target_tau"].get<double>(), -10.0);
  chooseMode("velocity");
  setTarget("12.57");
  EXPECT_FALSE(apply());
  EXPECT_EQ(card->errorText(), "请输入有效目标，范围 ±12.57");

  // Position mode never reads the target text: stroke fractions of the default 0.01..2.2 stroke.
  chooseMode("position");
  auto* slider = byKey<LumaverilSlider>(card, "custom-eef.position");
  auto* label = byKey<LumaverilLabel>(card, "custom-eef.position.label");
  EXPECT_EQ(label->text(), "目标行程 50%");
  ASSERT_TRUE(apply());
  EXPECT_EQ(commands.back()["method"], "set_gripper");
  EXPECT_NEAR(commands.back()["params"]["target_pos"].get<double>(), 1.105, 1e-12);
  slider->setValue(slider->minimum());
  EXPECT_EQ(label->text(), "目标行程 0%");
  ASSERT_TRUE(apply());
  EXPECT_EQ(commands.back()["params"]["target_pos"].get<double>(), 2.2);
  slider->setValue(slider->maximum());
  ASSERT_TRUE(apply());
  EXPECT_NEAR(commands.back()["params"]["target_pos"].get<double>(), 0.01, 1e-12);
  // The position is reached and held.
  ASSERT_TRUE(waitUntil([&] { return status() == "位置到位，保持中"; }));
}

TEST_F(CustomEndEffectorCardTest, ApplyThenStopThenZero) {
  ASSERT_NO_FATAL_FAILURE(connectWith(core::EndEffectorType::custom4340));
  EXPECT_EQ(button("custom-eef.apply")->label(), "使能并执行");
  chooseMode("velocity");
  setTarget("0.5");
  ASSERT_TRUE(apply());
  EXPECT_EQ(button("custom-eef.apply")->label(), "更新目标");
  ASSERT_TRUE(waitUntil([&] { return endEffector() && endEffector()->enable && endEffector()->velocity > 0.4; }));
  EXPECT_EQ(status(), "执行中");
  EXPECT_TRUE(card->isActive());

  click(button("custom-eef.stop"));
  ASSERT_TRUE(waitUntil([&] { return !card->isActive() && !status().startsWith("停止"); }));
  EXPECT_EQ(commands.back()["params"], (ordered_json{{"target_tau", 0.0}, {"enable", false}}));
  EXPECT_EQ(card->errorText(), "");
  EXPECT_EQ(button("custom-eef.apply")->label(), "使能并执行");
  ASSERT_TRUE(waitUntil([&] { return status() == "已失能"; }));

  // Zero calibration: a stop first, then the zero command; the end effector ends disabled at 0.
  click(button("custom-eef.zero"));
  auto* success = byKey<LumaverilLabel>(card, "custom-eef.zero-success");
  ASSERT_TRUE(waitUntil([&] { return success->isVisible(); }));
  EXPECT_EQ(commands.back()["params"], (ordered_json{{"target_tau", 0.0}, {"enable", false}, {"set_zero", true}}));
  EXPECT_EQ(commands[commands.size() - 2]["params"], (ordered_json{{"target_tau", 0.0}, {"enable", false}}));
  ASSERT_TRUE(waitUntil([&] { return endEffector() && std::abs(endEffector()->position) < 1e-9; }));
  EXPECT_EQ(status(), "已失能");
  EXPECT_EQ(card->errorText(), "");
  // The success line stays until the next apply.
  chooseMode("position");
  ASSERT_TRUE(apply());
  EXPECT_FALSE(success->isVisible());
}

TEST_F(CustomEndEffectorCardTest, ARefusedStopLeavesTheCardActiveAndSkipsTheZero) {
  ASSERT_NO_FATAL_FAILURE(connectWith(core::EndEffectorType::custom4340));
  ASSERT_TRUE(apply());  // position mode
  arms.sim->rejectRequests("set_gripper_torque", "fault_active");
  click(button("custom-eef.stop"));
  ASSERT_TRUE(waitUntil([&] { return card->errorText().startsWith("停止尚未确认："); }));
  EXPECT_TRUE(card->isActive());
  EXPECT_TRUE(button("custom-eef.stop")->isEnabled());

  // A zero calibration whose stop is refused never sends the zero command.
  arms.sim->rejectRequests("set_gripper_torque", "fault_active");
  click(button("custom-eef.zero"));
  ASSERT_TRUE(waitUntil([&] { return card->errorText().startsWith("停止尚未确认：") && status() != "零位校准中"; }));
  for (const ordered_json& command : commands) EXPECT_FALSE(command["params"].contains("set_zero"));
  EXPECT_FALSE(byKey<LumaverilLabel>(card, "custom-eef.zero-success")->isVisible());
}

TEST_F(CustomEndEffectorCardTest, TheStrokeEndAbortsAVelocityCommand) {
  ASSERT_NO_FATAL_FAILURE(connectWith(core::EndEffectorType::custom4340));
  chooseMode("velocity");
  setTarget("3.5");
  ASSERT_TRUE(apply());
  auto* abort = byKey<LumaverilParagraph>(card, "custom-eef.abort");
  ASSERT_TRUE(waitUntil([&] { return abort->isVisible(); }));
  EXPECT_EQ(abort->text(), "执行中止：达到行程或速度限制，请调整目标后重试");
  EXPECT_NEAR(endEffector()->position, 2.2, 1e-9);
}

TEST_F(CustomEndEffectorCardTest, LeavingAfterAnApplySendsTheStop) {
  ASSERT_NO_FATAL_FAILURE(connectWith(core::EndEffectorType::custom4340));
  chooseMode("torque");
  setTarget("1.5");
  ASSERT_TRUE(apply());
  ASSERT_TRUE(waitUntil([&] { return endEffector() && endEffector()->enable; }));
  const std::size_t before = commands.size();
  frames.cancel();
  delete card.data();
  ASSERT_TRUE(waitUntil([&] { return commands.size() > before; }));
  EXPECT_EQ(commands.back()["params"], (ordered_json{{"target_tau", 0.0}, {"enable", false}}));
  ASSERT_TRUE(waitUntil([&] { return endEffector() && !endEffector()->enable; }));
}

TEST_F(CustomEndEffectorCardTest, StopWorksWhileSendingIsPaused) {
  ASSERT_NO_FATAL_FAILURE(connectWith(core::EndEffectorType::custom4340));
  chooseMode("torque");
  setTarget("2");
  ASSERT_TRUE(apply());
  // The host pauses sending: no new command, but the stop still goes out.
  frames.cancel();
  card->setInputs(customEndEffectorCardForActiveArm(container(), true)->inputs);
  EXPECT_FALSE(button("custom-eef.apply")->isEnabled());
  EXPECT_FALSE(button("custom-eef.zero")->isEnabled());
  ASSERT_TRUE(button("custom-eef.stop")->isEnabled());
  click(button("custom-eef.stop"));
  ASSERT_TRUE(waitUntil([&] { return !card->isActive(); }));
  EXPECT_EQ(commands.back()["params"], (ordered_json{{"target_tau", 0.0}, {"enable", false}}));
  EXPECT_EQ(card->errorText(), "");
}

TEST(CustomEndEffectorCardMatchTest, OperationMatchesTable) {
  const ordered_json last = ordered_json::parse(R"({"operation_id":{"runtime_id":"r1","sequence":"7"},"request_id":"q1"})");
  struct Case {
    const char* operation;
    bool matches;
  } cases[] = {
      {R"({"operation_id":{"runtime_id":"r1","sequence":"7"},"request_id":"q1","state":"RUNNING"})", true},
      {R"({"operation_id":{"runtime_id":"r2","sequence":"7"},"request_id":"q1"})", false},
      {R"({"operation_id":{"runtime_id":"r1","sequence":"8"},"request_id":"q1"})", false},
      {R"({"operation_id":{"runtime_id":"r1","sequence":"7"},"request_id":"q2"})", false},
      {R"({"operation_id":{"runtime_id":"r1","sequence":"7"}})", false},
      {R"({"operation_id":null,"request_id":"q1"})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CustomEndEffectorCard::operationMatches(ordered_json::parse(c.operation), last), c.matches) << c.operation;
  }
}

}  // namespace

namespace {

// For a person to look at: the card while a velocity command runs, in both themes.
TEST_F(CustomEndEffectorCardTest, Screenshot) {
  ASSERT_NO_FATAL_FAILURE(connectWith(core::EndEffectorType::custom4340));
  chooseMode("velocity");
  setTarget("3.9");
  EXPECT_FALSE(apply());
  setTarget("0.2");
  ASSERT_TRUE(apply());
  ASSERT_TRUE(waitUntil([&] { return status() == "执行中"; }));
  for (const bool dark : {false, true}) {
    setLumaverilBrightnessOverride(window.get(), dark ? LumaverilBrightness::dark : LumaverilBrightness::light);
    testing_support::spinFor(50ms);
    const QImage image = window->grab().toImage();
    EXPECT_TRUE(image.save(testing_support::artefactDir().filePath(
        dark ? QStringLiteral("custom-eef-card-dark.png") : QStringLiteral("custom-eef-card-light.png"))));
  }
}

}  // namespace
