// The feedback banner against the simulated controller over loopback: arms connected through the
// connect step's provider writes, faults set on the simulator, the clear-fault request and its
// confirmation, refusal and time-out, and a second arm that must not confirm the first arm's clear.

#include "core/screens/arm_command_feedback_banner.h"

#include "core/communication/robot_transport_diagnostics.h"
#include "core/providers/arm_state_providers.h"
#include "core/services/discovery/active_arm_selection.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/app/desktop_service_providers.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_status_pill.h"
#include "platform/async/clock.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "tests/core/screens/screen_test_support.h"
#include "tests/support/sim_arms.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <chrono>

namespace screen_test {
namespace {

using namespace std::chrono_literals;
using core::ArmSlot;
using testing_support::runTask;
using testing_support::waitUntil;

const QString kConfirmed = QStringLiteral("设备已确认故障清除；使能需要单独操作。");
const QString kUnconfirmed = QStringLiteral("设备尚未确认故障清除，请检查状态后重试。");
const QString kAccepted = QStringLiteral("清故障请求已受理，等待设备确认。");

class ArmCommandFeedbackBannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(arms.start({.stateRateHz = 100.0}, &error)) << error.toStdString();
    scope = std::make_unique<platform::ProviderScope>(std::vector<platform::Override>{
        core::clipboardProvider.overrideWithValue(std::shared_ptr<platform::Clipboard>(clipboard))});
    live = container().listen(core::robotStateListenerProvider, [](const std::monostate&) {});
    window = std::make_unique<QWidget>();
    window->resize(900, 400);
    auto* layout = new QVBoxLayout(window.get());
    banner = new ArmCommandFeedbackBanner(container());
    layout->addWidget(banner);
    layout->addStretch(1);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // Every request sent to a controller, as the transport events name them.
    sent = core::RobotTransportDiagnostics::events().listen([this](const platform::ordered_json& event) {
      if (event.value("direction", "") != "sent") return;
      const auto payload = event.find("payload");
      if (payload != event.end() && payload->is_object() && payload->value("method", "") == "recover_fault") {
        ++recoverRequests;
      }
    });
  }
  void TearDown() override {
    sent.cancel();
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    live.cancel();
    arms.disposeLinks();
    scope.reset();
  }

  platform::ProviderContainer& container() { return scope->container(); }
  ArmFeedbackPanel* panel() const { return banner->panel(); }
  QString text(const QString& key) const {
    auto* label = byKey<LumaverilLabel>(banner, key);
    return label != nullptr ? label->text() : QString();
  }
  LumaverilDialogButton* recoverButton() const { return byKey<LumaverilDialogButton>(banner, QStringLiteral("fault.recover")); }
  bool shows(const QString& key, const QString& value) const { return text(key) == value; }

  // An arm connected and its frames flowing into the providers.
  void connect(int arm) {
    runTask(arms.connectArm(container(), arm));
    ASSERT_TRUE(waitUntil([&] { return container().read(core::activeArmOperationalProvider); }));
  }
  // A fault the driver raised and no longer asserts: latched until a clear is accepted.
  void latchFault(int arm, std::int64_t flags) {
    arms.sim->setFaultFlags(arm, flags);
    arms.sim->setFaultFlags(arm, 0);
  }
  // The banner shows the fault of the active arm, ready to be cleared.
  void waitForRecoverable(std::int64_t flags) {
    ASSERT_TRUE(waitUntil([&] {
      return shows(QStringLiteral("fault.state"),
                   QStringLiteral("设备故障未清除（%1）；停止状态：已确认。").arg(flags)) &&
             recoverButton() != nullptr && recoverButton()->isEnabled();
    }));
  }

  LumaverilMotionOverride still{false};
  testing_support::SimArms arms;
  std::shared_ptr<SwitchableClipboard> clipboard = std::make_shared<SwitchableClipboard>();
  std::unique_ptr<platform::ProviderScope> scope;
  platform::Subscription live;
  platform::Subscription sent;
  std::unique_ptr<QWidget> window;
  ArmCommandFeedbackBanner* banner = nullptr;
  int recoverRequests = 0;
};

TEST_F(ArmCommandFeedbackBannerTest, ShowsNothingWithoutAConnectionEvenWithAStoredError) {
  container().notifier(core::armCommandErrorBySlotProvider)
      .set(core::BySlot<core::ArmCommandException>().with(ArmSlot::left, core::ArmCommandException(QStringLiteral("motion_busy"))));
  QCoreApplication::processEvents();
  EXPECT_EQ(banner->panel(), nullptr);
  EXPECT_EQ(banner->heightForWidth(900), 0);

  // With the arm connected in that slot the refused command alone shows: one warning line, no
  // buttons.
  connect(0);
  ASSERT_TRUE(waitUntil([&] { return !text(QStringLiteral("fault.command-error")).isEmpty(); }));
  EXPECT_EQ(panel()->shownTone(), LumaverilTone::warning);
  EXPECT_EQ(recoverButton(), nullptr);
  EXPECT_EQ(text(QStringLiteral("fault.summary")), QString());
  EXPECT_GT(banner->heightForWidth(900), 0);

  // A clean arm without an error: a panel, but nothing in it.
  container().notifier(core::armCommandErrorBySlotProvider).set(core::BySlot<core::ArmCommandException>());
  ASSERT_TRUE(waitUntil([&] { return !banner->hasContent(); }));
  EXPECT_EQ(banner->heightForWidth(900), 0);
}

TEST_F(ArmCommandFeedbackBannerTest, AStillArmsFramesDoNotBuildThePanelAgainAndAFaultShowsAtOnce) {
  connect(0);
  ASSERT_NE(panel(), nullptr);
  int frames = 0;
  const platform::Subscription frameWatch = container().listen(
      core::activeArmSessionStatusProvider, [&](const std::optional<core::ArmSessionStatus>&) { ++frames; });
  ASSERT_TRUE(waitUntil([&] { return frames >= 5; }));
  const int passes = panel()->buildPasses();
  const int checks = panel()->viewChecks();
  frames = 0;
  ASSERT_TRUE(waitUntil([&] { return frames >= 40; }));
  // Each frame wrote the status anew (its sequence number moved); what the panel shows did not
  // change, and telling so needed no second read of its inputs.
  EXPECT_EQ(panel()->buildPasses(), passes) << "over " << frames << " frames of a still arm";
  EXPECT_EQ(panel()->viewChecks(), checks) << "over " << frames << " frames of a still arm";

  arms.sim->setFaultFlags(0, 4);
  ASSERT_TRUE(waitUntil([&] { return !text(QStringLiteral("fault.summary")).isEmpty(); }));
  EXPECT_EQ(panel()->shownTone(), LumaverilTone::danger);
}

// The disconnect clears the arm in one wave, in which the panel's own status callback may run
// and read the connection that the same wave took away: the panel vanishes at once, hears
// nothing more and is deleted only after that wave.
TEST_F(ArmCommandFeedbackBannerTest, ADisconnectTakesThePanelAwayAtOnceAndDeletesItAfterTheWave) {
  connect(0);
  arms.sim->setFaultFlags(0, 4);
  ASSERT_TRUE(waitUntil([&] { return !text(QStringLiteral("fault.summary")).isEmpty(); }));
  QPointer<ArmFeedbackPanel> old(panel());
  const std::vector<core::ConnectedRobotTarget> targets = core::connectedRobotTargets(container());
  ASSERT_EQ(targets.size(), 1u);
  runTask(targets[0].communicator->dispose());
  core::clearRobotConnectionState(container(), targets);
  EXPECT_EQ(banner->panel(), nullptr);
  EXPECT_FALSE(banner->hasContent());
  EXPECT_EQ(banner->heightForWidth(900), 0);
  ASSERT_FALSE(old.isNull());
  EXPECT_TRUE(old->isHidden());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(old.isNull());
  EXPECT_EQ(byKey(window.get(), QStringLiteral("fault.summary")), nullptr);
}

// That the arm may still be moving (its state frames or its link went after it took a move)
// holds until fresh state shows it stopped: the banner drops it then, and not before.
TEST_F(ArmCommandFeedbackBannerTest, AMayStillBeMovingFailureGoesOnceFreshStateShowsTheArmStopped) {
  connect(0);
  struct Row {
    const char* reason;
    bool standsStill;  // the arm's stop is confirmed once its frames are back
    bool shownAfter;
  };
  const Row rows[] = {
      {"motion_completion_unconfirmed", true, false},
      {"motion_state_unconfirmed", true, false},
      {"motion_state_unconfirmed", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.reason) + (row.standsStill ? ", standing still" : ", not standing still"));
    arms.sim->setFramesPaused(0, true);
    ASSERT_TRUE(waitUntil([&] { return !container().read(core::activeArmOperationalProvider); }));
    const core::ArmCommandException error(QString::fromLatin1(row.reason));
    container().notifier(core::armCommandErrorBySlotProvider).set(core::BySlot<core::ArmCommandException>().with(ArmSlot::left, error));
    const QString said = core::describeArmCommandException(error);
    ASSERT_TRUE(waitUntil([&] { return text(QStringLiteral("fault.command-error")) == said; }));
    arms.sim->setStopNeverConfirms(0, !row.standsStill);
    const int passes = panel()->buildPasses();
    const int checks = panel()->viewChecks();
    arms.sim->setFramesPaused(0, false);
    // Back and looked at again.
    ASSERT_TRUE(waitUntil([&] {
      return container().read(core::activeArmOperationalProvider) &&
             (panel()->buildPasses() > passes || panel()->viewChecks() > checks);
    }));
    EXPECT_TRUE(waitUntil([&] { return (text(QStringLiteral("fault.command-error")) == said) == row.shownAfter; }));
    arms.sim->setStopNeverConfirms(0, false);
  }
}

TEST_F(ArmCommandFeedbackBannerTest, HintsForAStaleSessionAndAnUnconfirmedStop) {
  connect(0);
  arms.sim->setFaultFlags(0, 4);
  ASSERT_TRUE(waitUntil([&] { return !text(QStringLiteral("fault.summary")).isEmpty(); }));
  EXPECT_TRUE(text(QStringLiteral("fault.summary")).startsWith(QStringLiteral("首次记录：")));
  EXPECT_EQ(panel()->shownTone(), LumaverilTone::danger);
  EXPECT_EQ(text(QStringLiteral("fault.hint")), QString());

  // The stop is not reported confirmed: no clear.
  arms.sim->setStopNeverConfirms(0, true);
  ASSERT_TRUE(waitUntil([&] {
    return shows(QStringLiteral("fault.hint"),
                 QStringLiteral("清故障不可用：尚未取得连续有效的停止反馈。请查看故障详情中的反馈与首次原因。"));
  }));
  EXPECT_EQ(text(QStringLiteral("fault.state")), QStringLiteral("设备故障未清除（4）；停止状态：待设备确认。"));
  EXPECT_FALSE(recoverButton()->isEnabled());

  // No frames: the session goes stale.
  arms.sim->setStopNeverConfirms(0, false);
  arms.sim->setFramesPaused(0, true);
  ASSERT_TRUE(waitUntil([&] {
    return shows(QStringLiteral("fault.hint"), QStringLiteral("清故障不可用：设备连接或状态反馈未就绪，请先恢复连接。"));
  }));
  EXPECT_FALSE(recoverButton()->isEnabled());
  EXPECT_EQ(recoverRequests, 0);
}

TEST_F(ArmCommandFeedbackBannerTest, PressingTwiceSendsOneRequestAndTheDeviceConfirms) {
  connect(0);
  latchFault(0, 26);
  waitForRecoverable(26);
  LumaverilDialogButton* button = recoverButton();
  click(button);
  click(button);  // before the panel is rebuilt: the request already runs
  EXPECT_TRUE(panel()->isRecovering());
  ASSERT_TRUE(waitUntil([&] { return panel()->notice() == kConfirmed; }));
  EXPECT_FALSE(panel()->isRecovering());
  ASSERT_TRUE(waitUntil([&] { return text(QStringLiteral("fault.notice")) == kConfirmed; }));
  EXPECT_EQ(text(QStringLiteral("fault.summary")), QString());  // the fault section is gone
  EXPECT_EQ(panel()->shownTone(), LumaverilTone::warning);
  EXPECT_EQ(arms.sim->arm(0).faultFlags(), 0);
  EXPECT_EQ(recoverRequests, 1);
}

TEST_F(ArmCommandFeedbackBannerTest, ARefusalEndsTheRequestWithItsText) {
  connect(0);
  latchFault(0, 4);
  waitForRecoverable(4);
  arms.sim->rejectRequests("recover_fault", "RECOVERY_UNCONFIRMED", 1, 0);
  click(recoverButton());
  ASSERT_TRUE(waitUntil([&] { return !panel()->isRecovering(); }));
  // The refusal is also the arm's last command error, shown in the banner's first line.
  ASSERT_TRUE(waitUntil([&] { return !text(QStringLiteral("fault.command-error")).isEmpty(); }));
  EXPECT_EQ(panel()->notice(), text(QStringLiteral("fault.command-error")));
  ASSERT_TRUE(waitUntil([&] { return recoverButton()->isEnabled(); }));
  EXPECT_EQ(recoverButton()->label(), QStringLiteral("清故障"));
  EXPECT_EQ(arms.sim->arm(0).faultFlags(), 4);
}

// The confirmation's wait runs on a clock moved by hand, so that how long the controller's reply
// and frames take on a busy machine cannot decide the outcome: a reply held up beyond the wait
// still finds the request waiting. The wait is shortened below the stale limit of the arm's state
// (500 ms), so that moving the clock past it leaves the session operational.
TEST_F(ArmCommandFeedbackBannerTest, WithoutConfirmationTheTimerEndsTheRequest) {
  platform::ScopedDurationOverride shortWait(kFaultRecoveryConfirmTimeout, 400ms);
  connect(0);
  latchFault(0, 4);
  waitForRecoverable(4);
  arms.sim->setRecoveryNeverClears(0, true);
  platform::ManualClock clock(platform::clock().wallMicros(), platform::clock().monotonicMicros());
  platform::ScopedClockOverride useClock(clock);
  arms.sim->delayReplies("recover_fault", 600ms);  // later than the wait in real time
  click(recoverButton());
  ASSERT_TRUE(waitUntil([&] { return panel()->notice() == kAccepted; }));
  ASSERT_TRUE(waitUntil([&] { return shows(QStringLiteral("fault.notice"), kAccepted); }));
  EXPECT_TRUE(panel()->isRecovering());
  EXPECT_EQ(recoverButton()->label(), QStringLiteral("等待清故障确认…"));
  EXPECT_FALSE(recoverButton()->isEnabled());
  clock.advance(399ms);
  EXPECT_TRUE(panel()->isRecovering());
  EXPECT_EQ(panel()->notice(), kAccepted);
  clock.advance(1ms);
  EXPECT_EQ(panel()->notice(), kUnconfirmed);
  EXPECT_FALSE(panel()->isRecovering());
  ASSERT_TRUE(waitUntil([&] { return recoverButton()->isEnabled(); }));
  EXPECT_EQ(arms.sim->arm(0).faultFlags(), 4);
}

TEST_F(ArmCommandFeedbackBannerTest, AnotherArmsCleanStatusNeverConfirms) {
  platform::ScopedDurationOverride shortWait(kFaultRecoveryConfirmTimeout, 400ms);
  connect(0);
  connect(1);
  core::setActiveArmSlot(container(), ArmSlot::left);
  arms.sim->setRecoveryNeverClears(0, true);
  latchFault(0, 4);
  waitForRecoverable(4);
  // As above, the wait ends only when the test moves the clock.
  platform::ManualClock clock(platform::clock().wallMicros(), platform::clock().monotonicMicros());
  platform::ScopedClockOverride useClock(clock);
  click(recoverButton());
  ASSERT_TRUE(waitUntil([&] { return panel()->notice() == kAccepted; }));
  // The operator switches to the right arm, which has no fault, while the left one's clear runs:
  // its clean frames confirm nothing, and the timer ends the request.
  core::setActiveArmSlot(container(), ArmSlot::right);
  int frames = 0;
  const platform::Subscription frameWatch = container().listen(
      core::activeArmSessionStatusProvider, [&](const std::optional<core::ArmSessionStatus>& status) {
        if (status && status->faultFlags == 0) ++frames;
      });
  ASSERT_TRUE(waitUntil([&] { return frames >= 5; }));
  EXPECT_TRUE(panel()->isRecovering());
  clock.advance(400ms);
  EXPECT_EQ(panel()->notice(), kUnconfirmed);
  EXPECT_EQ(arms.sim->arm(0).faultFlags(), 4);
  EXPECT_EQ(recoverRequests, 1);

  // Back on the left arm a clear that the device carries out is confirmed by that arm.
  core::setActiveArmSlot(container(), ArmSlot::left);
  arms.sim->setRecoveryNeverClears(0, false);
  waitForRecoverable(4);
  click(recoverButton());
  ASSERT_TRUE(waitUntil([&] { return panel()->notice() == kConfirmed; }));
}

TEST_F(ArmCommandFeedbackBannerTest, DetailsDialogAndCopyOfTheFaultDetails) {
  connect(0);
  latchFault(0, 26);
  waitForRecoverable(26);
  click(byKey(banner, QStringLiteral("fault.details")));
  ASSERT_TRUE(waitUntil([&] { return byKey(window.get(), QStringLiteral("fault.details.close")) != nullptr; }));
  auto* flags = byKey<SummaryMetricTile>(window.get(), QStringLiteral("fault.details.flags"));
  ASSERT_NE(flags, nullptr);
  EXPECT_EQ(flags->label(), QStringLiteral("故障位"));
  EXPECT_EQ(flags->value(), QStringLiteral("0x001A (26)"));
  EXPECT_EQ(byKey<SummaryMetricTile>(window.get(), QStringLiteral("fault.details.serial"))->value(), arms.serial(0));
  EXPECT_EQ(byKey<SummaryMetricTile>(window.get(), QStringLiteral("fault.details.controller"))->value(),
            QStringLiteral("127.0.0.1"));
  EXPECT_EQ(byKey<LumaverilStatusPill>(window.get(), QStringLiteral("fault.details.stop-state"))->label(),
            QStringLiteral("停止状态：已确认"));

  // The dialog's copy button: the details as JSON indented by two blanks.
  click(byKey(window.get(), QStringLiteral("fault.details.copy")));
  ASSERT_TRUE(waitUntil([&] {
    const auto shown = shownToast(banner);
    return shown && shown->message == QStringLiteral("故障信息已复制，可同时在日志页导出日志。");
  }));
  const platform::ordered_json copied =
      platform::ordered_json::parse(QGuiApplication::clipboard()->text().toStdString());
  std::vector<std::string> keys;
  for (const auto& [key, value] : copied.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"serial", "controller", "firmware_version", "current_runtime_id",
                                            "current_reason", "current_fault_flags", "current_stop_state",
                                            "first_fault", "controller_diagnostics"}));
  EXPECT_EQ(copied["serial"], arms.serial(0).toStdString());
  EXPECT_EQ(copied["current_fault_flags"], 26);
  EXPECT_EQ(copied["first_fault"]["reason"], "driver_reported_fault");
  EXPECT_TRUE(QGuiApplication::clipboard()->text().contains(QStringLiteral("\n  \"controller\": \"127.0.0.1\"")));

  click(byKey(window.get(), QStringLiteral("fault.details.close")));
  ASSERT_TRUE(waitUntil([&] { return byKey(window.get(), QStringLiteral("fault.details.close")) == nullptr; }));

  // A clipboard that fails says so (the notice before it is closed first: toasts queue).
  LumaverilToastHost::of(banner)->clear();
  clipboard->failure = QStringLiteral("clipboard busy");
  click(byKey(banner, QStringLiteral("fault.copy")));
  ASSERT_TRUE(waitUntil([&] {
    const auto shown = shownToast(banner);
    return shown && shown->message == QStringLiteral("复制失败：clipboard busy");
  }));
}

TEST(FaultFlagsTileTest, HexadecimalOfAtLeastFourDigitsThenDecimal) {
  const struct {
    std::optional<std::int64_t> flags;
    const char* expected;
  } rows[] = {{26, "0x001A (26)"}, {std::nullopt, "-- (0)"}, {0, "0x0000 (0)"}, {0x12345, "0x12345 (74565)"}};
  for (const auto& row : rows) {
    EXPECT_EQ(formatFaultFlagsTile(row.flags), QString::fromUtf8(row.expected)) << row.expected;
  }
}

}  // namespace
}  // namespace screen_test
