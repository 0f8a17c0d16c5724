// VR teleoperation on the arm's side: hand maps routed to arms, the follow button and the grip
// clutch, POSE targets streamed to the simulated arms, the end effector driven by the trigger,
// the switch and the one stop; the simulator runs in stepped time with the application's clock.

#include "core/providers/connected_arm_names.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/arm_command/latest_only_command_sender.h"
#include "core/services/vr/vr_hand_mapping.h"
#include "tests/core/screens/vr/vr_teleop_fixture.h"

#include <algorithm>

namespace {

using namespace vr_test;
using core::ArmSlot;

// How many toasts warn that a VR stop went unconfirmed.
int stopWarnings(const std::vector<QString>& toasts) {
  return static_cast<int>(std::count_if(toasts.begin(), toasts.end(), [](const QString& toast) {
    return toast.startsWith(QStringLiteral("VR 停止保持未得到设备确认"));
  }));
}
// The warning naming the left arm as the one that may still be enabled.
QString leftArmWarning(platform::ProviderContainer& container) {
  return QStringLiteral("VR 停止保持未得到设备确认：") +
         core::armOwnName(*container.read(core::connectedArmsProvider).value(ArmSlot::left)) +
         QStringLiteral("（左臂）可能仍处于使能状态，请保持连接并检查机械臂状态。");
}

class VrTeleopTest : public VrTeleopFixture {};

// ---- Routing and per-hand state (no arm needs to move) -------------------------------------------

TEST_F(VrTeleopTest, HandsAreRoutedByModeAndUnroutedMapsWriteNothing) {
  connectArms(1);  // one arm: not dual
  openPage();
  write(core::vrActiveControllerProvider, kRight);
  Hand left{.side = QStringLiteral("LEFT"), .x = 0.5};
  feed(left);
  EXPECT_FALSE(container.read(core::vrCurrentHandPoseProvider(kLeft))) << "not the selected controller";
  EXPECT_FALSE(container.read(core::vrLastReceivedTimeProvider));
  feed(Hand{.side = QStringLiteral("up")});
  EXPECT_FALSE(container.read(core::vrLastReceivedTimeProvider));
  feed(Hand{.side = kRight, .x = 0.25});
  ASSERT_TRUE(container.read(core::vrCurrentHandPoseProvider(kRight)));
  EXPECT_EQ(*container.read(core::vrCurrentHandPoseProvider(kRight)), core::vrPoseMap(0.25, 0, 0, 1, 0, 0, 0));
  EXPECT_TRUE(container.read(core::vrLastReceivedTimeProvider));

  // Both arms: each hand drives its own side, "LEFT" reads as left.
  ASSERT_NO_FATAL_FAILURE(connectOne(1));
  feed(left);
  ASSERT_TRUE(container.read(core::vrCurrentHandPoseProvider(kLeft)));
  EXPECT_EQ((*container.read(core::vrCurrentHandPoseProvider(kLeft)))["x"], 0.5);
}

TEST_F(VrTeleopTest, FollowTogglesOnPressEdgesAndTheGripClutchRecordsAndClearsTheZero) {
  connectArms();
  openPage();
  Hand hand{.side = kLeft, .x = 0.1};
  struct Row {
    const char* name;
    bool follow;
    bool grip;
    bool following;
    bool zero;
  };
  // VR off: following toggles, but no grip records a zero (a zero belongs to a running VR).
  const std::vector<Row> off = {
      {"press", true, false, true, false},         {"held", true, false, true, false},
      {"held again", true, false, true, false},    {"released", false, false, true, false},
      {"grip pressed", false, true, true, false},  {"grip held", false, true, true, false},
      {"pressed again", true, true, false, false}, {"grip released", false, false, false, false},
      {"pressed a third time", true, false, true, false},
  };
  // VR on (the switch's value alone; following off, so that nothing is sent): the grip's press
  // records the zero, which stays while it is held and goes with its release.
  const std::vector<Row> on = {
      {"released", false, false, true, false},    {"follow off", true, false, false, false},
      {"released again", false, false, false, false}, {"grip pressed", false, true, false, true},
      {"grip held", false, true, false, true},    {"grip released", false, false, false, false},
  };
  const auto run = [&](const std::vector<Row>& rows, const char* phase) {
    for (const Row& row : rows) {
      hand.follow = row.follow;
      hand.grip = row.grip;
      feed(hand);
      EXPECT_EQ(container.read(core::vrIsFollowingProvider(kLeft)), row.following) << phase << ": " << row.name;
      EXPECT_EQ(container.read(core::vrZeroHandPoseProvider(kLeft)).has_value(), row.zero) << phase << ": " << row.name;
      EXPECT_EQ(container.read(core::vrZeroEefPoseProvider(kLeft)).has_value(), row.zero) << phase << ": " << row.name;
      EXPECT_FALSE(container.read(core::vrIsFollowingProvider(kRight))) << row.name << ": the other hand";
    }
  };
  run(off, "off");
  EXPECT_EQ(toastCount(QStringLiteral("开始跟踪")), 2);
  EXPECT_EQ(toastCount(QStringLiteral("停止跟踪")), 1);
  EXPECT_EQ(toastCount(QStringLiteral("跟随零点已记录")), 0);
  write(core::vrGlobalEnabledProvider, true);
  run(on, "on");
  EXPECT_EQ(toastCount(QStringLiteral("跟随零点已记录")), 1);
  // The zero holds the hand and the arm's end effector at the grip's press.
  hand.grip = true;
  hand.follow = false;
  feed(hand);
  const core::Pose eef = *eefPose(0);
  EXPECT_EQ(*container.read(core::vrZeroHandPoseProvider(kLeft)), core::vrPoseMap(0.1, 0, 0, 1, 0, 0, 0));
  EXPECT_EQ(*container.read(core::vrZeroEefPoseProvider(kLeft)), core::vrPoseMapOf(eef));
  EXPECT_TRUE(requests.empty()) << "nothing followed: nothing reaches the arms";
}

TEST_F(VrTeleopTest, AGripWithoutALiveSessionRecordsNoZero) {
  openPage();
  write(core::activeArmSlotProvider, ArmSlot::left);
  write(core::vrActiveControllerProvider, kLeft);
  write(core::vrGlobalEnabledProvider, true);
  feed(Hand{.side = kLeft, .grip = true});
  EXPECT_TRUE(container.read(core::vrTriggerHoldProvider(kLeft)));
  EXPECT_FALSE(container.read(core::vrZeroHandPoseProvider(kLeft)));
  EXPECT_FALSE(container.read(core::vrZeroEefPoseProvider(kLeft)));
  EXPECT_EQ(toastCount(QStringLiteral("跟随零点已记录")), 0);
}

// ---- The switch and the targets ------------------------------------------------------------------

TEST_F(VrTeleopTest, SwitchingOnSendsOneEnableHoldPerArmWithTheSpeedModesLimitsSharedByTheFirstFrames) {
  connectArms();
  openPage();
  write(core::speedModeProvider, QStringLiteral("safe"));
  testing_support::Background<void> on(state()._onVrEnabledChanged(true));
  // Frames arrive while the enable_holds are in flight: they wait for the same activation.
  Hand left{.side = kLeft};
  Hand right{.side = kRight};
  engage(left);
  engage(right);
  left.x = 0.01;
  feed(left);
  feed(left);
  ASSERT_TRUE(stepUntil([&] { return on.done(); }, 10s));
  ASSERT_TRUE(stepUntil([&] { return sent("move_once").size() >= 2; }, 5s));
  for (int arm : {0, 1}) {
    const auto holds = sent("enable_hold", arm);
    ASSERT_EQ(holds.size(), 1u) << "arm " << arm;
    EXPECT_EQ(holds[0].params.value("max_vel", Json()), 3.0);
    EXPECT_EQ(holds[0].params.value("max_acc", Json()), 5.0);
    EXPECT_EQ(holds[0].params.value("max_jerk", Json()), 5.0);
  }
  EXPECT_EQ(container.read(core::vrDynamicModeActivatedBySlotProvider).value(ArmSlot::left), true);
  EXPECT_EQ(container.read(core::vrDynamicModeActivatedBySlotProvider).value(ArmSlot::right), true);
  EXPECT_FALSE(state().activationRunning(ArmSlot::left));
  EXPECT_TRUE(container.read(core::vrGlobalEnabledProvider));
  // Following and the zeros are the operator's: the switch left them alone.
  EXPECT_TRUE(container.read(core::vrIsFollowingProvider(kLeft)));
}

TEST_F(VrTeleopTest, TargetsReachTheArmAndItsPoseFollowsTheHandsRelativeMotion) {
  connectArms();
  openPage();
  switchTo(true);
  const core::Pose start = *eefPose(0);
  Hand hand{.side = kLeft, .x = 1.0, .y = -2.0, .z = 0.5};
  engage(hand);
  hand.x += 0.02;
  hand.z -= 0.015;
  feed(hand);
  ASSERT_TRUE(targetReaches(0, start.x + 0.02, start.y, start.z - 0.015));
  const Json params = sent("move_once", 0).back().params;
  const Json target = params["target"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : target.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "frame", "tool_id", "position_m", "orientation_xyzw", "limits_contract",
                                            "max_vel", "max_acc", "max_jerk"}));
  EXPECT_EQ(target["type"], "POSE");
  EXPECT_EQ(target["frame"], "base");
  EXPECT_EQ(target["tool_id"], container.read(core::connectedArmsProvider).value(ArmSlot::left)->eefName.toStdString());
  EXPECT_EQ(target["limits_contract"], "kestrix.tf_limits.v1");
  EXPECT_EQ(target["max_vel"], 10.0) << "the normal speed mode";
  EXPECT_EQ(target["max_acc"], 30.0);
  EXPECT_EQ(target["max_jerk"], 50.0);
  EXPECT_EQ(target["orientation_xyzw"], (Json{start.qx, start.qy, start.qz, start.qw})) << "the hand did not turn";
  EXPECT_EQ(params["requirements"].value("path", ""), "CARTESIAN");
  EXPECT_EQ(params["requirements"].value("speed_scale", Json()), 1.0);
  ASSERT_TRUE(container.read(core::vrLastSentPoseProvider(kLeft)));
  EXPECT_NEAR((*container.read(core::vrLastSentPoseProvider(kLeft)))["x"].get<double>(), start.x + 0.02, 1e-9);
  // The arm gets there; the other arm was not touched.
  EXPECT_TRUE(stepUntil(
      [&] {
        const auto p = eefPose(0);
        return p && std::abs(p->x - (start.x + 0.02)) < 2e-3 && std::abs(p->z - (start.z - 0.015)) < 2e-3 && standingStill(0);
      },
      10s));
  EXPECT_TRUE(sent("move_once", 1).empty());

  // Clutching: the grip released and pressed elsewhere records a new zero; the arm does not jump.
  hand.grip = false;
  feed(hand);
  hand.x += 0.3;
  hand.grip = true;
  feed(hand);
  const core::Pose reached = *eefPose(0);
  hand.y += 0.01;
  feed(hand);
  EXPECT_TRUE(targetReaches(0, reached.x, reached.y + 0.01, reached.z));
}

TEST_F(VrTeleopTest, FollowingOffAndGripReleaseDropThePendingTarget) {
  connectArms();
  openPage();
  switchTo(true);
  Hand hand{.side = kLeft};
  engage(hand);
  ASSERT_TRUE(stepUntil([&] { return !sent("move_once", 0).empty(); }, 5s));
  step(300ms);
  struct Row {
    const char* name;
    std::function<void(Hand&)> drop;
  };
  const std::vector<Row> rows = {
      {"follow pressed", [](Hand& h) { h.follow = true; }},
      {"grip released", [](Hand& h) { h.grip = false; }},
  };
  for (const Row& row : rows) {
    sim->delayReplies("move_once", 300ms, 1, 0);
    const std::size_t before = sent("move_once", 0).size();
    hand.x += 0.01;
    feed(hand);  // in flight (its reply held back)
    ASSERT_TRUE(stepUntil([&] { return sent("move_once", 0).size() == before + 1; }, 5s)) << row.name;
    hand.x += 0.01;
    feed(hand);  // pending behind it
    row.drop(hand);
    feed(hand);
    step(1s);
    EXPECT_EQ(sent("move_once", 0).size(), before + 1) << row.name << ": the pending target is never sent";
    // Back to following with the grip held.
    hand.follow = false;
    feed(hand);
    if (!container.read(core::vrIsFollowingProvider(kLeft))) {
      hand.follow = true;
      feed(hand);
      hand.follow = false;
    }
    hand.grip = true;
    feed(hand);
    step(500ms);
  }
  EXPECT_TRUE(container.read(core::vrGlobalEnabledProvider));
}

TEST_F(VrTeleopTest, AFrameArrivingBeforeTheTargetIsDispatchedReplacesItAndTheOlderTargetIsNeverSent) {
  connectArms();
  openPage();
  switchTo(true);
  const core::Pose start = *eefPose(0);
  Hand hand{.side = kLeft};
  engage(hand);
  ASSERT_TRUE(targetReaches(0, start.x, start.y, start.z));
  step(300ms);  // the zero's own target answered

  // A query holds the arm's command turn: the next target is taken by the sender and waits.
  sim->delayReplies("get_status", 300ms, 1, 0);
  testing_support::Background<core::ArmCommandResult> query(coordinator(0)->send(Json{{"type", "get_status"}}, QStringLiteral("test")));
  ASSERT_TRUE(stepUntil([&] { return !sent("get_status", 0).empty(); }, 5s));
  const std::size_t before = sent("move_once", 0).size();
  hand.x = 0.01;
  feed(hand);
  hand.x = 0.02;
  feed(hand);  // handled while the previous target still waits for its dispatch
  ASSERT_TRUE(stepUntil([&] { return query.done(); }, 5s));
  ASSERT_TRUE(targetReaches(0, start.x + 0.02, start.y, start.z));
  step(300ms);
  const auto moves = sent("move_once", 0);
  ASSERT_EQ(moves.size(), before + 1) << "only the newest frame's target goes out";
  EXPECT_NEAR(moves.back().params["target"]["position_m"][0].get<double>(), start.x + 0.02, 1e-9);
  EXPECT_TRUE(container.read(core::vrGlobalEnabledProvider));
}

TEST_F(VrTeleopTest, ACandidateRejectionKeepsTheSenderWithOneToastAndAnyOtherFailureSwitchesVrOff) {
  connectArms();
  openPage();
  switchTo(true);
  Hand hand{.side = kLeft};
  engage(hand);
  ASSERT_TRUE(stepUntil([&] { return !sent("move_once", 0).empty(); }, 5s));
  step(300ms);  // the zero's own target taken
  const auto sender = state().poseSenders().at(ArmSlot::left);

  sim->rejectRequests("move_once", "ik_unreachable", 3, 0);
  for (int i = 0; i < 3; ++i) {
    hand.x += 0.01;
    feed(hand);
    step(200ms);
  }
  const QString refused = core::describeArmCommandError(QStringLiteral("ik_unreachable"));
  EXPECT_EQ(sent("move_once", 0).size(), 4u);
  // The arm's refusal as the operator reads it (the earlier target stays in force).
  const std::vector<QString> shown = toastTexts();
  EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [&](const QString& t) { return t.startsWith(refused); }), 1)
      << "one toast per reason in a row";
  EXPECT_TRUE(sender->active());
  EXPECT_TRUE(container.read(core::vrGlobalEnabledProvider));
  EXPECT_EQ(logged(QStringLiteral("VR 输入发送失败（left）")).size(), 1u);
  ASSERT_TRUE(container.read(core::armCommandErrorBySlotProvider).value(ArmSlot::left)) << "the feedback banner hears it";

  // A failure that does not preserve control: VR goes off and the arm is stopped and disabled.
  sim->dropReplies("move_once", 1, 0);
  hand.x += 0.01;
  feed(hand);
  ASSERT_TRUE(stepUntil([&] { return !container.read(core::vrGlobalEnabledProvider); }, 10s));
  EXPECT_FALSE(sender->active());
  EXPECT_EQ(toastCount(core::describeArmCommandError(QStringLiteral("motion_completion_unconfirmed"))), 1)
      << [&] {
           std::string all;
           for (const QString& t : toastTexts()) all += t.toStdString() + " | ";
           return all;
         }();
  ASSERT_TRUE(stepUntil([&] { return !state().stopping() && armDisabled(0); }, 15s));
  EXPECT_TRUE(state().poseSenders().empty());
}

// ---- Controllers that cannot take VR targets -----------------------------------------------------

class VrNoPoseTargetsTest : public VrTeleopFixture {
 protected:
  // One arm whose controller says `hello`; the selected controller's hand follows with the grip.
  void expectNothingSent(arm_sim::HelloMode hello, bool banner) {
    sim->setHelloMode(0, hello);
    ASSERT_NO_FATAL_FAILURE(connectArms(1));
    openPage();
    write(core::vrActiveControllerProvider, kRight);
    switchTo(true);
    Hand hand{.side = kRight};
    engage(hand);
    hand.x += 0.01;
    feed(hand);
    step(500ms);
    EXPECT_EQ(sent("enable_hold", 0).size(), 1u);
    EXPECT_TRUE(sent("move_once").empty());
    EXPECT_TRUE(container.read(core::vrGlobalEnabledProvider));
    EXPECT_FALSE(container.read(core::vrLastSentPoseProvider(kRight)));
    const auto error = container.read(core::armCommandErrorBySlotProvider).value(ArmSlot::left);
    ASSERT_EQ(error.has_value(), banner);
    if (banner) EXPECT_EQ(error->reason(), QStringLiteral("tf_limits_capability_missing"));
  }
};

TEST_F(VrNoPoseTargetsTest, AnEmptyToolIdSendsNothingSaysNothingAndLeavesVrOn) {
  expectNothingSent(arm_sim::HelloMode::NoEefName, false);
}

TEST_F(VrNoPoseTargetsTest, AMissingLimitsContractSendsNothingReachesTheBannerAndLeavesVrOn) {
  expectNothingSent(arm_sim::HelloMode::NoTfLimitsContract, true);
}

// ---- The end effector ----------------------------------------------------------------------------

class VrEndEffectorTest : public VrTeleopFixture {
 protected:
  void configure(int arm, core::EndEffectorType type) {
    core::DeviceConfig config;
    config.endEffectorType = type;
    if (type == core::EndEffectorType::gripper) config.gripperModel = core::GripperModel::standardParallel;
    container.notifier(core::robotDeviceConfigsProvider)->observeConfigForSerial(config, serial(arm));
    sim->arm(arm).setEndEffectorConfig(
        Json{{"type", type == core::EndEffectorType::gripper ? "gripper" : "screwdriver"}});
  }
  core::DeviceConfig configOf(int arm) {
    return container.notifier(core::robotDeviceConfigsProvider)->configForSerial(serial(arm));
  }
};

TEST_F(VrEndEffectorTest, TriggersDriveTheGripperAndTheScrewdriverAtMostEvery50msWhenUnchanged) {
  connectArms();
  testing_support::Background<void> loaded(container.notifier(core::robotDeviceConfigsProvider)->firstLoadDone());
  ASSERT_TRUE(stepUntil([&] { return loaded.done(); }, 5s));
  configure(0, core::EndEffectorType::gripper);
  configure(1, core::EndEffectorType::screwdriver);
  openPage();
  // Before the slot's enable_hold: nothing.
  feed(Hand{.side = kLeft, .trigger = 0.5});
  step(100ms);
  EXPECT_TRUE(sent("set_gripper").empty());

  switchTo(true);
  feed(Hand{.side = kLeft, .trigger = 0.5});
  feed(Hand{.side = kRight, .trigger = 0.5});
  ASSERT_TRUE(stepUntil([&] { return !sent("set_gripper", 0).empty() && !sent("set_screwdriver", 1).empty(); }, 5s));
  EXPECT_NEAR(sent("set_gripper", 0)[0].params["target_pos"].get<double>(),
              configOf(0).gripperPercentToPosition(1.0 - std::pow(0.5, 0.75)), 1e-12);
  EXPECT_EQ(sent("set_screwdriver", 1)[0].params, (Json{{"target_vel", 3.0}, {"enable", true}}));

  // Unchanged: again only 50 ms (monotonic) after the last send, whatever the wall clock does.
  clock.setWallMicros(clock.wallMicros() - 3'600'000'000LL);
  feed(Hand{.side = kLeft, .trigger = 0.5});
  step(20ms);
  EXPECT_EQ(sent("set_gripper", 0).size(), 1u) << "an hour back on the wall clock changes nothing";
  step(40ms);
  feed(Hand{.side = kLeft, .trigger = 0.5});
  ASSERT_TRUE(stepUntil([&] { return sent("set_gripper", 0).size() == 2; }, 2s));
  // Changed: at once.
  feed(Hand{.side = kRight, .trigger = 0.0});
  ASSERT_TRUE(stepUntil([&] { return sent("set_screwdriver", 1).size() == 2; }, 2s));
  EXPECT_EQ(sent("set_screwdriver", 1)[1].params, (Json{{"target_vel", 0.0}, {"enable", false}}));

  // The left arm becomes a screwdriver while VR runs: its first command goes at once.
  configure(0, core::EndEffectorType::screwdriver);
  feed(Hand{.side = kLeft, .trigger = 0.5});
  ASSERT_TRUE(stepUntil([&] { return sent("set_screwdriver", 0).size() == 1; }, 2s));
  EXPECT_EQ(sent("set_screwdriver", 0)[0].params, (Json{{"target_vel", 3.0}, {"enable", true}}));
  EXPECT_TRUE(container.read(core::vrGlobalEnabledProvider));
}

// ---- The stop ------------------------------------------------------------------------------------

class VrStopTest : public VrTeleopFixture {
 protected:
  // Two stops asked for at once while the left arm never confirms its disable.
  void twoCallers(bool firstWarns) {
    ASSERT_NO_FATAL_FAILURE(connectArms());
    openPage();
    switchTo(true);
    sim->setDisableNeverConfirms(0, true);
    write(core::vrGlobalEnabledProvider, false);
    testing_support::Background<void> first(state()._stopVrControl(firstWarns));
    testing_support::Background<void> second(state()._stopVrControl(!firstWarns));
    EXPECT_TRUE(state().stopping());
    ASSERT_TRUE(stepUntil([&] { return first.done() && second.done(); }, 30s));
    EXPECT_FALSE(state().stopping());
    EXPECT_EQ(sent("disable", 0).size(), 1u) << "one stop";
    EXPECT_EQ(sent("disable", 1).size(), 1u);
    EXPECT_EQ(stopWarnings(toastTexts()), firstWarns ? 1 : 0);
    EXPECT_EQ(toastCount(leftArmWarning(container)), firstWarns ? 1 : 0);
    EXPECT_EQ(logged(QStringLiteral("VR 控制权释放失败")).size(), 1u);
    EXPECT_TRUE(armDisabled(1));
  }
};

TEST_F(VrStopTest, TwoCallersShareOneStopThatDoesNotWarnWhenTheFirstDoesNot) { twoCallers(false); }

TEST_F(VrStopTest, TwoCallersShareOneStopThatWarnsOnceWhenTheFirstDoes) { twoCallers(true); }

TEST_F(VrTeleopTest, SwitchingOffStopsDisablesAndReleasesEveryBoundArm) {
  connectArms();
  openPage();
  switchTo(true);
  Hand left{.side = kLeft};
  Hand right{.side = kRight};
  engage(left);
  engage(right);
  left.x += 0.02;
  right.y += 0.02;
  feed(left);
  feed(right);
  ASSERT_TRUE(stepUntil([&] { return !sent("move_once", 0).empty() && !sent("move_once", 1).empty(); }, 5s));
  switchTo(false);
  for (int arm : {0, 1}) {
    EXPECT_TRUE(armDisabled(arm)) << arm;
    EXPECT_TRUE(standingStill(arm)) << arm;
    EXPECT_FALSE(coordinator(arm)->hasActiveOperation(state()._commandOwnerForSlot(arm == 0 ? ArmSlot::left : ArmSlot::right)));
    EXPECT_FALSE(coordinator(arm)->quiescing()) << "the coordinator takes commands again";
  }
  EXPECT_TRUE(state().poseSenders().empty());
  EXPECT_TRUE(state().targetSessions().empty());
  EXPECT_FALSE(state().boundToSlot(ArmSlot::left));
  EXPECT_TRUE(container.read(core::vrDynamicModeActivatedBySlotProvider).empty());
  EXPECT_FALSE(container.read(core::vrIsFollowingProvider(kLeft)));
  EXPECT_EQ(stopWarnings(toastTexts()), 0);
  // Later maps send nothing until VR is on again.
  const std::size_t moves = sent("move_once").size();
  engage(left);
  left.x += 0.01;
  feed(left);
  step(300ms);
  EXPECT_EQ(sent("move_once").size(), moves);
}

TEST_F(VrTeleopTest, SwitchingOnDuringAStopWaitsForIt) {
  connectArms();
  openPage();
  switchTo(true);
  sim->delayReplies("disable", 400ms, 1, 0);
  write(core::vrGlobalEnabledProvider, false);
  testing_support::Background<void> stop(state()._stopVrControl(true));
  testing_support::Background<void> on(state()._onVrEnabledChanged(true));
  ASSERT_TRUE(stepUntil([&] { return stop.done() && on.done(); }, 30s));
  // The enable_holds of the new run came after the stop's disable.
  std::size_t disableAt = 0, holdAt = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].arm != 0) continue;
    if (requests[i].method == "disable") disableAt = i;
    if (requests[i].method == "enable_hold") holdAt = i;
  }
  EXPECT_GT(holdAt, disableAt);
  EXPECT_EQ(sent("enable_hold", 0).size(), 2u);
  EXPECT_EQ(container.read(core::vrDynamicModeActivatedBySlotProvider).value(ArmSlot::left), true);
  EXPECT_TRUE(armEnabled(0));
}

TEST_F(VrTeleopTest, AStopWithNoBoundArmSendsNothing) {
  connectArms();
  openPage();
  switchTo(false);
  step(200ms);
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(stopWarnings(toastTexts()), 0);
}

TEST_F(VrTeleopTest, AnUnconfirmedDisableAfterTheSwitchWarns) {
  connectArms();
  openPage();
  switchTo(true);
  sim->setDisableNeverConfirms(0, true);
  switchTo(false, 30s);
  EXPECT_EQ(stopWarnings(toastTexts()), 1);
  EXPECT_EQ(toastCount(leftArmWarning(container)), 1) << "the warning names the arm that may still be enabled";
  EXPECT_EQ(logged(QStringLiteral("VR 控制权释放失败")).size(), 1u);
  EXPECT_TRUE(armDisabled(1)) << "the other arm is disabled regardless";
}

TEST_F(VrTeleopTest, LeavingThePageStopsAndDisablesWithoutAToastEvenWhenUnconfirmed) {
  connectArms();
  openPage();
  switchTo(true);
  sim->setDisableNeverConfirms(0, true);
  pages.back().reset();
  ASSERT_TRUE(stepUntil([&] { return logged(QStringLiteral("VR 控制权释放失败")).size() == 1; }, 30s));
  EXPECT_EQ(stopWarnings(toastTexts()), 0);
  EXPECT_TRUE(armDisabled(1));
  EXPECT_EQ(sent("disable", 0).size(), 1u);
}

TEST_F(VrTeleopTest, ASecondPageHoldingTheLinkMeansTheFirstOnlyCancelsItsOwnOperation) {
  connectArms();
  openPage();
  switchTo(true);
  Hand hand{.side = kLeft};
  engage(hand);
  hand.x += 0.02;
  feed(hand);
  ASSERT_TRUE(stepUntil([&] { return !sent("move_once", 0).empty(); }, 5s));
  auto first = std::move(pages.back());
  openPage();  // takes the link
  const std::size_t disables = sent("disable").size();
  first.reset();
  step(2s);
  EXPECT_EQ(sent("disable").size(), disables) << "the arms stay enabled for the new owner";
  EXPECT_TRUE(armEnabled(0));
  EXPECT_TRUE(standingStill(0));
}

// The arm's runtime restarts while VR follows it (between two targets, or on a target that the
// new runtime refuses under its own id before its first state frame): VR ends, the old session is
// only released (nothing reaches the new runtime), and what the page says of it is the restart's
// words alone.
TEST_F(VrTeleopTest, AReconnectedArmIsOnlyReleased) {
  struct Row {
    const char* name;
    std::function<void()> restart;
  };
  const Row rows[] = {
      {"between two targets", [&] { sim->restartRuntime(0); }},
      {"a target refused by the new runtime",
       [&] { sim->restartOnRequest("move_once", arm_sim::PendingOnRestart::Refuse, 1, 0); }},
  };
  connectArms();
  openPage();
  bool first = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The restarted runtime is another arm to the application: connected again.
    if (!std::exchange(first, false)) ASSERT_NO_FATAL_FAILURE(connectOne(0));
    switchTo(true);
    Hand hand{.side = kLeft};
    engage(hand);
    hand.x += 0.01;
    feed(hand);
    ASSERT_TRUE(stepUntil([&] { return !sent("move_once", 0).empty(); }, 5s));
    const std::size_t disables = sent("disable", 0).size();
    const std::size_t toastsBefore = toastTexts().size();
    row.restart();
    // The connected-arms listener or the next use of the slot finds the session gone.
    ASSERT_TRUE(stepUntil(
        [&] {
          hand.x += 0.001;
          feed(hand);
          return !container.read(core::vrGlobalEnabledProvider) && !state().stopping();
        },
        15s));
    EXPECT_EQ(sent("disable", 0).size(), disables) << "the old session cannot reach the new runtime";
    EXPECT_FALSE(state().boundToSlot(ArmSlot::left));
    EXPECT_EQ(stopWarnings(toastTexts()), 0);
    const QString restarted = core::describeArmCommandError(QStringLiteral("runtime_restarted"));
    const std::vector<QString> toasts = toastTexts();
    for (std::size_t i = toastsBefore; i < toasts.size(); ++i) {
      EXPECT_EQ(toasts[i], restarted) << "what VR's end said";
    }
  }
}

TEST_F(VrTeleopTest, AControllerChangeResetsFollowingAndTheZerosWithItsToast) {
  connectArms();
  openPage();
  Hand left{.side = kLeft};
  Hand right{.side = kRight};
  engage(left);
  engage(right);
  write(core::vrActiveControllerProvider, kRight);
  state()._onActiveControllerChanged(kRight);
  for (const QString& side : {kLeft, kRight}) {
    EXPECT_FALSE(container.read(core::vrIsFollowingProvider(side)));
    EXPECT_FALSE(container.read(core::vrZeroHandPoseProvider(side)));
    EXPECT_FALSE(container.read(core::vrZeroEefPoseProvider(side)));
    EXPECT_TRUE(container.read(core::vrTriggerHoldProvider(side))) << "the grip flags stay";
  }
  ASSERT_FALSE(toastTexts().empty());
  EXPECT_EQ(toastTexts().back(), QStringLiteral("已切换至 right 控制器"));
}

}  // namespace
