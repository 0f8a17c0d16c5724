// Target sessions against the simulated controller over loopback, in stepped simulated time:
// a stream of targets of which only the newest pending one is sent, the arm ending at the last
// target, a cancel while a target is in flight, and a runtime restart in the middle of a stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include "coordinator_on_link.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_target_session.h"
#include "failure_of.h"
#include "platform/async/durations.h"
#include "platform/testing/test_support.h"
#include "tests/support/background_task.h"
#include "tests/support/recording_diagnostics.h"
#include "tests/support/sim_arms.h"

namespace coordinator_test {
namespace {

using namespace std::chrono_literals;
using core::ArmCommandCoordinator;
using core::ArmCommandException;
using core::ArmCommandResult;
using core::ArmTargetSession;
using Json = platform::ordered_json;
using testing_support::Background;
using testing_support::RecordingDiagnostics;
using testing_support::runTask;
using testing_support::waitUntil;

const QString kTeleopOwner = QStringLiteral("tessel_gui:teleop:1");
// Time the simulated controller takes to answer a target.
constexpr auto kReplyDelay = 30ms;

class TargetSessionSimTest : public ::testing::Test, public testing_support::SimArms {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(start({.stateRateHz = 50.0, .steppedTime = true, .armCount = 1}, &error)) << error.toStdString();
    link = runTask(openBridge(0));
    // The readiness wait listens first: it needs the hello the link holds for its first listener.
    auto ready = waitForSession(link, 0);
    messages = link->rawMessageStream().listen([this](const QString& text) { heard(text); });
    // The first state frame, once the simulator has taken the link's serial.
    ASSERT_TRUE(waitUntil([&] {
      sim->advance(20ms);
      return sim->framesSent(0) > 0;
    }));
    coordinator = ArmCommandCoordinator::create(
        link, connection(0, runTask(std::move(ready))), [] { return true; },
        [this](const ArmCommandException& e) { failures.push_back(e.reason()); },
        [this](const ArmCommandResult& result) { accepted(result); });
    // The state listener's part: a frame of another runtime or epoch is reported to the coordinator.
    runtimeWatch = std::make_unique<RuntimeChangeWatch>(*link, coordinator);
  }
  void TearDown() override {
    runTask(coordinator->dispose());
    disposeLinks();
  }

  void heard(const QString& text) {
    const Json message = Json::parse(text.toStdString(), nullptr, false);
    if (message.is_object() && message.value("type", std::string()) == "operation_result") ++pollReplies;
  }

  // An accepted target, as the session's drain takes it (before it looks for a newer one): logged
  // beside the recorder's inputs and dispatches, in order.
  void accepted(const ArmCommandResult& result) {
    const auto dispatched = std::find_if(recorder->events.begin(), recorder->events.end(), [&](const auto& event) {
      return event.kind == QStringLiteral("target_dispatch") &&
             event.data["request_id"] == result.requestId.toStdString();
    });
    if (dispatched == recorder->events.end()) return;
    recorder->events.push_back({QStringLiteral("target_reply"), Json{{"input_id", dispatched->data["input_id"]}}});
  }

  // A joint target `delta` radians from the arm's initial pose on joint 1.
  Json target(double delta) const { return jointTarget(0, delta); }
  double joint1() const { return sim->arm(0).jointPositions()[0]; }
  double initialJoint1() const { return sim->arm(0).initialPose()[0]; }

  std::vector<std::int64_t> idsOf(const char* kind) const {
    std::vector<std::int64_t> out;
    for (const Json& data : recorder->of(QString::fromLatin1(kind)))
      out.push_back(data["input_id"].get<std::int64_t>());
    return out;
  }
  // Targets the simulated arm has received (each one is an operation there).
  std::int64_t targetsReceived() const {
    std::int64_t count = 0;
    while (sim->arm(0).operation(count + 1) != nullptr) ++count;
    return count;
  }
  // Replies to targets that the controller has sent by now.
  std::int64_t repliesDue() const {
    std::int64_t due = 0;
    for (std::int64_t seq = 1; seq <= targetsReceived(); ++seq) {
      if (sim->arm(0).operation(seq)->startedNs + std::chrono::nanoseconds(kReplyDelay).count() <= sim->nowNs()) ++due;
    }
    return due;
  }

  // Moves simulated time on and lets the link catch up: every reply sent has arrived, a target
  // pending behind an answered one has gone out, and every target sent has reached the arm.
  void step(std::chrono::milliseconds duration) {
    sim->advance(duration);
    const bool settled = waitUntil([&] {
      const std::int64_t replies = static_cast<std::int64_t>(recorder->of(QStringLiteral("target_reply")).size());
      const std::vector<std::int64_t> inputs = idsOf("target_input");
      const std::vector<std::int64_t> dispatches = idsOf("target_dispatch");
      if (replies < repliesDue()) return false;
      const bool behind = !inputs.empty() && (dispatches.empty() || inputs.back() > dispatches.back());
      if (replies == static_cast<std::int64_t>(dispatches.size()) && behind && !session->closed()) return false;
      return targetsReceived() == static_cast<std::int64_t>(dispatches.size());
    });
    ASSERT_TRUE(settled) << "the link did not catch up with the simulated controller";
  }

  // Moves simulated time on until `done` holds, letting the coordinator's polls see each step.
  template <typename Predicate>
  void runUntil(Predicate done, std::chrono::milliseconds stepSize = 20ms, int maxSteps = 200) {
    for (int i = 0; i < maxSteps && !done(); ++i) {
      const std::int64_t before = pollReplies;
      sim->advance(stepSize);
      ASSERT_TRUE(waitUntil([&] { return done() || pollReplies >= before + 2; }));
    }
    ASSERT_TRUE(done());
  }

  std::shared_ptr<core::RobotCommunicator> link;
  std::shared_ptr<ArmCommandCoordinator> coordinator;
  std::shared_ptr<ArmTargetSession> session;
  RecordingDiagnostics::Installed recorder;
  platform::Subscription messages;
  std::unique_ptr<RuntimeChangeWatch> runtimeWatch;
  std::vector<QString> failures;
  std::int64_t pollReplies = 0;
  platform::ScopedDurationOverride fastPolls{core::kArmOperationPollInterval, 0ms};
};

TEST_F(TargetSessionSimTest, AStreamSendsOnlyTheNewestPendingTargetAndTheArmEndsAtTheLast) {
  session = ArmTargetSession::create(coordinator, kTeleopOwner, Json{{"speed_scale", 1.0}});
  sim->delayReplies("move_once", kReplyDelay, -1);

  // A burst in one go, then targets every 10 ms of simulated time while each answer takes 30 ms.
  std::vector<Background<ArmCommandResult>> updates;
  double delta = 0.0;
  for (int i = 0; i < 8; ++i)
    updates.push_back(Background(session->update(target(delta += 0.01))));
  for (int i = 0; i < 24; ++i) {
    updates.push_back(Background(session->update(target(delta += 0.01))));
    ASSERT_NO_FATAL_FAILURE(step(10ms));
  }
  const double last = delta;
  const Background final(session->finishInput(target(last)));
  for (int i = 0; i < 10 && !final.done(); ++i) ASSERT_NO_FATAL_FAILURE(step(10ms));
  ASSERT_TRUE(final.done());
  ASSERT_FALSE(final.error()) << final.failureReason().toStdString();

  // Every target went out only as the newest one pending when the arm answered the one before.
  const std::vector<std::int64_t> inputs = idsOf("target_input");
  ASSERT_EQ(inputs.size(), updates.size());  // the final target equalled the last one: not sent again
  std::int64_t newestInput = 0;
  std::vector<std::int64_t> expected;
  bool answered = true;  // nothing in flight yet
  for (const auto& [kind, data] : recorder->events) {
    const std::int64_t id = data.value("input_id", Json(0)).get<std::int64_t>();
    if (kind == QStringLiteral("target_input")) {
      newestInput = id;
      if (answered) expected.push_back(id);  // goes out at once
      answered = false;
    } else if (kind == QStringLiteral("target_reply")) {
      answered = newestInput == id;  // else the newest pending one goes out now
      if (!answered) expected.push_back(newestInput);
    }
  }
  const std::vector<std::int64_t> sent = idsOf("target_dispatch");
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(sent.front(), inputs.front());
  EXPECT_EQ(sent.back(), inputs.back());
  EXPECT_GT(sent.size(), 2u);
  EXPECT_LT(sent.size(), inputs.size() / 2);
  EXPECT_EQ(targetsReceived(), static_cast<std::int64_t>(sent.size()));

  // Every update got the result of the drain that sent its target; the last drain's is the last target's.
  for (const auto& update : updates) ASSERT_TRUE(update.done() && update.result()) << update.failureReason().toStdString();
  EXPECT_EQ(updates.back().result(), final.result());
  EXPECT_EQ(*updates.back().result()->operationId, *session->lastOperationId());
  EXPECT_EQ(updates.front().result(), updates[7].result());  // the burst shared one drain

  // The arm arrives at the last target and stops there; each earlier target was replaced on the arm.
  sim->clearRequestFaults();
  const Background arrived(session->waitUntilComplete());
  ASSERT_NO_FATAL_FAILURE(runUntil([&] { return arrived.done(); }));
  ASSERT_FALSE(arrived.error()) << arrived.failureReason().toStdString();
  EXPECT_NEAR(joint1(), initialJoint1() + last, 1e-6);
  const std::int64_t lastSeq = targetsReceived();
  EXPECT_EQ(sim->arm(0).operation(lastSeq)->state, "SUCCEEDED");
  for (std::int64_t seq = 1; seq < lastSeq; ++seq) {
    EXPECT_EQ(sim->arm(0).operation(seq)->state, "CANCELED") << seq;
    EXPECT_EQ(sim->arm(0).operation(seq)->reason, "superseded_by_joint_intent") << seq;
  }
  EXPECT_TRUE(session->isCurrentEndpoint());
  EXPECT_TRUE(failures.empty());
}

TEST_F(TargetSessionSimTest, ACancelWhileATargetIsInFlightStopsTheArmShortOfIt) {
  session = ArmTargetSession::create(coordinator, kTeleopOwner, Json{{"speed_scale", 0.5}});
  sim->delayReplies("move_once", kReplyDelay, -1);
  const Background update(session->update(target(0.6)));
  const Background pending(session->update(target(0.7)));
  ASSERT_NO_FATAL_FAILURE(step(10ms));
  ASSERT_EQ(targetsReceived(), 1);

  const Background cancel(session->cancel());
  const Background again(session->cancel());
  ASSERT_NO_FATAL_FAILURE(step(30ms));  // the target's answer arrives; the pending one is never sent
  ASSERT_NO_FATAL_FAILURE(runUntil([&] { return cancel.done() && again.done(); }));
  ASSERT_FALSE(cancel.error()) << cancel.failureReason().toStdString();
  ASSERT_FALSE(again.error());
  EXPECT_EQ(targetsReceived(), 1);
  EXPECT_EQ(update.result(), pending.result());

  const arm_sim::SimArm::Operation* operation = sim->arm(0).operation(1);
  EXPECT_EQ(operation->state, "CANCELED");
  EXPECT_EQ(operation->reason, "cancel_requested");
  EXPECT_EQ(sim->arm(0).stopState(), "CONFIRMED");
  EXPECT_GT(joint1(), initialJoint1());
  EXPECT_LT(joint1(), initialJoint1() + 0.3);
  EXPECT_EQ(failureOf(session->update(target(0.1))).reason(), QStringLiteral("target_input_closed"));
  EXPECT_TRUE(failures.empty());
}

TEST_F(TargetSessionSimTest, ARuntimeRestartMidStreamFailsTheStreamAndANewSessionGoesOn) {
  session = ArmTargetSession::create(coordinator, kTeleopOwner, Json{{"speed_scale", 1.0}});
  sim->delayReplies("move_once", kReplyDelay, -1);
  const Background first(session->update(target(0.1)));
  ASSERT_NO_FATAL_FAILURE(step(10ms));
  const Background second(session->update(target(0.2)));
  ASSERT_EQ(targetsReceived(), 1);

  sim->restartRuntime(0);  // the answer owed by the old runtime never comes
  sim->advance(20ms);      // the new runtime's first frame reaches the state listener
  ASSERT_TRUE(waitUntil([&] { return first.done() && second.done(); }));
  EXPECT_EQ(first.failureReason(), QStringLiteral("runtime_restarted"));
  EXPECT_EQ(second.failureReason(), QStringLiteral("runtime_restarted"));
  EXPECT_EQ(idsOf("target_dispatch").size(), 1u);  // the pending target was dropped
  EXPECT_EQ(failureOf(session->update(target(0.3))).reason(), QStringLiteral("runtime_restarted"));
  EXPECT_EQ(failureOf(session->finishInput(target(0.3))).reason(), QStringLiteral("target_input_closed"));
  EXPECT_EQ(failureOf(session->cancel()).reason(), QStringLiteral("runtime_restarted"));
  EXPECT_FALSE(session->isCurrentEndpoint());

  // The page's next session streams to the new runtime.
  sim->clearRequestFaults();
  sim->advance(20ms);  // a frame of the new runtime brings its time anchor
  ASSERT_TRUE(waitUntil([&] { return anchorKnown(*coordinator); }));
  auto next = ArmTargetSession::create(coordinator, kTeleopOwner, Json{{"speed_scale", 1.0}});
  const ArmCommandResult accepted = runTask(next->update(target(0.15)));
  EXPECT_EQ((*accepted.operationId)["runtime_id"], sim->arm(0).runtimeId());
  const Background arrived(next->waitUntilComplete());
  ASSERT_NO_FATAL_FAILURE(runUntil([&] { return arrived.done(); }));
  ASSERT_FALSE(arrived.error()) << arrived.failureReason().toStdString();
  EXPECT_NEAR(joint1(), initialJoint1() + 0.15, 1e-6);
}

}  // namespace
}  // namespace coordinator_test
