// A VR run that the arm's link or its state frames end while the hand drives the arm, against the
// simulated controller in stepped time with the link brought back as the shell brings it back:
// VR ends, the page warns while the arm's stop and disable cannot be confirmed, the stop and
// disable are carried out once the link or the state is back, and VR can start again at once.
// The zero rules that keep an ended run's notice on screen and a stale zero from driving the arm.

#include "core/communication/controller_endpoints.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/discovery/arm_link_reconnect.h"
#include "core/services/vr/vr_hand_mapping.h"
#include "tests/core/screens/vr/vr_teleop_fixture.h"

namespace {

using namespace vr_test;
using core::ArmSlot;

const QString kZeroToast = QStringLiteral("跟随零点已记录");
const QString kConfirmedToast = QStringLiteral("机械臂已停止并失能");

class VrStopRecoveryTest : public VrTeleopFixture {
 protected:
  void SetUp() override {
    endpoints.emplace(core::ControllerEndpoints{.controlPort = sim->controlPort(), .allowLoopbackControllers = true});
    reconnect = container.listen(core::armLinkReconnectProvider, [](const std::monostate&) {});
    ASSERT_NO_FATAL_FAILURE(connectArms(1));
    openPage();
    // One arm: the selected controller's hand drives it.
    write(core::vrActiveControllerProvider, kLeft);
    ASSERT_NO_FATAL_FAILURE(switchTo(true));
    engage(hand);
    hand.x += 0.02;
    feed(hand);
    ASSERT_TRUE(stepUntil([&] { return !sent("move_once", 0).empty(); }, 5s));
  }
  void TearDown() override { reconnect.cancel(); }

  bool vrOn() { return container.read(core::vrGlobalEnabledProvider); }
  // The hand keeps streaming as a headset does (its grip held), one map a step.
  bool stepStreaming(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return stepUntil(
        [&] {
          hand.x += 0.0005;
          feed(hand);
          warned = warned || state().stopUnconfirmed();
          return done();
        },
        limit);
  }
  std::optional<core::ArmCommandException> bannerError() {
    return container.read(core::armCommandErrorBySlotProvider).value(ArmSlot::left);
  }

  std::optional<core::ScopedControllerEndpoints> endpoints;
  platform::Subscription reconnect;
  Hand hand{.side = kLeft};
  bool warned = false;
};

TEST_F(VrStopRecoveryTest, ALinkBlipWhileFollowingEndsVrWithTheArmDisabledOnceTheLinkIsBack) {
  const std::size_t disables = sent("disable", 0).size();
  sim->closeBridgeConnections(0);
  ASSERT_TRUE(stepStreaming([&] { return !vrOn(); }, 5s));
  // The link is brought back; the stop and disable go out on it and are confirmed.
  ASSERT_TRUE(stepStreaming([&] { return armDisabled(0) && !state().stopping() && !state().stopUnconfirmed(); }, 30s))
      << "enabled state: " << sim->arm(0).enabledState();
  EXPECT_TRUE(warned) << "the page warned while the link was gone";
  EXPECT_GT(sent("disable", 0).size(), disables);
  EXPECT_TRUE(standingStill(0));
  EXPECT_FALSE(coordinator(0)->quiescing());
  // No zero is taken while VR ends, though the grip stays held.
  EXPECT_FALSE(container.read(core::vrZeroHandPoseProvider(kLeft)));
  EXPECT_EQ(toastCount(kZeroToast), 1) << "only the one of the run";

  // VR starts again at once.
  ASSERT_NO_FATAL_FAILURE(switchTo(true));
  EXPECT_EQ(container.read(core::vrDynamicModeActivatedBySlotProvider).value(ArmSlot::left), true);
  EXPECT_TRUE(armEnabled(0));
}

// The hand held still: no command is going out when the link goes, and the link is back before
// the next one would be.
TEST_F(VrStopRecoveryTest, ALinkBlipWhileTheHandIsStillEndsVrAsWell) {
  sim->closeBridgeConnections(0);
  ASSERT_TRUE(stepUntil([&] { return !vrOn(); }, 5s));
  ASSERT_TRUE(stepUntil([&] { return armDisabled(0) && !state().stopping() && !state().stopUnconfirmed(); }, 30s))
      << "enabled state: " << sim->arm(0).enabledState();
  EXPECT_TRUE(standingStill(0));
}

TEST_F(VrStopRecoveryTest, AThirteenSecondStallWhileFollowingEndsVrAndTheArmIsDisabledOnceFramesReturn) {
  const qint64 stalledAt = clock.monotonicMicros();
  const auto stalledFor = [&] { return std::chrono::microseconds(clock.monotonicMicros() - stalledAt); };
  sim->setFramesPaused(0, true);
  // The next target finds the arm's state gone: VR ends and says why.
  ASSERT_TRUE(stepStreaming([&] { return !vrOn(); }, 5s));
  const QString why = core::describeArmCommandError(QStringLiteral("motion_state_unconfirmed"));
  ASSERT_FALSE(toastTexts().empty());
  EXPECT_EQ(toastTexts().back(), why) << "not replaced by a new zero";
  EXPECT_EQ(toastCount(kZeroToast), 1);

  // Past the stop's wait, still no frame: the disable went out over the open link all the same,
  // but nothing confirms it, and the page and the banner say what happened and what follows.
  ASSERT_TRUE(stepStreaming([&] { return bannerError() && bannerError()->reason() == "stop_disable_feedback_lost"; }, 13s));
  EXPECT_TRUE(armDisabled(0));
  EXPECT_TRUE(state().stopUnconfirmed());
  const QString banner = core::describeArmCommandException(*bannerError());
  EXPECT_TRUE(banner.contains(QStringLiteral("状态反馈中断"))) << banner.toStdString();
  EXPECT_TRUE(banner.contains(QStringLiteral("可能仍处于使能状态"))) << banner.toStdString();
  EXPECT_FALSE(banner.contains(QStringLiteral("窗口和连接已保留"))) << banner.toStdString();
  EXPECT_EQ(toastTexts().back(), why);
  EXPECT_FALSE(container.read(core::vrZeroHandPoseProvider(kLeft)));

  // The frames return 13 s after they stopped: the stop and disable are sent again and confirmed.
  ASSERT_LT(stalledFor(), 13s);
  ASSERT_TRUE(stepStreaming([&] { return stalledFor() >= 13s; }, 13s));
  EXPECT_TRUE(state().stopUnconfirmed());
  sim->setFramesPaused(0, false);
  ASSERT_TRUE(stepStreaming([&] { return armDisabled(0) && !state().stopUnconfirmed(); }, 15s));
  EXPECT_EQ(toastCount(kConfirmedToast), 1);
  EXPECT_FALSE(coordinator(0)->quiescing());
  EXPECT_FALSE(coordinator(0)->stopAndDisablePending());

  // VR starts again at once; the held grip records no zero until it is pressed anew.
  ASSERT_NO_FATAL_FAILURE(switchTo(true));
  EXPECT_EQ(container.read(core::vrDynamicModeActivatedBySlotProvider).value(ArmSlot::left), true);
  feed(hand);
  EXPECT_FALSE(container.read(core::vrZeroHandPoseProvider(kLeft)));
}

TEST_F(VrStopRecoveryTest, SwitchingOnWhileTheStopIsUnconfirmedIsRefusedForThatReason) {
  sim->setFramesPaused(0, true);
  ASSERT_TRUE(stepStreaming([&] { return !vrOn() && !state().stopping() && state().stopUnconfirmed(); }, 15s));
  testing_support::Background<void> on(state()._onVrEnabledChanged(true));
  ASSERT_TRUE(stepUntil([&] { return on.done(); }, 5s));
  EXPECT_FALSE(vrOn());
  const QString refused = core::describeArmCommandError(QStringLiteral("stop_disable_pending"));
  EXPECT_EQ(toastCount(refused), 1);
  EXPECT_EQ(toastCount(core::describeArmCommandError(QStringLiteral("arm_quiescing"))), 0);
  EXPECT_TRUE(armDisabled(0));  // sent without a frame, not confirmed

  sim->setFramesPaused(0, false);
  ASSERT_TRUE(stepStreaming([&] { return armDisabled(0) && !state().stopUnconfirmed() && !state().stopping(); }, 30s));
  ASSERT_NO_FATAL_FAILURE(switchTo(true));
  EXPECT_TRUE(vrOn());
}

// A zero taken while VR is off would drive the arm on the first map after the switch: none is
// taken then, and the switch drops any zero left; the hand drives the arm only from a grip
// pressed while VR is on.
class VrZeroRulesTest : public VrTeleopFixture {};

TEST_F(VrZeroRulesTest, AGripPressedWhileVrIsOffDrivesNothingAfterTheSwitchUntilItIsPressedAgain) {
  ASSERT_NO_FATAL_FAILURE(connectArms(1));
  openPage();
  write(core::vrActiveControllerProvider, kLeft);
  const core::Pose start = *eefPose(0);
  Hand hand{.side = kLeft, .x = 0.3};
  engage(hand);
  EXPECT_TRUE(container.read(core::vrIsFollowingProvider(kLeft)));
  EXPECT_FALSE(container.read(core::vrZeroHandPoseProvider(kLeft)));
  EXPECT_EQ(toastCount(QStringLiteral("跟随零点已记录")), 0);
  // (A zero there from before, as an older page would have left it.)
  write(core::vrZeroHandPoseProvider(kLeft), std::optional<Json>(core::vrPoseMap(0.3, 0, 0, 1, 0, 0, 0)));
  write(core::vrZeroEefPoseProvider(kLeft), std::optional<Json>(core::vrPoseMapOf(start)));

  ASSERT_NO_FATAL_FAILURE(switchTo(true));
  EXPECT_FALSE(container.read(core::vrZeroHandPoseProvider(kLeft)));
  hand.x += 0.06;
  feed(hand);
  step(500ms);
  EXPECT_TRUE(sent("move_once", 0).empty()) << "the hand moved 6 cm with no grip pressed while VR was on";

  hand.grip = false;
  feed(hand);
  hand.grip = true;
  feed(hand);
  EXPECT_EQ(toastCount(QStringLiteral("跟随零点已记录")), 1);
  hand.x += 0.01;
  feed(hand);
  EXPECT_TRUE(targetReaches(0, start.x + 0.01, start.y, start.z));
}

}  // namespace
