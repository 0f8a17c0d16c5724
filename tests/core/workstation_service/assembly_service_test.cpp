// The assembly client against the workstation service peer over loopback: its addresses, its
// request bodies byte for byte, the replies of a session carried from segmentation to a plan the
// simulated arm reaches, and the readers' rules on replies the peer bends.

#include "core/services/workstation/assembly_service.h"

#include "core/communication/bounded_http.h"
#include "core/communication/io_errors.h"
#include "core/services/workstation/workstation_http.h"
#include "platform/text/errors.h"
#include "tests/core/workstation_service/workstation_service_fixture.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using testing_support::failureText;
using testing_support::reachable;
using testing_support::runTask;

const PoseMatrix kEef{{1.0, 0.0, 0.0, 0.25}, {0.0, 1.0, 0.0, 0.0}, {0.0, 0.0, 1.0, 0.3}, {0.0, 0.0, 0.0, 1.0}};
// The tool pointing down at a place beside the table.
const PoseMatrix kOverride{{0.0, -1.0, 0.0, 0.2}, {0.0, 0.0, 1.0, 0.2}, {-1.0, 0.0, 0.0, 0.08}, {0.0, 0.0, 0.0, 1.0}};

// GoogleTest builds a new fixture object for each test, so the client that one test disposes of is
// not the client the others use.
class AssemblyServiceTest : public testing_support::WorkstationServiceTest {
 protected:
  // Base classes are constructed before members, so directClient() can rely on what the base
  // fixture's constructor has set up.
  AssemblyService service{directClient()};
};

// The bases fail for different reasons: no scheme, a scheme other than HTTP, user information, a
// query, a fragment, and nothing at all. A new operation of the client belongs in the inner list,
// so that it is held to the same address rule.
TEST_F(AssemblyServiceTest, AnInvalidAddressFailsEveryOperationBeforeAnythingIsSent) {
  for (const char* base : {"127.0.0.1:8893", "ftp://127.0.0.1:8893", "http://u:p@127.0.0.1:8893",
                           "http://127.0.0.1:8893?x=1", "http://127.0.0.1:8893#f", ""}) {
    SCOPED_TRACE(base);
    const QString b = QString::fromUtf8(base);
    // A braced list is evaluated left to right, so the five operations run one after another for
    // each base. Reducing each to text lets one comparison serve calls whose result types differ.
    for (const QString& outcome :
         {failureText(service.fetchHealth(b)), failureText(service.listParts(b)),
          failureText(service.listProcesses(b, QStringLiteral("gear_housing"))),
          failureText(service.estimatePose(b, QStringLiteral("s"), QStringLiteral("gear_housing"), 1)),
          failureText(service.planProcess(b, QStringLiteral("s"), QStringLiteral("gear_housing"),
                                          QStringLiteral("gear_housing_insert"), kEef, kOverride))}) {
      EXPECT_EQ(outcome, QStringLiteral("装配服务地址无效"));
    }
  }
  EXPECT_TRUE(sim->requests().empty());
}

TEST_F(AssemblyServiceTest, HealthAndCatalogs) {
  // The address carries a leading space and a trailing slash on purpose: the client has to accept
  // it as a person might type it and still reach the health path.
  const AssemblyServiceHealth health = runTask(service.fetchHealth(QStringLiteral(" ") + baseUrl() + QStringLiteral("/")));
  EXPECT_TRUE(health.ok);
  EXPECT_EQ(health.status, "ready");
  EXPECT_EQ(health.partCount, 2);
  EXPECT_EQ(health.processCount, 3);
  EXPECT_EQ(health.supportedCameraSources, QStringList{"wrist"});
  EXPECT_TRUE(health.assemblyPlannerReady);
  EXPECT_EQ(health.open3dReady, true);

  const AssemblyPartsCatalog parts = runTask(service.listParts(baseUrl()));
  // ASSERT rather than EXPECT, because the lines below index into the list and would read past its
  // end if it were short. The same holds for the other size and has_value() checks that come
  // before an access.
  ASSERT_EQ(parts.parts.size(), 2u);
  EXPECT_EQ(parts.partCount, 2);
  EXPECT_EQ(parts.parts[0].partId, "gear_housing");
  EXPECT_EQ(parts.parts[0].displayName, "齿轮壳体");
  EXPECT_EQ(parts.parts[0].graspFrames.size(), 2u);
  EXPECT_EQ(parts.parts[0].graspFrames[0].eefPoseInObject.matrix.size(), 4u);
  EXPECT_DOUBLE_EQ(parts.parts[0].collisionPaddingMm, 3.0);
  // The part's model is a file the service wrote.
  ASSERT_TRUE(parts.parts[0].modelCloudPath.has_value());
  // The peer runs on this machine, so the path in its reply can be checked directly on the local
  // disk.
  EXPECT_TRUE(QFile::exists(*parts.parts[0].modelCloudPath));

  struct Case {
    // Absent and empty are different requests: std::nullopt sends no query and lists the processes
    // of both parts, while an empty text sends "partId=" and matches none.
    std::optional<QString> partId;
    // The query is compared in its encoded form. In "a b&c=d+e/f" the space becomes %20, & %26, =
    // %3D, + %2B and / %2F; left bare, the & would end the value at "a b" and start a second
    // parameter.
    const char* query;
    std::size_t processes;
  } cases[] = {
      {std::nullopt, "", 3},
      {QStringLiteral("gear_housing"), "partId=gear_housing", 2},
      {QStringLiteral("bracket_l"), "partId=bracket_l", 1},
      {QStringLiteral("a b&c=d+e/f"), "partId=a%20b%26c%3Dd%2Be%2Ff", 0},
      {QString(), "partId=", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Clearing here makes requests()[0] this case's own request and lets the count of one show
    // that a listing costs a single request.
    sim->clearRequests();
    const AssemblyProcessesCatalog catalog = runTask(service.listProcesses(baseUrl(), c.partId));
    EXPECT_EQ(catalog.processes.size(), c.processes);
    ASSERT_EQ(sim->requests().size(), 1u);
    EXPECT_EQ(sim->requests()[0].path, "/api/assembly/processes");
    EXPECT_EQ(sim->requests()[0].query.toStdString(), c.query);
  }
}

// The expected bodies are whole strings, so key order, spacing, nulls and the way numbers are
// written are all part of what is checked. Reordering the fields in the client fails this test
// even though the JSON would mean the same.
TEST_F(AssemblyServiceTest, RequestBodiesByteForByte) {
  const std::string session = seedSegmentedSession();
  const QString id = QString::fromStdString(session);
  runTask(service.estimatePose(baseUrl(), id, QStringLiteral("gear_housing"), 3));
  // The three plan calls add one optional pose at a time: none, the current pose, then the current
  // pose and the place pose. The checks below index the recorded plans in this order.
  runTask(service.planProcess(baseUrl(), id, QStringLiteral("gear_housing"), QStringLiteral("gear_housing_insert"),
                              std::nullopt, std::nullopt));
  runTask(service.planProcess(baseUrl(), id, QStringLiteral("gear_housing"), QStringLiteral("gear_housing_insert"), kEef,
                              std::nullopt));
  runTask(service.planProcess(baseUrl(), id, QStringLiteral("gear_housing"), QStringLiteral("gear_housing_insert"), kEef,
                              kOverride));
  // Picking the requests by path keeps those of other endpoints out of the counts and indexes.
  const auto estimates = requestsTo(QStringLiteral("/api/assembly/estimate-pose"));
  const auto plans = requestsTo(QStringLiteral("/api/assembly/plan-process"));
  ASSERT_EQ(estimates.size(), 1u);
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_EQ(estimates[0].header("Content-Type"), "application/json");
  // The call passes only session, part and rank; autoSelectCluster, cameraSource and detectionMode
  // are filled in by the client. An unset detectionMode is written as null, not left out.
  EXPECT_EQ(estimates[0].body.toStdString(),
            R"({"sessionId":")" + session +
                R"(","partId":"gear_housing","clusterRank":3,"autoSelectCluster":true,"cameraSource":"wrist","detectionMode":null})");
  // The body puts processId before partId although planProcess takes the part first. Both are
  // plain texts, so swapped arguments would compile, and this comparison is what would show them.
  // The closing brace is left off so that the poses can be appended.
  const std::string head = R"({"sessionId":")" + session +
                           R"(","processId":"gear_housing_insert","partId":"gear_housing","cameraSource":"wrist")";
  // Whole values keep their decimal point: 1.0 and 0.0 are expected, not 1 and 0.
  const std::string eef = R"("currentEefPose":{"matrix":[[1.0,0.0,0.0,0.25],[0.0,1.0,0.0,0.0],[0.0,0.0,1.0,0.3],[0.0,0.0,0.0,1.0]]})";
  const std::string place =
      R"("placePoseOverride":{"matrix":[[0.0,-1.0,0.0,0.2],[0.0,0.0,1.0,0.2],[-1.0,0.0,0.0,0.08],[0.0,0.0,0.0,1.0]]})";
  // Unlike detectionMode in the estimate, a pose that is not given leaves its key out altogether:
  // the first plan is the head and a closing brace, with no null entries.
  EXPECT_EQ(plans[0].body.toStdString(), head + "}");
  EXPECT_EQ(plans[1].body.toStdString(), head + "," + eef + "}");
  EXPECT_EQ(plans[2].body.toStdString(), head + "," + eef + "," + place + "}");
}

// One session is carried through the whole test, so the steps depend on their order: segmentation,
// estimate, a plan with insertion, a plan with a given place pose, and last the plan for an arm
// that can reach nothing.
TEST_F(AssemblyServiceTest, ASegmentedSessionGoesOnToAPlanTheArmReaches) {
  const QString session = QString::fromStdString(seedSegmentedSession());
  // Rank 3 is the spacer ring: the service picks the part's own cluster (rank 1) instead.
  const AssemblyPoseEstimateResult estimate =
      runTask(service.estimatePose(baseUrl(), session, QStringLiteral("gear_housing"), 3));
  EXPECT_EQ(estimate.sessionId, session);
  EXPECT_TRUE(estimate.autoSelectedCluster);
  // The result keeps both ranks, so a caller can tell that the cluster was changed: 3 was asked
  // for, 1 was used, and autoSelectedCluster is set.
  EXPECT_EQ(estimate.clusterRank, 1);
  EXPECT_EQ(estimate.requestedClusterRank, 3);
  EXPECT_EQ(estimate.poseSource, "icp_refined");
  EXPECT_EQ(estimate.poseFallback, std::nullopt);
  EXPECT_NEAR(estimate.fitness, 0.934, 1e-9);
  EXPECT_EQ(estimate.part.partId, "gear_housing");
  ASSERT_EQ(estimate.objectPose.translationXyz.size(), 3u);
  // The x and y expected here are fixed by the scene that seedSegmentedSession() lays out; a
  // change to that scene has to be carried over to these numbers.
  EXPECT_NEAR(estimate.objectPose.translationXyz[0], 0.30, 1e-9);
  EXPECT_NEAR(estimate.objectPose.translationXyz[1], 0.06, 1e-9);
  ASSERT_TRUE(estimate.alignedModelPath.has_value());
  EXPECT_TRUE(QFile::exists(*estimate.alignedModelPath));

  const AssemblyProcessPlanResult plan =
      runTask(service.planProcess(baseUrl(), estimate.sessionId, QStringLiteral("gear_housing"),
                                  QStringLiteral("gear_housing_insert"), kEef, std::nullopt));
  EXPECT_FALSE(plan.placePoseOverrideApplied);
  EXPECT_EQ(plan.process.processId, "gear_housing_insert");
  EXPECT_DOUBLE_EQ(plan.process.insertionDistanceMm, 20.0);
  EXPECT_EQ(plan.alternativePlans.size(), 4u);
  ASSERT_TRUE(plan.selectedPlan.has_value());
  const AssemblyPlanCandidate& selected = *plan.selectedPlan;
  EXPECT_EQ(selected.ikReachable, true);
  EXPECT_TRUE(selected.accepted);
  EXPECT_GE(selected.gripperWidthMm, 20.0);
  EXPECT_LE(selected.gripperWidthMm, 80.0);
  // The insertion pose is optional and is dereferenced in the list below, so the test has to stop
  // here if it is missing.
  ASSERT_TRUE(selected.insertionPose.has_value());
  // The list holds addresses, so the poses are checked in place without being copied. They are
  // valid as long as plan lives, since selected refers into it.
  for (const AssemblyPoseInfo* pose : {&selected.pregraspPose, &selected.graspPose, &selected.liftPose,
                                       &selected.preplacePose, &selected.placePose, &*selected.insertionPose,
                                       &selected.retreatPose}) {
    EXPECT_TRUE(reachable(*pose));
  }
  // The pre-grasp pose stands the process's distance above the grasp.
  EXPECT_NEAR(selected.pregraspPose.translationXyz[2] - selected.graspPose.translationXyz[2], 0.060, 1e-9);

  // A recorded place pose is taken as the place pose; a process without insertion has none.
  const AssemblyProcessPlanResult placed =
      runTask(service.planProcess(baseUrl(), estimate.sessionId, QStringLiteral("gear_housing"),
                                  QStringLiteral("gear_housing_stage"), std::nullopt, kOverride));
  EXPECT_TRUE(placed.placePoseOverrideApplied);
  ASSERT_TRUE(placed.selectedPlan.has_value());
  // The comparison is exact, not within a tolerance: the matrix has to come back from the trip
  // through JSON with the very numbers that were sent.
  EXPECT_EQ(placed.selectedPlan->placePose.matrix, kOverride);
  EXPECT_FALSE(placed.selectedPlan->insertionPose.has_value());

  // Nothing reachable: a plan without a selected candidate, every candidate's reasons counted.
  ASSERT_EQ(sim->execute(QStringLiteral("assembly unreachable on")), QStringLiteral("ok"));
  // The estimate was made before the switch was turned on, so only planning meets the unreachable
  // arm. The call itself succeeds: finding no plan is a result for the caller to look at, not an
  // exception.
  const AssemblyProcessPlanResult none =
      runTask(service.planProcess(baseUrl(), estimate.sessionId, QStringLiteral("gear_housing"),
                                  QStringLiteral("gear_housing_insert"), kEef, std::nullopt));
  EXPECT_FALSE(none.selectedPlan.has_value());
  // The summary is a list of reason and count pairs. One entry means that reachability was the
  // only reason given; the count is at least 4, in line with the four alternatives of the first
  // plan.
  ASSERT_EQ(none.rejectSummary.size(), 1u);
  EXPECT_EQ(none.rejectSummary[0].first, "ik_unreachable");
  EXPECT_GE(none.rejectSummary[0].second, 4);
}

// On an error status the service's own message is shown if it sent one, otherwise the client's
// text with the status number. On a success status the body has to be valid UTF-8 and a JSON
// object, or the reply counts as malformed.
TEST_F(AssemblyServiceTest, StatusAndBodyFailures) {
  const QString path = QStringLiteral("/api/assembly/parts");
  struct Case {
    // A command for the peer: the kind of fault, then its arguments. In "status 500" the rest of
    // the line is the message sent in the reply, unless an option asks for no message or no body.
    const char* fault;
    const char* outcome;
  } cases[] = {
      {"status 500 没有可用的工件资产", "没有可用的工件资产"},
      {"status 500 --no-message", "装配服务请求失败: HTTP 500"},
      {"status 503 --no-body", "装配服务请求失败: HTTP 503"},
      {"status 404 --no-message", "装配服务请求失败: HTTP 404"},
      {"list", "装配服务返回了非法响应"},
      {"not-json", "装配服务返回了非法响应"},
      {"invalid-utf8", "装配服务返回了非法响应"},
      {"set message null", "ok"},  // a 2xx reply's "message" means nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Faults stay on until they are cleared; without this, a case would also meet the faults of
    // the cases before it.
    sim->clearAllFaults();
    fault(path, QString::fromUtf8(c.fault));
    EXPECT_EQ(failureText(service.listParts(baseUrl())).toStdString(), c.outcome);
  }
  sim->clearAllFaults();
  // The limit is inclusive: 2097152 bytes, 2 * 1024 * 1024, are still read and parsed, and a
  // single byte more is refused. Both sides are tested so that an off-by-one in the comparison
  // shows.
  fault(path, QStringLiteral("bytes 2097152"));
  EXPECT_EQ(runTask(service.listParts(baseUrl())).parts.size(), 2u);
  sim->clearAllFaults();
  fault(path, QStringLiteral("bytes 2097153"));
  // The size limit and the dropped connection have exception types of their own, so they are
  // checked by type and not by message as in the table.
  EXPECT_THROW(runTask(service.listParts(baseUrl())), HttpResponseLimitException);
  sim->clearAllFaults();
  fault(path, QStringLiteral("drop"));
  EXPECT_THROW(runTask(service.listParts(baseUrl())), HttpTransportException);
}

TEST_F(AssemblyServiceTest, RepliesTheReadersRefuseOrBend) {
  const QString session = QString::fromStdString(seedSegmentedSession());
  const QString health = QStringLiteral("/api/point-cloud-grasp/health");
  const QString estimate = QStringLiteral("/api/assembly/estimate-pose");
  const QString plan = QStringLiteral("/api/assembly/plan-process");
  // Runs before any fault is set, so the session already holds an estimate from an unbent exchange
  // when the plan cases use it.
  runTask(service.estimatePose(baseUrl(), session, QStringLiteral("gear_housing"), 1));
  // These helpers capture by reference and are called only inside this test, while the session and
  // the client are alive. Each call sends a new request, so it meets the faults set at that
  // moment.
  const auto fetchHealth = [&] { return runTask(service.fetchHealth(baseUrl())); };
  const auto fetchEstimate = [&] {
    return runTask(service.estimatePose(baseUrl(), session, QStringLiteral("gear_housing"), 1));
  };
  const auto fetchPlan = [&] {
    return runTask(service.planProcess(baseUrl(), session, QStringLiteral("gear_housing"),
                                       QStringLiteral("gear_housing_insert"), kEef, std::nullopt));
  };
  struct Case {
    const char* name;
    QString path;
    // Applied in the order listed, all on the case's path. A dotted name reaches into the reply,
    // as in "missing part.collisionPaddingMm".
    std::vector<const char*> faults;
    std::function<void()> check;  // runs the request and looks at the outcome
  };
  // Builds a check that passes only on a FormatException with exactly this message. An exception
  // of another type is not caught here and fails the test. The message names the field, so the
  // cases also pin which field is reported: with "part" missing it is collisionPaddingMm, the
  // number the part cannot do without.
  const auto failsWith = [](auto fetch, const char* message) {
    return [fetch, message] {
      try {
        fetch();
        ADD_FAILURE() << "read without failure";
      } catch (const platform::FormatException& error) {
        EXPECT_STREQ(error.what(), message);
      }
    };
  };
  // For a value of the wrong JSON kind, such as a list where an object belongs. The readers report
  // this as a TypeError, apart from the FormatException for a field that is missing or cannot be
  // read.
  const auto typeError = [](auto fetch) { return [fetch] { EXPECT_THROW(fetch(), platform::TypeError); }; };
  // Numbers are read leniently, within limits: for a whole number, 2.9 is cut to 2 and the text
  // "2" is accepted, but the text "2.0" is refused. With two fields missing, the reader's order
  // decides the name, not the order of the faults: processCount is removed first, yet partCount is
  // reported. Poses in the estimate and the selected plan are held to stricter rules than those of
  // the alternatives.
  const Case cases[] = {
      {"whole number truncated", health, {"set partCount 2.9"}, [&] { EXPECT_EQ(fetchHealth().partCount, 2); }},
      {"whole number as text", health, {"set partCount \"2\""}, [&] { EXPECT_EQ(fetchHealth().partCount, 2); }},
      {"whole number as a decimal text", health, {"set partCount \"2.0\""}, failsWith(fetchHealth, "缺少或非法字段: partCount")},
      {"the first missing count names the failure", health, {"missing processCount", "missing partCount"},
       failsWith(fetchHealth, "缺少或非法字段: partCount")},
      {"a health without anything but counts", health, {"set ok \"true\"", "missing status"},
       [&] {
         // The text "true" is not taken for the flag, so ok reads as false, and a missing status
         // becomes "unknown". Only the counts are required of a health reply.
         const AssemblyServiceHealth h = fetchHealth();
         EXPECT_FALSE(h.ok);
         EXPECT_EQ(h.status, "unknown");
       }},
      {"requested rank falls back to the rank", estimate, {"missing requestedClusterRank"},
       [&] {
         // Here the service left the requested rank out, so the rank used stands in for it. The
         // next case shows that this covers absence only: a value that is present but unreadable
         // is refused.
         const AssemblyPoseEstimateResult e = fetchEstimate();
         EXPECT_EQ(e.requestedClusterRank, e.clusterRank);
       }},
      {"a bad requested rank is named so", estimate, {"set requestedClusterRank \"first\""},
       failsWith(fetchEstimate, "缺少或非法字段: requestedClusterRank")},
      {"fitness as text", estimate, {"set fitness \"0.5\""}, [&] { EXPECT_DOUBLE_EQ(fetchEstimate().fitness, 0.5); }},
      {"fitness not a number", estimate, {"set fitness \"high\""}, failsWith(fetchEstimate, "缺少或非法字段: fitness")},
      {"fitness NaN", estimate, {"set fitness \"NaN\""}, failsWith(fetchEstimate, "缺少或非法字段: fitness")},
      {"no part", estimate, {"missing part"}, failsWith(fetchEstimate, "缺少或非法字段: collisionPaddingMm")},
      {"part without padding", estimate, {"missing part.collisionPaddingMm"},
       failsWith(fetchEstimate, "缺少或非法字段: collisionPaddingMm")},
      {"part of the wrong kind", estimate, {"set part []"}, typeError(fetchEstimate)},
      {"pose of the wrong kind", estimate, {"set objectPose \"pose\""}, typeError(fetchEstimate)},
      // The estimated pose chooses the cluster a review estimates in: it is read as a pose the arm
      // is sent to, with a translation of three numbers, or the estimate is refused.
      {"pose null", estimate, {"set objectPose null"}, failsWith(fetchEstimate, "缺少或非法字段: objectPose")},
      {"matrix of three rows", estimate, {"set objectPose.matrix [[1,0,0,0],[0,1,0,0],[0,0,1,0]]"},
       failsWith(fetchEstimate, "缺少或非法字段: objectPose")},
      {"translation with texts", estimate, {"set objectPose.translationXyz [\"0.25\",\"abc\",null]"},
       failsWith(fetchEstimate, "缺少或非法字段: objectPose")},
      {"translation of no numbers", estimate, {"set objectPose.translationXyz [null,\"n/a\",true]"},
       failsWith(fetchEstimate, "缺少或非法字段: objectPose")},
      {"translation of two numbers", estimate, {"set objectPose.translationXyz [0.3,0.06]"},
       failsWith(fetchEstimate, "缺少或非法字段: objectPose")},
      {"translation as numeric texts", estimate, {"set objectPose.translationXyz [\"0.25\",\"0.5\",\"1e-1\"]"},
       [&] { EXPECT_EQ(fetchEstimate().objectPose.translationXyz, (std::vector<double>{0.25, 0.5, 0.1})); }},
      {"a rotation of zeros", estimate, {"set objectPose.matrix [[0,0,0,0.3],[0,0,0,0.06],[0,0,0,0.025],[0,0,0,1]]"},
       failsWith(fetchEstimate, "缺少或非法字段: objectPose")},
      {"numbers as text", estimate, {"text-numbers"},
       [&] {
         // Here the numbers of the reply arrive as texts; the rank, the fitness and the matrix
         // entries must still come out as numbers. matrix[0][3] is the x of the translation.
         const AssemblyPoseEstimateResult e = fetchEstimate();
         EXPECT_EQ(e.clusterRank, 1);
         EXPECT_NEAR(e.fitness, 0.934, 1e-12);
         EXPECT_NEAR(e.objectPose.matrix[0][3], 0.30, 1e-12);
       }},
      {"plan without process", plan, {"missing process"}, failsWith(fetchPlan, "缺少或非法字段: pregraspDistanceMm")},
      {"process missing two distances", plan, {"missing process.insertionDistanceMm", "missing process.liftDistanceMm"},
       failsWith(fetchPlan, "缺少或非法字段: liftDistanceMm")},
      {"plan without part", plan, {"missing part"}, failsWith(fetchPlan, "缺少或非法字段: collisionPaddingMm")},
      {"plan without selected plan", plan, {"missing selectedPlan"},
       [&] { EXPECT_FALSE(fetchPlan().selectedPlan.has_value()); }},
      {"selected plan not an object", plan, {"set selectedPlan \"best\""},
       [&] { EXPECT_FALSE(fetchPlan().selectedPlan.has_value()); }},
      {"selected plan without width", plan, {"missing selectedPlan.gripperWidthMm"},
       failsWith(fetchPlan, "缺少或非法字段: gripperWidthMm")},
      {"an alternative without score", plan, {"missing alternativePlans.score"}, failsWith(fetchPlan, "缺少或非法字段: score")},
      {"a reject count that is no number", plan, {"set rejectSummary {\"ik_unreachable\":\"many\"}"},
       failsWith(fetchPlan, "缺少或非法字段: ik_unreachable")},
      {"insertion pose of another kind", plan, {"set selectedPlan.insertionPose \"none\""},
       [&] { EXPECT_FALSE(fetchPlan().selectedPlan->insertionPose.has_value()); }},
      {"place pose of another kind", plan, {"set selectedPlan.placePose \"none\""}, typeError(fetchPlan)},
      // A pose the arm is sent to: every entry of the first three rows a finite number, or the plan
      // is refused with the pose named.
      {"a grasp pose entry null", plan,
       {"set selectedPlan.graspPose.matrix [[1,0,0,null],[0,1,0,0],[0,0,1,0.2],[0,0,0,1]]"},
       failsWith(fetchPlan, "缺少或非法字段: graspPose")},
      {"a pregrasp pose entry not a number", plan,
       {"set selectedPlan.pregraspPose.matrix [[1,0,0,0.3],[0,1,0,\"n/a\"],[0,0,1,0.2],[0,0,0,1]]"},
       failsWith(fetchPlan, "缺少或非法字段: pregraspPose")},
      {"a lift pose entry a flag", plan,
       {"set selectedPlan.liftPose.matrix [[true,0,0,0.3],[0,1,0,0],[0,0,1,0.2],[0,0,0,1]]"},
       failsWith(fetchPlan, "缺少或非法字段: liftPose")},
      {"a place pose row of three", plan, {"set selectedPlan.placePose.matrix [[1,0,0,0.3],[0,1,0],[0,0,1,0.2],[0,0,0,1]]"},
       failsWith(fetchPlan, "缺少或非法字段: placePose")},
      {"a preplace pose of three rows", plan, {"set selectedPlan.preplacePose.matrix [[1,0,0,0.3],[0,1,0,0],[0,0,1,0.2]]"},
       failsWith(fetchPlan, "缺少或非法字段: preplacePose")},
      {"an insertion pose entry NaN", plan,
       {"set selectedPlan.insertionPose.matrix [[1,0,0,0.3],[0,1,0,0],[0,0,1,\"NaN\"],[0,0,0,1]]"},
       failsWith(fetchPlan, "缺少或非法字段: insertionPose")},
      {"no retreat pose", plan, {"missing selectedPlan.retreatPose"}, failsWith(fetchPlan, "缺少或非法字段: retreatPose")},
      // A rotation part that is no rotation: all zero (a half turn about z once converted), or
      // mirrored.
      {"a pregrasp rotation of zeros", plan,
       {"set selectedPlan.pregraspPose.matrix [[0,0,0,0.3],[0,0,0,0],[0,0,0,0.2],[0,0,0,1]]"},
       failsWith(fetchPlan, "缺少或非法字段: pregraspPose")},
      {"a mirrored retreat rotation", plan,
       {"set selectedPlan.retreatPose.matrix [[1,0,0,0.3],[0,1,0,0],[0,0,-1,0.2],[0,0,0,1]]"},
       failsWith(fetchPlan, "缺少或非法字段: retreatPose")},
      // An alternative without usable poses is itself unusable; the reply stands on its selected plan.
      {"an alternative whose grasp pose is null", plan, {"set alternativePlans.graspPose null"},
       [&] {
         // A fault on alternativePlans.graspPose changes each entry of the list, which is why the
         // loop expects the same mark on all of them. The selected plan is untouched and has no
         // unusablePose.
         const AssemblyProcessPlanResult p = fetchPlan();
         ASSERT_TRUE(p.selectedPlan.has_value());
         EXPECT_EQ(p.selectedPlan->unusablePose, std::nullopt);
         ASSERT_FALSE(p.alternativePlans.empty());
         for (const AssemblyPlanCandidate& alternative : p.alternativePlans) {
           EXPECT_EQ(alternative.unusablePose, QStringLiteral("graspPose"));
           // A pose that could not be read is left with an empty matrix, so code that uses an
           // alternative has to look at unusablePose before it indexes one.
           EXPECT_TRUE(alternative.graspPose.matrix.empty());
         }
       }},
      {"a rejected alternative that carries no poses", plan,
       {"set alternativePlans [{\"graspFrameLabel\":\"侧向\",\"symmetryDeg\":0,\"accepted\":false,\"score\":0,"
        "\"ikReachable\":false,\"gripperWidthMm\":40}]"},
       [&] {
         // With every pose absent, graspPose is the one named. The missing insertion pose is no
         // fault in itself, because a process may have none.
         const AssemblyProcessPlanResult p = fetchPlan();
         ASSERT_TRUE(p.selectedPlan.has_value());
         ASSERT_EQ(p.alternativePlans.size(), 1u);
         EXPECT_EQ(p.alternativePlans[0].unusablePose, QStringLiteral("graspPose"));
         EXPECT_EQ(p.alternativePlans[0].insertionPose, std::nullopt);
       }},
      {"an alternative whose place pose is text", plan, {"set alternativePlans.placePose \"none\""},
       [&] { EXPECT_EQ(fetchPlan().alternativePlans.at(0).unusablePose, QStringLiteral("placePose")); }},
      {"an alternative whose retreat rotation is none", plan,
       {"set alternativePlans.retreatPose.matrix [[0,0,0,0.3],[0,0,0,0],[0,0,0,0.2],[0,0,0,1]]"},
       [&] { EXPECT_EQ(fetchPlan().alternativePlans.at(0).unusablePose, QStringLiteral("retreatPose")); }},
      {"the grasp point is drawn, not driven to", plan, {"set selectedPlan.graspPointPose.matrix [[null]]"},
       [&] { EXPECT_TRUE(fetchPlan().selectedPlan->graspPointPose.matrix.empty()); }},
      {"all numbers as text", plan, {"text-numbers"},
       [&] {
         // The same leniency holds for a plan: a selected plan whose numbers are texts keeps its
         // full four-row matrix and is not refused.
         const AssemblyProcessPlanResult p = fetchPlan();
         ASSERT_TRUE(p.selectedPlan.has_value());
         EXPECT_EQ(p.selectedPlan->graspPose.matrix.size(), 4u);
         EXPECT_DOUBLE_EQ(p.process.insertionDistanceMm, 20.0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim->clearAllFaults();
    // The faults are set before the check sends its request; the other way round, the check would
    // see an unbent reply.
    for (const char* f : c.faults) fault(c.path, QString::fromUtf8(f));
    c.check();
  }
}

TEST_F(AssemblyServiceTest, AfterDisposeNothingIsSent) {
  // The address used next is valid and the peer is still listening, so the failure comes from the
  // disposed client alone. Callers see the same exception type as for a dropped connection.
  service.dispose();
  EXPECT_THROW(runTask(service.listParts(baseUrl())), HttpTransportException);
  EXPECT_TRUE(sim->requests().empty());
}

}  // namespace
}  // namespace core
