/*
 * Checks the wait that turns an arm link's hello and state frames into a session, along with the
 * helpers that decode messages, vet identifiers and word the errors. Most tests build JSON text by
 * patching a good hello and frame, queue it on a fake link, and run the wait through `waitWith`,
 * which returns either the session or a copy of the failure. Time is simulated: a manual clock is
 * moved past the limit only after the queued messages have had their turn, so time-out cases
 * finish without real waiting. The clock override and the error sink reach beyond a single object,
 * so each is installed for a scope and put back afterwards. The remaining tests call the helpers
 * directly with tables of inputs.
 */
#include "core/services/arm_command/arm_session_readiness.h"

#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/next_turn.h"
#include "platform/async/uncaught_error.h"
#include "platform/testing/test_support.h"
#include "platform/text/json.h"
#include "tests/support/fake_robot_link.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace core {
namespace {

using namespace std::chrono_literals;
using platform::ordered_json;
using testing_support::FakeRobotLink;
using testing_support::runTask;

// Must equal `serial` in the base hello and `serial_number` in the base frame, since both are
// compared with it. Changing one alone makes the success cases fail with a serial mismatch.
const QString kSerial = QStringLiteral("SN-0001");

// A link that holds what arrives before the wait listens, as the socket link holds a hello.
std::shared_ptr<FakeRobotLink> heldLink() {
  // `waitWith` injects everything before the wait exists, so the messages have to be kept until
  // the wait subscribes.
  return std::make_shared<FakeRobotLink>(FakeRobotLink::Incoming::HeldForFirstListener);
}

// Some values are chosen to tell rules apart: the resource is padded to show trimming, the two
// `eef_name` values differ to show which one wins, and the limits mix integers with a fraction to
// show conversion.
ordered_json baseHello() {
  return ordered_json::parse(R"({
    "type": "session_hello", "protocol_version": 3, "serial": "SN-0001", "resource": " left_arm ",
    "connection_id": "conn-1", "runtime_id": "0123456789abcdef0123456789abcdef", "eef_name": "tool0",
    "capabilities": {"eef_name": "cap_tool", "discrete_target_ttl_ns": 1000000000, "stream_target_ttl_ns": 250000000,
                     "initial_joint_positions_rad": [0, 0.1, -0.2, 0.3, 0.4, 0.5],
                     "tf_limits_contract": "kestrix.tf_limits.v1"},
    "time_anchor": {"anchor_id": "anchor-9", "device_t_anchor": 123456789, "valid_for_ns": 3000000000},
    "motion_limits": {"cartesian": {"max_vel": 0.4, "max_acc": 1, "max_jerk": 2, "max_omega": 3, "max_alpha": 4,
                                    "max_beta": 5}}})");
}

// The default hello with `patch` merged in (a null in the patch removes the key).
QString hello(const ordered_json& patch = ordered_json::object()) {
  ordered_json h = baseHello();
  // A merge patch descends into nested objects but replaces arrays whole. Patching one key under
  // `capabilities` therefore leaves the other capabilities in place, while a patched position list
  // loses all its old entries.
  h.merge_patch(patch);
  return QString::fromStdString(h.dump());
}

// `operational` is false here, yet a wait given this frame succeeds, so the success cases also
// show that the flag does not hold the session back.
ordered_json baseFrame() {
  return ordered_json::parse(R"({"type": "full_arm_state", "serial_number": "SN-0001", "state_epoch": "epoch-3",
    "state_seq": 41, "operational": false,
    "joints": [{"can_id": 1, "valid": true}, {"can_id": 2, "valid": true}]})");
}

// A "state_frame" wrapper around the default frame with `patch` merged in; the wrapper carries
// `bridgeId` (the hello's connection id unless given).
QString frame(const ordered_json& patch = ordered_json::object(), const std::string& bridgeId = "conn-1") {
  ordered_json inner = baseFrame();
  inner.merge_patch(patch);
  // The inner frame is embedded as JSON text, not as an object, so a reader has to parse twice.
  // `bridge_connection_id` sits only on the wrapper, which lets a test change the connection
  // without touching the state.
  ordered_json wrapper{{"type", "state_frame"}, {"bridge_connection_id", bridgeId}, {"frame", inner.dump()}};
  return QString::fromStdString(wrapper.dump());
}

// Makes a patch for `frame`. Because merging replaces arrays, the two valid joints of the base
// frame disappear and only the given ids remain, in the given order.
ordered_json invalidJoints(std::initializer_list<int> ids) {
  ordered_json joints = ordered_json::array();
  for (int id : ids) joints.push_back({{"can_id", id}, {"valid", false}});
  return {{"joints", joints}};
}

// Holds copies of what the exception carried, plus the text made from it, so that a test can
// compare them after the catch block has ended. `lastReason` is empty when the stream closed or
// failed, and `joints` can be filled whatever the reason.
struct Failure {
  QString reason;
  std::optional<QString> lastReason;
  std::vector<int> joints;
  QString text;
};
using Outcome = std::variant<ArmOperationalSession, Failure>;

// Waits on `link` with the connect flow's limit, and lets that limit pass on `clock` once the
// link's held messages have been delivered.
QCoro::Task<ArmOperationalSession> waitThenLetTimePass(std::shared_ptr<FakeRobotLink> link,
                                                       std::optional<QString> expectedResource,
                                                       platform::ManualClock& clock) {
  // A QCoro task starts running when it is created, so the wait can subscribe and start its limit
  // before the clock moves. Creating it after the advance would start the limit too late for that
  // advance to end it.
  QCoro::Task<ArmOperationalSession> wait =
      waitForOperationalArmSession(link, std::move(expectedResource), kSerial, kArmSessionConnectTimeout.get());
  // Without this turn the limit could run out before the queued messages were handled, and even a
  // good handshake would look like a time-out.
  co_await platform::nextTurn();
  clock.advance(kArmSessionConnectTimeout.get());
  // Passes on the session or rethrows the wait's exception. A wait that finished during the turn
  // above keeps its result, as the later advance no longer matters to it.
  co_return co_await std::move(wait);
}

// Feeds `messages` (and then `after`, e.g. the end of the stream) to a fresh link and waits.
Outcome waitWith(const QStringList& messages, std::optional<QString> expectedResource = std::nullopt,
                 const std::function<void(FakeRobotLink&)>& after = {}) {
  platform::ManualClock clock;
  // Has to be in place before the wait is created, so that its limit is measured on the manual
  // clock. It is declared after `clock` and so is destroyed first, which means the override never
  // outlives the clock it points to.
  platform::ScopedClockOverride useClock(clock);
  auto link = heldLink();
  for (const QString& m : messages) link->injectText(m);
  // Runs after the messages are queued, so an end or error of the stream follows them instead of
  // cutting them off.
  if (after) after(*link);
  // Only the readiness exception becomes a `Failure`. Another exception type leaves this function
  // and fails the test, so it can't be mistaken for an expected refusal.
  try {
    return runTask(waitThenLetTimePass(link, std::move(expectedResource), clock));
  } catch (const ArmSessionReadinessException& error) {
    return Failure{error.reason(), error.lastReason(), error.invalidFeedbackJoints(),
                   describeArmSessionReadinessError(error)};
  }
}

// Collects what reaches the uncaught-error sink while it lives.
class SinkRecorder {
 public:
  SinkRecorder() {
    // The sink captures `this`, so the recorder must stay where it was built and must outlive the
    // work it watches. Recorders that overlap have to end in reverse order, because each restores
    // the sink it found.
    previous_ = platform::setUncaughtErrorSink(
        [this](const QString& context, const QString& message) { reports << context + QStringLiteral(": ") + message; });
  }
  ~SinkRecorder() { platform::setUncaughtErrorSink(previous_); }
  QStringList reports;

 private:
  platform::UncaughtErrorSink previous_;
};

// Runs the whole wait once per row and compares the reason, the last reason and the joints. Where
// a row times out, `lastReason` tells how far the handshake got: a frame followed by a good hello
// ends with `operational_state_missing`, as accepting the hello replaces the earlier complaint
// about the frame.
TEST(ArmSessionReadinessTest, WaitOutcomes) {
  struct Case {
    const char* name;
    QStringList messages;
    const char* reason;      // nullptr: the wait succeeds
    const char* lastReason;  // nullptr: none
    // The defaults let a row stop after `lastReason`. A row that needs a later field has to spell
    // out those before it, hence the `{}` and `std::nullopt` fillers.
    std::vector<int> joints = {};
    std::optional<QString> expectedResource = std::nullopt;
    std::function<void(FakeRobotLink&)> after = {};
  };
  // One unit above the longest accepted identifier, which is 256.
  const QString tooLong(257, QLatin1Char('c'));
  // Two numeric rules differ here: protocol version 3.0 is accepted as 3, but a `state_seq` of 5.0
  // is refused although its value is whole. Dead joints are also kept from a frame that is itself
  // refused, as the row with connection `conn-2` and joints 4, 5 and 6 shows.
  const Case cases[] = {
      {"silence", {}, "state_sync_timeout", "session_hello_missing"},
      {"protocol 2", {hello({{"protocol_version", 2}})}, "state_sync_timeout", "unsupported_session_protocol"},
      {"protocol as text", {hello({{"protocol_version", "3"}})}, "state_sync_timeout", "unsupported_session_protocol"},
      {"protocol 3.0 passes", {hello({{"protocol_version", 3.0}}), frame()}, nullptr, nullptr},
      {"other serial", {hello({{"serial", "SN-0002"}})}, "state_sync_timeout", "session_serial_mismatch"},
      {"blank resource", {hello({{"resource", "  "}})}, "state_sync_timeout", "session_resource_missing"},
      {"resource not a text", {hello({{"resource", 7}})}, "state_sync_timeout", "session_resource_missing"},
      {"resource of the other slot", {hello()}, "state_sync_timeout", "session_resource_mismatch", {},
       QStringLiteral("right_arm")},
      {"expected resource matches untrimmed", {hello({{"resource", "right_arm"}}), frame()}, nullptr, nullptr, {},
       QStringLiteral("right_arm")},
      {"connection id of 257 units",
       {hello({{"connection_id", tooLong.toStdString()}})}, "state_sync_timeout", "invalid_session_id"},
      {"connection id with a tab", {hello({{"connection_id", "conn\t1"}})}, "state_sync_timeout", "invalid_session_id"},
      {"connection id missing", {hello({{"connection_id", nullptr}})}, "state_sync_timeout", "invalid_session_id"},
      {"hello that is no JSON", {QStringLiteral("session_hello protocol 3")}, "state_sync_timeout", "session_hello_missing"},
      {"hello only", {hello()}, "state_sync_timeout", "operational_state_missing"},
      {"bad hello after a good one changes nothing", {hello(), hello({{"protocol_version", 2}})},
       "state_sync_timeout", "operational_state_missing"},
      {"pongs and replies are ignored",
       {hello(), QStringLiteral(R"({"type":"pong","timestamp":5})"), QStringLiteral(R"({"type":"request_result"})")},
       "state_sync_timeout", "operational_state_missing"},
      {"frame before the hello", {frame()}, "state_sync_timeout", "state_received_before_session_hello"},
      {"frame before the hello is not taken later", {frame(), hello()}, "state_sync_timeout",
       "operational_state_missing"},
      {"next frame after the hello is taken", {frame(), hello(), frame()}, nullptr, nullptr},
      {"other state type", {hello(), frame({{"type", "partial_arm_state"}})}, "state_sync_timeout",
       "unexpected_state_type"},
      {"empty inner state", {hello(), QStringLiteral(R"({"type":"state_frame","frame":"{}"})")}, "state_sync_timeout",
       "unexpected_state_type"},
      {"state of another arm", {hello(), frame({{"serial_number", "SN-0002"}})}, "state_sync_timeout",
       "state_serial_mismatch"},
      {"state of another connection, downstream joints dead",
       {hello(), frame(invalidJoints({4, 5, 6}), "conn-2")}, "state_sync_timeout", "bridge_connection_mismatch",
       {4, 5, 6}},
      {"sequence 5.0", {hello(), frame({{"state_seq", 5.0}})}, "state_sync_timeout", "invalid_state_identity"},
      {"sequence beyond 64 bits", {hello(), frame({{"state_seq", 18446744073709551615ULL}})}, "state_sync_timeout",
       "invalid_state_identity"},
      {"empty epoch", {hello(), frame({{"state_epoch", ""}})}, "state_sync_timeout", "invalid_state_identity"},
      {"stream ends", {hello()}, "state_stream_closed", nullptr, {}, std::nullopt,
       [](FakeRobotLink& link) { link.end(); }},
      {"stream fails", {hello(), frame(invalidJoints({2}), "conn-2")}, "state_stream_error", nullptr, {2},
       std::nullopt,
       [](FakeRobotLink& link) { link.injectError(std::make_exception_ptr(std::runtime_error("reset"))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = waitWith(c.messages, c.expectedResource, c.after);
    // A null reason marks a success row. It has no failure to read, so the checks below are
    // skipped.
    if (c.reason == nullptr) {
      EXPECT_TRUE(std::holds_alternative<ArmOperationalSession>(outcome));
      continue;
    }
    // Stops the test here on a wrong outcome, since `std::get` on the other alternative would
    // throw.
    ASSERT_TRUE(std::holds_alternative<Failure>(outcome));
    const Failure& failure = std::get<Failure>(outcome);
    EXPECT_EQ(failure.reason, QLatin1String(c.reason));
    EXPECT_EQ(failure.lastReason, c.lastReason ? std::optional<QString>(QLatin1String(c.lastReason)) : std::nullopt);
    EXPECT_EQ(failure.joints, c.joints);
  }
}

// Uses the unpatched hello and frame, so each expected value can be read off the two base
// messages.
TEST(ArmSessionReadinessTest, SessionCarriesTheHandshake) {
  const Outcome outcome = waitWith({hello(), frame()});
  ASSERT_TRUE(std::holds_alternative<ArmOperationalSession>(outcome));
  const ArmOperationalSession& s = std::get<ArmOperationalSession>(outcome);
  EXPECT_EQ(s.connectionId, QStringLiteral("conn-1"));
  // The hello sends the resource with a space on either side; the session holds it trimmed.
  EXPECT_EQ(s.resource, QStringLiteral("left_arm"));
  EXPECT_EQ(s.stateEpoch, QStringLiteral("epoch-3"));
  EXPECT_EQ(s.stateSeq, 41);
  EXPECT_EQ(s.runtimeId, QStringLiteral("0123456789abcdef0123456789abcdef"));
  // The top-level name wins over `cap_tool` from the capabilities, which serves only as the
  // fallback.
  EXPECT_EQ(s.eefName, QStringLiteral("tool0"));
  EXPECT_EQ(s.anchorId, QStringLiteral("anchor-9"));
  EXPECT_EQ(s.deviceTAnchor, 123456789);
  // 3000000000 is above the largest signed 32-bit value, 2147483647, so this also catches a
  // narrowing of the field.
  EXPECT_EQ(s.validForNs, 3000000000);
  EXPECT_EQ(s.discreteTargetTtlNs, 1000000000);
  EXPECT_EQ(s.streamTargetTtlNs, 250000000);
  EXPECT_EQ(s.tfLimitsContract, QStringLiteral("kestrix.tf_limits.v1"));
  // Comparing the dumped text checks key order and number type as well as value: `max_acc` arrives
  // as the integer 1 and has to come out as 1.0.
  EXPECT_EQ(s.cartesianLimits.dump(),
            R"({"max_vel":0.4,"max_acc":1.0,"max_jerk":2.0,"max_omega":3.0,"max_alpha":4.0,"max_beta":5.0})");
  EXPECT_EQ(s.initialJointPositionsRad, (std::array<double, 6>{0.0, 0.1, -0.2, 0.3, 0.4, 0.5}));
}

// Covers values whose absence or odd form still leaves a usable session. Each row patches the
// hello, sends a good frame after it, and inspects only the fields the patch affects.
TEST(ArmSessionReadinessTest, OptionalHelloValues) {
  struct Case {
    const char* name;
    ordered_json patch;
    std::function<void(const ArmOperationalSession&)> check;
  };
  // A null in a patch removes the key. The lists, the contract and the limits are dropped as a
  // whole when malformed: without `max_beta` the five remaining limits are not kept either, and
  // the result is an empty object.
  const Case cases[] = {
      {"nothing optional",
       {{"runtime_id", nullptr}, {"eef_name", nullptr}, {"capabilities", nullptr}, {"time_anchor", nullptr},
        {"motion_limits", nullptr}},
       [](const ArmOperationalSession& s) {
         // Qt treats a null and an empty `QString` as equal, so these checks accept either form.
         EXPECT_EQ(s.runtimeId, QString());
         EXPECT_EQ(s.eefName, QString());
         EXPECT_EQ(s.anchorId, QString());
         EXPECT_EQ(s.deviceTAnchor, 0);
         EXPECT_EQ(s.discreteTargetTtlNs, 0);
         EXPECT_FALSE(s.tfLimitsContract.has_value());
         EXPECT_EQ(s.cartesianLimits, ordered_json::object());
         EXPECT_FALSE(s.initialJointPositionsRad.has_value());
       }},
      {"end effector named by the capabilities", {{"eef_name", nullptr}},
       [](const ArmOperationalSession& s) { EXPECT_EQ(s.eefName, QStringLiteral("cap_tool")); }},
      {"five initial positions", {{"capabilities", {{"initial_joint_positions_rad", {1, 2, 3, 4, 5}}}}},
       [](const ArmOperationalSession& s) { EXPECT_FALSE(s.initialJointPositionsRad.has_value()); }},
      {"a text among six positions", {{"capabilities", {{"initial_joint_positions_rad", {1, 2, "3", 4, 5, 6}}}}},
       [](const ArmOperationalSession& s) { EXPECT_FALSE(s.initialJointPositionsRad.has_value()); }},
      {"six integer positions", {{"capabilities", {{"initial_joint_positions_rad", {1, 2, 3, 4, 5, 6}}}}},
       [](const ArmOperationalSession& s) {
         // The integers from the JSON are converted to doubles, so six numbers of any JSON number
         // kind fill the array, whereas five numbers or one text among six leave it unset.
         EXPECT_EQ(s.initialJointPositionsRad, (std::array<double, 6>{1, 2, 3, 4, 5, 6}));
       }},
      {"contract that is no text", {{"capabilities", {{"tf_limits_contract", 1}}}},
       [](const ArmOperationalSession& s) { EXPECT_FALSE(s.tfLimitsContract.has_value()); }},
      {"incomplete Cartesian limits", {{"motion_limits", {{"cartesian", {{"max_beta", nullptr}}}}}},
       [](const ArmOperationalSession& s) { EXPECT_EQ(s.cartesianLimits, ordered_json::object()); }},
      {"capabilities and anchor of another kind are ignored", {{"capabilities", {1}}, {"time_anchor", "now"}},
       [](const ArmOperationalSession& s) {
         // The array and the text replaced whole objects, so nothing inside them can be read and
         // the values fall back to 0 and empty, just as if the keys were missing.
         EXPECT_EQ(s.discreteTargetTtlNs, 0);
         EXPECT_EQ(s.anchorId, QString());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = waitWith({hello(c.patch), frame()});
    ASSERT_TRUE(std::holds_alternative<ArmOperationalSession>(outcome));
    c.check(std::get<ArmOperationalSession>(outcome));
  }
}

// A hello with a field of the wrong type is refused whole: nothing of it is taken, the error is
// reported once, and the wait goes on as if it had not come.
TEST(ArmSessionReadinessTest, HelloWithAFieldOfTheWrongTypeIsRefusedWhole) {
  // `field` is looked for as a part of the report, so the shorter entries fix only the path of the
  // field and the longer ones its expected type too. The row that removes the top-level `eef_name`
  // does so to have the fallback under `capabilities` read.
  const struct {
    ordered_json patch;
    const char* field;  // as the report names it
  } cases[] = {
      {{{"runtime_id", 42}}, "runtime_id: expected String, got int"},
      {{{"eef_name", false}}, "eef_name: expected String, got bool"},
      {{{"capabilities", {{"discrete_target_ttl_ns", "1000"}}}}, "capabilities.discrete_target_ttl_ns: expected int"},
      {{{"capabilities", {{"stream_target_ttl_ns", 2.5e8}}}}, "capabilities.stream_target_ttl_ns: expected int"},
      {ordered_json::object({{"eef_name", nullptr}, {"capabilities", {{"eef_name", 3}}}}), "capabilities.eef_name"},
      {{{"time_anchor", {{"device_t_anchor", "123"}}}}, "time_anchor.device_t_anchor"},
      {{{"time_anchor", {{"anchor_id", 9}}}}, "time_anchor.anchor_id"},
      {{{"time_anchor", {{"valid_for_ns", 18446744073709551615ULL}}}}, "time_anchor.valid_for_ns"},
      {{{"motion_limits", {1, 2}}}, "motion_limits: expected Map, got List"},
  };
  for (const auto& [patch, field] : cases) {
    SCOPED_TRACE(patch.dump());
    // A new recorder for each row starts with an empty list, so the count below belongs to this
    // patch alone.
    SinkRecorder sink;
    // First hello: refused, so the frame after it comes "before the hello".
    const Outcome alone = waitWith({hello(patch), frame()});
    ASSERT_TRUE(std::holds_alternative<Failure>(alone));
    EXPECT_EQ(std::get<Failure>(alone).lastReason, QStringLiteral("state_received_before_session_hello"));
    // Counted before the second wait, which feeds another refused hello to the same recorder. It
    // is an `ASSERT` because the next line reads the first entry.
    ASSERT_EQ(sink.reports.size(), 1);
    EXPECT_TRUE(sink.reports[0].contains(QLatin1String(field))) << sink.reports[0].toStdString();

    // After a good hello: the good one stays whole (its connection id and runtime id).
    ordered_json second = patch;
    // Gives the refused hello its own connection id. If any of it were taken before the bad field
    // was found, the frame from `conn-1` below would no longer match and the wait would fail.
    second["connection_id"] = "conn-2";
    const Outcome kept = waitWith({hello(), hello(second), frame(ordered_json::object(), "conn-1")});
    ASSERT_TRUE(std::holds_alternative<ArmOperationalSession>(kept));
    EXPECT_EQ(std::get<ArmOperationalSession>(kept).connectionId, QStringLiteral("conn-1"));
    EXPECT_EQ(std::get<ArmOperationalSession>(kept).runtimeId, QStringLiteral("0123456789abcdef0123456789abcdef"));
    // Compares against a wait that never saw the bad hello, which covers the fields not checked by
    // name above.
    EXPECT_EQ(std::get<ArmOperationalSession>(kept), std::get<ArmOperationalSession>(waitWith({hello(), frame()})));
  }
}

// The first frame comes from the replaced connection and must be passed over; the second, from
// `conn-2`, completes the session. Their sequence numbers, 41 and 42, show which one was used.
TEST(ArmSessionReadinessTest, LaterValidHelloReplacesTheFirst) {
  // The first hello's trimmed resource is expected from then on.
  const Outcome outcome = waitWith({hello(), hello({{"connection_id", "conn-2"}, {"runtime_id", nullptr}, {"resource", "left_arm"}}),
                                    frame(ordered_json::object(), "conn-1"), frame({{"state_seq", 42}}, "conn-2")});
  ASSERT_TRUE(std::holds_alternative<ArmOperationalSession>(outcome));
  const ArmOperationalSession& s = std::get<ArmOperationalSession>(outcome);
  EXPECT_EQ(s.connectionId, QStringLiteral("conn-2"));
  // The second hello has no runtime id, and the first one's is not carried over: a valid hello
  // replaces the earlier one instead of being merged with it.
  EXPECT_EQ(s.runtimeId, QString());
  EXPECT_EQ(s.stateSeq, 42);
}

// The wait borrows the link. On success it has to drop its subscription so that later listeners
// don't share the stream with it, and leave the link open for the caller to use.
TEST(ArmSessionReadinessTest, WaitLeavesTheLinkOpenAndStopsListening) {
  auto link = heldLink();
  link->injectText(hello());
  link->injectText(frame());
  // No manual clock is installed here, so the second is an upper bound on the test; the queued
  // messages finish the wait well before it.
  runTask(waitForOperationalArmSession(link, std::nullopt, kSerial, 1s));
  EXPECT_FALSE(link->disposed());
  EXPECT_FALSE(link->rawMessageStream().hasListeners());
}

TEST(ArmSessionReadinessTest, TimesOutExactlyAtItsLimit) {
  platform::ManualClock clock;
  platform::ScopedClockOverride useClock(clock);
  auto link = heldLink();
  // Shared with the detached coroutine, so the result slot stays valid however long that coroutine
  // runs.
  auto outcome = std::make_shared<std::optional<QString>>();
  // The link and the result are passed as parameters, not captured. Parameters are stored in the
  // coroutine frame, while the lambda object is gone once this statement ends, and captures would
  // dangle with the coroutine still suspended.
  platform::detach([](std::shared_ptr<FakeRobotLink> l,
                      std::shared_ptr<std::optional<QString>> out) -> QCoro::Task<void> {
    try {
      co_await waitForOperationalArmSession(l, std::nullopt, kSerial, 15s);
    } catch (const ArmSessionReadinessException& error) {
      *out = error.reason();
    }
  }(link, outcome));
  // Stops at 14.999 s. The turn that follows gives a timer that fired too early the chance to show
  // itself before the checks.
  clock.advance(15s - 1ms);
  runTask(platform::nextTurn());
  EXPECT_TRUE(link->rawMessageStream().hasListeners());  // still waiting
  EXPECT_FALSE(outcome->has_value());
  // Brings the total to exactly 15 s, so a limit that fires only when exceeded would fail here.
  clock.advance(1ms);
  // The timer only sets the end of the wait in motion; the coroutine may still need event loop
  // turns to store its reason, so the test polls.
  EXPECT_TRUE(testing_support::waitUntil([&] { return outcome->has_value(); }));
  EXPECT_EQ(*outcome, QStringLiteral("state_sync_timeout"));
  EXPECT_FALSE(link->rawMessageStream().hasListeners());
  EXPECT_FALSE(link->disposed());
  // A timer left behind would mean that the wait did not clean up after itself.
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

// Most rows break two things at once, and the reason must be that of the earlier check. The order
// is protocol, serial, resource missing, resource mismatch, connection id: with the resource and
// the connection id both empty, the answer is `session_resource_missing`.
TEST(ArmSessionReadinessTest, HelloRejectionChecksInOrder) {
  struct Case {
    ordered_json patch;
    std::optional<QString> expectedResource;
    const char* reason;  // nullptr: accepted
  };
  const Case cases[] = {
      {ordered_json::object(), std::nullopt, nullptr},
      {{{"protocol_version", 2}, {"serial", "X"}}, std::nullopt, "unsupported_session_protocol"},
      {{{"serial", "X"}, {"resource", ""}}, std::nullopt, "session_serial_mismatch"},
      {{{"serial", 1}}, std::nullopt, "session_serial_mismatch"},
      {{{"resource", ""}, {"connection_id", ""}}, std::nullopt, "session_resource_missing"},
      {{{"connection_id", ""}}, QStringLiteral("right"), "session_resource_mismatch"},
      {{{"connection_id", ""}}, std::nullopt, "invalid_session_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch.dump());
    ordered_json h = baseHello();
    h.merge_patch(c.patch);
    // Asks the check directly, without a link or a wait, so the reason is not overwritten by later
    // messages.
    const std::optional<QString> reason = _sessionHelloRejectionReason(h, c.expectedResource, kSerial);
    EXPECT_EQ(reason, c.reason ? std::optional<QString>(QLatin1String(c.reason)) : std::nullopt);
  }
}

TEST(ArmSessionReadinessTest, OpaqueIdentifiers) {
  // Surrounding spaces are accepted, but a value of nothing but spaces is not, and neither are
  // control characters or values that are not text. The explicit length of 3 keeps the zero byte
  // inside the string, which would otherwise end at `a`.
  const struct {
    ordered_json value;
    bool valid;
  } cases[] = {
      {"a", true},
      {std::string(256, 'x'), true},
      {" padded ", true},
      {"\xE4\xB8\xAD", true},
      {std::string(257, 'x'), false},
      {"", false},
      {"   ", false},
      {"a\tb", false},
      {"a\x7F", false},
      {std::string("a\0b", 3), false},
      {42, false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_isValidOpaqueIdentifier(c.value), c.valid) << c.value.dump();
  }
  // Counted in UTF-16 units: 128 characters outside the BMP are 256 units, 129 are too many.
  QString astral;
  // Each round adds a surrogate pair, giving 258 units in all. A count by characters would see 129
  // and accept it. Cutting at 256 falls between two pairs, so the shortened text is still well
  // formed.
  for (int i = 0; i < 129; ++i) astral += QString::fromUcs4(U"\U0001F600", 1);
  EXPECT_FALSE(_isValidOpaqueIdentifier(platform::toJsonString(astral)));
  EXPECT_TRUE(_isValidOpaqueIdentifier(platform::toJsonString(astral.left(256))));
}

// A message decodes only if the outer text starts directly with the object and `frame` is text
// holding an object. A leading space is refused outside but accepted inside.
TEST(ArmSessionReadinessTest, DecodesStateMessages) {
  struct Case {
    QString text;
    std::optional<const char*> expected;  // compact JSON, or none
  };
  // The wrapper's bridge ids are copied into the decoded frame if they are not empty. An empty
  // outer connection id leaves the inner `in` as it is, while an outer `out` replaces it. Added
  // keys go after the frame's own, which the compared text makes visible.
  const Case cases[] = {
      {QStringLiteral(R"({"type":"state_frame","frame":"{\"a\":1}"})"), R"({"a":1})"},
      {QStringLiteral(R"({"type":"state_frame","bridge_session_id":"s","bridge_connection_id":"","frame":"{\"a\":1,\"bridge_connection_id\":\"in\"}"})"),
       R"({"a":1,"bridge_connection_id":"in","bridge_session_id":"s"})"},
      {QStringLiteral(R"({"type":"state_frame","bridge_connection_id":"out","frame":" {\"bridge_connection_id\":\"in\"}"})"),
       R"({"bridge_connection_id":"out"})"},
      {QStringLiteral(R"({"type":"state_frame","frame":"[1]"})"), std::nullopt},
      {QStringLiteral(R"({"type":"state_frame","frame":{"a":1}})"), std::nullopt},
      {QStringLiteral(R"({"type":"state_frame","frame":"{broken"})"), std::nullopt},
      {QStringLiteral(R"( {"type":"state_frame","frame":"{}"})"), std::nullopt},
      {QStringLiteral(R"({"type":"pong","timestamp":1})"), std::nullopt},
      {QStringLiteral("not json"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    const std::optional<ordered_json> decoded = decodeArmStateMessage(c.text);
    // Once both sides agree on having a value, the comparison below can read `expected` without a
    // further check.
    ASSERT_EQ(decoded.has_value(), c.expected.has_value());
    if (decoded) EXPECT_EQ(decoded->dump(), *c.expected);
  }
}

TEST(ArmSessionReadinessTest, InvalidFeedbackJointIds) {
  // Only a boolean false counts as invalid; 0 or a missing `valid` does not. Ids keep the frame's
  // order and their repeats. The range 1 to 6 is applied before the fraction is cut: 2.9 becomes
  // 2, but 6.5 is dropped instead of becoming 6.
  const struct {
    const char* frame;
    std::vector<int> ids;
  } cases[] = {
      {R"({"joints":[{"can_id":5,"valid":false},{"can_id":2,"valid":false},{"can_id":3,"valid":true}]})", {5, 2}},
      {R"({"joints":[{"can_id":2.9,"valid":false},{"can_id":6.5,"valid":false},{"can_id":0.5,"valid":false}]})", {2}},
      {R"({"joints":[{"can_id":4,"valid":0},{"can_id":4},{"can_id":"4","valid":false},7,{"can_id":4,"valid":false}]})",
       {4}},
      {R"({"joints":[{"can_id":1,"valid":false},{"can_id":1,"valid":false}]})", {1, 1}},
      {R"({"joints":{"1":{"valid":false}}})", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalidFeedbackJointIds(ordered_json::parse(c.frame)), c.ids) << c.frame;
  }
}

TEST(ArmSessionReadinessTest, DescribesJointsWithoutFeedback) {
  // The chain wording needs every joint from the lowest reported one up to J6, in whatever order
  // they come. {3, 6} leaves out J4 and J5, so it gets the plain list, sorted by number. For {4,
  // 4, 5}, a bare count of three starting at J4 would look like 4, 5, 6, so repeats have to be
  // removed first.
  const struct {
    std::vector<int> ids;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{4, 5, 6}, "可能断连的关节链路：J3→J4（J4 及下游关节均无反馈），请检查该段线缆与供电。"},
      {{6, 5, 4, 3, 2, 1}, "可能断连的关节链路：控制器→J1（J1 及下游关节均无反馈），请检查该段线缆与供电。"},
      {{6}, "可能断连的关节链路：J5→J6（J6 及下游关节均无反馈），请检查该段线缆与供电。"},
      {{5, 2}, "可能断连的关节：J2、J5，请检查对应关节供电与 CAN 连接。"},
      {{3, 6}, "可能断连的关节：J3、J6，请检查对应关节供电与 CAN 连接。"},
      // A joint reported twice does not make J6 look dead.
      {{4, 4, 5}, "可能断连的关节：J4、J5，请检查对应关节供电与 CAN 连接。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describeInvalidFeedbackJoints(c.ids), QString::fromUtf8(c.text));
  }
}

TEST(ArmSessionReadinessTest, DescribesEveryReason) {
  // Several reasons share one text, and the last row stands for a reason the function doesn't
  // know: it gets the same general text as `state_sync_timeout`.
  const struct {
    const char* reason;
    const char* text;
  } rows[] = {
      {"session_hello_missing", "设备控制栈没有完成 protocol-v3 会话握手，请使用与当前 GUI 兼容的固件版本。"},
      {"state_received_before_session_hello", "设备控制栈没有完成 protocol-v3 会话握手，请使用与当前 GUI 兼容的固件版本。"},
      {"unsupported_session_protocol", "设备控制栈会话协议版本不兼容，当前 GUI 需要 protocol-v3。"},
      {"session_serial_mismatch", "设备返回的序列号与所选机械臂不一致，请重新搜索并选择正确设备。"},
      {"state_serial_mismatch", "设备返回的序列号与所选机械臂不一致，请重新搜索并选择正确设备。"},
      {"session_resource_mismatch", "设备返回的会话资源与当前左右臂槽位不匹配，请检查槽位配置。"},
      {"session_resource_missing", "设备会话握手缺少资源标识，已拒绝进入控制状态。"},
      {"invalid_session_id", "设备返回了无效的会话标识，请更新或重启设备控制栈。"},
      {"operational_state_missing", "会话握手已完成，但设备没有返回可用的机械臂状态。"},
      {"unexpected_state_type", "设备返回了不兼容的状态消息类型，请检查控制栈版本。"},
      {"bridge_connection_mismatch", "设备状态来自另一条传输连接，请重新连接设备。"},
      {"bridge_session_mismatch", "设备状态属于旧会话或其他会话，请重启设备控制栈后重试。"},
      {"incomplete_joint_state", "机械臂状态不完整，请检查各关节供电和通信后重试。"},
      {"pose_missing_or_stale", "机械臂末端位姿尚未就绪，请稍后重试。"},
      {"end_effector_missing_or_stale", "末端执行器状态尚未就绪，请检查设备配置和接线。"},
      {"stale_joint_feedback", "机械臂反馈已超时，请检查控制进程和硬件连接。"},
      {"feedback_not_fresh", "机械臂反馈已超时，请检查控制进程和硬件连接。"},
      {"invalid_state_publish_time", "设备状态缺少有效发布时间，请检查控制栈版本和时间状态。"},
      {"invalid_state_identity", "设备状态缺少有效的会话序号，请检查控制栈版本。"},
      {"device_state_not_operational", "设备尚未进入可控状态，请检查供电、急停和控制进程。"},
      {"state_stream_error", "机械臂状态连接发生错误，请检查网络和设备控制进程。"},
      {"state_stream_closed", "机械臂状态连接已关闭，请检查设备控制进程。"},
      {"state_sync_timeout", "设备已连接，但尚未提供当前会话所需的完整可控状态。"},
      {"something_new", "设备已连接，但尚未提供当前会话所需的完整可控状态。"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    // As the reason itself, and as the last reason of a time-out (which takes precedence).
    EXPECT_EQ(describeArmSessionReadinessError(ArmSessionReadinessException(QLatin1String(row.reason), std::nullopt, {})),
              QString::fromUtf8(row.text));
    // The main reason is fixed to `state_stream_closed`, which has a text of its own, so the row's
    // text can appear only if the last reason is preferred.
    EXPECT_EQ(describeArmSessionReadinessError(ArmSessionReadinessException(
                  QStringLiteral("state_stream_closed"), QString::fromLatin1(row.reason), {})),
              QString::fromUtf8(row.text));
  }
  // With joints given, their description follows on a second line. The checks above pass no joints
  // and expect no trailing line break.
  EXPECT_EQ(describeArmSessionReadinessError(ArmSessionReadinessException(
                QStringLiteral("state_sync_timeout"), QStringLiteral("bridge_connection_mismatch"), {4, 5, 6})),
            QStringLiteral("设备状态来自另一条传输连接，请重新连接设备。\n"
                           "可能断连的关节链路：J3→J4（J4 及下游关节均无反馈），请检查该段线缆与供电。"));
}

// Runs the texts through a real wait. Silence is worded from its last reason,
// `session_hello_missing`, and not from the general time-out.
TEST(ArmSessionReadinessTest, TimeOutAndClosedLinkTexts) {
  const Outcome silent = waitWith({});
  ASSERT_TRUE(std::holds_alternative<Failure>(silent));
  EXPECT_EQ(std::get<Failure>(silent).text,
            QStringLiteral("设备控制栈没有完成 protocol-v3 会话握手，请使用与当前 GUI 兼容的固件版本。"));
  // The good hello has been taken by the time the stream ends, but the failure carries no last
  // reason, so the text describes the closing itself and not the state that never came.
  const Outcome closed = waitWith({hello()}, std::nullopt, [](FakeRobotLink& link) { link.end(); });
  ASSERT_TRUE(std::holds_alternative<Failure>(closed));
  EXPECT_EQ(std::get<Failure>(closed).text, QStringLiteral("机械臂状态连接已关闭，请检查设备控制进程。"));
}

}  // namespace
}  // namespace core
