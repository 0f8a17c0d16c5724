// The service peer's plate scan against the controller's capture runtime (the vision peer) over
// loopback: it reads the runtime's health, keeps its preview frames as the session's pictures and
// writes the plate's scene, from which the pickup client estimates and plans.

#include "core/services/workstation/print_bed_pickup_service.h"
#include "core/services/workstation/workstation_http.h"

#include "tests/core/workstation_service/workstation_service_fixture.h"
#include "tools/vision_sim/vision_simulator.h"

#include <QFile>

namespace core {
namespace {

using testing_support::failureText;
using testing_support::runTask;
using testing_support::waitUntil;

class PickupScanTest : public testing_support::WorkstationServiceTest {
 protected:
  void startCapture() {
    vision_sim::VisionOptions options;
    options.previewPort = 0;
    options.capturePort = 0;
    options.calibrationPort = 0;
    options.startupTime = std::chrono::milliseconds(0);
    vision = std::make_unique<vision_sim::VisionSimulator>(options);
    QString error;
    ASSERT_TRUE(vision->start(&error)) << error.toStdString();
    vision->addCamera("SN-SCAN", "cam-scan");
  }
  QString deviceBaseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(vision->capturePort()); }

  QCoro::Task<PointCloudScanResult> scan() {
    return service.startScan(baseUrl(), QStringLiteral("x1c_station_01"), QStringLiteral("clip_single_pick"),
                             deviceBaseUrl(), false, QStringLiteral("SN-SCAN_x1c_station_01"));
  }
  PrintBedPickupService service{directClient()};

  std::unique_ptr<vision_sim::VisionSimulator> vision;
};

TEST_F(PickupScanTest, APlateScanTakesTheCaptureRuntimesFrames) {
  ASSERT_NO_FATAL_FAILURE(startCapture());
  // Not started: its health is not ok, and the service says so.
  EXPECT_EQ(failureText(scan()), QStringLiteral("采集 runtime 未就绪"));

  vision->handleControl({{"type", "start_capture_runtime"}, {"sn", "SN-SCAN"}});
  ASSERT_TRUE(waitUntil([&] { return vision->framesDrawn() > 0; }));
  const PointCloudScanResult reply = runTask(scan());
  EXPECT_EQ(reply.captureCount, 3);
  ASSERT_EQ(reply.captures.size(), 3u);
  const auto& recorded = sim->requests().back();
  EXPECT_EQ(recorded.path, "/api/print-bed-pickup/scan");
  EXPECT_EQ(recorded.body.toStdString(), R"({"printerId":"x1c_station_01","recipeId":"clip_single_pick","deviceBaseUrl":")" +
                                             deviceBaseUrl().toStdString() +
                                             R"(","robotBusy":false,"sessionId":null,"sessionHint":"SN-SCAN_x1c_station_01"})");
  grasp_service_sim::SimSession* scanned = sim->session(reply.sessionId.toStdString());
  ASSERT_NE(scanned, nullptr);
  ASSERT_EQ(scanned->capturePaths.size(), 3);
  for (const QString& path : scanned->capturePaths) {
    QFile picture(path);
    ASSERT_TRUE(picture.open(QIODevice::ReadOnly));
    EXPECT_TRUE(picture.readAll().startsWith("\xFF\xD8"));  // a JPEG from the runtime
  }
  const QStringList events = vision->events();
  EXPECT_TRUE(events.contains(QStringLiteral("GET /api/capture/runtime/health")));
  EXPECT_GE(events.count(QStringLiteral("GET /api/capture/preview/frame.jpg")), 3);

  // The session goes on to an estimate and a plan on the scanned plate.
  const QString session = reply.sessionId;
  const PrintBedPickupPoseEstimateResult estimate =
      runTask(service.estimatePose(baseUrl(), session, QStringLiteral("x1c_station_01"), QStringLiteral("clip_single_pick")));
  EXPECT_TRUE(QFile::exists(estimate.scenePath));
  const PrintBedPickupPlanResult plan = runTask(service.plan(baseUrl(), session, QStringLiteral("x1c_station_01"),
                                                             QStringLiteral("clip_single_pick"), false, std::nullopt));
  EXPECT_TRUE(plan.selectedPlan.has_value());
}

}  // namespace
}  // namespace core
