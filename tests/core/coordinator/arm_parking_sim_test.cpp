// Stopping, parking, disabling and maintenance against the simulated controller over loopback, in
// stepped time: the controller's time and the application's clock move together, so that the
// 10 s and 60 s limits pass without waiting.

#include "coordinator_on_link.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_parking.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "failure_of.h"
#include "parking_support.h"
#include "platform/async/clock.h"
#include "platform/testing/test_support.h"
#include "tests/support/sim_arms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace core {
namespace {

using namespace std::chrono_literals;
using Json = platform::ordered_json;
using coordinator_test::Background;
using coordinator_test::LinkedArm;
using coordinator_test::ShutdownRecorder;
using coordinator_test::shutdownPhases;
using testing_support::runTask;
using testing_support::waitUntil;

class ArmParkingSimTest : public ::testing::Test, public testing_support::SimArms {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(start({.stateRateHz = 50.0, .steppedTime = true}, &error)) << error.toStdString();
    useClock = std::make_unique<platform::ScopedClockOverride>(clock);
  }
  void TearDown() override {
    useClock.reset();
    for (const auto& arm : arms) runTask(arm->coordinator->dispose());
    disposeLinks();
    testing_support::spinFor(5ms);  // late reports of disposed coordinators land now
  }

  // Moves the controller's time and the clock by `duration`, then lets the links deliver what the
  // controller sent and the coordinators answer it.
  void step(std::chrono::milliseconds duration = 20ms) {
    sim->advance(duration);
    clock.advance(duration);
    waitUntil(
        [&] {
          for (const auto& arm : arms) {
            if (arm->coordinator->pendingReplyCount() != 0) return false;
            if (arm->coordinator->transportLost()) continue;
            const auto& last = arm->coordinator->lastStateFrame();
            const int index = arm->connection.slot == ArmSlot::left ? 0 : 1;
            if (!last || last->map().value("state_seq", std::int64_t(0)) < sim->arm(index).stateSeq()) return false;
          }
          return true;
        },
        1s);
    testing_support::spinFor(1ms);
  }

  // Steps until the task has ended; fails the test after `limit` of simulated time.
  template <typename T>
  void stepUntilDone(const Background<T>& task, std::chrono::milliseconds limit = 30s,
                     std::chrono::milliseconds duration = 100ms) {
    std::chrono::milliseconds elapsed{0};
    while (!task.done() && elapsed < limit) {
      step(duration);
      elapsed += duration;
    }
    ASSERT_TRUE(task.done()) << "still running after " << elapsed.count() << " ms";
  }
  template <typename T>
  auto stepped(QCoro::Task<T> task, std::chrono::milliseconds limit = 30s) {
    Background<T> running(std::move(task));
    stepUntilDone(running, limit);
    return running.value();
  }

  // A fresh bridge link and the arm's connection from its handshake.
  std::pair<std::shared_ptr<RobotCommunicator>, ArmConnection> handshake(int arm) {
    const std::shared_ptr<RobotCommunicator> link = runTask(openBridge(arm));
    Background<ArmOperationalSession> session(waitForSession(link, arm));
    for (int i = 0; i < 50 && !session.done(); ++i) {
      sim->advance(20ms);
      waitUntil([&] { return session.done(); }, 200ms);
    }
    return {link, connection(arm, session.value())};
  }

  LinkedArm& connect(int arm) {
    const auto [link, connection] = handshake(arm);
    arms.push_back(std::make_unique<LinkedArm>(link, connection));
    return *arms.back();
  }

  // Moves an arm `delta` radians away from its initial pose on joint 1, as a page would.
  void moveAway(LinkedArm& arm, int index, double delta) {
    const ArmCommandResult moved =
        stepped(arm.coordinator->send(jointMove(index, delta), QStringLiteral("tessel_gui:manual_joint:1")));
    ASSERT_EQ(moved.type, ArmCommandResultType::completed);
  }

  // The left arm moved `delta` away, stopped for parking with its joints enabled, and on its way
  // back to its initial pose.
  Background<ArmCommandResult> startMovingBack(LinkedArm& arm, double delta) {
    moveAway(arm, 0, delta);
    EXPECT_TRUE(stepped(arm.coordinator->stopForParking()));
    return Background<ArmCommandResult>(
        arm.coordinator->parkAndQuiesce(armParkingReturnCommand(arm.connection), kArmParkingReturnTimeout.get()));
  }

  double distanceFromInitialPose(int index) {
    const auto q = sim->arm(index).jointPositions();
    const std::vector<double>& initial = sim->arm(index).initialPose();
    double most = 0.0;
    for (int i = 0; i < 6; ++i) most = std::max(most, std::abs(q[i] - initial[static_cast<std::size_t>(i)]));
    return most;
  }

  std::vector<std::string> methodsRun(int index) {
    std::vector<std::string> out;
    for (std::int64_t seq = 1;; ++seq) {
      const arm_sim::SimArm::Operation* op = sim->arm(index).operation(seq);
      if (op == nullptr) return out;
      out.push_back(op->method + ":" + op->state);
    }
  }

  platform::ManualClock clock{1'700'000'000'000'000};
  std::unique_ptr<platform::ScopedClockOverride> useClock;
  std::vector<std::unique_ptr<LinkedArm>> arms;
};

TEST_F(ArmParkingSimTest, TwoArmsAreStoppedTogetherThenParkedAndDisabledOneAfterTheOther) {
  ShutdownRecorder recorder;
  LinkedArm& left = connect(0);
  LinkedArm& right = connect(1);
  moveAway(left, 0, 0.6);
  moveAway(right, 1, -0.4);
  // The right arm's joints are switched off: it is held before it moves back.
  for (int joint = 1; joint <= 6; ++joint) sim->setJointEnabled(1, joint, false);

  stepped(parkAndDisableArms({left.coordinator, right.coordinator}), 60s);

  for (int index : {0, 1}) {
    EXPECT_LT(distanceFromInitialPose(index), 1e-6) << index;
    EXPECT_EQ(sim->arm(index).enabledState(), "DISABLED") << index;
    EXPECT_EQ(sim->arm(index).stopState(), "CONFIRMED") << index;
  }
  EXPECT_EQ(methodsRun(0), (std::vector<std::string>{"move_once:SUCCEEDED", "move_once:SUCCEEDED"}));
  EXPECT_EQ(methodsRun(1),
            (std::vector<std::string>{"move_once:SUCCEEDED", "enable_hold:SUCCEEDED", "move_once:SUCCEEDED"}));
  EXPECT_EQ(sim->arm(0).session()->owner, "tessel_gui:manual_joint:1");
  EXPECT_TRUE(left.coordinator->shutdownDisabled() && right.coordinator->shutdownDisabled());
  EXPECT_TRUE(left.coordinator->quiescing() && right.coordinator->quiescing());
  EXPECT_TRUE(left.failures().empty());
  EXPECT_TRUE(right.failures().empty());

  // Both stops are confirmed before the left arm is disabled, and it is before the right one is
  // fenced for its own disable.
  const std::vector<std::string> expected = {"input_fenced", "stop_confirmed", "input_fenced", "stop_confirmed",
                                             "disabled_confirmed"};
  EXPECT_EQ(shutdownPhases(*recorder, serial(0)), expected);
  EXPECT_EQ(shutdownPhases(*recorder, serial(1)), expected);
  const auto at = [&](const QString& armSerial, const std::string& phase, int nth) {
    int seen = 0;
    for (std::size_t i = 0; i < recorder->events.size(); ++i) {
      const Json& e = recorder->events[i].data;
      if (e["serial"] == armSerial.toStdString() && e["phase"] == phase && seen++ == nth) return i;
    }
    return recorder->events.size();
  };
  EXPECT_LT(at(serial(1), "stop_confirmed", 0), at(serial(0), "input_fenced", 1));
  EXPECT_LT(at(serial(0), "disabled_confirmed", 0), at(serial(1), "input_fenced", 1));
}

// An initial pose that cannot be used: no arm moves, and every arm falls to its stop-and-disable.
TEST_F(ArmParkingSimTest, AnUnusableInitialPoseFailsBeforeAnyArmMovesAndDisablesEveryArm) {
  LinkedArm& left = connect(0);
  LinkedArm& right = connect(1);
  moveAway(left, 0, 0.3);
  ArmConnection broken = right.connection;
  broken.initialJointPositionsRad.reset();
  right.coordinator->rebindConnection(broken);
  Background<void> parking(parkAndDisableArms({left.coordinator, right.coordinator}));
  stepUntilDone(parking);
  EXPECT_EQ(parking.reason(), QStringLiteral("initial_pose_unavailable"));
  EXPECT_NEAR(distanceFromInitialPose(0), 0.3, 1e-6);
  EXPECT_EQ(methodsRun(0), std::vector<std::string>{"move_once:SUCCEEDED"});
  EXPECT_TRUE(methodsRun(1).empty());
  for (int index : {0, 1}) EXPECT_EQ(sim->arm(index).enabledState(), "DISABLED") << index;
  EXPECT_TRUE(left.coordinator->shutdownDisabled() && right.coordinator->shutdownDisabled());
  EXPECT_TRUE(left.coordinator->quiescing() && right.coordinator->quiescing());
}

// A stop that never confirms (a move runs on one arm, the other stands still): the disable goes
// out all the same once the stop's wait has passed, and the attempt fails with how far it got
// (the stop not confirmed, the disable taken but never seen in a frame). The request stays
// pending and the inputs fenced; the page's move never ends in success.
TEST_F(ArmParkingSimTest, AStopThatNeverConfirmsIsFollowedByTheDisableAfterTheStopsWait) {
  LinkedArm& moving = connect(0);
  LinkedArm& still = connect(1);
  sim->setStopNeverConfirms(0, true);
  sim->setStopNeverConfirms(1, true);
  Json q = sim->arm(0).initialPose();
  q[0] = 1.5;
  Background<ArmCommandResult> page(moving.coordinator->send(
      Json{{"type", "move_once"}, {"target", {{"type", "JOINT"}, {"q_rad", q}}}, {"requirements", {{"speed_scale", 0.2}}}},
      QStringLiteral("tessel_gui:manual_joint:1")));
  for (int i = 0; i < 10; ++i) step();
  ASSERT_TRUE(moving.coordinator->hasActiveOperation(QStringLiteral("tessel_gui:manual_joint:1")));

  Background<void> first(moving.coordinator->stopAndDisable());
  Background<void> second(still.coordinator->stopAndDisable());
  std::chrono::milliseconds elapsed{0};
  while ((sim->arm(0).enabledState() != "DISABLED" || sim->arm(1).enabledState() != "DISABLED") && elapsed < 5s) {
    step(100ms);
    elapsed += 100ms;
  }
  EXPECT_LE(elapsed, kArmStopConfirmWait.get() + 500ms);
  stepUntilDone(first, 15s, 500ms);
  stepUntilDone(second, 15s, 500ms);

  EXPECT_EQ(methodsRun(0), std::vector<std::string>{"move_once:CANCELED"});
  for (const LinkedArm* arm : {&moving, &still}) {
    EXPECT_EQ(arm->coordinator->shutdownProgress(), (ArmShutdownProgress{false, ArmDisableOutcome::accepted, std::nullopt}));
    EXPECT_FALSE(arm->coordinator->shutdownDisabled());
    EXPECT_TRUE(arm->coordinator->stopAndDisablePending());
    EXPECT_TRUE(arm->coordinator->quiescing());
  }
  EXPECT_EQ(first.reason(), QStringLiteral("shutdown_feedback_unconfirmed"));
  EXPECT_EQ(second.reason(), QStringLiteral("shutdown_feedback_unconfirmed"));
  // Reported as an arm that may still be enabled, which the owner goes on with.
  EXPECT_EQ(still.failureReasons().front(), QStringLiteral("stop_disable_unconfirmed"));

  // The page's move never ends in success: it waits for a confirmed stop until the arm goes.
  EXPECT_FALSE(page.done());
  runTask(moving.coordinator->dispose());
  step(100ms);
  ASSERT_TRUE(page.done());
  EXPECT_EQ(page.reason(), QStringLiteral("coordinator_disposed"));
}

// An arm whose state frames stopped (its link still open) while a page's move runs: the move is
// commanded to stop from what the coordinator knows, the controller's word that it stopped is
// asked for, and the disable follows without a wait for a frame: the attempt ends within the
// stop's wait. What was confirmed of the arm before no longer holds. Once frames flow again, the
// owner's next attempt confirms the arm disabled without anyone asking again.
TEST_F(ArmParkingSimTest, AnArmWhoseFramesStoppedIsStoppedAndDisabledWithoutWaitingForAFrame) {
  LinkedArm& arm = connect(0);
  Json q = sim->arm(0).initialPose();
  q[0] = 1.5;
  Background<ArmCommandResult> page(arm.coordinator->send(
      Json{{"type", "move_once"}, {"target", {{"type", "JOINT"}, {"q_rad", q}}}, {"requirements", {{"speed_scale", 0.2}}}},
      QStringLiteral("tessel_gui:manual_joint:1")));
  for (int i = 0; i < 10; ++i) step();
  ASSERT_TRUE(arm.coordinator->hasActiveOperation(QStringLiteral("tessel_gui:manual_joint:1")));
  const std::int64_t before = arm.coordinator->stateContinuity();
  sim->setFramesPaused(0, true);
  step(kArmStateStaleAfter.get() + 100ms);

  Background<void> attempt(arm.coordinator->stopAndDisable());
  std::chrono::milliseconds elapsed{0};
  while (!attempt.done() && elapsed < 30s) {
    step(100ms);
    elapsed += 100ms;
  }
  ASSERT_TRUE(attempt.done());
  EXPECT_LE(elapsed, kArmStopConfirmWait.get() + 500ms);
  EXPECT_EQ(attempt.reason(), QStringLiteral("shutdown_feedback_unconfirmed"));
  EXPECT_EQ(methodsRun(0), std::vector<std::string>{"move_once:CANCELED"});
  EXPECT_EQ(sim->arm(0).stopState(), "CONFIRMED");
  EXPECT_EQ(sim->arm(0).enabledState(), "DISABLED");
  EXPECT_EQ(arm.coordinator->shutdownProgress(),
            (ArmShutdownProgress{false, ArmDisableOutcome::accepted, std::nullopt}));
  EXPECT_GT(arm.coordinator->stateContinuity(), before);
  EXPECT_EQ(arm.coordinator->continuityBreak(), QStringLiteral("state_unconfirmed"));
  EXPECT_TRUE(arm.coordinator->stopAndDisablePending());

  Background<void> confirmed(arm.coordinator->stopAndDisableConfirmed());
  sim->setFramesPaused(0, false);
  stepUntilDone(confirmed, 5s, 100ms);
  EXPECT_FALSE(confirmed.failed());
  EXPECT_TRUE(arm.coordinator->shutdownDisabled());
  EXPECT_EQ(arm.coordinator->shutdownProgress(), (ArmShutdownProgress{true, ArmDisableOutcome::confirmed, std::nullopt}));
}

// A disable the controller refuses: the attempt says so, with the controller's reason, and the arm
// was not confirmed disabled.
TEST_F(ArmParkingSimTest, ARefusedDisableIsToldApartFromOneWithoutAnswer) {
  struct Case {
    const char* name;
    std::function<void()> fault;
    ArmDisableOutcome outcome;
  };
  LinkedArm& arm = connect(0);
  const Case cases[] = {
      {"refused", [&] { sim->rejectRequests("disable", "NOT_ALLOWED", 1, 0); }, ArmDisableOutcome::refused},
      {"no answer", [&] { sim->dropReplies("disable", 1, 0); }, ArmDisableOutcome::unanswered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    Background<void> attempt(arm.coordinator->stopAndDisable());
    stepUntilDone(attempt, 15s, 100ms);
    EXPECT_TRUE(attempt.failed());
    EXPECT_TRUE(arm.coordinator->shutdownProgress().stopConfirmed);
    EXPECT_EQ(arm.coordinator->shutdownProgress().disable, c.outcome);
    if (c.outcome == ArmDisableOutcome::refused) {
      EXPECT_EQ(arm.coordinator->shutdownProgress().refusal, QStringLiteral("NOT_ALLOWED"));
    }
    EXPECT_FALSE(arm.coordinator->shutdownDisabled());
  }
}

// The arm's runtime restarting while its stop-and-disable runs (the controller restarts as the
// disable arrives): the new runtime, whose arm is enabled again, is stopped and disabled in its
// turn by the owner's next attempt. The disable that the restart leaves unanswered, or that the new
// runtime refuses before its first frame tells of it ("runtime_mismatch"), is followed by an
// attempt on the new runtime; the caller waiting for the confirmation hears it.
TEST_F(ArmParkingSimTest, ARuntimeThatRestartsMidwayIsStoppedAndDisabledInItsTurn) {
  for (int index : {0, 1}) {
    const arm_sim::PendingOnRestart reply = index == 0 ? arm_sim::PendingOnRestart::Drop : arm_sim::PendingOnRestart::Refuse;
    SCOPED_TRACE(index == 0 ? "unanswered" : "refused");
    LinkedArm& arm = connect(index);
    coordinator_test::RuntimeChangeWatch watch(*arm.link, arm.coordinator);
    sim->restartOnRequest("disable", reply, 1, index);
    Background<void> attempt(arm.coordinator->stopAndDisableWithin(30s));
    stepUntilDone(attempt, 40s, 100ms);
    EXPECT_FALSE(attempt.failed()) << attempt.failureReason().toStdString();
    EXPECT_EQ(sim->arm(index).enabledState(), "DISABLED");
    EXPECT_TRUE(arm.coordinator->shutdownDisabled());
    EXPECT_EQ(arm.coordinator->continuityBreak(), QStringLiteral("runtime_restarted"));
  }
}

// What was confirmed of an arm holds only while its state continuity stays: a restart of its
// runtime moves it on.
TEST_F(ArmParkingSimTest, ARestartOfTheRuntimeMovesTheStateContinuityOn) {
  LinkedArm& arm = connect(0);
  coordinator_test::RuntimeChangeWatch watch(*arm.link, arm.coordinator);
  stepped(arm.coordinator->stopAndDisable());
  const std::int64_t confirmedAt = arm.coordinator->stateContinuity();
  for (int i = 0; i < 5; ++i) step();
  EXPECT_EQ(arm.coordinator->stateContinuity(), confirmedAt);  // frames that keep coming change nothing
  sim->restartRuntime(0);
  for (int i = 0; i < 50 && arm.coordinator->stateContinuity() == confirmedAt; ++i) step();
  EXPECT_NE(arm.coordinator->stateContinuity(), confirmedAt);
  EXPECT_EQ(arm.coordinator->continuityBreak(), QStringLiteral("runtime_restarted"));
}

TEST_F(ArmParkingSimTest, AJointLeftEnabledIsNeverReportedDisabled) {
  LinkedArm& arm = connect(0);
  sim->setJointStuckEnabled(0, 3, true);
  Background<void> attempt(arm.coordinator->stopAndDisable());
  stepUntilDone(attempt, 12s, 100ms);
  EXPECT_EQ(attempt.reason(), QStringLiteral("shutdown_feedback_unconfirmed"));
  EXPECT_EQ(sim->arm(0).enabledState(), "MIXED");
  EXPECT_FALSE(arm.coordinator->shutdownDisabled());
  EXPECT_EQ(arm.failureReasons(), std::vector<QString>{QStringLiteral("stop_disable_unconfirmed")});

  // Once the joint lets go, a retry disables the arm.
  sim->setJointStuckEnabled(0, 3, false);
  stepped(arm.coordinator->stopAndDisable());
  EXPECT_EQ(sim->arm(0).enabledState(), "DISABLED");
  EXPECT_TRUE(arm.coordinator->shutdownDisabled());
}

TEST_F(ArmParkingSimTest, FramesOfAnotherBridgeConnectionNeverConfirmAStop) {
  ShutdownRecorder recorder;
  LinkedArm& foreign = connect(0);
  LinkedArm& later = connect(1);
  sim->injectFrameFault(0, arm_sim::FrameFault::ForeignBridgeId, 1'000'000);
  sim->injectFrameFault(1, arm_sim::FrameFault::ForeignBridgeId, 5);
  const std::int64_t before = sim->arm(1).stateSeq();
  Background<bool> first(foreign.coordinator->stopForParking());
  Background<bool> second(later.coordinator->stopForParking());
  stepUntilDone(second);
  EXPECT_TRUE(second.value());
  stepUntilDone(first, 12s, 500ms);
  EXPECT_EQ(first.reason(), QStringLiteral("shutdown_feedback_unconfirmed"));
  EXPECT_EQ(shutdownPhases(*recorder, serial(0)), std::vector<std::string>{"input_fenced"});
  // The confirming frame came after the five foreign ones and after a first counting frame.
  ASSERT_EQ(shutdownPhases(*recorder, serial(1)), (std::vector<std::string>{"input_fenced", "stop_confirmed"}));
  EXPECT_GE(recorder->events.back().data["state_seq"].get<std::int64_t>(), before + 7);
}

TEST_F(ArmParkingSimTest, MaintenanceIsRefusedWhileAFaultIsActiveAndHeldOnceItIsNot) {
  LinkedArm& arm = connect(0);
  sim->setFaultFlags(0, 4);
  step();
  Background<void> refused(arm.coordinator->reserveForMaintenance());
  stepUntilDone(refused);
  EXPECT_EQ(refused.reason(), QStringLiteral("maintenance_fault_or_unknown"));
  EXPECT_FALSE(sim->arm(0).session().has_value());

  // The driver no longer asserts the bit (it stays latched): the arm is idle for maintenance.
  sim->setFaultFlags(0, 0);
  stepped(arm.coordinator->reserveForMaintenance());
  ASSERT_TRUE(sim->arm(0).session().has_value());
  EXPECT_EQ(sim->arm(0).session()->owner, "tessel_gui:ota_maintenance");
  stepped(arm.coordinator->stopAndDisable());
  stepped(arm.coordinator->confirmMaintenanceDisabled());
  EXPECT_EQ(sim->arm(0).enabledState(), "DISABLED");
  EXPECT_EQ(QString::fromStdString(sim->arm(0).session()->id), arm.coordinator->maintenanceSession()->sessionId);
}

TEST_F(ArmParkingSimTest, AParkMoveIsGivenSixtySecondsAndThenCommandedToStop) {
  LinkedArm& arm = connect(0);
  const Background<ArmCommandResult> park = startMovingBack(arm, 0.5);
  step();
  // The controller's time stands still: the move never ends.
  std::chrono::milliseconds elapsed{0};
  while (!park.done() && elapsed < 70s) {
    clock.advance(500ms);
    elapsed += 500ms;
    waitUntil([&] { return arm.coordinator->pendingReplyCount() == 0; }, 1s);
    testing_support::spinFor(1ms);
    if (elapsed < 60s) ASSERT_FALSE(park.done()) << elapsed.count();
  }
  ASSERT_TRUE(park.done());
  EXPECT_EQ(park.reason(), QStringLiteral("motion_completion_timeout"));
  EXPECT_EQ(methodsRun(0), (std::vector<std::string>{"move_once:SUCCEEDED", "move_once:CANCELED"}));
  EXPECT_EQ(arm.failureReasons(), std::vector<QString>{QStringLiteral("motion_completion_timeout")});

  // The stop-and-disable that follows finds the move cancelled and disables the arm.
  stepped(arm.coordinator->stopAndDisable());
  EXPECT_EQ(sim->arm(0).enabledState(), "DISABLED");
}

// The move back reaches the controller after the anchor it was frozen with has run out (the
// application fell behind the controller's stream, as on a busy machine): the controller refuses
// it and nothing moves. The move is sent again with the newer anchor the refusal brought; only a
// move refused at each of its three sends fails the park, and the arm is disabled all the same.
TEST_F(ArmParkingSimTest, AMoveBackRefusedForItsExpiredAnchorIsSentAgainWithANewerOne) {
  struct Case {
    const char* name;
    int lateSends;  // the first sends of the move back that arrive 3.5 s late
    QString outcome;
    std::vector<std::string> methods;
  };
  const Case cases[] = {
      {"one late send", 1, QString(), {"move_once:SUCCEEDED", "move_once:SUCCEEDED"}},
      {"every send late", 3, QStringLiteral("time_anchor_expired"), {"move_once:SUCCEEDED"}},
  };
  for (int index : {0, 1}) {
    const Case& c = cases[index];
    LinkedArm& arm = connect(index);
    moveAway(arm, index, 0.5);
    std::vector<std::string> anchors;
    sim->observeBridgeRequests([&](int, const Json& request, auto) {
      if (request.value("method", std::string()) != "move_once") return;
      anchors.push_back(request.value("anchor_id", std::string()));
      if (static_cast<int>(anchors.size()) <= c.lateSends) sim->advance(3500ms);
    });
    Background<void> parking(parkAndDisableArms({arm.coordinator}));
    stepUntilDone(parking, 90s);
    sim->observeBridgeRequests({});
    EXPECT_EQ(parking.failureReason(), c.outcome) << c.name;
    ASSERT_EQ(anchors.size(), c.outcome.isEmpty() ? static_cast<std::size_t>(c.lateSends) + 1 : 3u) << c.name;
    for (std::size_t i = 1; i < anchors.size(); ++i) EXPECT_NE(anchors[i], anchors[i - 1]) << c.name << ": send " << i;
    EXPECT_EQ(methodsRun(index), c.methods) << c.name;  // a refused move never ran
    EXPECT_EQ(distanceFromInitialPose(index) < 1e-6, c.outcome.isEmpty()) << c.name;
    EXPECT_EQ(sim->arm(index).enabledState(), "DISABLED") << c.name;
    EXPECT_EQ(arm.failureReasons(),
              std::vector<QString>(static_cast<std::size_t>(c.lateSends), QStringLiteral("time_anchor_expired")))
        << c.name;
  }
}

// The link closes during the park's move back: the park fails and falls to the arm's
// stop-and-disable, whose disable cannot be sent over the lost link. Once a new link of the same arm
// is bound, the owner sends it again by itself and the arm is disabled, on the session it had.
TEST_F(ArmParkingSimTest, TheSocketClosingMidParkIsFollowedByTheDisableOnceANewLinkIsBound) {
  LinkedArm& arm = connect(0);
  moveAway(arm, 0, 0.8);
  Background<void> park(parkAndDisableArms({arm.coordinator}));
  std::chrono::milliseconds elapsed{0};
  while (methodsRun(0).size() < 2 && elapsed < 10s) {
    step(100ms);
    elapsed += 100ms;
  }
  for (int i = 0; i < 25; ++i) step();
  ASSERT_FALSE(park.done());
  sim->closeBridgeConnections(0);
  stepUntilDone(park, 5s);
  // The controller had taken the move: the arm may still be on its way.
  EXPECT_EQ(park.reason(), QStringLiteral("motion_completion_unconfirmed"));
  EXPECT_GT(distanceFromInitialPose(0), 0.01);
  EXPECT_EQ(sim->arm(0).enabledState(), "ALL_ENABLED");
  EXPECT_TRUE(arm.coordinator->stopAndDisablePending());
  EXPECT_EQ(arm.coordinator->shutdownProgress().disable, ArmDisableOutcome::notSent);
  EXPECT_TRUE(arm.coordinator->quiescing());
  Background<void> confirmed(arm.coordinator->stopAndDisableConfirmed());

  const QString session = arm.coordinator->session()->sessionId;
  auto [link, connection] = handshake(0);
  arm.connection = connection;
  arm.coordinator->rebindConnection(connection);
  runTask(arm.coordinator->rebindCommunicator(link));
  stepUntilDone(confirmed, 5s, 100ms);
  EXPECT_FALSE(confirmed.failed());
  EXPECT_EQ(sim->arm(0).enabledState(), "DISABLED");
  EXPECT_EQ(sim->arm(0).stopState(), "CONFIRMED");
  EXPECT_EQ(QString::fromStdString(sim->arm(0).session()->id), session);
}

// A page's stop-and-disable (inputs not kept fenced) that the arm could not confirm, first because
// its state frames stopped for longer than the wait, then because its link went for longer: the
// arm stays as it is, inputs stay fenced with their own reason, and the stop and disable go out
// again as soon as fresh state arrives; once confirmed the coordinator takes commands at once.
TEST_F(ArmParkingSimTest, APagesUnconfirmedStopAndDisableIsSentAgainWhenFreshStateReturns) {
  LinkedArm& arm = connect(0);
  const QString page = QStringLiteral("tessel_gui:vr:1:left");
  ASSERT_EQ(stepped(arm.coordinator->send(Json{{"type", "enable_hold"}}, page)).type, ArmCommandResultType::completed);

  struct Case {
    const char* name;
    bool linkLost;  // else the frames stop on the open link
  };
  for (const Case c : {Case{"frames stopped", false}, Case{"link lost", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sim->arm(0).enabledState(), "ALL_ENABLED");
    if (c.linkLost) {
      sim->closeBridgeConnections(0);
    } else {
      sim->setFramesPaused(0, true);
    }
    Background<void> stop(arm.coordinator->stopAndDisable(false));
    stepUntilDone(stop, kArmShutdownStateTimeout.get() * 3, 200ms);
    EXPECT_EQ(stop.reason(), QStringLiteral("stop_disable_feedback_lost"));
    EXPECT_EQ(arm.failureReasons().back(), QStringLiteral("stop_disable_feedback_lost"));
    EXPECT_TRUE(arm.coordinator->stopAndDisablePending());
    EXPECT_TRUE(arm.coordinator->quiescing());
    // Over the open link the disable went out all the same; over the lost one it could not.
    EXPECT_EQ(sim->arm(0).enabledState(), c.linkLost ? "ALL_ENABLED" : "DISABLED");
    EXPECT_EQ(failureOf(arm.coordinator->send(Json{{"type", "enable_hold"}}, page)).reason(),
              QStringLiteral("stop_disable_pending"));
    Background<void> confirmed(arm.coordinator->stopAndDisableConfirmed());
    // Nothing is confirmed while no fresh state arrives.
    step(3s);
    EXPECT_FALSE(confirmed.done());
    EXPECT_EQ(sim->arm(0).enabledState(), c.linkLost ? "ALL_ENABLED" : "DISABLED");

    // The state comes back (on a new link of the same arm after a lost one).
    if (c.linkLost) {
      auto [link, connection] = handshake(0);
      arm.connection = connection;
      arm.coordinator->rebindConnection(connection);
      runTask(arm.coordinator->rebindCommunicator(link));
    } else {
      sim->setFramesPaused(0, false);
    }
    stepUntilDone(confirmed, 15s, 100ms);
    EXPECT_FALSE(confirmed.failed());
    EXPECT_EQ(sim->arm(0).enabledState(), "DISABLED");
    EXPECT_FALSE(arm.coordinator->stopAndDisablePending());
    EXPECT_FALSE(arm.coordinator->quiescing()) << "the page can start again at once";
    EXPECT_EQ(stepped(arm.coordinator->send(Json{{"type", "enable_hold"}}, page)).type, ArmCommandResultType::completed);
  }
}

// An arm that takes the disable but never shows itself disabled: the page's attempt fails without
// a lost feedback to blame and is sent again at the next fresh state, no sooner than the pause.
TEST_F(ArmParkingSimTest, APagesStopAndDisableRefusedByAnArmWithFreshStateIsTriedAgainAfterThePause) {
  LinkedArm& arm = connect(0);
  sim->setDisableNeverConfirms(0, true);
  Background<void> stop(arm.coordinator->stopAndDisable(false));
  stepUntilDone(stop, 15s, 100ms);
  EXPECT_EQ(stop.reason(), QStringLiteral("stop_disable_unconfirmed"));
  Background<void> confirmed(arm.coordinator->stopAndDisableConfirmed());
  step(kArmStopDisableRetryPause.get() / 2);
  EXPECT_FALSE(arm.coordinator->shutdownDisabled());
  sim->setDisableNeverConfirms(0, false);
  stepUntilDone(confirmed, 15s, 100ms);
  EXPECT_EQ(sim->arm(0).enabledState(), "DISABLED");
  EXPECT_FALSE(arm.coordinator->quiescing());

  // Gone with the coordinator: a pending one fails its waiters.
  sim->setDisableNeverConfirms(0, true);
  stepped(arm.coordinator->send(Json{{"type", "enable_hold"}}, QStringLiteral("tessel_gui:vr:1:left")));
  Background<void> again(arm.coordinator->stopAndDisable(false));
  stepUntilDone(again, 15s, 100ms);
  Background<void> waiting(arm.coordinator->stopAndDisableConfirmed());
  runTask(arm.coordinator->dispose());
  step(100ms);
  ASSERT_TRUE(waiting.done());
  EXPECT_EQ(waiting.reason(), QStringLiteral("coordinator_disposed"));
}

// A page asks for the stop-and-disable of an arm whose frames stopped (already stale, or just now);
// the disable goes out within the stop's wait, whoever asks. A disconnect then asks too, through
// its park: the park leaves the arm to its owner (it is not moved), the request joins the page's
// and never ends its retry. Once the frames return, the owner's next attempt confirms the arm
// disabled, and only then does the page hear it confirmed; the inputs stay fenced, as the
// disconnect asked.
TEST_F(ArmParkingSimTest, ADisconnectJoiningAPagesPendingStopAndDisableKeepsItUntilConfirmed) {
  struct Case {
    const char* name;
    std::chrono::milliseconds stalled;  // frames stopped this long before the page's request
  };
  const Case cases[] = {{"stale before the request", kArmStateStaleAfter.get() + 100ms}, {"frames just stopped", 200ms}};
  for (int index : {0, 1}) {
    const Case& c = cases[index];
    SCOPED_TRACE(c.name);
    LinkedArm& arm = connect(index);
    moveAway(arm, index, 0.4);
    const double away = distanceFromInitialPose(index);
    const QString page = QStringLiteral("tessel_gui:vr:1:") + (index == 0 ? "left" : "right");
    ASSERT_EQ(stepped(arm.coordinator->send(Json{{"type", "enable_hold"}}, page)).type, ArmCommandResultType::completed);
    sim->setFramesPaused(index, true);
    step(c.stalled);
    Background<void> pageStop(arm.coordinator->stopAndDisable(false));
    std::chrono::milliseconds elapsed{0};
    while (sim->arm(index).enabledState() != "DISABLED" && elapsed < kArmShutdownStateTimeout.get()) {
      step(100ms);
      elapsed += 100ms;
    }
    EXPECT_EQ(sim->arm(index).enabledState(), "DISABLED");
    EXPECT_LE(elapsed, kArmStopConfirmWait.get() + 500ms);
    stepUntilDone(pageStop, 5s, 100ms);
    EXPECT_EQ(pageStop.reason(), QStringLiteral("stop_disable_feedback_lost"));
    Background<void> pageHears(arm.coordinator->stopAndDisableConfirmed());

    // The disconnect: its park finds the arm's stop-and-disable pending and joins it; it fails as
    // that one does.
    Background<void> disconnect(parkAndDisableArms({arm.coordinator}));
    stepUntilDone(disconnect, 5s, 100ms);
    EXPECT_EQ(disconnect.reason(), QStringLiteral("shutdown_feedback_unconfirmed"));
    step(3s);
    EXPECT_FALSE(pageHears.done());
    EXPECT_TRUE(arm.coordinator->stopAndDisablePending());
    EXPECT_NEAR(distanceFromInitialPose(index), away, 1e-6);

    sim->setFramesPaused(index, false);
    stepUntilDone(pageHears, 5s, 100ms);
    EXPECT_FALSE(pageHears.failed());
    EXPECT_TRUE(arm.coordinator->shutdownDisabled());
    EXPECT_FALSE(arm.coordinator->stopAndDisablePending());
    EXPECT_TRUE(arm.coordinator->quiescing());
  }
}

// Two arms parked together, the left one's state frames stopped as the park begins: the left arm
// is sent its stop and disable at once (the disable goes out within the stop's wait), and the
// right one is parked and disabled all the same. The park fails naming the left arm.
TEST_F(ArmParkingSimTest, AStaleArmFallsToItsStopAndDisableWhileTheOtherIsParked) {
  LinkedArm& left = connect(0);
  LinkedArm& right = connect(1);
  moveAway(left, 0, 0.5);
  moveAway(right, 1, -0.4);
  sim->setFramesPaused(0, true);
  Background<void> parking(parkAndDisableArms({left.coordinator, right.coordinator}));
  std::chrono::milliseconds elapsed{0};
  while (sim->arm(0).enabledState() != "DISABLED" && elapsed < 10s) {
    step(100ms);
    elapsed += 100ms;
  }
  EXPECT_EQ(sim->arm(0).enabledState(), "DISABLED");
  EXPECT_LE(elapsed, kArmStateStaleAfter.get() + kArmStopConfirmWait.get() + 500ms);
  stepUntilDone(parking, 90s, 100ms);
  ASSERT_TRUE(parking.failed());
  try {
    std::rethrow_exception(parking.error());
  } catch (const ArmParkingException& failure) {
    EXPECT_EQ(failure.arm().serial, serial(0));
    EXPECT_EQ(failure.reason(), QStringLiteral("shutdown_feedback_unconfirmed"));
  } catch (...) {
    ADD_FAILURE() << "the park's failure does not name the arm";
  }
  EXPECT_GT(distanceFromInitialPose(0), 0.4);
  EXPECT_LT(distanceFromInitialPose(1), 1e-6);
  EXPECT_EQ(sim->arm(1).enabledState(), "DISABLED");
  EXPECT_TRUE(right.coordinator->shutdownDisabled());
  EXPECT_TRUE(left.coordinator->stopAndDisablePending());
}

}  // namespace
}  // namespace core
