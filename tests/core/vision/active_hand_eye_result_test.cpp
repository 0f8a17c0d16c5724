// The applied hand-eye result of the selected arm against the simulated controller: the
// service's reading of the controller's reply, and the provider that the 3D view reads (no link
// without an address, a fresh fetch on invalidate, only the latest run published).

#include "core/services/vision/active_hand_eye_result_service.h"
#include "core/services/vision/hand_eye_calibration_service.h"

#include "core/providers/arm_state_providers.h"
#include "core/providers/arm_view_inputs_providers.h"
#include "platform/providers/provider_scope.h"
#include "tests/core/vision/vision_sim_fixture.h"

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;
using testing_support::runTask;
using testing_support::waitUntil;
using Json = nlohmann::ordered_json;

const QString kResultIp = QStringLiteral("127.0.0.1");

// Adds a calibration client to the simulated controller, so that a test can produce a real applied
// result and then see how the service and the provider read it back.
class ActiveHandEyeResultTest : public testing_support::VisionSimTest {
 public:
  void SetUp() override {
    // The base has to be set up first, because vision() is used right below.
    VisionSimTest::SetUp();
    calibration = std::make_shared<HandEyeCalibrationService>();
    // The three zero times take out the simulator's own pauses, so a test waits only for what it
    // measures.
    vision().calibration().setSampleInterval(0ms);
    vision().calibration().setMetricsInterval(0ms);
    vision().calibration().setStartupTime(0ms);
  }
  // A result solved and applied on the first arm through the calibration client.
  CalibrationResult applyNewResult() {
    // The first call brings up the runtime, a session and one sample, in that order; later calls
    // find the runtime running and only solve and apply again. The tests count on each call giving
    // a result with an id of its own.
    if (!vision().calibration().running()) {
      runTask(calibration->startRuntime(kResultIp, serial(0)));
      runTask(calibration->startSession(kResultIp, cameraId(0), QStringLiteral("p"), QStringLiteral("b")));
      EXPECT_TRUE(vision().calibration().injectSample(true));
    }
    runTask(calibration->solve(kResultIp));
    return runTask(calibration->applyResult(kResultIp));
  }
  // Counts the fetches the controller has logged, by the start of the event text. Tests use it to
  // see that a request was sent, or that none was.
  int activeRequests() {
    const QStringList events = vision().calibration().events();
    return static_cast<int>(std::count_if(events.begin(), events.end(), [](const QString& e) {
      return e.startsWith(QStringLiteral("control active_hand_eye_result"));
    }));
  }
  std::shared_ptr<HandEyeCalibrationService> calibration;
};

// Only an "ok" reply with a usable result gives a value. Every other row, from a malformed matrix
// to no reply at all, must end in an empty optional and not in an exception.
TEST_F(ActiveHandEyeResultTest, RepliesThatCountAndRepliesThatGiveNone) {
  // Shortens the request timeout while this test runs, so that the row without a reply ends after
  // about two seconds.
  platform::ScopedDurationOverride shortRequest(kRobotRequestTimeout, 2s);
  const Json identity = Json::array({Json::array({1, 0, 0, 0}), Json::array({0, 1, 0, 0}), Json::array({0, 0, 1, 0}),
                                     Json::array({0, 0, 0, 1})});
  // Makes an arrange step that replaces the controller's whole reply. Both lambdas hold the JSON
  // by value, because they run after replying() has returned.
  auto replying = [](Json reply) {
    return [reply](ActiveHandEyeResultTest& t) {
      t.sim->rewriteReplies("active_hand_eye_result", [reply](Json& r) { r = reply; });
    };
  };
  struct Case {
    const char* name;
    std::function<void(ActiveHandEyeResultTest&)> arrange;
    QString outcome;  // "r1 matrix 0", or "none"
  } cases[] = {
      {"bare result", replying({{"type", "active_hand_eye_result_ack"}, {"status", "ok"}, {"result", {{"resultId", "r1"}}}}),
       "r1 no-matrix 0"},
      {"full result",
       replying({{"type", "active_hand_eye_result_ack"},
                 {"status", "ok"},
                 {"result", {{"resultId", "r2"}, {"gripperToCameraMatrix", identity}, {"sampleCount", 9}}}}),
       "r2 matrix 9"},
      {"nothing applied", [](auto&) {}, "none"},
      {"another status",
       replying({{"type", "active_hand_eye_result_ack"}, {"status", "failed"}, {"result", {{"resultId", "r1"}}}}), "none"},
      {"null result", replying({{"type", "active_hand_eye_result_ack"}, {"status", "ok"}, {"result", nullptr}}), "none"},
      {"a result without id",
       replying({{"type", "active_hand_eye_result_ack"}, {"status", "ok"}, {"result", {{"sampleCount", 3}}}}), "none"},
      {"a malformed matrix",
       replying({{"type", "active_hand_eye_result_ack"},
                 {"status", "ok"},
                 {"result", {{"resultId", "r1"}, {"gripperToCameraMatrix", {1, 2, 3}}}}}),
       "none"},
      {"an error", [](auto& t) { t.sim->rejectRequests("active_hand_eye_result", "busy"); }, "none"},
      {"silence", [](auto& t) { t.sim->dropReplies("active_hand_eye_result"); }, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The simulator is started before arrange runs, since arrange changes the replies through sim.
    startSim(true);
    c.arrange(*this);
    ActiveHandEyeResultService service;
    const std::optional<CalibrationResult> result = runTask(service.fetchActiveResult(kResultIp, serial(0)), 20s);
    // Folds id, matrix and sample count into one string, so a row needs a single comparison. A
    // result that comes without a sample count shows 0.
    const QString outcome = result ? result->resultId + (result->gripperToCameraMatrix ? " matrix " : " no-matrix ") +
                                         QString::number(result->sampleCount)
                                   : QStringLiteral("none");
    EXPECT_EQ(outcome, c.outcome);
    // The service is still in scope here, so the link must have been closed by the fetch itself
    // and not by the service's destruction. The rows that fail are held to this too.
    EXPECT_TRUE(linksClosed());
  }
  // A controller that cannot be reached gives none as well.
  startSim(true);
  // Destroying the simulator just after its start leaves an address where nothing answers.
  sim.reset();
  // The temporary service lives until the end of the full expression, and so for as long as
  // runTask is waiting on it.
  EXPECT_FALSE(runTask(ActiveHandEyeResultService().fetchActiveResult(kResultIp, QStringLiteral("SN")), 30s));
}

TEST_F(ActiveHandEyeResultTest, ThePublishedResultFollowsTheSelectedArmAndInvalidation) {
  platform::ProviderScope scope;
  platform::ProviderContainer& container = scope.container();
  std::vector<std::optional<QString>> published;
  platform::Subscription listening = container.listen(
      activeHandEyeResultProvider, [&](const platform::AsyncValue<std::optional<CalibrationResult>>& value) {
        if (value.hasValue() && !value.isLoading()) published.push_back(value.value() ? std::optional(value.value()->resultId) : std::nullopt);
      });
  // True only for a finished value. A reload that still carries the previous value does not count,
  // and neither does a state without a value, so an error would show up as a timeout.
  auto settled = [&] {
    const auto value = container.read(activeHandEyeResultProvider);
    return value.hasValue() && !value.isLoading();
  };
  // No map, a blank address, a blank serial: none, and no link.
  ASSERT_TRUE(waitUntil(settled, 10s));
  for (const TextMap& map : {TextMap{{QStringLiteral("ip"), QStringLiteral("  ")}, {QStringLiteral("serial"), serial(0)}},
                             TextMap{{QStringLiteral("ip"), kResultIp}, {QStringLiteral("serial"), QString()}},
                             TextMap{{QStringLiteral("serial"), serial(0)}}}) {
    container.notifier(selectedRobotProvider).set(map);
    ASSERT_TRUE(waitUntil(settled, 10s));
    EXPECT_FALSE(container.read(activeHandEyeResultProvider).value());
  }
  // Checked once after the loop, which covers the start without a map and all three incomplete
  // maps together.
  EXPECT_EQ(activeRequests(), 0);
  EXPECT_EQ(sim->controlConnectionCount(), 0);

  // The arm, padded: nothing applied yet.
  container.notifier(selectedRobotProvider)
      .set(TextMap{{QStringLiteral("ip"), QStringLiteral(" 127.0.0.1 ")}, {QStringLiteral("serial"), serial(0) + ' '}});
  // Being settled is not enough: the empty value of the last map could still be standing before
  // the new fetch begins. The request count ties the value to this arm, and shows that the padded
  // address and serial were usable.
  ASSERT_TRUE(waitUntil([&] { return settled() && activeRequests() == 1; }, 20s));
  EXPECT_FALSE(container.read(activeHandEyeResultProvider).value());

  // Applied on the calibration page, then invalidated: the same arm's new result.
  const CalibrationResult first = applyNewResult();
  container.invalidate(activeHandEyeResultProvider);
  ASSERT_TRUE(waitUntil([&] {
    const auto value = container.read(activeHandEyeResultProvider);
    return settled() && value.value() && value.value()->resultId == first.resultId;
  }, 20s));
  // One request for selecting the arm and one for the invalidation; applying a result does not
  // cause a fetch of its own.
  EXPECT_EQ(activeRequests(), 2);
  EXPECT_TRUE(linksClosed());
}

TEST_F(ActiveHandEyeResultTest, ASlowReplyOfAnEarlierRunIsNotPublished) {
  platform::ProviderScope scope;
  platform::ProviderContainer& container = scope.container();
  const CalibrationResult first = applyNewResult();
  std::vector<std::optional<QString>> published;
  platform::Subscription listening = container.listen(
      activeHandEyeResultProvider, [&](const platform::AsyncValue<std::optional<CalibrationResult>>& value) {
        // Records finished values only, so a loading state that carries an older value adds no
        // entry.
        if (value.hasValue() && !value.isLoading()) published.push_back(value.value() ? std::optional(value.value()->resultId) : std::nullopt);
      });
  // The first run's reply (the first result) is held back; a second run asks after a new apply.
  sim->delayReplies("active_hand_eye_result", 1500ms);
  container.notifier(selectedRobotProvider).set(TextMap{{QStringLiteral("ip"), kResultIp}, {QStringLiteral("serial"), serial(0)}});
  // The first request must have reached the controller before the second result is applied;
  // otherwise there would be no earlier run to overtake.
  ASSERT_TRUE(waitUntil([&] { return activeRequests() == 1; }, 10s));
  const CalibrationResult second = applyNewResult();
  // Starts the second run while the first still waits for its delayed reply.
  container.invalidate(activeHandEyeResultProvider);
  (void)container.read(activeHandEyeResultProvider);
  ASSERT_TRUE(waitUntil([&] { return !published.empty(); }, 20s));
  EXPECT_EQ(published.back(), second.resultId);
  // The slow reply arrives and its link closes: nothing more is published.
  ASSERT_TRUE(linksClosed());
  // Leaves the event loop time to deliver a late value after the links have closed, so that a
  // wrong publication would be seen below.
  testing_support::spinFor(100ms);
  // Comparing the whole list shows that there was exactly one publication, not merely that the
  // last one was right.
  EXPECT_EQ(published, (std::vector<std::optional<QString>>{second.resultId}));
  EXPECT_EQ(container.read(activeHandEyeResultProvider).value()->resultId, second.resultId);
  // If both results had the same id, the checks above could not tell which run was published.
  EXPECT_NE(first.resultId, second.resultId);
}

}  // namespace
}  // namespace core
