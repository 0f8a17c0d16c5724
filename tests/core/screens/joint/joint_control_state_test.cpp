// The joint page's state against the simulated controller over loopback: the arm connected through
// the connect step's provider writes, its coordinator from the providers, and every command the
// page sends read back from the transport events. The simulated arm stands still at the end of
// each test.

#include "core/screens/joint/joint_control_screen_state.h"

#include "core/screens/joint/joint_control_screen.h"

#include "core/communication/robot_transport_diagnostics.h"
#include "core/providers/arm_scene_providers.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/arm_command/arm_target_session.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/widgets/device/custom_end_effector_card.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "tests/core/screens/screen_test_support.h"
#include "tests/support/sim_arms.h"

#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using core::JointControlScreenState;
using platform::ordered_json;
using testing_support::runTask;
using testing_support::spinFor;
using testing_support::waitUntil;

// The selected arm's configuration, as the test sets it.
const platform::StateProvider<core::DeviceConfig> testDeviceConfig{core::DeviceConfig{}};

// One request as the transport event reported it, copied out of the event so that a test can
// compare it long after the listener has returned. An event without params gives an empty object
// here, not null.
struct JointSentRequest {
  std::string method;
  ordered_json params;
};

// The helpers build on each other: connect() brings the link up, openPage() needs the feedback
// that connect() waited for, and enable() needs the binding that openPage() waited for. A test
// that needs another starting pose or end effector sets it on the simulator before connect().
// Requests are judged by what the transport reported in `sent`, and motion by what the simulator
// says, so a check does not rest on the page's own view alone.
class JointControlStateTest : public ::testing::Test {
 protected:
  // Order matters: the simulator must run before an arm can be connected, and the container must
  // exist before the speed mode is written and the listener started. The transport listener is in
  // place before the first connect(), so requests sent while connecting are recorded too.
  void SetUp() override {
    QString error;
    ASSERT_TRUE(arms.start({.stateRateHz = 100.0, .armCount = 1}, &error)) << error.toStdString();
    ASSERT_TRUE(supportFolder.isValid());
    scope = std::make_unique<platform::ProviderScope>(std::vector<platform::Override>{
        core::applicationSupportFolderProvider.overrideWithValue(supportFolder.path()),
        core::deviceConfigProvider.overrideWith([](platform::Ref& ref) { return ref.watch(testDeviceConfig); })});
    // The move_once requests checked in these tests are expected with speed_scale 1.0 under this
    // mode.
    container().notifier(core::speedModeProvider).set(QStringLiteral("sport"));
    // The callback does nothing; it is the subscription that is wanted, held until TearDown
    // cancels it.
    live = container().listen(core::robotStateListenerProvider, [](const std::monostate&) {});
    // Events also cover other directions and other payloads. Only an event marked "sent" whose
    // payload is an object of type "api_request" is stored; the rest return early. The lambda
    // writes to this fixture, so TearDown cancels the subscription before the fixture goes.
    transport = core::RobotTransportDiagnostics::events().listen([this](const ordered_json& event) {
      if (event.value("direction", "") != "sent") return;
      const auto payload = event.find("payload");
      if (payload == event.end() || !payload->is_object() || payload->value("type", "") != "api_request") return;
      sent.push_back(JointSentRequest{payload->value("method", ""), payload->value("params", ordered_json::object())});
    });
  }
  // Takes things down from the user inwards: the page is disposed first, the arm may then come to
  // rest while the link still stands, and only after that go the page object, the subscriptions,
  // the links and the container. The page was built on the container and must not outlive it.
  void TearDown() override {
    // The pointer is null when a test destroyed the page itself or used the whole widget in a
    // window instead.
    if (page) page->dispose();
    // Whatever the test did, the arm ends standing still.
    if (arms.sim) {
      // Up to 5 s, because a test may end with a move still under way.
      EXPECT_TRUE(waitUntil([&] { return arms.sim->arm(0).stopState() == "CONFIRMED"; }, 5s))
          << "the simulated arm is still moving";
    }
    page.reset();
    transport.cancel();
    live.cancel();
    arms.disposeLinks();
    scope.reset();
  }

  platform::ProviderContainer& container() { return scope->container(); }
  arm_sim::SimArm& simArm() { return arms.sim->arm(0); }

  // Waits for two separate things: the arm counting as operational, and feedback for six joints
  // having arrived. A page opened before the second would have no pose to take its sliders from. A
  // failed ASSERT returns from this helper, not from the test that called it.
  void connect() {
    runTask(arms.connectArm(container(), 0));
    ASSERT_TRUE(waitUntil([&] { return container().read(core::activeArmOperationalProvider); }));
    ASSERT_TRUE(waitUntil([&] { return container().read(core::activeJointStatesProvider).size() == 6; }));
  }
  // A page attached to the window, bound to the arm, its sliders taken from feedback.
  void openPage() {
    page = std::make_unique<JointControlScreenState>(container());
    // Set before start() so that no notice is missed. Only the message is kept; the function
    // passed along with it is ignored.
    page->onCommandNotice = [this](const QString& message, std::function<bool()>) { notices.push_back(message); };
    // Needed before start(): a page that was not attached stays without a binding, as the first
    // test shows.
    page->setAttached(true);
    page->start();
    // start() does not bind at once, so both the binding and the sliders' first values have to be
    // waited for.
    ASSERT_TRUE(waitUntil([&] { return page->binding().has_value() && page->slidersInitialized(); }));
  }
  // The page enabled the arm and holds it.
  void enable() {
    // runTask returns when the transition is through, so both flags can be checked without
    // waiting. The page's own enable is required even though the simulated arm already comes up
    // enabled, because the controls stay locked until then.
    runTask(page->_enableArmHoldCurrent());
    ASSERT_TRUE(page->armEnabled());
    ASSERT_TRUE(page->_controlsUnlocked());
  }
  core::ArmCommandCoordinatorPtr coordinator() { return container().read(core::activeArmCommandCoordinatorProvider); }

  // Copies the matching requests in the order they were sent, so index 0 is the first and back()
  // the newest. The copy does not change when more events arrive.
  std::vector<JointSentRequest> sentOf(const std::string& method) const {
    std::vector<JointSentRequest> out;
    for (const JointSentRequest& request : sent) {
      if (request.method == method) out.push_back(request);
    }
    return out;
  }
  std::size_t countOf(const std::string& method) const { return sentOf(method).size(); }
  // Waits until the transport has reported a request of `method` beyond the first `seen`.
  bool waitForSent(const std::string& method, std::size_t seen = 0) {
    // The comparison is strict: with `seen` 0 the first request ends the wait, with `seen` 1 the
    // second does. Take the count before the action when earlier requests of the same method may
    // exist.
    return waitUntil([&] { return countOf(method) > seen; });
  }
  static std::vector<double> qOf(const JointSentRequest& request) {
    // at() throws on a missing key, so a move without a joint target fails the test instead of
    // passing as an empty vector.
    return request.params.at("target").at("q_rad").get<std::vector<double>>();
  }
  std::vector<double> targets() const { return {page->targets().begin(), page->targets().end()}; }
  std::vector<double> simJoints() {
    const auto q = simArm().jointPositions();
    return {q.data(), q.data() + q.size()};
  }
  // Compares element by element with an absolute tolerance. Vectors of different length are not
  // near, and a tolerance of 0.0 asks for equal values.
  static bool near(const std::vector<double>& a, const std::vector<double>& b, double tolerance = 1e-3) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::abs(a[i] - b[i]) > tolerance) return false;
    }
    return true;
  }
  // Both conditions must hold in the same look: a moving arm can pass close to the pose before its
  // stop is confirmed, and a stopped arm can stand elsewhere.
  bool simArrivedAt(const std::vector<double>& q) {
    return waitUntil([&] { return near(simJoints(), q) && simArm().stopState() == "CONFIRMED"; }, 5s);
  }
  // Joints are numbered from 1 on the arm and on the page, while the target vectors count from 0:
  // joint 6 is targets()[5].
  bool simAllEnabled() {
    for (int joint = 1; joint <= 6; ++joint) {
      if (!simArm().jointEnabled(joint)) return false;
    }
    return true;
  }
  // The arm's operation of a sent request's reply id, as the simulator keeps it.
  const arm_sim::SimArm::Operation* simOperation(const ordered_json& operationId) {
    // The sequence number travels as decimal text inside the operation id and is parsed back to a
    // number for the lookup. The operation returned still belongs to the simulator.
    return simArm().operation(std::stoll(operationId.at("sequence").get<std::string>()));
  }
  // Works through the override in SetUp, which watches testDeviceConfig, so the write reaches
  // whatever reads the device configuration. The tests call it before connect().
  void setConfig(const core::DeviceConfig& config) { container().notifier(testDeviceConfig).set(config); }

  testing_support::SimArms arms;
  QTemporaryDir supportFolder;
  std::unique_ptr<platform::ProviderScope> scope;
  platform::Subscription live;
  platform::Subscription transport;
  // Declared after `scope`, so that even without the reset in TearDown the page would be destroyed
  // before the container it refers to.
  std::unique_ptr<JointControlScreenState> page;
  std::vector<JointSentRequest> sent;
  // The messages handed to onCommandNotice in the order they came, repeats included, so a test can
  // count how often the user was told.
  std::vector<QString> notices;
};

// Opens the page step by step instead of through openPage(), since the state between start() and
// the first frame is part of what is checked.
TEST_F(JointControlStateTest, BindsAfterTheFirstFrameWithItsOwnTagAndTheArmsPose) {
  connect();
  // The counter is shared by all pages of the process, so the test compares against its value now
  // and not against fixed numbers.
  const std::int64_t before = JointControlScreenState::ownerSequence();
  page = std::make_unique<JointControlScreenState>(container());
  page->setAttached(true);
  page->start();
  // Nothing before the first frame.
  EXPECT_FALSE(page->binding().has_value());
  EXPECT_EQ(container().read(core::currentHighlightedJointProvider), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return page->binding().has_value() && page->slidersInitialized(); }));

  // One tag at creation, one at binding.
  EXPECT_EQ(JointControlScreenState::ownerSequence(), before + 2);
  // The binding uses the counter's value before its last increase. If the counter stood at 7, two
  // tags are drawn, the counter reads 9 and the bound page carries 8.
  EXPECT_EQ(page->owner(), QStringLiteral("tessel_gui:manual_joint:%1").arg(before + 1));
  EXPECT_TRUE(near(targets(), simJoints()));
  // Binding also focuses joint 1, which is why the highlight goes from nothing to 1 without a
  // selection.
  EXPECT_EQ(container().read(core::currentHighlightedJointProvider), std::optional<int>(1));
  // The simulated arm comes up enabled: the page offers release and takes over only by enable_hold.
  EXPECT_FALSE(page->armEnabled());
  EXPECT_TRUE(page->armActive());
  EXPECT_TRUE(page->canEnable());
  EXPECT_TRUE(page->canAct());
  // An arm that is active but was not enabled by this page leaves the joint controls locked.
  EXPECT_FALSE(page->_controlsUnlocked());
  EXPECT_EQ(page->inputMode(), QStringLiteral("normal"));
  EXPECT_FALSE(page->showAllAxes());

  // Focus: the tool and nothing write none; a joint writes itself.
  page->_selectJoint(3);
  EXPECT_EQ(container().read(core::currentHighlightedJointProvider), std::optional<int>(3));
  page->_selectJoint(0);
  // Index 0 is the tool. The page keeps it as its own focus, but the shared highlight only knows
  // joints and is cleared.
  EXPECT_EQ(page->focusedJoint(), std::optional<int>(0));
  EXPECT_EQ(container().read(core::currentHighlightedJointProvider), std::nullopt);
  page->_selectJoint(std::nullopt);
  EXPECT_EQ(container().read(core::currentHighlightedJointProvider), std::nullopt);

  // A detached page binds nothing.
  auto detached = std::make_unique<JointControlScreenState>(container());
  detached->start();
  // Nothing signals that a binding did not happen, so the test lets the event loop run for a while
  // and then looks. The other checks for an absent effect work the same way.
  spinFor(50ms);
  EXPECT_FALSE(detached->binding().has_value());
}

TEST_F(JointControlStateTest, FeedbackOutsideTheSliderLimitsBecomesTheLimit) {
  // The simulated wrist reaches ±90°, beyond the slider's ±1.570796.
  simArm().setJointPositions(arm_geometry::JointVector{0.0, 0.3, -0.6, 0.0, 1.5708, -1.5708});
  // Connecting after the pose is set makes the first feedback already carry it.
  connect();
  openPage();
  // 1.5708 lies 0.000004 beyond the limit, so the comparison must be this tight: with the usual
  // 1e-3 tolerance an unclamped value would pass.
  EXPECT_DOUBLE_EQ(page->targets()[4], 1.570796);
  EXPECT_DOUBLE_EQ(page->targets()[5], -1.570796);
}

TEST_F(JointControlStateTest, EnableHoldsThePresentPose) {
  connect();
  openPage();
  const std::vector<double> pose = simJoints();
  // Moves the page's targets away from the arm without sending anything. The later comparison with
  // `pose` then shows that enabling took the targets from the arm and did not send the arm to the
  // sliders.
  page->_setLocalToTargets({0.5, 0.5, 0.5, 0.5, 0.5, 0.5});
  runTask(page->_enableArmHoldCurrent());
  // Checked without waiting: once the enable has finished, its one request must already have been
  // reported.
  ASSERT_EQ(countOf("enable_hold"), 1u) << "the transport has not reported it yet";
  EXPECT_TRUE(page->armEnabled());
  EXPECT_FALSE(page->transitionBusy());
  EXPECT_EQ(page->inputMode(), QStringLiteral("normal"));
  EXPECT_TRUE(page->_controlsUnlocked());
  EXPECT_TRUE(near(targets(), pose));
  EXPECT_TRUE(simAllEnabled());
  EXPECT_TRUE(near(simJoints(), pose));
}

TEST_F(JointControlStateTest, SliderChangesStreamJointTargetsAndTheNewestPendingOneWins) {
  connect();
  openPage();
  // With this mode requested, the streamed targets below are expected to carry mode 4; the zero
  // pose in a later test, sent without this request, carries mode 1.
  container().notifier(core::requestedArmControlModeProvider).set(core::ArmControlMode::precise);
  enable();
  // Read after enable(), because enabling takes the targets from the arm again.
  const std::vector<double> start = targets();

  // The drag starts on joint 2 while the values below go to joint 1: the highlight follows the
  // drag start, and the joint commanded is the one named with the value.
  page->_onJointDragStart(2);
  EXPECT_EQ(container().read(core::currentHighlightedJointProvider), std::optional<int>(2));
  ASSERT_TRUE(page->dragBinding().has_value());
  // A burst of slider values within one turn: the first is sent, the newest of the rest follows.
  for (int i = 1; i <= 10; ++i) page->_onJointSliderChanged(1, start[0] + 0.02 * i);
  ASSERT_NE(page->targetSession(), nullptr);
  // The last of the ten values is 0.02 * 10 = 0.2 above the start. It is computed another way than
  // in the loop, hence the 1e-12 tolerance instead of equality.
  const double last = start[0] + 0.2;
  EXPECT_NEAR(page->targets()[0], last, 1e-12);
  page->_onJointDragEnd();
  EXPECT_FALSE(page->dragBinding().has_value());
  std::vector<double> expected = start;
  expected[0] = last;
  // Waits for the content of the newest request and not for a number of requests, because how many
  // of the values in between get sent depends on timing.
  ASSERT_TRUE(waitUntil([&] { return !sentOf("move_once").empty() && near(qOf(sentOf("move_once").back()), expected, 1e-12); }));
  ASSERT_TRUE(simArrivedAt(expected));
  const std::vector<JointSentRequest> moves = sentOf("move_once");
  // Ten values were set. At least one of them must have been replaced by a newer one while it
  // waited, or there would be ten requests.
  EXPECT_LT(moves.size(), 10u) << "superseded targets were sent";
  for (const JointSentRequest& move : moves) {
    EXPECT_EQ(move.params.at("target").at("type"), "JOINT");
    EXPECT_EQ(move.params.at("requirements").at("path"), "JOINT");
    EXPECT_EQ(move.params.at("requirements").at("speed_scale"), 1.0);
    EXPECT_EQ(move.params.at("requirements").at("mode"), 4);
  }
  // The drag end's final target equals the last one sent: nothing more.
  spinFor(100ms);
  EXPECT_EQ(sentOf("move_once").size(), moves.size());

  // NaN or infinite values store nothing and send nothing.
  page->_onJointDragStart(1);
  page->_onJointSliderChanged(1, std::numeric_limits<double>::quiet_NaN());
  page->_onJointSliderChanged(1, std::numeric_limits<double>::infinity());
  page->_sendJointCommand(std::numeric_limits<double>::quiet_NaN());
  page->_sendJointCommand(-std::numeric_limits<double>::infinity());
  // Ending the drag sends a final target when it differs from the last one sent. Since the
  // non-finite values were not stored, the final target is still the old one and nothing goes out.
  page->_onJointDragEnd();
  spinFor(100ms);
  EXPECT_EQ(sentOf("move_once").size(), moves.size());
  EXPECT_TRUE(near(targets(), expected, 1e-12));
  EXPECT_FALSE(page->targetRejected());
}

TEST_F(JointControlStateTest, AStepAtALimitResendsTheSameTargets) {
  // Joint 6 starts at 1.55 rad, 0.020796 below its limit of 1.570796. The first step already ends
  // at the limit, so the second one starts there and cannot change the target.
  simArm().setJointPositions(arm_geometry::JointVector{0.0, 0.3, -0.6, 0.0, 0.4, 1.55});
  connect();
  openPage();
  enable();
  page->_nudgeJoint(6, core::kJointStepRad);
  ASSERT_TRUE(waitForSent("move_once"));
  EXPECT_DOUBLE_EQ(page->targets()[5], 1.570796);
  page->_nudgeJoint(6, core::kJointStepRad);
  // The second request must come although its target equals the one before. The end of a slider
  // drag differs: there an unchanged target is not sent again.
  ASSERT_TRUE(waitForSent("move_once", 1));
  EXPECT_DOUBLE_EQ(page->targets()[5], 1.570796);
  const std::vector<JointSentRequest> moves = sentOf("move_once");
  ASSERT_EQ(moves.size(), 2u) << "a step is one update; its finish adds nothing";
  EXPECT_EQ(qOf(moves[0]), qOf(moves[1]));
  EXPECT_DOUBLE_EQ(qOf(moves[1])[5], 1.570796);
  std::vector<double> expected = targets();
  ASSERT_TRUE(simArrivedAt(expected));

  // A stepper needs "normal" and unlocked controls.
  page->_setSendingEnabled(false);
  // A step downwards, away from the limit, so that a step wrongly accepted would show in the
  // target as well as in the request count.
  page->_nudgeJoint(6, -core::kJointStepRad);
  EXPECT_DOUBLE_EQ(page->targets()[5], 1.570796);
  spinFor(50ms);
  EXPECT_EQ(countOf("move_once"), 2u);
}

// Covers the latch from both sides: while it is set, sliders and steppers send nothing, and a
// release followed by a new enable makes the same step work again.
TEST_F(JointControlStateTest, AHardRejectionLatchesUntilARelease) {
  connect();
  openPage();
  enable();
  // Refused for a reason that does not leave an earlier target in force.
  arms.sim->rejectRequests("move_once", "fault_active");
  page->_nudgeJoint(1, core::kJointStepRad);
  ASSERT_TRUE(waitUntil([&] { return page->targetRejected(); }));
  // The session goes with the rejection, so no later value can be streamed through the old one.
  EXPECT_EQ(page->targetSession(), nullptr);
  const std::size_t moves = countOf("move_once");
  EXPECT_EQ(moves, 1u);
  // The sliders still move; nothing is sent.
  page->_onJointDragStart(1);
  // Tries both ways of input, a drag on joint 1 and a step on joint 2, because the latch belongs
  // to the page and not to the joint that was refused.
  page->_onJointSliderChanged(1, page->targets()[0] + 0.05);
  page->_onJointDragEnd();
  page->_nudgeJoint(2, core::kJointStepRad);
  spinFor(100ms);
  EXPECT_EQ(countOf("move_once"), moves);

  // A release clears the latch; after enabling again streaming works.
  runTask(page->_disableArmControls());
  EXPECT_FALSE(page->targetRejected());
  EXPECT_FALSE(page->armEnabled());
  EXPECT_FALSE(page->releasing());
  // The page's flags are set when the release returns; the simulator is asked separately and given
  // time to switch the joint off.
  EXPECT_TRUE(waitUntil([&] { return !simArm().jointEnabled(1); }));
  enable();
  page->_nudgeJoint(1, core::kJointStepRad);
  // The refused request is part of the count, so passing `moves` makes the wait ask for a new one.
  ASSERT_TRUE(waitForSent("move_once", moves));
  EXPECT_TRUE(simArrivedAt(targets()));
}

// A step refused inside the coordinator because another owner's move runs ("motion_busy") leaves
// nothing in force on the arm: the page says so once, does not latch, and its next step after
// that move reaches the arm.
TEST_F(JointControlStateTest, ALocalRefusalDropsTheInputWithoutLatching) {
  connect();
  openPage();
  enable();
  // Another page's hold, still running (its answer comes late).
  arms.sim->delayReplies("enable_hold", 400ms);
  // The task starts running when it is created, so the other owner's hold is already active at the
  // next line, although its result is only collected further down.
  QCoro::Task<core::ArmCommandResult> other =
      coordinator()->send(ordered_json{{"type", "enable_hold"}}, QStringLiteral("tessel_gui:manual_joint:elsewhere"));
  ASSERT_NE(coordinator()->activeTerminalOperation(), nullptr);
  const std::size_t moves = countOf("move_once");
  // Two steps on different joints, both refused for the same reason, should give a single notice.
  page->_nudgeJoint(1, core::kJointStepRad);
  page->_nudgeJoint(2, core::kJointStepRad);
  ASSERT_TRUE(waitUntil([&] { return !notices.empty(); }));
  spinFor(50ms);
  EXPECT_EQ(notices, std::vector<QString>{core::describeArmCommandException(
                         core::ArmCommandException(QStringLiteral("motion_busy")))})
      << "one notice for the refused steps";
  EXPECT_FALSE(page->targetRejected());
  // The refusal comes before the transport, so unlike a rejection by the controller it leaves no
  // request behind.
  EXPECT_EQ(countOf("move_once"), moves);

  runTask(std::move(other));
  // The coordinator may clear its active operation a little later than the caller gets the answer.
  // A step sent in between would be refused again.
  ASSERT_TRUE(waitUntil([&] { return coordinator()->activeTerminalOperation() == nullptr; }));
  page->_nudgeJoint(1, core::kJointStepRad);
  ASSERT_TRUE(waitForSent("move_once", moves)) << "the step after the other move was not sent";
  EXPECT_TRUE(simArrivedAt(targets()));
}

TEST_F(JointControlStateTest, ASoftRejectionIsReportedAndStreamingGoesOn) {
  connect();
  openPage();
  enable();
  // The counterpart to the hard rejection above: for this reason the page tells the user but keeps
  // its session and does not latch.
  arms.sim->rejectRequests("move_once", "ik_unreachable");
  page->_nudgeJoint(1, core::kJointStepRad);
  ASSERT_TRUE(waitUntil([&] { return !notices.empty(); }));
  // Only the beginning is compared, since the notice may go on after the text for the reason.
  EXPECT_TRUE(notices.back().startsWith(core::describeArmCommandError(QStringLiteral("ik_unreachable"))))
      << notices.back().toStdString();
  EXPECT_FALSE(page->targetRejected());
  ASSERT_NE(page->targetSession(), nullptr);
  const auto session = page->targetSession();
  page->_nudgeJoint(1, core::kJointStepRad);
  // The refused step was sent and counts as the first request, so the wait is for the second.
  ASSERT_TRUE(waitForSent("move_once", 1));
  EXPECT_EQ(page->targetSession(), session);
  EXPECT_TRUE(simArrivedAt(targets()));
}

TEST_F(JointControlStateTest, GravityCompensationOnAndBackToNormal) {
  connect();
  openPage();
  enable();
  runTask(page->_startGravityCompensation());
  ASSERT_EQ(page->inputMode(), QStringLiteral("zero_gravity"));
  ASSERT_TRUE(page->gravityOperationId().has_value());
  EXPECT_EQ(page->gravityStart(), nullptr);
  EXPECT_FALSE(page->transitionBusy());
  // Copied, because the page clears its own id when gravity compensation ends and the test needs
  // it afterwards to find the operation.
  const ordered_json gravity = *page->gravityOperationId();
  ASSERT_TRUE(waitForSent("start_gravity_compensation"));
  EXPECT_EQ(simOperation(gravity)->state, "RUNNING");
  // Joint input is locked in zero gravity.
  page->_nudgeJoint(1, core::kJointStepRad);
  spinFor(50ms);
  EXPECT_EQ(countOf("move_once"), 0u);

  // The operator moved the arm by hand; "正常" stops gravity compensation and holds there.
  simArm().setJointPositions(arm_geometry::JointVector{0.2, 0.3, -0.5, 0.1, 0.3, 0.0});
  // The hold takes its pose from feedback, so the test waits until the moved joint 1 has arrived
  // at 0.2. Enabling earlier could capture the pose from before the move. The states are keyed by
  // joint number, hence at(1).
  ASSERT_TRUE(waitUntil([&] {
    const auto states = container().read(core::activeJointStatesProvider);
    return states.size() == 6 && std::abs(states.at(1).position - 0.2) < 1e-9;
  }));
  const std::size_t holds = countOf("enable_hold");
  runTask(page->_enableArmHoldCurrent());
  ASSERT_TRUE(waitForSent("enable_hold", holds));
  const std::vector<JointSentRequest> cancels = sentOf("cancel_operation");
  ASSERT_EQ(cancels.size(), 1u);
  // The cancel must name the operation that the start returned. The simulator's record then
  // confirms that this operation ended, not just that a request went out.
  EXPECT_EQ(cancels[0].params.at("operation_id"), gravity);
  EXPECT_EQ(simOperation(gravity)->state, "CANCELED");
  EXPECT_EQ(page->inputMode(), QStringLiteral("normal"));
  EXPECT_FALSE(page->gravityOperationId().has_value());
  EXPECT_TRUE(page->armEnabled());
  EXPECT_TRUE(near(targets(), {0.2, 0.3, -0.5, 0.1, 0.3, 0.0}, 1e-6));
  EXPECT_TRUE(simAllEnabled());
}

TEST_F(JointControlStateTest, AGravityStartWithoutOperationIdFails) {
  connect();
  openPage();
  enable();
  // The controller accepts the start, but the page gets a reply without an id and so has nothing
  // it could cancel later. It has to treat the start as failed and go back to "normal".
  arms.sim->rewriteReplies("start_gravity_compensation", [](nlohmann::ordered_json& reply) { reply.erase("operation_id"); });
  runTask(page->_startGravityCompensation());
  EXPECT_EQ(page->inputMode(), QStringLiteral("normal"));
  EXPECT_FALSE(page->gravityOperationId().has_value());
  EXPECT_EQ(page->gravityStart(), nullptr);
  EXPECT_FALSE(page->transitionBusy());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], core::describeArmCommandError(QStringLiteral("operation_id_unknown")));
  // The controller did start it: "正常" takes the arm back.
  runTask(page->_enableArmHoldCurrent());
  EXPECT_TRUE(page->armEnabled());
}

TEST_F(JointControlStateTest, AGravityStartSupersededByAReleaseIsStillStopped) {
  connect();
  openPage();
  enable();
  // Keeps the start unanswered long enough for the release to overtake it.
  arms.sim->delayReplies("start_gravity_compensation", 300ms);
  platform::detach(page->_startGravityCompensation());
  // The pending start is kept by the page as its own object. Releasing before it exists would test
  // a plain release instead of an overtaken start.
  ASSERT_TRUE(waitUntil([&] { return page->gravityStart() != nullptr; }));
  runTask(page->_disableArmControls());
  EXPECT_FALSE(page->armEnabled());
  EXPECT_FALSE(page->releasing());
  EXPECT_EQ(page->inputMode(), QStringLiteral("normal"));
  // The late start does not change the page.
  ASSERT_TRUE(waitUntil([&] { return page->gravityStart()->isCompleted(); }));
  // Lets the code that waits for the start run on after its completion, which is when a late
  // result could still write to the page.
  spinFor(50ms);
  EXPECT_EQ(page->inputMode(), QStringLiteral("normal"));
  EXPECT_FALSE(page->gravityOperationId().has_value());

  // The next transition finds the start and stops its operation before holding.
  runTask(page->_enableArmHoldCurrent());
  const std::vector<JointSentRequest> starts = sentOf("start_gravity_compensation");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_GE(countOf("cancel_operation"), 1u);
  // The newest cancel is taken, because the release may already have sent one of its own; the
  // count above only asks for at least one.
  const ordered_json cancelled = sentOf("cancel_operation").back().params.at("operation_id");
  EXPECT_TRUE(simOperation(cancelled)->method == "start_gravity_compensation");
  // Any terminal state will do here, since the release came between the start and the cancel.
  EXPECT_TRUE(arm_sim::isTerminalState(simOperation(cancelled)->state));
  EXPECT_EQ(page->gravityStart(), nullptr);
  EXPECT_TRUE(page->armEnabled());
  // Later transitions do not stop it again.
  const std::size_t cancels = countOf("cancel_operation");
  runTask(page->_enableArmHoldCurrent());
  spinFor(50ms);
  EXPECT_EQ(countOf("cancel_operation"), cancels);
}

TEST_F(JointControlStateTest, AReleaseDuringAnEnableWins) {
  connect();
  openPage();
  // The reply comes 300 ms late, which leaves room for a release while the enable is still
  // waiting.
  arms.sim->delayReplies("enable_hold", 300ms);
  platform::detach(page->_enableArmHoldCurrent());
  // True right after the call: the transition marks itself busy before it first waits for
  // anything.
  EXPECT_TRUE(page->transitionBusy());
  ASSERT_TRUE(waitForSent("enable_hold"));
  runTask(page->_disableArmControls());
  EXPECT_FALSE(page->transitionBusy());
  // The enable's late success marks nothing.
  spinFor(500ms);
  // The 500 ms above outlast the 300 ms delay, so the late reply has arrived by now. Checked
  // earlier, this would hold even if the reply did enable the page.
  EXPECT_FALSE(page->armEnabled());
  EXPECT_FALSE(page->releasing());
  EXPECT_FALSE(page->transitionBusy());
}

TEST_F(JointControlStateTest, ZeroAndInitialPose) {
  connect();
  openPage();
  enable();
  // The pose commands take the coordinator that was current when the control was shown and do
  // nothing if it is no longer the page's own. Here it is kept to be passed in both cases.
  const core::ArmCommandCoordinatorPtr shown = coordinator();
  ASSERT_TRUE(page->_initPositionsRad().has_value());
  const auto advertised = *page->_initPositionsRad();
  const std::vector<double> initial(advertised.begin(), advertised.end());
  EXPECT_TRUE(near(initial, {0.0, -0.4, 0.8, 0.0, -0.4, 0.0})) << ordered_json(initial).dump();

  // Another coordinator than the one the control showed: nothing.
  page->_sendZeroPose(nullptr);
  spinFor(50ms);
  EXPECT_EQ(countOf("move_once"), 0u);

  page->_sendZeroPose(shown);
  // The sliders jump to the pose at once, before the request is seen and before the arm moves.
  EXPECT_TRUE(near(targets(), {0, 0, 0, 0, 0, 0}, 0.0));
  ASSERT_TRUE(waitForSent("move_once"));
  EXPECT_EQ(qOf(sentOf("move_once")[0]), std::vector<double>(6, 0.0));
  EXPECT_EQ(sentOf("move_once")[0].params.at("requirements"),
            (ordered_json{{"path", "JOINT"}, {"mode", 1}, {"speed_scale", 1.0}}));
  ASSERT_TRUE(simArrivedAt({0, 0, 0, 0, 0, 0}));
  // The move is followed to its end before the next one may start.
  ASSERT_TRUE(waitUntil([&] { return shown->activeTerminalOperation() == nullptr; }));

  // The second pose needs unlocked controls and the same coordinator. Checking both first shows a
  // failure here and not as a missing request later.
  ASSERT_TRUE(page->_controlsUnlocked()) << page->transitionBusy() << page->armEnabled();
  ASSERT_EQ(coordinator(), shown);
  page->_sendInitialPose(shown);
  EXPECT_TRUE(near(targets(), initial, 0.0));
  ASSERT_TRUE(waitForSent("move_once", 1));
  EXPECT_EQ(qOf(sentOf("move_once")[1]), initial);
  ASSERT_TRUE(simArrivedAt(initial));

  // Without advertised initial positions 初始 sends nothing.
  auto connection = *container().read(core::activeArmConnectionProvider);
  connection.initialJointPositionsRad = std::nullopt;
  // The connection is stored twice, by slot and by arm id. Both entries are replaced so that the
  // two agree that there are no initial positions.
  container().notifier(core::connectedArmsProvider)
      .set(container().read(core::connectedArmsProvider).with(connection.slot, connection));
  container().notifier(core::connectedArmInstancesProvider)
      .set(container().read(core::connectedArmInstancesProvider).with(connection.armId, connection));
  ASSERT_FALSE(page->_initPositionsRad().has_value());
  // The current coordinator is passed, so the missing positions are the only reason left for
  // sending nothing.
  page->_sendInitialPose(coordinator());
  spinFor(50ms);
  EXPECT_EQ(countOf("move_once"), 2u);
}

TEST_F(JointControlStateTest, GripperPositionsFromTheOpening) {
  // The simulator's tool and the page's configuration are set separately and have to agree, both
  // before connecting.
  simArm().setEndEffectorConfig(ordered_json{{"type", "gripper"}});
  core::DeviceConfig config;
  config.endEffectorType = core::EndEffectorType::gripper;
  config.gripperModel = core::GripperModel::standardParallel;
  setConfig(config);
  connect();
  openPage();
  EXPECT_TRUE(page->gripperFitted());
  enable();
  page->_onGripperSliderChanged(0.25);
  EXPECT_DOUBLE_EQ(page->gripperPercent(), 0.25);
  ASSERT_TRUE(waitForSent("set_gripper"));
  const double position = sentOf("set_gripper")[0].params.at("target_pos").get<double>();
  EXPECT_DOUBLE_EQ(position, config.gripperPercentToPosition(0.25));
  // Worked through: 2.2 - 2.19 * 0.25 = 1.6525. An opening of 0 gives 2.2 and an opening of 1
  // gives 0.01, so the position falls as the opening grows.
  EXPECT_NEAR(position, 2.2 - (2.2 - 0.01) * 0.25, 1e-12);
  ASSERT_TRUE(waitUntil([&] {
    const auto gripper = container().read(core::activeGripperStateProvider);
    return gripper && std::abs(gripper->position - position) < 1e-6;
  }));
  // Paused: nothing.
  page->_setSendingEnabled(false);
  page->_onGripperSliderChanged(0.75);
  spinFor(50ms);
  EXPECT_EQ(countOf("set_gripper"), 1u);
}

TEST_F(JointControlStateTest, ScrewdriverTurnsAtMostItsMaximumAndStopsWithinItsLimit) {
  simArm().setEndEffectorConfig(ordered_json{{"type", "screwdriver"}});
  core::DeviceConfig config;
  config.endEffectorType = core::EndEffectorType::screwdriver;
  // Below the page's starting speed of 2.0, so that the first two commands have to be cut to the
  // maximum.
  config.screwdriverConfig.maxVelocity = 1.5;
  setConfig(config);
  connect();
  openPage();
  EXPECT_TRUE(page->boundScrewdriverFitted());
  enable();
  // 2.0 at start, above the maximum 1.5: forward sends the maximum, reverse its negation.
  EXPECT_DOUBLE_EQ(page->screwdriverSpeed(), 2.0);
  runTask(page->_screwdriverForward());
  runTask(page->_screwdriverReverse());
  page->_setScrewdriverSpeed(1.0);
  runTask(page->_screwdriverForward());
  ASSERT_TRUE(waitUntil([&] { return countOf("set_screwdriver") == 3; }));
  std::vector<ordered_json> sentVelocities;
  for (const JointSentRequest& request : sentOf("set_screwdriver")) {
    EXPECT_EQ(request.params.at("enable"), true);
    sentVelocities.push_back(request.params.at("target_vel"));
  }
  // The maximum limits the size of the speed in both directions: 2.0 becomes 1.5 forward and -1.5
  // in reverse, while 1.0 lies below it and is sent as it is.
  EXPECT_EQ(sentVelocities, (std::vector<ordered_json>{1.5, -1.5, 1.0}));
  // Waits until the tool really turns, so that the stop below has something to stop.
  ASSERT_TRUE(waitUntil([&] {
    const auto tool = container().read(core::activeEndEffectorStateProvider);
    return tool && std::abs(tool->velocity - 1.0) < 1e-6;
  }));

  // Stop: waits for the device to finish within the 3 s limit.
  platform::Stopwatch watch;
  runTask(page->_screwdriverStop());
  // A stop that ran into its time limit would take at least that long, so a shorter time shows
  // that the device reported the end.
  EXPECT_LT(watch.elapsed(), core::kScrewdriverStopTimeout.get());
  const JointSentRequest stop = sentOf("set_screwdriver").back();
  EXPECT_EQ(stop.params.at("enable"), false);
  EXPECT_EQ(stop.params.at("target_vel"), 0.0);
  EXPECT_TRUE(waitUntil([&] {
    const auto tool = container().read(core::activeEndEffectorStateProvider);
    return tool && tool->velocity == 0.0;
  }));
}

TEST_F(JointControlStateTest, LeavingThePageInZeroGravityStopsItAndKeepsTheArmEnabled) {
  simArm().setEndEffectorConfig(ordered_json{{"type", "screwdriver"}});
  core::DeviceConfig config;
  config.endEffectorType = core::EndEffectorType::screwdriver;
  setConfig(config);
  connect();
  openPage();
  enable();
  runTask(page->_startGravityCompensation());
  ASSERT_TRUE(page->gravityOperationId().has_value());
  const ordered_json gravity = *page->gravityOperationId();
  // The owner, the coordinator and the operation id are copied before the page goes, because the
  // checks afterwards can no longer ask it.
  const QString owner = page->owner();
  const core::ArmCommandCoordinatorPtr held = coordinator();

  page->dispose();
  EXPECT_TRUE(page->disposing());
  EXPECT_FALSE(page->binding().has_value());
  EXPECT_FALSE(page->gravityOperationId().has_value());
  page.reset();  // the page is gone; the stop runs on
  ASSERT_TRUE(waitUntil([&] { return simOperation(gravity)->state == "CANCELED"; }));
  // Leaving stops the fitted screwdriver as well as gravity compensation.
  ASSERT_TRUE(waitForSent("set_screwdriver"));
  const JointSentRequest stop = sentOf("set_screwdriver").back();
  EXPECT_EQ(stop.params.at("enable"), false);
  EXPECT_EQ(stop.params.at("target_vel"), 0.0);
  EXPECT_EQ(sentOf("cancel_operation").back().params.at("operation_id"), gravity);
  // The owner is released: a command of the old tag still pending is cancelled; the arm holds.
  spinFor(100ms);
  EXPECT_FALSE(held->hasActiveOperation(owner));
  // Stopping gravity compensation must not release the arm: without a "disable" request the joints
  // stay enabled and hold.
  EXPECT_EQ(countOf("disable"), 0u);
  EXPECT_TRUE(simAllEnabled());
}

TEST_F(JointControlStateTest, LinkLossThenANewBinding) {
  connect();
  openPage();
  enable();
  // Sending is paused and the gripper set to 0.8 so that both differ from what a fresh binding
  // has. Otherwise a missing reset would go unseen.
  page->_setSendingEnabled(false);
  page->_onGripperSliderChanged(0.8);
  const std::int64_t transition = page->transition();

  // The link is gone (as a disconnect writes it).
  const core::ArmConnection connection = *container().read(core::activeArmConnectionProvider);
  {
    // The three writes that together mean the link is gone are grouped, and the batch ends with
    // this block, before the checks.
    platform::ProviderBatch batch(container());
    container().notifier(core::communicatorBySlotProvider)
        .set(container().read(core::communicatorBySlotProvider).without(connection.slot));
    container().notifier(core::communicatorByArmIdProvider)
        .set(container().read(core::communicatorByArmIdProvider).without(connection.armId));
    container().notifier(core::communicatorProvider).set(nullptr);
  }
  ASSERT_EQ(container().read(core::activeCommunicatorProvider), nullptr);
  // The count moves on at link loss, which is how a transition started under the old link can be
  // told from a current one.
  EXPECT_GT(page->transition(), transition);
  EXPECT_FALSE(page->armEnabled());
  EXPECT_TRUE(page->sendingEnabled());
  EXPECT_EQ(page->inputMode(), QStringLiteral("normal"));
  EXPECT_FALSE(page->_controlsUnlocked());
  EXPECT_DOUBLE_EQ(page->gripperPercent(), 0.8);  // kept until a new binding

  // A new runtime and a new link: a new binding with a new tag, everything reset, the targets
  // 0.0 until the arm's feedback is taken over.
  const QString oldOwner = page->owner();
  // What the page showed at one change signal. The values are copied, because the freshly reset
  // state lasts only until feedback is taken over and could not be read afterwards.
  struct Seen {
    QString owner;
    std::vector<double> targets;
    bool initialized;
    double gripper;
  };
  std::vector<Seen> seen;
  QObject::connect(page.get(), &JointControlScreenState::changed, [&] {
    seen.push_back(Seen{page->owner(), targets(), page->slidersInitialized(), page->gripperPercent()});
  });
  arms.disposeLinks();
  arms.sim->restartRuntime(0);
  connect();
  ASSERT_TRUE(waitUntil([&] { return page->owner() != oldOwner && page->slidersInitialized(); }));
  // The first snapshot under the new tag is the moment between binding and feedback: targets at
  // 0.0, sliders not yet initialised, the gripper back at 0.5 instead of 0.8.
  const auto firstOfNew = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.owner != oldOwner; });
  ASSERT_NE(firstOfNew, seen.end());
  EXPECT_EQ(firstOfNew->targets, std::vector<double>(6, 0.0));
  EXPECT_FALSE(firstOfNew->initialized);
  EXPECT_EQ(firstOfNew->gripper, 0.5);
  EXPECT_EQ(page->owner(), QStringLiteral("tessel_gui:manual_joint:%1").arg(JointControlScreenState::ownerSequence() - 1));
  EXPECT_FALSE(page->armEnabled());
  EXPECT_TRUE(page->sendingEnabled());
  EXPECT_TRUE(near(targets(), simJoints()));
  EXPECT_TRUE(page->_currentBinding().has_value());
  enable();
}

// Guards the work done per frame: the counters for captures and follow passes must stay still
// while the arm does, and go up when something real changes.
TEST_F(JointControlStateTest, AStillArmsFramesNeitherCaptureTheArmAgainNorFollowItAndAMovedArmIsFollowed) {
  connect();
  openPage();
  ASSERT_TRUE(near(targets(), simJoints()));
  const int captures = page->bindingCaptures();
  const int follows = page->feedbackFollowPasses();
  int frames = 0;
  const platform::Subscription frameWatch =
      container().listen(core::activeArmSessionStatusProvider, [&](const std::optional<core::ArmSessionStatus>&) { ++frames; });
  // At the 100 Hz set in SetUp, 40 frames are about 0.4 s of feedback, enough for work done on
  // each frame to show clearly in the counters.
  ASSERT_TRUE(waitUntil([&] { return frames >= 40; }));
  // Each frame wrote the status anew (its sequence number) and the joints (the same values).
  EXPECT_EQ(page->bindingCaptures(), captures) << "over " << frames << " frames of a still arm";
  EXPECT_EQ(page->feedbackFollowPasses(), follows) << "over " << frames << " frames of a still arm";
  EXPECT_TRUE(page->_currentBinding().has_value());

  // Moved by another hand while the page does not steer: the targets follow.
  auto moved = simArm().jointPositions();
  // The page was not enabled in this test, so its targets may follow the arm. 0.2 rad is far above
  // the 1e-3 tolerance of near(), so the wait cannot end on the old targets.
  moved[0] += 0.2;
  simArm().setJointPositions(moved);
  ASSERT_TRUE(waitUntil([&] { return near(targets(), simJoints()); }));
  EXPECT_GT(page->feedbackFollowPasses(), follows);
  // A status that changes beyond its frame clock (the stop no longer confirmed) checks the binding.
  arms.sim->setStopNeverConfirms(0, true);
  ASSERT_TRUE(waitUntil([&] { return page->bindingCaptures() > captures; }));
  // Has to be undone: TearDown waits for the arm's stop to be confirmed and would otherwise run
  // into its time limit.
  arms.sim->setStopNeverConfirms(0, false);
  EXPECT_TRUE(page->_currentBinding().has_value());
}

TEST_F(JointControlStateTest, TheSameErrorReasonTwiceShowsOneNotice) {
  connect();
  openPage();
  enable();
  // The controller refuses two gripper commands for the same reason.
  arms.sim->rejectRequests("set_gripper", "fault_active", 2);
  page->_sendGripperCommand(0.3);
  ASSERT_TRUE(waitUntil([&] { return notices.size() == 1; }));
  page->_sendGripperCommand(0.4);
  // Makes sure the second command really went out. Without this, a single notice could also mean
  // that there was only one refusal.
  ASSERT_TRUE(waitForSent("set_gripper", 1));
  spinFor(100ms);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], core::describeArmCommandError(QStringLiteral("fault_active")));
  // Another reason: a new notice.
  arms.sim->rejectRequests("set_gripper", "invalid_end_effector_target");
  page->_sendGripperCommand(0.5);
  ASSERT_TRUE(waitUntil([&] { return notices.size() == 2; }));
  // Notices are held back by comparing reasons, so a different reason gets through even though the
  // same command caused it.
  EXPECT_EQ(notices[1], core::describeArmCommandError(QStringLiteral("invalid_end_effector_target")));
}

}  // namespace

namespace {

TEST_F(JointControlStateTest, CustomEndEffectorCardCommandsTheMotor) {
  simArm().setEndEffectorConfig(ordered_json{{"type", "custom"}});
  core::DeviceConfig config;
  config.endEffectorType = core::EndEffectorType::custom4340;
  setConfig(config);
  connect();
  // The configuration is also recorded under the arm's serial number, in addition to the override
  // that serves the selected arm.
  container().notifier(core::robotDeviceConfigsProvider)->observeConfigForSerial(config, arms.serial(0));
  openPage();
  EXPECT_TRUE(page->showAllAxes());
  const auto card = page->customEndEffectorCard();
  ASSERT_TRUE(card.has_value());
  const core::ArmConnection connection = *container().read(core::activeArmConnectionProvider);
  // The key holds both the serial and the runtime id, so another arm or a restarted runtime gives
  // a different card.
  EXPECT_EQ(card->key, QStringLiteral("custom-eef-%1-%2").arg(connection.serial, connection.runtimeId));
  EXPECT_EQ(card->inputs.motorModel, QStringLiteral("DM4340"));
  EXPECT_TRUE(card->inputs.operational);
  EXPECT_TRUE(card->inputs.motorState.has_value());

  // The card's callbacks reach the arm under the custom end effector's own owner.
  const ordered_json answer = runTask(
      card->inputs.callbacks.send(ordered_json{{"type", "set_gripper_torque"}, {"target_tau", 0.2}, {"enable", true}}));
  ASSERT_TRUE(answer.at("operation_id").is_object());
  runTask(card->inputs.callbacks.stop());
  runTask(card->inputs.callbacks.zero());
  const std::vector<JointSentRequest> torques = sentOf("set_gripper_torque");
  // Sending, stopping and zeroing each give one request of the same method; they differ in their
  // parameters alone.
  ASSERT_EQ(torques.size(), 3u);
  EXPECT_EQ(torques[2].params, (ordered_json{{"target_tau", 0.0}, {"enable", false}, {"set_zero", true}}));

  // Paused: not operational.
  page->_setSendingEnabled(false);
  // The card is asked for again, because the one obtained earlier holds the inputs as they were
  // then.
  EXPECT_FALSE(page->customEndEffectorCard()->inputs.operational);
}

// The page in a window: the shell's way of making it, the state bound after the first frame, and a
// refused command shown once as a danger toast of "motion.command-notice".
TEST_F(JointControlStateTest, ThePageShowsCommandErrorsAsDangerToasts) {
  // The fixture's `page` stays null here; the state belongs to the screen widget, and TearDown
  // skips its page steps.
  connect();
  QWidget window;
  window.resize(900, 600);
  auto* layout = new QVBoxLayout(&window);
  auto* screen = new JointControlScreen(container(), nullptr, false);
  // Adding the screen to the layout makes it a child of the window, which would delete it at the
  // end of the test. Deleting it earlier, as below, takes it out of the window first.
  layout->addWidget(screen);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_TRUE(waitUntil([&] { return screen->state().binding().has_value() && screen->state().slidersInitialized(); }));
  EXPECT_EQ(screen->objectName(), QStringLiteral("screen.joints"));

  arms.sim->rejectRequests("enable_hold", "fault_active");
  runTask(screen->state()._enableArmHoldCurrent());
  EXPECT_FALSE(screen->state().armEnabled());
  ASSERT_TRUE(waitUntil([&] { return screen_test::shownToast(&window).has_value(); }));
  const screen_test::ShownToast toast = *screen_test::shownToast(&window);
  EXPECT_EQ(toast.message, core::describeArmCommandError(QStringLiteral("fault_active")));
  EXPECT_EQ(toast.tone, LumaverilTone::danger);
  // Only the prefix is fixed; what follows it differs from toast to toast.
  EXPECT_TRUE(toast.key.startsWith(QStringLiteral("motion.command-notice."))) << toast.key.toStdString();

  // Leaving the page lets go of the arm without disabling it.
  const QString owner = screen->state().owner();
  delete screen;
  spinFor(100ms);
  EXPECT_EQ(countOf("disable"), 0u);
  // The refused enable changed nothing on the arm, which came up enabled, so the joints must still
  // be enabled after the page has gone.
  EXPECT_TRUE(simAllEnabled());
  EXPECT_FALSE(coordinator()->hasActiveOperation(owner));
}

}  // namespace
