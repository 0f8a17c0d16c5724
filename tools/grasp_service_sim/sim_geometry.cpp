/*
 * Supplies the geometry and JSON pieces from which the simulated service builds its answers.
 * Frames are composed from yawFrame, toolDown and eefInObject, tested with armReaches and turned
 * into JSON by poseJson. PlanCandidates then gathers the outcome for each grasp, keeping the best
 * accepted one and a tally of reject reasons. Lengths are in metres and angles in degrees, apart
 * from gripper widths, which are in millimetres.
 */
#include "tools/grasp_service_sim/sim_geometry.h"

#include "core/utils/arm_geometry.h"
#include "tools/point_cloud_view_demo/grasp_scene.h"

#include <QDir>

#include <cmath>

namespace grasp_service_sim {

// Returns a reference into object, or to one shared null, so the result must not outlive the
// object passed in. Lookups can be nested without checks, since a null parent simply gives null
// again.
const Json& memberAt(const Json& object, const char* key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// The matrix is written row by row, so matrix[r][c] matches what poseFromMatrix reads back, and
// translationXyz repeats its last column.
Json poseJson(const Eigen::Isometry3d& pose) {
  Json rows = Json::array();
  const Eigen::Matrix4d m = pose.matrix();
  for (int r = 0; r < 4; ++r) {
    Json row = Json::array();
    // Rounding noise of the rotations (1e-16) and -0.0 written as 0.0.
    for (int c = 0; c < 4; ++c) row.push_back(std::abs(m(r, c)) < 1e-12 ? 0.0 : m(r, c));
    rows.push_back(std::move(row));
  }
  const Eigen::Vector3d t = pose.translation();
  // Uses the same cut-off as the matrix, so the two copies of the translation agree exactly.
  const auto clean = [](double v) { return std::abs(v) < 1e-12 ? 0.0 : v; };
  return Json{{"matrix", std::move(rows)}, {"translationXyz", Json::array({clean(t.x()), clean(t.y()), clean(t.z())})}};
}

// Checks the shape and that all sixteen values are numbers. The rotation block is copied as given,
// without testing that it is a rotation, and the bottom row is replaced by 0, 0, 0, 1.
std::optional<Eigen::Isometry3d> poseFromMatrix(const Json& matrix) {
  if (!matrix.is_array() || matrix.size() != 4) return std::nullopt;
  Eigen::Matrix4d m;
  for (int r = 0; r < 4; ++r) {
    const Json& row = matrix[static_cast<std::size_t>(r)];
    if (!row.is_array() || row.size() != 4) return std::nullopt;
    for (int c = 0; c < 4; ++c) {
      const Json& value = row[static_cast<std::size_t>(c)];
      if (!value.is_number()) return std::nullopt;
      m(r, c) = value.get<double>();
    }
  }
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.linear() = m.block<3, 3>(0, 0);
  pose.translation() = m.block<3, 1>(0, 3);
  return pose;
}

Eigen::Isometry3d yawFrame(const Eigen::Vector3d& position, double yawDeg) {
  Eigen::Isometry3d frame = Eigen::Isometry3d::Identity();
  frame.linear() = Eigen::AngleAxisd(yawDeg * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  frame.translation() = position;
  return frame;
}

// The tilt acts first and the yaw second. Turning 90 degrees about y sends the tool's x axis to
// -z, so x is the approach direction, and the yaw then spins the tool about the vertical.
Eigen::Matrix3d toolDown(double yawDeg) {
  return (Eigen::AngleAxisd(yawDeg * M_PI / 180.0, Eigen::Vector3d::UnitZ()) *
          Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitY()))
      .toRotationMatrix();
}

// Moves along the base's z, not along a tool axis, so the result is straight above the pose
// whichever way the tool points.
Eigen::Isometry3d raised(const Eigen::Isometry3d& pose, double offsetMetres) {
  Eigen::Isometry3d out = pose;
  out.translation().z() += offsetMetres;
  return out;
}

// Each search starts from zero joints, so the answer does not depend on which pose was tested
// before. Unreachable means that the solver did not converge from that start.
Reach armReaches(const Eigen::Isometry3d& pose) {
  const arm_geometry::IkResult result =
      arm_geometry::inverseKinematics(arm_geometry::defaultArmGeometry(), pose, arm_geometry::JointVector::Zero());
  return Reach{result.converged, result.positionError};
}

// For objects standing on the base plane: the centre is half the height above z 0. printedPartPose
// adds the plate's height itself.
Eigen::Isometry3d objectFrame(const SceneObject& object) {
  return yawFrame(Eigen::Vector3d(object.center[0], object.center[1], object.size[2] / 2), object.yawDeg);
}

bool writeObjectPly(const QString& path, const SceneObject& object, bool inBase, int points) {
  std::vector<point_cloud_demo::CloudPoint> cloud =
      point_cloud_demo::blockPoints(points, 0.0f, 0.0f, float(object.size[0]), float(object.size[1]),
                                    float(object.size[2]), object.color[0], object.color[1], object.color[2],
                                    static_cast<std::uint32_t>(std::hash<std::string>()(object.name)));
  // The block stands on z = 0: its own frame is at its centre.
  const Eigen::Isometry3d place = inBase ? objectFrame(object) : Eigen::Isometry3d::Identity();
  for (point_cloud_demo::CloudPoint& p : cloud) {
    // Centres the block before placing it: for a height of 0.02, z from 0 to 0.02 becomes -0.01 to
    // 0.01. Rotating first would give the same tilt-free result only because the frames here turn
    // about z.
    const Eigen::Vector3d v = place * Eigen::Vector3d(p.x, p.y, p.z - object.size[2] / 2);
    p.x = float(v.x());
    p.y = float(v.y());
    p.z = float(v.z());
  }
  return point_cloud_demo::writeCloudPly(path, cloud);
}

// The order fixes the order of candidates, and the ids are repeated in the pickup recipe.
const std::vector<GraspTemplate>& graspTemplates() {
  static const std::vector<GraspTemplate> kTemplates{{"top_across", "顶部横向夹取", 90.0},
                                                     {"top_along", "顶部纵向夹取", 0.0}};
  return kTemplates;
}

Eigen::Isometry3d eefInObject(const SceneObject& object, const GraspTemplate& frame) {
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.linear() = toolDown(frame.yawDeg);
  pose.translation() = Eigen::Vector3d(0.0, 0.0, object.size[2] / 2 - 0.01);
  return pose;
}

// Folds the yaw into 0 to 180, as a half turn spans the same side. A yaw of 90 measures size[0],
// so 0.05 gives 50 + 10 = 60 mm; a yaw of 0 measures size[1].
double gripperWidthMm(const SceneObject& object, const GraspTemplate& frame) {
  const double turn = std::fmod(std::abs(frame.yawDeg), 180.0);
  const bool across = turn > 45.0 && turn < 135.0;
  return (across ? object.size[0] : object.size[1]) * 1000.0 + 10.0;
}

// Only composes the paths from folder and writes no file. The symmetry angles and width limits
// repeat those plan applies, so they need changing together.
Json partRecord(const SceneObject& object, const std::string& displayName, const QString& folder) {
  Json frames = Json::array();
  for (const GraspTemplate& frame : graspTemplates()) {
    frames.push_back(Json{{"frameId", frame.frameId},
                          {"label", frame.label},
                          {"enabled", true},
                          {"eefPoseInObject", poseJson(eefInObject(object, frame))}});
  }
  const std::string model = QDir(folder).filePath(QStringLiteral("model.ply")).toStdString();
  return Json{{"graspFrames", std::move(frames)},
              {"partId", object.name},
              {"displayName", displayName},
              {"modelMeshPath", model},
              {"modelCloudPath", model},
              {"partSpecPath", QDir(folder).filePath(QStringLiteral("part.json")).toStdString()},
              {"preferredDetectionMode", "icp"},
              {"cameraSources", Json::array({"wrist"})},
              {"symmetryRotationsDeg", Json::array({0.0, 180.0})},
              {"graspPointOffsetInEef", Json::array({0.0, 0.0, 0.0})},
              {"preferredApproachAxisLocal", Json::array({0.0, 0.0, -1.0})},
              {"allowedGripperWidthMm", Json::array({20.0, 80.0})},
              {"collisionPaddingMm", 3.0},
              {"templateNeedsReview", false},
              {"ready", true}};
}

void PlanCandidates::add(const GraspTemplate& frame, double symmetryDeg, const Json& reasons, bool ikReachable,
                         double worstIkError, double gripperWidthMm, const Json& poses) {
  const bool accepted = reasons.empty();
  // With no reach error, top_along unturned scores 1.0, top_across 0.975, and a half turn costs
  // 0.1. An error of 0.001 costs 0.01, so small errors can outweigh the yaw preference but hardly
  // the turn.
  const double score = accepted ? 1.0 - worstIkError * 10.0 - symmetryDeg / 1800.0 - frame.yawDeg / 3600.0 : 0.0;
  Json candidate{{"graspFrameId", frame.frameId},
                 {"graspFrameLabel", frame.label},
                 {"symmetryDeg", symmetryDeg},
                 {"accepted", accepted},
                 {"rejectReasons", reasons},
                 {"score", score},
                 {"ikReachable", ikReachable},
                 {"ikError", worstIkError},
                 {"gripperWidthMm", gripperWidthMm}};
  // Poses become top-level members of the candidate, so a pose named like one of the fields above
  // would overwrite it.
  for (auto it = poses.begin(); it != poses.end(); ++it) candidate[it.key()] = it.value();
  for (const Json& reason : reasons) {
    std::string key = reason.get<std::string>();
    // Cuts off the pose name: "ik_unreachable:graspPose" is counted as "ik_unreachable". Without a
    // colon the whole text is kept. The tally counts reasons, so one candidate can add several.
    key = key.substr(0, key.find(':'));
    rejectSummary_[key] = rejectSummary_.value(key, 0) + 1;
  }
  // The strict comparison keeps the earlier candidate on a tie.
  if (accepted && score > bestScore_) {
    bestScore_ = score;
    // Taken before the push below, when the size is still the index this candidate will get.
    best_ = candidates_.size();
  }
  candidates_.push_back(std::move(candidate));
}

// Null when no candidate was accepted, which execute takes as nothing to run.
Json PlanCandidates::selected() const { return best_ ? candidates_[*best_] : Json(); }

}  // namespace grasp_service_sim
