/*
 * Answers the print-bed pickup requests of a simulated grasp service with fixed geometry and no
 * real perception. A client calls scan, then estimate-pose, then plan, then execute, and each step
 * leaves a mark in the session that the next one checks: "pickup" and the scene path, then
 * "pickupEstimate", then "pickupPlan". A step called too early is answered with 409. The simulated
 * printer is the other shared state: console commands and mark-ready change it, while plan and
 * execute read it afresh through readyCheck. Scan is the step that answers later, from the capture
 * callback.
 */
#include "tools/grasp_service_sim/pickup_paths.h"

#include "tools/grasp_service_sim/capture_client.h"
#include "tools/grasp_service_sim/sim_geometry.h"
#include "tools/point_cloud_view_demo/grasp_scene.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cmath>

namespace grasp_service_sim {
namespace {

// The handlers accept just this one printer id and one recipe id and answer 404 for others, so a
// second station needs more than another constant.
const char* const kPrinterId = "x1c_station_01";
const char* const kPrinterModel = "Bambu Lab X1C";
const char* const kRecipeId = "clip_single_pick";
// Both limits are inclusive: a bed at exactly 35.0 passes and 35.1 is a reason to refuse. The
// profile and the ready check send the same constants to the client.
constexpr double kBedLimitC = 35.0;
constexpr double kNozzleLimitC = 60.0;
// Kept in millimetres because the recipe reports it that way; plan divides by 1000 before adding
// it to a pose in metres.
constexpr double kBedClearanceMm = 8.0;

// The build plate at the pickup position: its top face at z 0.04 around (0.10, 0.27).
const Eigen::Vector3d kPlateCentre(0.10, 0.27, 0.04);
// Edge length in metres. The ±90 mm plate bounds in printerProfile are half of it written out by
// hand, so change them together.
constexpr double kPlateSize = 0.18;

// The finished print on the plate.
const SceneObject& printedPart() {
  // Lengths are in metres and the yaw in degrees. Scan repeats the size and colour as literals
  // when it draws the clip, so a change here must be made there too.
  static const SceneObject kPart{"printed_clip", {0.10, 0.27}, {0.05, 0.03, 0.02}, 15.0, {90, 170, 110}};
  return kPart;
}

// Gives the centre of the clip, not its underside: plate top 0.04 plus half of the 0.02 height is
// z 0.05. Grasp poses are built on this frame, so an error in it shifts every pickup pose with it.
Eigen::Isometry3d printedPartPose() {
  const SceneObject& part = printedPart();
  return yawFrame(Eigen::Vector3d(part.center[0], part.center[1], kPlateCentre.z() + part.size[2] / 2), part.yawDeg);
}

// Lies on z 0, so whoever places a part here has to add half the part's height, as plan does. The
// yaw of -90 turns the part's x axis to the base's -y.
Eigen::Isometry3d outfeedFrame() { return yawFrame(Eigen::Vector3d(0.24, -0.16, 0.0), -90.0); }

// A fixed waypoint between the lift off the plate and the outfeed, the same for each candidate. If
// the arm could not reach it, plan would reject all candidates at once.
Eigen::Isometry3d clearPrinterPose() {
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.linear() = toolDown(0.0);
  pose.translation() = Eigen::Vector3d(0.25, 0.15, 0.20);
  return pose;
}

// A missing key, a body that is not an object and a value that is not a string all give an empty
// string instead of an exception. A request without a printerId therefore takes the same 404
// branch as one with an unknown id.
std::string textMember(const Json& body, const char* key) {
  const Json& value = memberAt(body, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

// The handlers registered below capture this, so the object must stay alive and at the same
// address for as long as sim can call them.
PickupPaths::PickupPaths(GraspServiceSim& sim) : sim_(sim) {
  QDir().mkpath(profilesRoot());
  QDir().mkpath(recipesRoot());
  const QString partFolder = QDir(recipesRoot()).filePath(QString::fromStdString(printedPart().name));
  // The part's folder has to exist before the model is written into it. The model is written in
  // the part's own frame, centred on the origin, and estimatePose later hands out this same path
  // as the model cloud.
  QDir().mkpath(partFolder);
  writeObjectPly(QDir(partFolder).filePath(QStringLiteral("model.ply")), printedPart(), false);

  sim.addPath("GET", QStringLiteral("/api/print-bed-pickup/health"), [this](const PathRequest&, const ReplyFunction& reply) {
    reply(PathReply::ok(Json{{"ok", true},
                             {"status", "ready"},
                             {"workRoot", sim_.root().toStdString()},
                             {"printerStationProfilesRoot", profilesRoot().toStdString()},
                             {"bedPickupRecipesRoot", recipesRoot().toStdString()},
                             {"printerCount", 1},
                             {"recipeCount", 1},
                             {"supportedPrinterModels", Json::array({kPrinterModel})},
                             {"cameraSource", "wrist"},
                             {"open3dReady", true}}));
  });
  sim.addPath("GET", QStringLiteral("/api/print-bed-pickup/printers"), [this](const PathRequest&, const ReplyFunction& reply) {
    reply(PathReply::ok(Json{{"printers", Json::array({printerProfile()})},
                             {"printerCount", 1},
                             {"profilesRoot", profilesRoot().toStdString()}}));
  });
  sim.addPath("GET", QStringLiteral("/api/print-bed-pickup/recipes"), [this](const PathRequest& request, const ReplyFunction& reply) {
    Json recipes = Json::array();
    const QString printerId = request.query.queryItemValue(QStringLiteral("printerId"), QUrl::FullyDecoded);
    // Leaving printerId out lists the recipe, but a printerId that is present and different, even
    // an empty one, gives an empty list with status ok rather than a 404.
    if (!request.query.hasQueryItem(QStringLiteral("printerId")) || printerId == QLatin1String(kPrinterId)) {
      recipes.push_back(recipe());
    }
    reply(PathReply::ok(Json{{"recipes", recipes}, {"recipeCount", recipes.size()}, {"recipesRoot", recipesRoot().toStdString()}}));
  });
  sim.addPath("POST", QStringLiteral("/api/print-bed-pickup/check-ready"), [this](const PathRequest& request, const ReplyFunction& reply) {
    if (textMember(request.json, "printerId") != kPrinterId) {
      return reply(PathReply::error(404, "未知打印机: " + textMember(request.json, "printerId")));
    }
    // Comparing with true accepts only the JSON boolean: a missing robotBusy, the number 1 or the
    // text "true" all count as not busy.
    reply(PathReply::ok(readyCheck(memberAt(request.json, "robotBusy") == true)));
  });
  sim.addPath("POST", QStringLiteral("/api/print-bed-pickup/mark-ready"), [this](const PathRequest& request, const ReplyFunction& reply) {
    if (textMember(request.json, "printerId") != kPrinterId) {
      return reply(PathReply::error(404, "未知打印机: " + textMember(request.json, "printerId")));
    }
    // A request whose ready is missing or not the boolean true takes the mark away again, so this
    // path both sets and clears the override. The answer is computed after the change and already
    // shows it.
    printer.markedReady = memberAt(request.json, "ready") == true;
    reply(PathReply::ok(readyCheck(memberAt(request.json, "robotBusy") == true)));
  });
  sim.addPath("POST", QStringLiteral("/api/print-bed-pickup/scan"),
              [this](const PathRequest& request, const ReplyFunction& reply) { scan(request, reply); });
  sim.addPath("POST", QStringLiteral("/api/print-bed-pickup/estimate-pose"),
              [this](const PathRequest& request, const ReplyFunction& reply) { estimatePose(request, reply); });
  sim.addPath("POST", QStringLiteral("/api/print-bed-pickup/plan"),
              [this](const PathRequest& request, const ReplyFunction& reply) { plan(request, reply); });
  sim.addPath("POST", QStringLiteral("/api/print-bed-pickup/execute"),
              [this](const PathRequest& request, const ReplyFunction& reply) { execute(request, reply); });
  sim.addCommand(QStringLiteral("printer"), [this](const QStringList& words) { return command(words); });
}

QString PickupPaths::profilesRoot() const { return QDir(sim_.root()).filePath(QStringLiteral("printer_stations")); }

QString PickupPaths::recipesRoot() const { return QDir(sim_.root()).filePath(QStringLiteral("bed_pickup_recipes")); }

QString PickupPaths::command(const QStringList& words) {
  // value() gives an empty string for a missing word, so a bare "printer" falls through to the
  // usage text instead of reading past the end of the list.
  const QString what = words.value(0);
  const QString value = words.value(1);
  bool ok = false;
  if (what == QLatin1String("state") &&
      (value == QLatin1String("printing") || value == QLatin1String("cooling") || value == QLatin1String("finished"))) {
    printer.workflowState = value.toStdString();
    // The mark was given for the previous state of the printer. Without clearing it, a printer set
    // to printing would still be reported ready.
    printer.markedReady = false;
  } else if ((what == QLatin1String("bed") || what == QLatin1String("nozzle")) && (value.toDouble(&ok), ok)) {
    (what == QLatin1String("bed") ? printer.bedTempC : printer.nozzleTempC) = value.toDouble();
    // A new temperature ends the override too, even when it is lower than before. Bridge and
    // refuse-execute leave the mark alone, because they do not change the readings behind it.
    printer.markedReady = false;
  } else if ((what == QLatin1String("bridge") || what == QLatin1String("refuse-execute")) &&
             (value == QLatin1String("on") || value == QLatin1String("off"))) {
    (what == QLatin1String("bridge") ? printer.bridgeAvailable : printer.refuseExecute) = value == QLatin1String("on");
  } else if (what == QLatin1String("reset")) {
    // Goes back to the default member values, which are finished, cool, bridge on and unmarked, so
    // the next check has no reasons unless the robot is busy.
    printer = SimPrinter{};
  } else if (what != QLatin1String("show")) {
    return QStringLiteral("error: printer state printing|cooling|finished, printer bed C, printer nozzle C, printer bridge "
                          "on|off, printer refuse-execute on|off, printer reset, printer show");
  }
  // Each accepted command, not only "show", answers with the resulting check. No robot is known on
  // the console, so it is passed as not busy.
  return QString::fromStdString(readyCheck(false).dump());
}

// Collects every reason that applies rather than stopping at the first. Cooling with the bed at 50
// and the nozzle at 32 gives printer_cooling and bed_temperature_high.
Json PickupPaths::readyCheck(bool robotBusy) const {
  Json reasons = Json::array();
  if (printer.workflowState == "printing") reasons.push_back("printer_printing");
  if (printer.workflowState == "cooling") reasons.push_back("printer_cooling");
  if (printer.bedTempC > kBedLimitC) reasons.push_back("bed_temperature_high");
  if (printer.nozzleTempC > kNozzleLimitC) reasons.push_back("nozzle_temperature_high");
  if (robotBusy) reasons.push_back("robot_busy");
  // The manual mark outranks all reasons, robot_busy included, and the reply then carries an empty
  // reasons list. So whenever ready is false there is at least one reason, which execute relies on
  // for its message.
  const bool ready = printer.markedReady || reasons.empty();
  // Switching the bridge off hides reportedState as null and changes the mode to manual, but the
  // reasons above still come from the simulated temperatures. The override is tested first, so a
  // marked printer reports manual_override with the bridge on or off.
  return Json{{"printerId", kPrinterId},
              {"printerModel", kPrinterModel},
              {"ready", ready},
              {"workflowState", printer.workflowState},
              {"mode", printer.markedReady ? "manual_override" : printer.bridgeAvailable ? "bridge" : "manual"},
              {"bridgeAvailable", printer.bridgeAvailable},
              {"manualAllowed", true},
              {"reportedState",
               printer.bridgeAvailable ? Json{{"workflowState", printer.workflowState},
                                              {"bedTempC", printer.bedTempC},
                                              {"nozzleTempC", printer.nozzleTempC},
                                              {"hotendTemperatureC", printer.nozzleTempC},
                                              {"bedTemperatureC", printer.bedTempC},
                                              {"doorOpen", false}}
                                       : Json()},
              {"cooldownThresholds", Json{{"bedTempC", kBedLimitC}, {"nozzleTempC", kNozzleLimitC}}},
              {"reasons", printer.markedReady ? Json::array() : reasons},
              {"manualOverride", printer.markedReady ? Json{{"ready", true}, {"note", nullptr}} : Json()}};
}

// The positions are in metres in the base frame except the plate bounds, which are in millimetres
// around the plate's centre. The no-go box begins at y 0.38, which is 20 mm beyond the plate's far
// edge at 0.27 + 0.09 = 0.36.
Json PickupPaths::printerProfile() const {
  const Json plate = poseJson(yawFrame(kPlateCentre, 0.0));
  // Both observation poses look straight down from the same height and differ only in x. Scan
  // reports its first and last camera at these two positions, so the numbers belong together.
  const auto observation = [](const char* name, double x, double y, double z) {
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.linear() = toolDown(0.0);
    pose.translation() = Eigen::Vector3d(x, y, z);
    return Json{{"name", name}, {"pose", poseJson(pose)}};
  };
  return Json{{"printerId", kPrinterId},
              {"printerModel", kPrinterModel},
              {"profilePath", QDir(profilesRoot()).filePath(QString::fromLatin1(kPrinterId) + ".json").toStdString()},
              {"stationFrameInBase", poseJson(yawFrame(Eigen::Vector3d(0.05, 0.30, 0.0), 0.0))},
              {"buildPlateFrameAtPickupInBase", plate},
              {"buildPlateBoundsMm", Json::array({-90.0, 90.0, -90.0, 90.0})},
              {"observationPoses", Json::array({observation("plate_left", 0.06, 0.22, 0.22),
                                                observation("plate_right", 0.14, 0.22, 0.22)})},
              {"pickupNoGoZonesInBase", Json::array({Json{{"name", "printer_frame"},
                                                          {"minXyz", Json::array({-0.05, 0.38, 0.0})},
                                                          {"maxXyz", Json::array({0.25, 0.45, 0.4})}}})},
              {"pickupReadySignal", Json{{"source", "bridge"}, {"workflowState", "finished"}}},
              {"cooldownThresholds", Json{{"bedTempC", kBedLimitC}, {"nozzleTempC", kNozzleLimitC}}},
              {"expectedParkState", Json{{"bedY", "front"}, {"toolhead", "parked"}}},
              {"clearPrinterPoseInBase", poseJson(clearPrinterPose())}};
}

// Several entries repeat values used elsewhere: the scan preset equals what scan asks of the
// capture, and the grasp frame ids equal those of graspTemplates. Editing them here alone changes
// what the client is told, not what the simulator does.
Json PickupPaths::recipe() const {
  return Json{{"recipeId", kRecipeId},
              {"displayName", "卡扣单件取件"},
              {"recipePath", QDir(recipesRoot()).filePath(QString::fromLatin1(kRecipeId) + ".json").toStdString()},
              {"printerId", kPrinterId},
              {"partId", printedPart().name},
              {"cameraSource", "wrist"},
              {"layoutMode", "single_part_single_pick"},
              {"scanPreset", Json{{"count", 3}, {"intervalSeconds", 0.1}, {"settleSeconds", 0.05}}},
              {"pickupGraspFrameIds", Json::array({"top_across", "top_along"})},
              {"bedClearanceMm", kBedClearanceMm},
              {"detachMode", "cool_then_direct_pick"},
              {"outfeedPoseInBase", poseJson(outfeedFrame())},
              {"requirePickupReady", true}};
}

// Refuses bad ids and a busy robot before a session is created, so a refused request leaves none
// behind. Printer readiness is not asked for here; plan reports it and execute enforces it.
void PickupPaths::scan(const PathRequest& request, const ReplyFunction& reply) {
  const Json& body = request.json;
  if (textMember(body, "printerId") != kPrinterId) return reply(PathReply::error(404, "未知打印机: " + textMember(body, "printerId")));
  if (textMember(body, "recipeId") != kRecipeId) return reply(PathReply::error(404, "未知取件配方: " + textMember(body, "recipeId")));
  if (memberAt(body, "robotBusy") == true) return reply(PathReply::error(409, "机械臂正忙，暂不能扫描打印板"));
  SimSession& session = sim_.createSession(textMember(body, "sessionHint"));
  // Set before the pictures are taken, so it alone does not prove a finished scan. estimatePose
  // also wants the scene path, which is filled in only after the capture succeeds.
  session.extra["pickup"] = Json{{"printerId", kPrinterId}, {"recipeId", kRecipeId}};
  CaptureRequest capture;
  capture.deviceBaseUrl = QString::fromStdString(textMember(body, "deviceBaseUrl"));
  capture.checkHealth = true;
  capture.count = 3;
  capture.intervalSeconds = 0.1;
  capture.settleSeconds = 0.05;
  capture.directory = QDir(session.directory).filePath(QStringLiteral("captures"));
  // The callback carries the id and a copy of reply instead of references to locals, which would
  // dangle if it runs after scan has returned.
  const std::string sessionId = session.id;
  capturePictures(&sim_, capture,
                  [this, sessionId, reply](CaptureOutcome outcome) {
                    // Looks the session up again by id, because a pointer taken before the capture
                    // might no longer be valid by now.
                    SimSession* session = sim_.session(sessionId);
                    if (session == nullptr) return;
                    // A failed capture is reported as 502, since the fault lies with the device
                    // behind this service. The session stays, but this run gives it no scene path.
                    if (outcome.failure) return reply(PathReply::error(502, *outcome.failure));
                    session->captureCount = static_cast<int>(outcome.paths.size());
                    session->capturePaths = outcome.paths;
                    // The plate and the print on it, as the scan shows them.
                    std::vector<point_cloud_demo::CloudPoint> cloud = point_cloud_demo::blockPoints(
                        8'000, float(kPlateCentre.x()), float(kPlateCentre.y()), float(kPlateSize), float(kPlateSize),
                        float(kPlateCentre.z()), 60, 60, 66, 11);
                    // The clip is generated around the origin with its base on z 0. Taking off
                    // 0.01 moves its centre to the origin, as printedPartPose expects. A point at
                    // its base goes from 0 to -0.01 and ends at 0.04, level with the plate's top;
                    // one at its top ends at 0.06.
                    for (const auto& p : point_cloud_demo::blockPoints(2'000, 0.0f, 0.0f, 0.05f, 0.03f, 0.02f, 90, 170, 110, 12)) {
                      const Eigen::Vector3d v = printedPartPose() * Eigen::Vector3d(p.x, p.y, p.z - 0.01);
                      cloud.push_back({float(v.x()), float(v.y()), float(v.z()), p.red, p.green, p.blue});
                    }
                    session->scenePath = QDir(session->directory).filePath(QStringLiteral("plate_scene.ply"));
                    session->pointCount = static_cast<int>(cloud.size());
                    point_cloud_demo::writeCloudPly(session->scenePath, cloud);
                    Json captures = Json::array();
                    // The cameras are made up, not measured: they step 40 mm in x over the plate,
                    // so three pictures give x 0.06, 0.10 and 0.14. More pictures would carry on
                    // in the same direction, past the plate_right observation pose.
                    for (int i = 0; i < outcome.paths.size(); ++i) {
                      Eigen::Isometry3d camera = Eigen::Isometry3d::Identity();
                      camera.linear() = toolDown(0.0);
                      camera.translation() = Eigen::Vector3d(0.06 + 0.04 * i, 0.22, 0.22);
                      captures.push_back(Json{{"captureIndex", i},
                                              {"frameId", 1000 + i},
                                              {"path", outcome.paths[i].toStdString()},
                                              {"capturedAt", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString()},
                                              {"baseToCameraMatrix", poseJson(camera)["matrix"]}});
                    }
                    const QString manifest = QDir(session->directory).filePath(QStringLiteral("manifest.json"));
                    Json result{{"sessionId", session->id},
                                {"captureCount", session->captureCount},
                                {"captures", captures},
                                {"sessionDir", session->directory.toStdString()},
                                {"captureDirectory", QDir(session->directory).filePath(QStringLiteral("captures")).toStdString()},
                                {"manifestPath", manifest.toStdString()},
                                {"runtimeHealth", outcome.runtimeHealth.is_object() ? outcome.runtimeHealth : Json()}};
                    // The manifest holds the same JSON as the reply and must be dumped first,
                    // because the reply moves result away. If the file cannot be opened the reply
                    // is still sent.
                    QFile file(manifest);
                    if (file.open(QIODevice::WriteOnly)) file.write(QByteArray::fromStdString(result.dump(2)));
                    reply(PathReply::ok(std::move(result)));
                  });
}

// Does no fitting: the confidence, fitness and rmse are constants and the pose is the one
// printedPartPose already knows, so repeated calls give the same estimate.
void PickupPaths::estimatePose(const PathRequest& request, const ReplyFunction& reply) {
  const Json& body = request.json;
  const std::string sessionId = textMember(body, "sessionId");
  SimSession* session = sim_.session(sessionId);
  if (session == nullptr) return reply(PathReply::error(404, "会话不存在: " + sessionId));
  // Two conditions are needed: the mark tells a plate scan from another kind of session, and the
  // scene path shows that its pictures arrived. Calling this while the capture is still running
  // gives 409.
  if (!session->extra.contains("pickup") || session->scenePath.isEmpty()) {
    return reply(PathReply::error(409, "该会话不是打印板扫描"));
  }
  if (textMember(body, "printerId") != kPrinterId) return reply(PathReply::error(404, "未知打印机: " + textMember(body, "printerId")));
  if (textMember(body, "recipeId") != kRecipeId) return reply(PathReply::error(404, "未知取件配方: " + textMember(body, "recipeId")));
  const QString folder = QDir(session->directory).filePath(QStringLiteral("pickup"));
  QDir().mkpath(folder);
  const QString aligned = QDir(folder).filePath(QStringLiteral("printed_clip_aligned.ply"));
  writeObjectPly(aligned, printedPart(), true);
  const QString cluster = QDir(folder).filePath(QStringLiteral("target_cluster.ply"));
  // A sparser sample of the same block, 800 points, stands in for the cluster cut out of the
  // scene.
  writeObjectPly(cluster, printedPart(), true, 800);
  const QString resultPath = QDir(folder).filePath(QStringLiteral("estimate.json"));
  const QString model = QDir(recipesRoot()).filePath(QString::fromStdString(printedPart().name) + "/model.ply");
  // Half of 0.18 is 0.09, which makes the region x 0.01 to 0.19 and y 0.18 to 0.36. In z it starts
  // at the plate's top and reaches 0.1 above it, from 0.04 to 0.14.
  const double half = kPlateSize / 2;
  Json result{{"sessionId", session->id},
              {"printerId", kPrinterId},
              {"recipeId", kRecipeId},
              {"partId", printedPart().name},
              {"cameraSource", "wrist"},
              {"poseSource", "icp_refined"},
              {"coarsePoseProvider", "plate_cluster"},
              {"coarsePoseProviderReady", true},
              {"poseFallback", nullptr},
              {"objectPose", poseJson(printedPartPose())},
              {"confidence", 0.88},
              {"fitness", 0.912},
              {"rmse", 0.0009},
              {"clusterRank", 1},
              {"scenePath", session->scenePath.toStdString()},
              {"sceneSegmentedPath", session->scenePath.toStdString()},
              {"buildPlateRoi", Json::array({kPlateCentre.x() - half, kPlateCentre.x() + half, kPlateCentre.y() - half,
                                             kPlateCentre.y() + half, kPlateCentre.z(), kPlateCentre.z() + 0.1})},
              {"buildPlateFilter", Json{{"removedPlanePoints", 8000}, {"keptPoints", 2000}}},
              {"modelCloudPath", model.toStdString()},
              {"modelMeshPath", model.toStdString()},
              {"alignedModelPath", aligned.toStdString()},
              {"targetClusterPath", cluster.toStdString()},
              {"resultPath", resultPath.toStdString()},
              {"part", partRecord(printedPart(), "打印卡扣", QDir(recipesRoot()).filePath(QString::fromStdString(printedPart().name)))}};
  QFile file(resultPath);
  if (file.open(QIODevice::WriteOnly)) file.write(QByteArray::fromStdString(result.dump(2)));
  // Only the presence of this key matters to plan, not its value. It is set after the result has
  // been built, so the early returns above never unlock planning.
  session->extra["pickupEstimate"] = true;
  reply(PathReply::ok(std::move(result)));
}

// Tries each grasp template with both symmetry turns, two times two, so the reply has four
// candidates whether or not they are accepted.
void PickupPaths::plan(const PathRequest& request, const ReplyFunction& reply) {
  const Json& body = request.json;
  const std::string sessionId = textMember(body, "sessionId");
  SimSession* session = sim_.session(sessionId);
  if (session == nullptr) return reply(PathReply::error(404, "会话不存在: " + sessionId));
  if (!session->extra.contains("pickupEstimate")) return reply(PathReply::error(409, "请先完成打印件位姿估计"));
  if (textMember(body, "printerId") != kPrinterId) return reply(PathReply::error(404, "未知打印机: " + textMember(body, "printerId")));
  if (textMember(body, "recipeId") != kRecipeId) return reply(PathReply::error(404, "未知取件配方: " + textMember(body, "recipeId")));
  // The current pose is optional and only its form is checked. A matrix that is missing or not 4x4
  // numbers gives 400, but a valid one does not influence the candidates.
  if (body.contains("currentEefPose") && !poseFromMatrix(memberAt(body["currentEefPose"], "matrix"))) {
    return reply(PathReply::error(400, "currentEefPose.matrix 必须是 4x4 矩阵"));
  }
  // An unready printer does not fail the request. It becomes a reject reason on each candidate, so
  // the client still gets all poses to show, but selectedPlan is null.
  const Json check = readyCheck(memberAt(body, "robotBusy") == true);
  const bool ready = check["ready"] == true;
  const SceneObject& part = printedPart();
  PlanCandidates plans;
  for (const GraspTemplate& frame : graspTemplates()) {
    for (const double symmetry : {0.0, 180.0}) {
      // The half turn is applied in the part's own frame, about its vertical axis. The gripper
      // arrives turned by 180 degrees while the block looks the same, which may suit the arm's
      // joints better.
      const Eigen::Isometry3d turn = yawFrame(Eigen::Vector3d::Zero(), symmetry);
      // Read from right to left: tool in part, part turned, part in base. For this clip the tool
      // point falls on the part's centre, so the grasp sits at (0.10, 0.27, 0.05).
      const Eigen::Isometry3d grasp = printedPartPose() * turn * eefInObject(part, frame);
      // Uses the same turn and tool offset as the grasp. They cancel out between picking and
      // placing, so the part lands in the same orientation with either symmetry. Its centre is put
      // half its height, 0.01, above the outfeed surface.
      const Eigen::Isometry3d outfeed =
          outfeedFrame() * yawFrame(Eigen::Vector3d(0, 0, part.size[2] / 2), 0.0) * turn * eefInObject(part, frame);
      // Listed in the order of the motion. From a grasp at z 0.05 the approach starts at 0.10 and
      // the first lift goes to 0.05 + 0.008 + 0.03 = 0.088; placing at 0.01 is approached from
      // 0.07 and left to 0.09.
      const std::pair<const char*, Eigen::Isometry3d> poses[] = {
          {"pregraspPose", raised(grasp, 0.05)},
          {"graspPose", grasp},
          {"graspPointPose", grasp},
          {"initialLiftPose", raised(grasp, kBedClearanceMm / 1000 + 0.03)},
          {"clearPrinterPose", clearPrinterPose()},
          {"outfeedPreplacePose", raised(outfeed, 0.06)},
          {"outfeedPlacePose", outfeed},
          {"retreatPose", raised(outfeed, 0.08)},
      };
      Json reasons = Json::array();
      double worstError = 0.0;
      // Does not stop at the first failure, so the reasons name each unreachable pose and
      // worstError covers the whole path. The grasp appears under two names and is therefore
      // counted twice when it cannot be reached.
      for (const auto& [name, pose] : poses) {
        const Reach reach = armReaches(pose);
        worstError = std::max(worstError, reach.error);
        if (!reach.reachable) reasons.push_back(std::string("ik_unreachable:") + name);
      }
      const double width = gripperWidthMm(part, frame);
      // The same 20 to 80 mm range is published by partRecord. The clip needs 60 mm for top_across
      // and 40 mm for top_along, so both pass.
      if (width < 20.0 || width > 80.0) reasons.push_back("gripper_width_out_of_range");
      if (!ready) reasons.push_back("printer_not_ready");
      Json posesJson = Json::object();
      for (const auto& [name, pose] : poses) posesJson[name] = poseJson(pose);
      // Looks only at the first reason, which is enough because the reach reasons are pushed
      // before the width and printer reasons. Adding another reason ahead of that loop would make
      // this flag wrong.
      const bool ikReachable = reasons.empty() || !reasons[0].get<std::string>().starts_with("ik_unreachable");
      plans.add(frame, symmetry, reasons, ikReachable, worstError, width, posesJson);
    }
  }
  const Json selected = plans.selected();
  // Stored even when it is null, which replaces an earlier good plan. After planning with an
  // unready printer, the client has to plan again once it is ready.
  session->extra["pickupPlan"] = selected;
  reply(PathReply::ok(Json{
      {"alternativePlans", plans.candidates()},
      {"selectedPlan", selected},
      {"sessionId", session->id},
      {"printerId", kPrinterId},
      {"recipeId", kRecipeId},
      {"partId", part.name},
      {"cameraSource", "wrist"},
      {"printerReadyRequired", true},
      {"printerReady", ready},
      {"rejectSummary", plans.rejectSummary()},
      {"framesForVisualization", Json{{"buildPlate", poseJson(yawFrame(kPlateCentre, 0.0))}, {"outfeed", poseJson(outfeedFrame())}}},
      {"printer", printerProfile()},
      {"recipe", recipe()},
      {"part", partRecord(part, "打印卡扣", QDir(recipesRoot()).filePath(QString::fromStdString(part.name)))},
      {"readyCheck", check}}));
}

void PickupPaths::execute(const PathRequest& request, const ReplyFunction& reply) {
  const Json& body = request.json;
  const std::string sessionId = textMember(body, "sessionId");
  SimSession* session = sim_.session(sessionId);
  if (session == nullptr) return reply(PathReply::error(404, "会话不存在: " + sessionId));
  // Covers two cases with one test: no plan made yet, and a plan in which each candidate was
  // rejected. memberAt gives null for the first and the stored value is null for the second.
  const Json& selected = memberAt(session->extra, "pickupPlan");
  if (!selected.is_object()) return reply(PathReply::error(409, "没有可执行的取件规划"));
  if (printer.refuseExecute) return reply(PathReply::error(409, "打印机拒绝了取件执行"));
  // Checked again because the printer may have changed since the plan was made. A plan accepted
  // while the bed was cool is refused here if the bed has since been set to 50.
  const Json check = readyCheck(memberAt(body, "robotBusy") == true);
  if (check["ready"] != true) {
    std::string reasons;
    // Joins the codes with a comma before all but the first, for example "printer_cooling,
    // bed_temperature_high".
    for (const Json& reason : check["reasons"]) reasons += (reasons.empty() ? "" : ", ") + reason.get<std::string>();
    return reply(PathReply::error(409, "打印机未就绪: " + reasons));
  }
  // Acceptance is the whole effect: no motion is started and neither the session nor the printer
  // changes, so the same plan can be executed again.
  reply(PathReply::ok(Json{{"sessionId", session->id}, {"status", "accepted"}, {"selectedPlan", selected}}));
}

}  // namespace grasp_service_sim
