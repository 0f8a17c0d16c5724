/*
 * Answers the assembly requests of the simulated grasp service from two fixed tables, one of parts
 * and one of processes. The constructor writes a model file for each part and registers the paths,
 * the health members and a console command; their callbacks capture this object, which must
 * therefore live as long as they can be called. A client estimates a pose first: estimatePose()
 * picks a cluster and stores the part id and pose in the session. planProcess() reads them back,
 * builds gripper poses for every grasp template and reports which candidates pass, or answers 409
 * if that part has no stored estimate.
 */
#include "tools/grasp_service_sim/assembly_paths.h"

#include "tools/grasp_service_sim/sim_geometry.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cmath>

namespace grasp_service_sim {
namespace {

// The fixture position is in metres while the five distances are in millimetres, so planProcess()
// divides each distance by 1000. An insertion of 0 marks a process without an insert step.
struct ProcessSpec {
  const char* processId;
  const char* displayName;
  const char* partId;
  Eigen::Vector3d fixture;  // fixture frame in base (metres), turned by fixtureYawDeg
  double fixtureYawDeg;
  double pregrasp, lift, preplace, insertion, retreat;  // millimetres
};

// Each partId must appear in kParts and name a work-table object, because planProcess() looks the
// object up by it and uses the result directly.
const ProcessSpec kProcesses[] = {
    {"gear_housing_insert", "齿轮壳体装入底座", "gear_housing", {0.22, 0.20, 0.0}, 0.0, 60.0, 80.0, 70.0, 20.0, 60.0},
    {"gear_housing_stage", "齿轮壳体放到暂存位", "gear_housing", {0.20, -0.22, 0.0}, 90.0, 60.0, 80.0, 70.0, 0.0, 60.0},
    {"bracket_l_place", "L 形支架放到料架", "bracket_l", {0.24, -0.18, 0.0}, 90.0, 50.0, 60.0, 50.0, 0.0, 50.0},
};

// The parts of the catalog: these work-table objects, with their display names.
const std::pair<const char*, const char*> kParts[] = {{"gear_housing", "齿轮壳体"}, {"bracket_l", "L 形支架"}};

// The order is the order of execution that clients receive. processJson() leaves "insert" out for
// processes with no insertion distance.
const char* const kSequence[] = {"pregrasp", "grasp", "lift", "preplace", "place", "insert", "retreat"};

// Gives null for an unknown name. The pointer refers into the list of work-table objects and is
// valid only as long as that list is.
const SceneObject* objectNamed(const std::string& name) {
  for (const SceneObject& object : workTableObjects()) {
    if (object.name == name) return &object;
  }
  return nullptr;
}

bool isPart(const std::string& id) {
  return std::any_of(std::begin(kParts), std::end(kParts), [&id](const auto& part) { return id == part.first; });
}

const ProcessSpec* processNamed(const std::string& id) {
  for (const ProcessSpec& process : kProcesses) {
    if (id == process.processId) return &process;
  }
  return nullptr;
}

// Turns a table row into the record sent to clients, used both for the process list and inside a
// plan. The path below tasksRoot is only composed; nothing is written to it here.
Json processJson(const ProcessSpec& process, const QString& tasksRoot) {
  const SceneObject* object = objectNamed(process.partId);
  // The object's frame sits at half its height, so the target in the fixture is raised by height /
  // 2 to rest the part on the fixture's origin plane. planProcess() computes its target the same
  // way, and the two must agree.
  const double height = object != nullptr ? object->size[2] : 0.0;
  Json json{{"processId", process.processId},
            {"displayName", process.displayName},
            {"partId", process.partId},
            {"processSpecPath", QDir(tasksRoot).filePath(QString::fromLatin1(process.processId) + ".json").toStdString()},
            {"cameraSource", "wrist"},
            {"fixtureFrameInBase", poseJson(yawFrame(process.fixture, process.fixtureYawDeg))},
            {"targetObjectPoseInFixture", poseJson(yawFrame(Eigen::Vector3d(0.0, 0.0, height / 2), 0.0))},
            {"pregraspDistanceMm", process.pregrasp},
            {"liftDistanceMm", process.lift},
            {"preplaceDistanceMm", process.preplace},
            {"insertionDistanceMm", process.insertion},
            {"placeRetreatDistanceMm", process.retreat},
            {"insertionAxisLocal", Json::array({0.0, 0.0, -1.0})},
            {"sequence", Json::array()}};
  for (const char* step : kSequence) {
    // With an insertion of 20 all seven steps are listed; with 0, as for gear_housing_stage, six
    // remain.
    if (process.insertion > 0.0 || std::string(step) != "insert") json["sequence"].push_back(step);
  }
  return json;
}

}  // namespace

AssemblyPaths::AssemblyPaths(GraspServiceSim& sim) : sim_(sim) {
  QDir().mkpath(assetsRoot());
  QDir().mkpath(tasksRoot());
  for (const auto& [id, name] : kParts) {
    // An id added to kParts must also name a work-table object, since the pointer is dereferenced
    // a few lines below and again in parts().
    const SceneObject* object = objectNamed(id);
    const QString folder = QDir(assetsRoot()).filePath(QString::fromLatin1(id));
    QDir().mkpath(folder);
    writeObjectPly(QDir(folder).filePath(QStringLiteral("model.ply")), *object, false);
  }
  sim.addPath("GET", QStringLiteral("/api/assembly/parts"), [this](const PathRequest&, const ReplyFunction& reply) {
    const Json list = parts();
    reply(PathReply::ok(Json{{"parts", list}, {"partCount", list.size()}, {"assetsRoot", assetsRoot().toStdString()}}));
  });
  sim.addPath("GET", QStringLiteral("/api/assembly/processes"), [this](const PathRequest& request, const ReplyFunction& reply) {
    std::optional<std::string> partId;
    // Without the query item the filter stays unset and all processes are listed. An item that is
    // present but empty is a filter too, and it matches no process.
    if (request.query.hasQueryItem(QStringLiteral("partId"))) {
      partId = request.query.queryItemValue(QStringLiteral("partId"), QUrl::FullyDecoded).toStdString();
    }
    const Json list = processes(partId);
    reply(PathReply::ok(Json{{"processes", list}, {"processCount", list.size()}, {"tasksRoot", tasksRoot().toStdString()}}));
  });
  sim.addPath("POST", QStringLiteral("/api/assembly/estimate-pose"),
              [this](const PathRequest& request, const ReplyFunction& reply) { estimatePose(request, reply); });
  sim.addPath("POST", QStringLiteral("/api/assembly/plan-process"),
              [this](const PathRequest& request, const ReplyFunction& reply) { planProcess(request, reply); });
  // Runs when the health record is put together, so it shows the current value of plannerReady
  // rather than the one at registration.
  sim.addHealthMembers([this](Json& health) {
    health["assemblyAssetsRoot"] = assetsRoot().toStdString();
    health["assemblyTasksRoot"] = tasksRoot().toStdString();
    health["assemblyPlannerReady"] = plannerReady;
    health["foundationPoseReady"] = false;
    health["megaPoseReady"] = false;
    health["megaPoseStatus"] = "not_installed";
    health["supportedCameraSources"] = Json::array({"wrist"});
    health["partCount"] = std::size(kParts);
    health["processCount"] = std::size(kProcesses);
    health["megaPoseMessage"] = "MegaPose 未安装，使用点云配准";
    // The general members are overwritten only when the planner is switched off. Otherwise they
    // stay as they were passed in.
    if (!plannerReady) {
      health["ok"] = false;
      health["status"] = "assembly_planner_unavailable";
      health["message"] = "装配规划器未就绪";
    }
  });
  sim.addCommand(QStringLiteral("assembly"), [this](const QStringList& words) -> QString {
    // value() gives an empty string for a missing word, so a short command falls through to the
    // usage line instead of reading past the list.
    const QString what = words.value(0);
    const QString value = words.value(1);
    // Both switches share one assignment: the conditional picks which member is written.
    // "unreachable on" sets allUnreachable, which makes planProcess() reject every candidate,
    // while "planner off" changes the health record and does not stop planProcess().
    if ((what == QLatin1String("planner") || what == QLatin1String("unreachable")) &&
        (value == QLatin1String("on") || value == QLatin1String("off"))) {
      (what == QLatin1String("planner") ? plannerReady : allUnreachable) = value == QLatin1String("on");
      return QStringLiteral("ok");
    }
    if (what == QLatin1String("parts")) {
      QStringList ids;
      for (const auto& [id, name] : kParts) ids << QString::fromLatin1(id);
      return ids.join(QLatin1Char(' '));
    }
    return QStringLiteral("error: assembly planner on|off, assembly unreachable on|off, assembly parts");
  });
}

QString AssemblyPaths::assetsRoot() const { return QDir(sim_.root()).filePath(QStringLiteral("assembly_assets")); }

QString AssemblyPaths::tasksRoot() const { return QDir(sim_.root()).filePath(QStringLiteral("assembly_tasks")); }

// The display name comes from kParts by the object's name; an object that is not listed there gets
// an empty one.
Json AssemblyPaths::part(const SceneObject& object) const {
  std::string displayName;
  for (const auto& [id, name] : kParts) {
    if (object.name == id) displayName = name;
  }
  return partRecord(object, displayName, QDir(assetsRoot()).filePath(QString::fromStdString(object.name)));
}

Json AssemblyPaths::parts() const {
  Json list = Json::array();
  for (const auto& [id, name] : kParts) list.push_back(part(*objectNamed(id)));
  return list;
}

Json AssemblyPaths::processes(const std::optional<std::string>& partId) const {
  Json list = Json::array();
  for (const ProcessSpec& process : kProcesses) {
    if (!partId || *partId == process.partId) list.push_back(processJson(process, tasksRoot()));
  }
  return list;
}

// Replies once on each route: the checks return early with an error, and the last line sends the
// result. Unknown session and unknown part give 404, and a session without clusters gives 409, so
// segmentation has to run first.
void AssemblyPaths::estimatePose(const PathRequest& request, const ReplyFunction& reply) {
  const Json& body = request.json;
  // A missing member or one that is not a string becomes an empty string, which isPart() then
  // turns down for the part. The body itself must be a JSON object, because value() throws on
  // other types.
  const std::string sessionId = body.value("sessionId", Json()).is_string() ? body["sessionId"].get<std::string>() : "";
  const std::string partId = body.value("partId", Json()).is_string() ? body["partId"].get<std::string>() : "";
  SimSession* session = sim_.session(sessionId);
  if (session == nullptr) return reply(PathReply::error(404, "会话不存在: " + sessionId));
  if (!isPart(partId)) return reply(PathReply::error(404, "未知工件: " + partId));
  if (session->clusters.empty()) return reply(PathReply::error(409, "会话还没有分割结果，请先完成分割"));
  const Json& rankValue = body.value("clusterRank", Json());
  // Only a JSON integer counts as a rank; a missing one, "2" or 2.0 all fall back to rank 1.
  const int requestedRank = rankValue.is_number_integer() ? rankValue.get<int>() : 1;
  // Only the JSON boolean true switches this on; the number 1 or the string "true" does not
  // compare equal.
  const bool autoSelect = body.value("autoSelectCluster", Json()) == true;

  const SimCluster* chosen = nullptr;
  bool autoSelected = false;
  if (autoSelect) {
    for (const SimCluster& cluster : session->clusters) {
      if (cluster.objectName == partId) {
        chosen = &cluster;
        // The flag tells whether the choice differs from the request. With rank 1 requested and
        // the part found at rank 3 it is true; with the part found at rank 1 it stays false.
        autoSelected = cluster.rank != requestedRank;
        break;
      }
    }
  }
  // Reached without automatic selection, and also when it found no cluster of the part, so the
  // requested rank is the fallback.
  if (chosen == nullptr) {
    for (const SimCluster& cluster : session->clusters) {
      if (cluster.rank == requestedRank) chosen = &cluster;
    }
  }
  if (chosen == nullptr) return reply(PathReply::error(404, "没有 Rank " + std::to_string(requestedRank) + " 的聚类"));

  const SceneObject* part = objectNamed(partId);
  const SceneObject* seen = objectNamed(chosen->objectName);
  const bool match = chosen->objectName == partId;
  // The part's model lands on the object the cluster shows; a cluster of something else gives a
  // poor fit at its centroid.
  Eigen::Isometry3d objectPose =
      seen != nullptr ? objectFrame(*seen)
                      : yawFrame(Eigen::Vector3d(chosen->centroid[0], chosen->centroid[1], chosen->centroid[2]), 0.0);
  // The position and yaw come from the other object, but the height must be the part's own, so
  // that the model stands on the table and not at the other object's centre height.
  if (seen != nullptr && !match) objectPose.translation().z() = part->size[2] / 2;
  const QString folder = QDir(session->directory).filePath(QStringLiteral("assembly"));
  QDir().mkpath(folder);
  const QString aligned = QDir(folder).filePath(QString::fromStdString(partId) + QStringLiteral("_aligned.ply"));
  SceneObject placed = *part;
  placed.center = {objectPose.translation().x(), objectPose.translation().y()};
  // For a turn about the vertical axis the first column of the rotation holds the cosine and the
  // sine of the yaw, so atan2 recovers it: a column of (0, 1) gives 90 degrees. It relies on the
  // pose having no tilt.
  placed.yawDeg = std::atan2(objectPose.linear()(1, 0), objectPose.linear()(0, 0)) * 180.0 / M_PI;
  writeObjectPly(aligned, placed, true);
  const QString resultPath = QDir(folder).filePath(QStringLiteral("estimate.json"));

  // The figures are not measured: match alone picks them, for example a confidence of 0.91 for the
  // right object and 0.22 for a wrong one. A poor fit is still an ok reply, so clients have to
  // look at the figures and at poseFallback.
  Json result{{"sessionId", session->id},
              {"partId", partId},
              {"cameraSource", body.value("cameraSource", Json("wrist"))},
              {"requestedClusterRank", requestedRank},
              {"clusterRank", chosen->rank},
              {"autoSelectedCluster", autoSelected},
              {"clusterCandidatesEvaluated", session->clusters.size()},
              {"requestedDetectionMode", body.value("detectionMode", Json())},
              {"poseSource", match ? "icp_refined" : "centroid_only"},
              {"coarsePoseProvider", "centroid"},
              {"coarsePoseProviderReady", true},
              {"poseFallback", match ? Json() : Json("聚类与工件不符")},
              {"providerDebug", Json{{"iterations", 30}, {"voxelSizeMm", 3.0}}},
              {"objectPose", poseJson(objectPose)},
              {"confidence", match ? 0.91 : 0.22},
              {"fitness", match ? 0.934 : 0.211},
              {"rmse", match ? 0.0012 : 0.0081},
              {"modelCloudPath", QDir(assetsRoot()).filePath(QString::fromStdString(partId) + "/model.ply").toStdString()},
              {"modelMeshPath", QDir(assetsRoot()).filePath(QString::fromStdString(partId) + "/model.ply").toStdString()},
              {"alignedModelPath", aligned.toStdString()},
              {"targetClusterPath", chosen->path.toStdString()},
              {"resultPath", resultPath.toStdString()},
              {"part", part != nullptr ? this->part(*part) : Json::object()}};
  QFile file(resultPath);
  // If the file cannot be opened, only the copy on disk is skipped; the reply still goes out. The
  // dump has to come before the result is moved into the reply.
  if (file.open(QIODevice::WriteOnly)) file.write(QByteArray::fromStdString(result.dump(2)));
  // This is what planProcess() reads. A later estimate in the same session replaces it, so only
  // the part estimated last can be planned.
  session->extra["assembly"] = Json{{"partId", partId}, {"objectPose", poseJson(objectPose)}};
  reply(PathReply::ok(std::move(result)));
}

// Checks the request, then builds two candidates for each grasp template and tests the gripper
// poses of each. Rejected candidates are recorded together with their reasons, so a client can see
// why nothing was selected.
void AssemblyPaths::planProcess(const PathRequest& request, const ReplyFunction& reply) {
  const Json& body = request.json;
  const auto text = [&body](const char* key) {
    const Json& value = body.value(key, Json());
    return value.is_string() ? value.get<std::string>() : std::string();
  };
  const std::string sessionId = text("sessionId");
  const std::string partId = text("partId");
  const std::string processId = text("processId");
  SimSession* session = sim_.session(sessionId);
  if (session == nullptr) return reply(PathReply::error(404, "会话不存在: " + sessionId));
  const ProcessSpec* process = processNamed(processId);
  if (process == nullptr) return reply(PathReply::error(404, "未知工序: " + processId));
  if (partId != process->partId) return reply(PathReply::error(400, "工序 " + processId + " 不属于工件 " + partId));
  const Json& estimate = session->extra.value("assembly", Json());
  // The type is tested first because value() throws on null, which is what a session without an
  // estimate yields here. The part must match too, since a pose of one part is no use for another.
  if (!estimate.is_object() || estimate.value("partId", Json()) != partId) {
    return reply(PathReply::error(409, "请先完成工件位姿估计"));
  }
  // Dereferenced without a test because the matrix was written by estimatePose() through
  // poseJson() and did not come from the client.
  const Eigen::Isometry3d objectPose = *poseFromMatrix(estimate["objectPose"]["matrix"]);
  std::optional<Eigen::Isometry3d> placeOverride;
  if (body.contains("placePoseOverride")) {
    placeOverride = poseFromMatrix(memberAt(body["placePoseOverride"], "matrix"));
    if (!placeOverride) return reply(PathReply::error(400, "placePoseOverride.matrix 必须是 4x4 矩阵"));
  }
  // The current gripper pose is only checked for its form; the candidates below do not depend on
  // it.
  if (body.contains("currentEefPose") && !poseFromMatrix(memberAt(body["currentEefPose"], "matrix"))) {
    return reply(PathReply::error(400, "currentEefPose.matrix 必须是 4x4 矩阵"));
  }

  // The local name hides the member function part(), hence the this->part call further down.
  const SceneObject& part = *objectNamed(partId);
  const Eigen::Isometry3d target =
      yawFrame(process->fixture, process->fixtureYawDeg) * yawFrame(Eigen::Vector3d(0, 0, part.size[2] / 2), 0.0);
  PlanCandidates plans;
  for (const GraspTemplate& frame : graspTemplates()) {
    // Each template is also tried turned by half a circle about the object's vertical axis, which
    // gives the arm a second way to reach the same grasp.
    for (const double symmetry : {0.0, 180.0}) {
      const Eigen::Isometry3d turn = yawFrame(Eigen::Vector3d::Zero(), symmetry);
      // Read from right to left: the gripper in the object's frame, turned by the symmetry, then
      // carried into the base frame. The place pose uses the same turn, so the part held in the
      // gripper ends at the same target for 0 and for 180 degrees.
      const Eigen::Isometry3d grasp = objectPose * turn * eefInObject(part, frame);
      Eigen::Isometry3d finalPlace = placeOverride ? *placeOverride : target * turn * eefInObject(part, frame);
      const bool insertion = process->insertion > 0.0;
      // The catalogue target is where an insertion ends, but an override is where it starts. With
      // 20 mm and no override, the place pose is the final pose raised by 0.02 m; with an
      // override, the place pose is the override and the final pose is that raised by -0.02 m.
      // Without insertion both poses are the same.
      const Eigen::Isometry3d place = insertion && !placeOverride ? raised(finalPlace, process->insertion / 1000) : finalPlace;
      if (insertion && placeOverride) finalPlace = raised(place, -process->insertion / 1000);
      // The order matters: the entries 0, 2, 3 and 6 are read by index when the reply is built.
      // The names also become part of the reject reasons.
      const std::pair<const char*, Eigen::Isometry3d> poses[] = {
          {"pregraspPose", raised(grasp, process->pregrasp / 1000)},
          {"graspPose", grasp},
          {"liftPose", raised(grasp, process->lift / 1000)},
          {"preplacePose", raised(place, process->preplace / 1000)},
          {"placePose", place},
          {"insertionPose", finalPlace},
          {"retreatPose", raised(finalPlace, process->retreat / 1000)},
      };
      Json reasons = Json::array();
      double worstError = 0.0;
      for (const auto& [name, pose] : poses) {
        // Without insertion this pose equals the place pose, so testing it would only report the
        // same failure twice.
        if (!insertion && std::string(name) == "insertionPose") continue;
        const Reach reach = armReaches(pose);
        // The error kept is the largest over the tested poses, including those that can be
        // reached.
        worstError = std::max(worstError, reach.error);
        if (!reach.reachable || allUnreachable) reasons.push_back(std::string("ik_unreachable:") + name);
      }
      const double width = gripperWidthMm(part, frame);
      // Widths are in millimetres and both limits are allowed: 20 and 80 pass, 80.1 is rejected.
      if (width < 20.0 || width > 80.0) reasons.push_back("gripper_width_out_of_range");
      Json posesJson{{"graspPose", poseJson(grasp)},
                     {"graspPointPose", poseJson(grasp)},
                     {"pregraspPose", poseJson(poses[0].second)},
                     {"liftPose", poseJson(poses[2].second)},
                     {"preplacePose", poseJson(poses[3].second)},
                     {"placePose", poseJson(place)}};
      if (insertion) posesJson["insertionPose"] = poseJson(finalPlace);
      posesJson["retreatPose"] = poseJson(poses[6].second);
      // A candidate counts as feasible only with an empty list of reasons, so one unreachable pose
      // or a bad width is enough to rule it out.
      plans.add(frame, symmetry, reasons, reasons.empty(), worstError, width, posesJson);
    }
  }
  Json sequence = processJson(*process, tasksRoot())["sequence"];
  Json result{{"sessionId", session->id},
              {"partId", partId},
              {"processId", processId},
              {"cameraSource", "wrist"},
              {"sequence", sequence},
              {"objectPose", poseJson(objectPose)},
              {"targetObjectPose", poseJson(target)},
              {"alternativePlans", plans.candidates()},
              {"selectedPlan", plans.selected()},
              {"rejectSummary", plans.rejectSummary()},
              {"framesForVisualization",
               Json{{"fixture", poseJson(yawFrame(process->fixture, process->fixtureYawDeg))}, {"object", poseJson(objectPose)}}},
              {"part", this->part(part)},
              {"process", processJson(*process, tasksRoot())},
              {"placePoseOverrideApplied", placeOverride.has_value()}};
  // Stored under a key of its own, which leaves the estimate in place, so another process can be
  // planned for the same part without a new estimate. The reply is ok even when the selected plan
  // is null.
  session->extra["assemblyPlan"] = Json{{"processId", processId}, {"selected", !plans.selected().is_null()}};
  reply(PathReply::ok(std::move(result)));
}

}  // namespace grasp_service_sim
