// The point-cloud grasp client against the workstation service peer over loopback: the address
// rules, the status and reply mapping, the readers of every reply, the request bodies and the
// reply size limit. Scans take their pictures from the capture runtime of the vision simulator.

#include "core/services/point_cloud_grasp/point_cloud_grasp_service.h"

#include "core/communication/bounded_http.h"
#include "core/services/workstation/workstation_http.h"
#include "platform/async/errors.h"
#include "platform/testing/test_support.h"
#include "platform/text/errors.h"
#include "platform/text/text_form.h"
#include "tools/grasp_service_sim/grasp_paths.h"
#include "tools/grasp_service_sim/grasp_service_sim.h"
#include "tools/vision_sim/vision_simulator.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;
using grasp_service_sim::Json;
using grasp_service_sim::PathFault;
using testing_support::runTask;

// Runs the point-cloud grasp client against a simulated service on a loopback port and compares
// what the client sends, returns and throws with fixed expectations. The fixture starts a fresh
// peer for each test; a fault registered under one of these paths bends that path's reply, and the
// peer's request log shows what arrived. Tests that need real session data first scan through a
// vision simulator, then reconstruct and segment, because those steps need the session id that the
// scan returns. Failures are mostly compared as text, with separate checks where the exception
// type matters.
const QString kHealth = QStringLiteral("/api/point-cloud-grasp/health");
const QString kScan = QStringLiteral("/api/point-cloud-grasp/scan");
const QString kReconstruct = QStringLiteral("/api/point-cloud-grasp/reconstruct");
const QString kSegment = QStringLiteral("/api/point-cloud-grasp/segment");
const QString kFit = QStringLiteral("/api/point-cloud-grasp/fit");
// Six bounds passed to reconstruct, which sends them in this order as gripperExclusionBoxMm. The
// vector holds doubles, so -110 goes out as -110.0.
const std::vector<double> kBox{-110, 115, 10, 100, 0, 165};

// Builds a fault that overwrites one member of an otherwise normal reply. The rows below also use
// dotted names to reach nested members, such as clusters.rank or finalTransform.matrix.
PathFault setFault(const std::string& member, Json value) {
  PathFault fault;
  fault.kind = PathFault::Kind::setMember;
  fault.member = member;
  fault.value = std::move(value);
  return fault;
}

// For the kinds that need nothing beyond the kind itself; status, padding and member faults have
// their further fields filled in elsewhere.
PathFault fault(PathFault::Kind kind) {
  PathFault f;
  f.kind = kind;
  return f;
}

// The failure's text form, or "ok".
template <typename T>
QString failureOf(QCoro::Task<T> task) {
  // The result is dropped and the exception's type is lost here, so a test that cares about either
  // calls runTask itself. Something thrown that is not a std::exception passes through and fails
  // the test.
  try {
    runTask(std::move(task), 30s);
    return QStringLiteral("ok");
  } catch (const std::exception& error) {
    return platform::errorText(error);
  }
}

class GraspClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a peer
    // that did not start.
    ASSERT_TRUE(peer.start(&error)) << error.toStdString();
    grasp_service_sim::addGraspPaths(peer);
    // Read after start, since the peer asks for port 0 and its real port is known once it is
    // listening.
    base = peer.baseUrl();
  }

  static grasp_service_sim::GraspServiceOptions peerOptions() {
    grasp_service_sim::GraspServiceOptions options;
    // Port 0 lets the system pick a free port, so test programs running side by side do not
    // collide.
    options.port = 0;
    return options;
  }

  // The capture runtime of an arm "SN-7", started and drawing.
  QString startCaptureRuntime() {
    vision_sim::VisionOptions options;
    options.previewPort = 0;
    options.capturePort = 0;
    options.calibrationPort = 0;
    options.startupTime = 0ms;
    // Held by the fixture because the returned address must keep answering after this method ends.
    // A second call in the same test would replace the simulator and end the address handed out
    // before.
    vision = std::make_unique<vision_sim::VisionSimulator>(options);
    QString error;
    // EXPECT and not ASSERT: the fatal form needs a function returning void, and this one returns
    // the address.
    EXPECT_TRUE(vision->start(&error)) << error.toStdString();
    vision->addCamera("SN-7", "camera_left");
    vision->handleControl(Json{{"type", "start_capture_runtime"}, {"sn", "SN-7"}});
    return QStringLiteral("http://127.0.0.1:%1").arg(vision->capturePort());
  }

  // A session scanned (two pictures), reconstructed and segmented.
  QString segmentedSession() {
    const QString device = startCaptureRuntime();
    // No session id is passed, so the service opens a new session; the zeros are the interval and
    // the settling time, which keeps the scan short.
    const PointCloudScanResult scan =
        runTask(service.startScan(base, device, QStringLiteral("SN-7"), std::nullopt, 2, 0.0, 0.0), 30s);
    runTask(service.reconstruct(base, scan.sessionId, kBox), 30s);
    runTask(service.segment(base, scan.sessionId), 30s);
    return scan.sessionId;
  }

  // Needs at least one request in the log, as back() on an empty list is undefined. A request
  // without a body, such as the health GET, cannot be parsed here.
  Json lastBody() const {
    // A copy, so both iterators passed to the parser belong to one buffer that outlives the call.
    const QByteArray body = peer.requests().back().body;
    return Json::parse(body.constBegin(), body.constEnd());
  }

  // Declared first and therefore destroyed last: the client and the vision simulator are gone
  // before the peer they talk with closes.
  grasp_service_sim::GraspServiceSim peer{peerOptions()};
  std::unique_ptr<vision_sim::VisionSimulator> vision;
  PointCloudGraspService service;
  QString base;
};

TEST_F(GraspClientTest, AddressRules) {
  const QString hostPort = QStringLiteral("127.0.0.1:%1").arg(peer.port());
  struct Row {
    QString base;
    QString address;  // empty: refused
  };
  const Row rows[] = {
      {QStringLiteral("  http://") + hostPort + QStringLiteral("  "), QStringLiteral("http://") + hostPort + kHealth},
      {QStringLiteral("http://") + hostPort + QStringLiteral("/"), QStringLiteral("http://") + hostPort + kHealth},
      {QStringLiteral("https://grasp.local:9443/station/"), QStringLiteral("https://grasp.local:9443/station") + kHealth},
      {QStringLiteral("https://grasp.local:9443/station"), QStringLiteral("https://grasp.local:9443/station") + kHealth},
      {hostPort, {}},
      {QStringLiteral("ftp://") + hostPort, {}},
      {QStringLiteral("http://user:pw@") + hostPort, {}},
      {QStringLiteral("http://") + hostPort + QStringLiteral("/?a=1"), {}},
      {QStringLiteral("http://") + hostPort + QStringLiteral("/#top"), {}},
      {QStringLiteral("http:///api"), {}},
      {QString(), {}},
      {QStringLiteral("   "), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.base.toStdString());
    if (row.address.isEmpty()) {
      // Counted before both calls, so an unchanged size shows that the refusal came before any
      // traffic, for the GET of health and the POST of segment alike.
      const std::size_t before = peer.requests().size();
      EXPECT_EQ(failureOf(service.fetchHealth(row.base)), QStringLiteral("点云抓取服务地址无效"));
      EXPECT_EQ(failureOf(service.segment(row.base, QStringLiteral("s"))), QStringLiteral("点云抓取服务地址无效"));
      EXPECT_EQ(peer.requests().size(), before) << "nothing is sent";
      continue;
    }
    EXPECT_EQ(PointCloudGraspService::_buildUri(row.base, kHealth).toString(), row.address);
    // The https rows name a host that is not the peer, so for them the built address alone is
    // compared. The http rows are also fetched.
    if (row.address.startsWith(QLatin1String("http://"))) {
      EXPECT_EQ(failureOf(service.fetchHealth(row.base)), QStringLiteral("ok"));
      // An exact match, so a base ending in a slash must not lead to a doubled slash in the path.
      EXPECT_EQ(peer.requests().back().path, kHealth);
    }
  }
}

TEST_F(GraspClientTest, StatusesAndBodiesMapToTheClientsFailures) {
  // Builds an HTTP status fault. Without a message the client has nothing to quote and must fall
  // back on its own text with the status number.
  const auto status = [](int code, std::optional<std::string> message, bool noBody = false) {
    PathFault f;
    f.kind = PathFault::Kind::status;
    f.status = code;
    f.message = std::move(message);
    f.noBody = noBody;
    return f;
  };
  struct Row {
    const char* name;
    PathFault fault;
    QString failure;
  };
  // An error status shows the service's own message where there is one, else the number, as in
  // HTTP 503. A 200 whose body is not a JSON object gives one fixed text, whether it is a list,
  // plain text or broken UTF-8.
  const Row rows[] = {
      {"500 with a message", status(500, "Open3D 未安装"), QStringLiteral("Open3D 未安装")},
      {"503 without a message", status(503, std::nullopt), QStringLiteral("点云抓取服务请求失败: HTTP 503")},
      {"500 with a body that is no JSON", status(500, std::nullopt, true), QStringLiteral("点云抓取服务请求失败: HTTP 500")},
      {"200 with a JSON array", fault(PathFault::Kind::list), QStringLiteral("点云抓取服务返回了非法响应")},
      {"200 with text that is no JSON", fault(PathFault::Kind::notJson), QStringLiteral("点云抓取服务返回了非法响应")},
      {"200 with bytes that are no UTF-8", fault(PathFault::Kind::invalidUtf8), QStringLiteral("点云抓取服务返回了非法响应")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the previous row's fault, which would otherwise still be registered for the same
    // path.
    peer.clearAllFaults();
    peer.addFault(kHealth, row.fault);
    EXPECT_EQ(failureOf(service.fetchHealth(base)), row.failure);
  }
  // A refused step of the service itself carries its own message.
  peer.clearAllFaults();
  EXPECT_EQ(failureOf(service.reconstruct(base, QStringLiteral("nope"), kBox)), QStringLiteral("会话不存在: nope"));
  // The exception is the client's.
  peer.addFault(kHealth, status(500, "x"));
  // The comparisons above go through failureOf and would accept any exception with the right text;
  // this one pins the type callers catch.
  EXPECT_THROW(runTask(service.fetchHealth(base), 30s), PointCloudGraspException);
}

// Health is read leniently, so odd members do not make the call fail. The text "true" does not
// count as ok, a numeric status 3 becomes the text 3, a missing status becomes unknown, and an
// open3dReady of "no" is left unset.
TEST_F(GraspClientTest, HealthReader) {
  struct Row {
    const char* name;
    Json reply;
    bool ok;
    QString status;
    // Empty means the service gave no usable answer, which is kept apart from a plain false.
    std::optional<bool> open3d;
    std::optional<QString> message;
  };
  const Row rows[] = {
      {"empty", Json::object(), false, QStringLiteral("unknown"), std::nullopt, std::nullopt},
      {"ok as text", Json{{"ok", "true"}}, false, QStringLiteral("unknown"), std::nullopt, std::nullopt},
      {"ready", Json{{"ok", true}, {"status", "ready"}, {"open3dReady", true}, {"sessionCount", 2}}, true,
       QStringLiteral("ready"), true, std::nullopt},
      {"degraded", Json{{"ok", false}, {"status", 3}, {"open3dReady", "no"}, {"message", "缺少 Open3D"}}, false,
       QStringLiteral("3"), std::nullopt, QStringLiteral("缺少 Open3D")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    peer.clearAllFaults();
    peer.addFault(kHealth, setFault("", row.reply));
    const PointCloudGraspServiceHealth health = runTask(service.fetchHealth(base), 30s);
    EXPECT_EQ(health.ok, row.ok);
    EXPECT_EQ(health.status, row.status);
    EXPECT_EQ(health.open3dReady, row.open3d);
    EXPECT_EQ(health.message, row.message);
  }
}

// Every reply's required numbers and lists, read as the models give them; a failure names the
// member as the reply spells it.
TEST_F(GraspClientTest, RepliesAreReadAsTheModelsSay) {
  const QString session = segmentedSession();
  const QTemporaryDir models;
  // The file has to exist, because the service refuses a fit whose model is missing. The temporary
  // directory is declared before it and stays until the test ends, so all fits below can use it.
  const QString model = models.filePath(QStringLiteral("block.ply"));
  QFile file(model);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("ply\n");
  file.close();

  // These wrap the calls so that a row can hold one and run it later, after its fault is in place;
  // calling them while the table is built would test the normal reply.
  const auto segment = [&] { return failureOf(service.segment(base, session)); };
  const auto fitting = [&] { return failureOf(service.fit(base, session, model, 1)); };
  struct Row {
    const char* name;
    QString path;
    PathFault fault;
    std::function<QString()> call;
    QString failure;
  };
  const auto missing = [](const std::string& member) {
    PathFault f;
    f.kind = PathFault::Kind::missingMember;
    f.member = member;
    return f;
  };
  const QString bad = QStringLiteral("缺少或非法字段: ");
  // A JSON number is cut to a whole one, but a text must already be whole: 3.9 passes and "7.5"
  // does not. The text 9223372036854775808 is one more than a signed 64-bit number holds, and 1e19
  // lies further out. A nested failure names just the last part, so clusters.clusterId reports
  // clusterId. A null transform is accepted, while a list or a text in its place is refused.
  const Row rows[] = {
      {"count as 3.9", kSegment, setFault("clusterCount", 3.9), segment, QStringLiteral("ok")},
      {"count as text 7", kSegment, setFault("clusterCount", "7"), segment, QStringLiteral("ok")},
      {"count as text 7.5", kSegment, setFault("clusterCount", "7.5"), segment, bad + QStringLiteral("clusterCount")},
      {"count missing", kSegment, missing("clusterCount"), segment, bad + QStringLiteral("clusterCount")},
      {"count beyond 64 bits", kSegment, setFault("clusterCount", 1e19), segment, bad + QStringLiteral("clusterCount")},
      {"count below 64 bits", kSegment, setFault("clusterCount", -1e19), segment, bad + QStringLiteral("clusterCount")},
      {"count as text beyond 64 bits", kSegment, setFault("clusterCount", "9223372036854775808"), segment,
       bad + QStringLiteral("clusterCount")},
      {"cluster without its id", kSegment, missing("clusters.clusterId"), segment, bad + QStringLiteral("clusterId")},
      {"cluster rank as text", kSegment, setFault("clusters.rank", "x"), segment, bad + QStringLiteral("rank")},
      {"centroid with a text", kSegment, setFault("clusters.centroidXyz", Json::array({0.1, "a", 0.2})), segment,
       bad + QStringLiteral("centroidXyz")},
      {"clusters not a list", kSegment, setFault("clusters", "none"), segment, QStringLiteral("ok")},
      {"fitness as text", kFit, setFault("finalFitness", "0.5"), fitting, QStringLiteral("ok")},
      {"fitness missing", kFit, missing("finalFitness"), fitting, bad + QStringLiteral("finalFitness")},
      {"rmse unreadable", kFit, setFault("finalInlierRmse", "NaN"), fitting, bad + QStringLiteral("finalInlierRmse")},
      {"cluster rank missing", kFit, missing("clusterRank"), fitting, bad + QStringLiteral("clusterRank")},
      {"transform a list", kFit, setFault("finalTransform", Json::array()), fitting, bad + QStringLiteral("finalTransform")},
      {"transform a text", kFit, setFault("finalTransform", "x"), fitting, bad + QStringLiteral("finalTransform")},
      {"transform null", kFit, setFault("finalTransform", nullptr), fitting, QStringLiteral("ok")},
      {"matrix entry a text", kFit, setFault("finalTransform.matrix", Json::array({Json::array({1, "x"})})), fitting,
       bad + QStringLiteral("matrix")},
      {"translation with a null", kFit, setFault("finalTransform.translationXyz", Json::array({1, nullptr})), fitting,
       bad + QStringLiteral("translationXyz")},
      {"reconstruction without points", kReconstruct, missing("pointCount"),
       [&] { return failureOf(service.reconstruct(base, session, kBox)); }, bad + QStringLiteral("pointCount")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    peer.clearAllFaults();
    // Registered on the row's own path, so the session prepared at the top is still served
    // normally by the other steps.
    peer.addFault(row.path, row.fault);
    EXPECT_EQ(row.call(), row.failure);
  }

  // What the readers keep.
  peer.clearAllFaults();
  peer.addFault(kSegment, setFault("clusterCount", 3.9));
  PointCloudSegmentationResult segmented = runTask(service.segment(base, session), 30s);
  // 3.9 is cut to 3, not rounded to 4. The three clusters below come from the list itself, which
  // this fault leaves alone.
  EXPECT_EQ(segmented.clusterCount, 3);
  // Fatal, because the lines after it index the list.
  ASSERT_EQ(segmented.clusters.size(), 3u);
  EXPECT_EQ(segmented.clusters[0].rank, 1);
  EXPECT_EQ(segmented.clusters[0].centroidXyz.size(), 3u);
  // Peer and test share one machine, so the path in the reply can be looked up directly.
  EXPECT_TRUE(QFile::exists(segmented.clusters[0].path));
  EXPECT_GE(segmented.clusters[0].pointCount, segmented.clusters[1].pointCount) << "ranked by size";

  peer.clearAllFaults();
  // The 1 and the "x" are dropped in silence and the object between them is kept. Its pointCount
  // text "12" is read as 12, and the missing centroid and path become empty values and not a
  // failure.
  peer.addFault(kSegment, setFault("clusters", Json::array({1, Json{{"rank", 4}, {"clusterId", 9}, {"pointCount", "12"}}, "x"})));
  segmented = runTask(service.segment(base, session), 30s);
  ASSERT_EQ(segmented.clusters.size(), 1u);
  EXPECT_EQ(segmented.clusters[0].rank, 4);
  EXPECT_EQ(segmented.clusters[0].pointCount, 12);
  EXPECT_TRUE(segmented.clusters[0].centroidXyz.empty());
  EXPECT_EQ(segmented.clusters[0].path, QString());

  peer.clearAllFaults();
  // A reply without a transform is still a valid fit; callers must expect an empty matrix.
  peer.addFault(kFit, missing("finalTransform"));
  PointCloudPoseFitResult fitted = runTask(service.fit(base, session, model, 1), 30s);
  EXPECT_TRUE(fitted.matrix.empty());
  EXPECT_TRUE(fitted.translationXyz.empty());
  peer.clearAllFaults();
  // The fit's matrix has no fixed shape: the text "row" is skipped and the rows of two and one
  // numbers are kept as they are. A text inside a row is refused instead, as the table above
  // shows.
  peer.addFault(kFit, setFault("finalTransform.matrix", Json::array({Json::array({1, 2}), "row", Json::array({3})})));
  fitted = runTask(service.fit(base, session, model, 1), 30s);
  EXPECT_EQ(fitted.matrix, (std::vector<std::vector<double>>{{1, 2}, {3}}));
  peer.clearAllFaults();
  // Without a fault the peer's own fit comes back. Rank 2 must select the second cluster, which
  // the file name at the end confirms.
  fitted = runTask(service.fit(base, session, model, 2), 30s);
  EXPECT_EQ(fitted.matrix.size(), 4u);
  EXPECT_EQ(fitted.translationXyz.size(), 3u);
  EXPECT_EQ(fitted.sessionId, session);
  EXPECT_TRUE(fitted.targetClusterPath.endsWith(QLatin1String("cluster_2.ply")));
}

TEST_F(GraspClientTest, ScanCapturesAndTheirMatrices) {
  const QString device = startCaptureRuntime();
  const PointCloudScanResult scan =
      runTask(service.startScan(base, device, QStringLiteral("SN-7"), std::nullopt, 3, 0.05, 0.0), 30s);
  EXPECT_EQ(scan.captureCount, 3);
  ASSERT_EQ(scan.captures.size(), 3u);
  // Capture indices count from 0, so the third picture has index 2.
  EXPECT_EQ(scan.captures[2].captureIndex, 2);
  EXPECT_FALSE(scan.sessionId.isEmpty());
  // The body as sent, member by member in order.
  EXPECT_EQ(lastBody().dump(), Json({{"deviceBaseUrl", device.toStdString()},
                                     {"sessionId", nullptr},
                                     {"sessionHint", "SN-7"},
                                     {"count", 3},
                                     {"intervalSeconds", 0.05},
                                     {"settleSeconds", 0.0},
                                     {"checkHealth", true}})
                                   .dump());
  EXPECT_EQ(peer.requests().back().header("Content-Type"), QByteArray("application/json; charset=utf-8"));

  // A continued session.
  const PointCloudScanResult more =
      runTask(service.startScan(base, device, QStringLiteral("SN-7"), scan.sessionId, 1, 0.0, 0.0), 30s);
  EXPECT_EQ(more.sessionId, scan.sessionId);
  // The count covers the whole session: three pictures from the first scan and one from this.
  EXPECT_EQ(more.captureCount, 4);
  EXPECT_EQ(lastBody()["sessionId"], scan.sessionId.toStdString());

  struct Row {
    const char* name;
    PathFault fault;
    QString failure;
    std::size_t captures;
  };
  // Items that are not objects are dropped, leaving one capture of three. A baseToCameraMatrix
  // with three rows does not fail the scan, but one with four rows and a text among its numbers
  // does. The last column is compared just for rows that succeed, so the failing ones carry 0.
  const Row rows[] = {
      {"items that are no objects", setFault("captures", Json::array({1, Json{{"captureIndex", 0}, {"frameId", 5}}, "x"})),
       QStringLiteral("ok"), 1},
      {"a matrix of three rows",
       setFault("captures.baseToCameraMatrix", Json::array({Json::array({1, 0, 0, 0}), Json::array({0, 1, 0, 0}),
                                                             Json::array({0, 0, 1, 0})})),
       QStringLiteral("ok"), 1},
      {"a 4x4 matrix with a text",
       setFault("captures.baseToCameraMatrix",
                Json::array({Json::array({1, 0, 0, 0}), Json::array({0, 1, 0, 0}), Json::array({0, 0, 1, "0"}),
                             Json::array({0, 0, 0, 1})})),
       QStringLiteral("缺少或非法字段: baseToCameraMatrix"), 0},
      {"a capture without its frame", setFault("captures.frameId", nullptr), QStringLiteral("缺少或非法字段: frameId"), 0},
      {"no capture count", setFault("captureCount", Json::object()), QStringLiteral("缺少或非法字段: captureCount"), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    peer.clearAllFaults();
    peer.addFault(kScan, row.fault);
    // Written out instead of using failureOf, because a success needs the result and a failure
    // needs the exception object for its type.
    try {
      const PointCloudScanResult result =
          runTask(service.startScan(base, device, QStringLiteral("SN-7"), std::nullopt, 1, 0.0, 0.0), 30s);
      // Reached when the scan succeeded, so this fails for a row that expected an error.
      EXPECT_EQ(QStringLiteral("ok"), row.failure);
      EXPECT_EQ(result.captures.size(), row.captures);
    } catch (const std::exception& error) {
      EXPECT_EQ(platform::errorText(error), row.failure);
      // A malformed member is reported as a FormatException, not as the client's own exception
      // used for a refused request.
      EXPECT_NE(dynamic_cast<const platform::FormatException*>(&error), nullptr);
    }
  }
}

TEST_F(GraspClientTest, RequestBodiesInOrder) {
  const QString session = segmentedSession();
  // segment without named arguments
  runTask(service.segment(base, session), 30s);
  // Pins the defaults that callers get when they name no options; changing one in the client
  // changes what the service computes and shows up here.
  EXPECT_EQ(lastBody().dump(), Json({{"sessionId", session.toStdString()},
                                     {"estimateNormals", true},
                                     {"removeTablePlane", true},
                                     {"voxelSizeMm", 3.0},
                                     {"clusterEpsMm", 14.0},
                                     {"roi", Json::array({0.1, 0.7, -0.3, 0.42, 0.0, 0.3})}})
                                   .dump());
  // Looks at the raw bytes, where 3.0 shortened to 3 is visible without a parser in between.
  EXPECT_TRUE(peer.requests().back().body.contains("\"voxelSizeMm\":3.0")) << "a real stays a real";
  // The optional arguments start with removeTablePlane and then voxelSizeMm, so false and 5.5 must
  // land in those two members.
  runTask(service.segment(base, session, false, 5.5), 30s);
  EXPECT_EQ(lastBody()["removeTablePlane"], false);
  EXPECT_EQ(lastBody()["voxelSizeMm"], 5.5);

  runTask(service.reconstruct(base, session, kBox), 30s);
  EXPECT_EQ(lastBody().dump(), Json({{"sessionId", session.toStdString()},
                                     {"clipGripperPoints", true},
                                     {"gripperExclusionBoxMm", Json::array({-110.0, 115.0, 10.0, 100.0, 0.0, 165.0})},
                                     {"removeTablePlane", true},
                                     {"estimateNormals", true}})
                                   .dump());
  EXPECT_EQ(peer.requests().back().method, QByteArray("POST"));

  // The model file must exist on this machine: the service says so.
  EXPECT_EQ(failureOf(service.fit(base, session, QStringLiteral("/nonexistent/model.ply"), 1)),
            QStringLiteral("模型文件不存在: /nonexistent/model.ply"));
  // The request was sent although the file is missing: the client does not check the path itself
  // but leaves that to the service.
  EXPECT_EQ(lastBody().dump(), Json({{"sessionId", session.toStdString()},
                                     {"modelPath", "/nonexistent/model.ply"},
                                     {"clusterRank", 1}})
                                   .dump());
  runTask(service.fetchHealth(base), 30s);
  EXPECT_EQ(peer.requests().back().method, QByteArray("GET"));
  // The health check is the one request here without a body, so lastBody cannot be used for it.
  EXPECT_TRUE(peer.requests().back().body.isEmpty());
}

TEST_F(GraspClientTest, TheReplyLimitIsTwoMebibytes) {
  // Both sides of the edge: a reply of exactly the limit is read, one byte more is refused.
  for (const qint64 bytes : {kWorkstationReplyByteLimit, kWorkstationReplyByteLimit + 1}) {
    SCOPED_TRACE(bytes);
    peer.clearAllFaults();
    PathFault pad;
    pad.kind = PathFault::Kind::bytes;
    pad.bytes = bytes;
    peer.addFault(kHealth, pad);
    // The number is written out, 2 × 1024 × 1024, to pin the constant. If the constant changed,
    // the reply at the limit would take the other branch, where an exception is expected, and the
    // test would fail.
    if (bytes == 2'097'152) {
      EXPECT_TRUE(runTask(service.fetchHealth(base), 30s).ok);
    } else {
      EXPECT_THROW(runTask(service.fetchHealth(base), 30s), HttpResponseLimitException);
    }
  }
}

TEST_F(GraspClientTest, AStalledReplyEndsWithTheTimeOut) {
  // Both waits are cut to 300 ms before the first request, so that the stalls below end quickly;
  // one limits the wait for the headers, the other a silence within the reply.
  platform::ScopedDurationOverride head(kWorkstationHeadersTimeout, 300ms);
  platform::ScopedDurationOverride idle(kWorkstationIdleTimeout, 300ms);
  // The reply stalls once before its head and once in its body, and both must surface as the same
  // error type.
  for (const PathFault::Kind kind : {PathFault::Kind::stallHead, PathFault::Kind::stallBody}) {
    peer.clearAllFaults();
    peer.addFault(kHealth, fault(kind));
    EXPECT_THROW(runTask(service.fetchHealth(base), 30s), platform::TimeoutError);
  }
}

}  // namespace
}  // namespace core
