#pragma once

// Poses as the workstation service writes them, and whether the simulated arm reaches them (the
// arm's geometry table and its inverse kinematics, as the simulated controller moves).

#include "tools/grasp_service_sim/grasp_service_sim.h"

#include <Eigen/Geometry>

namespace grasp_service_sim {

// The member `key` of `object`; null when absent or when `object` is no object.
const Json& memberAt(const Json& object, const char* key);

// {"matrix": rows of the 4×4 transform, "translationXyz": [x, y, z]}.
Json poseJson(const Eigen::Isometry3d& pose);
// The transform of a pose object's "matrix"; none unless it holds four rows of four numbers.
std::optional<Eigen::Isometry3d> poseFromMatrix(const Json& matrix);

// A frame at `position` turned `yawDeg` about the base z axis.
Eigen::Isometry3d yawFrame(const Eigen::Vector3d& position, double yawDeg);
// The tool pointing straight down (its x axis along the base's -z), turned `yawDeg` about z.
Eigen::Matrix3d toolDown(double yawDeg);
// A pose shifted by `offsetMetres` along the base z axis.
Eigen::Isometry3d raised(const Eigen::Isometry3d& pose, double offsetMetres);

// Whether the simulated arm's tool reaches `pose`, with the residual position error in metres.
struct Reach {
  bool reachable = false;
  double error = 0.0;
};
Reach armReaches(const Eigen::Isometry3d& pose);

// The frame of a work-table object: at its centre, turned by its yaw.
Eigen::Isometry3d objectFrame(const SceneObject& object);
// Writes the object's surface as a coloured PLY, in its own frame (`inBase` false) or placed on
// the table (true); false when the file cannot be written.
bool writeObjectPly(const QString& path, const SceneObject& object, bool inBase, int points = 2'000);

// The grasp templates of every part: the tool down onto its top, across its short side or along
// it.
struct GraspTemplate {
  const char* frameId;
  const char* label;
  double yawDeg;  // about the object's z axis
};
const std::vector<GraspTemplate>& graspTemplates();
// The tool's pose in the object's frame for a template: a little below the top face.
Eigen::Isometry3d eefInObject(const SceneObject& object, const GraspTemplate& frame);
// The gripper opening for a template, in millimetres (the object's width across the jaws + 10).
double gripperWidthMm(const SceneObject& object, const GraspTemplate& frame);
// The part record of an object as the service answers it (its model written as "model.ply" in
// `folder` by writeObjectPly).
Json partRecord(const SceneObject& object, const std::string& displayName, const QString& folder);

// The candidates of a plan: each with its head members and its poses (in the order given), the
// reasons of every rejection counted by kind ("ik_unreachable:placePose" counts as
// "ik_unreachable"), and the best accepted one.
class PlanCandidates {
 public:
  // A candidate is accepted when `reasons` is empty; its score falls with the arm's residual error
  // and the template's turn.
  void add(const GraspTemplate& frame, double symmetryDeg, const Json& reasons, bool ikReachable, double worstIkError,
           double gripperWidthMm, const Json& poses);
  const Json& candidates() const { return candidates_; }
  const Json& rejectSummary() const { return rejectSummary_; }
  // The best accepted candidate, null when none is.
  Json selected() const;

 private:
  Json candidates_ = Json::array();
  Json rejectSummary_ = Json::object();
  std::optional<std::size_t> best_;
  double bestScore_ = -1.0;
};

}  // namespace grasp_service_sim
