#pragma once

// The replies of the workstation service's assembly endpoints as immutable models. Each is built
// by its fromJson from one JSON object with the member readers of workstation_http.h, members in
// the order listed; a required number that is missing or unreadable fails with the format error
// "缺少或非法字段: " and its key, a pose or nested model of the wrong JSON kind with a type error.
// The print-bed pickup models reuse AssemblyPoseInfo and AssemblyPartSpec.

#include "platform/text/json_fwd.h"

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace core {

// Rows of a 4×4 homogeneous transform in the arm's base frame, translation in metres in the last
// column.
using PoseMatrix = std::vector<std::vector<double>>;
// Reasons and how often each was given, in the reply's order.
using CountMap = std::vector<std::pair<QString, std::int64_t>>;

// A pose as the service sends it; from an absent member both lists are empty.
struct AssemblyPoseInfo {
  PoseMatrix matrix;
  std::vector<double> translationXyz;

  static AssemblyPoseInfo fromJson(const platform::ordered_json& json);
  // The member `key` read as a pose (absent or null: empty; not an object: a type error).
  static AssemblyPoseInfo member(const platform::ordered_json& object, const char* key);
  // The member when it is an object, else none.
  static std::optional<AssemblyPoseInfo> optionalMember(const platform::ordered_json& object, const char* key);
  // The member `key` as a pose the arm is sent to. It must be there: absent or null, a matrix that
  // is not four rows with at least four entries in each of the first three, an entry there that
  // does not read as a required number (null, a flag, text that is no finite decimal), or a
  // rotation part (columns 0 to 2) that is no proper rotation (arm_geometry::isProperRotation)
  // fails with the format error on `key`; a member that is no object is a type error. A rotation
  // that passes is replaced by the proper rotation nearest to it (arm_geometry::nearestRotation):
  // a matrix written to a few decimals is moved to, and checked as, the rotation it stands for.
  static AssemblyPoseInfo motionTarget(const platform::ordered_json& object, const char* key);
  // The same for a pose that may be left out: none when the member is no object.
  static std::optional<AssemblyPoseInfo> optionalMotionTarget(const platform::ordered_json& object, const char* key);
  // The member `key` as a pose an estimate found: a motion target that also holds a
  // "translationXyz" of three entries, each read as a finite required number; else the format
  // error on `key` (a member that is no object: a type error).
  static AssemblyPoseInfo estimatedPose(const platform::ordered_json& object, const char* key);
  bool operator==(const AssemblyPoseInfo&) const = default;
};

// The poses of one plan candidate, read from `json` in the order asked. With `keepUnusable` a
// pose that fails (format or type error) reads as empty and the first such key is kept in
// `unusable()`; without it the failure reaches the caller.
class CandidatePoseReader {
 public:
  CandidatePoseReader(const platform::ordered_json& json, bool keepUnusable) : json_(json), keepUnusable_(keepUnusable) {}
  AssemblyPoseInfo motionTarget(const char* key);
  std::optional<AssemblyPoseInfo> optionalMotionTarget(const char* key);
  // A pose that is drawn, not driven to (AssemblyPoseInfo::member).
  AssemblyPoseInfo member(const char* key);
  const std::optional<QString>& unusable() const { return unusable_; }

 private:
  template <typename F>
  auto read(const char* key, F&& readPose) -> decltype(readPose());

  const platform::ordered_json& json_;
  bool keepUnusable_;
  std::optional<QString> unusable_;
};

struct AssemblyServiceHealth {
  bool ok = false;
  QString status = QStringLiteral("unknown");
  std::optional<QString> workRoot;
  std::optional<QString> assemblyAssetsRoot;
  std::optional<QString> assemblyTasksRoot;
  bool assemblyPlannerReady = false;
  bool foundationPoseReady = false;
  bool megaPoseReady = false;
  std::optional<QString> megaPoseStatus;
  QStringList supportedCameraSources;
  std::int64_t partCount = 0;
  std::int64_t processCount = 0;
  std::optional<bool> open3dReady;
  std::optional<QString> message;
  std::optional<QString> megaPoseMessage;

  static AssemblyServiceHealth fromJson(const platform::ordered_json& json);
};

struct AssemblyPartGraspFrame {
  std::optional<QString> frameId;
  std::optional<QString> label;
  bool enabled = true;
  AssemblyPoseInfo eefPoseInObject;

  static AssemblyPartGraspFrame fromJson(const platform::ordered_json& json);
};

struct AssemblyPartSpec {
  std::vector<AssemblyPartGraspFrame> graspFrames;
  QString partId;
  QString displayName;
  std::optional<QString> modelMeshPath;
  std::optional<QString> modelCloudPath;
  std::optional<QString> partSpecPath;
  std::optional<QString> preferredDetectionMode;
  QStringList cameraSources;
  std::vector<double> symmetryRotationsDeg;
  std::vector<double> graspPointOffsetInEef;
  std::vector<double> preferredApproachAxisLocal;
  std::vector<double> allowedGripperWidthMm;
  double collisionPaddingMm = 0.0;
  bool templateNeedsReview = false;
  bool ready = false;

  static AssemblyPartSpec fromJson(const platform::ordered_json& json);
};

struct AssemblyPartsCatalog {
  std::vector<AssemblyPartSpec> parts;
  std::int64_t partCount = 0;
  std::optional<QString> assetsRoot;

  static AssemblyPartsCatalog fromJson(const platform::ordered_json& json);
};

struct AssemblyProcessSpec {
  QString processId;
  QString displayName;
  std::optional<QString> partId;
  std::optional<QString> processSpecPath;
  std::optional<QString> cameraSource;
  AssemblyPoseInfo fixtureFrameInBase;
  AssemblyPoseInfo targetObjectPoseInFixture;
  double pregraspDistanceMm = 0.0;
  double liftDistanceMm = 0.0;
  double preplaceDistanceMm = 0.0;
  double insertionDistanceMm = 0.0;
  double placeRetreatDistanceMm = 0.0;
  std::vector<double> insertionAxisLocal;
  QStringList sequence;

  static AssemblyProcessSpec fromJson(const platform::ordered_json& json);
};

struct AssemblyProcessesCatalog {
  std::vector<AssemblyProcessSpec> processes;
  std::int64_t processCount = 0;
  std::optional<QString> tasksRoot;

  static AssemblyProcessesCatalog fromJson(const platform::ordered_json& json);
};

struct AssemblyPoseEstimateResult {
  QString sessionId;
  std::optional<QString> partId;
  std::optional<QString> cameraSource;
  std::int64_t requestedClusterRank = 0;  // "clusterRank" when the reply has none
  std::int64_t clusterRank = 0;
  bool autoSelectedCluster = false;
  std::optional<std::int64_t> clusterCandidatesEvaluated;
  std::optional<QString> requestedDetectionMode;
  QString poseSource;
  std::optional<QString> coarsePoseProvider;
  bool coarsePoseProviderReady = false;
  std::optional<QString> poseFallback;
  std::optional<platform::ordered_json> providerDebug;
  AssemblyPoseInfo objectPose;
  double confidence = 0.0;
  double fitness = 0.0;
  double rmse = 0.0;
  std::optional<QString> modelCloudPath;
  std::optional<QString> modelMeshPath;
  std::optional<QString> alignedModelPath;
  std::optional<QString> targetClusterPath;
  std::optional<QString> resultPath;
  AssemblyPartSpec part;

  static AssemblyPoseEstimateResult fromJson(const platform::ordered_json& json);
};

// A candidate's poses that the arm is sent to are checked as motion targets. Of the selected plan
// a pose that fails fails the reply; an alternative that carries such a pose (a planner that found
// no IK solution for it need not send its poses) is read as unusable instead: `unusablePose`
// names its first pose that failed, and each pose that failed reads as empty (the insertion pose
// as none). Nothing executes an unusable candidate.
struct AssemblyPlanCandidate {
  std::optional<QString> graspFrameId;
  QString graspFrameLabel;
  double symmetryDeg = 0.0;
  bool accepted = false;
  QStringList rejectReasons;
  double score = 0.0;
  std::optional<bool> ikReachable;
  std::optional<double> ikError;
  double gripperWidthMm = 0.0;
  AssemblyPoseInfo graspPose;
  AssemblyPoseInfo graspPointPose;
  AssemblyPoseInfo pregraspPose;
  AssemblyPoseInfo liftPose;
  AssemblyPoseInfo preplacePose;
  AssemblyPoseInfo placePose;
  std::optional<AssemblyPoseInfo> insertionPose;  // none: the process has no insertion step
  AssemblyPoseInfo retreatPose;
  std::optional<QString> unusablePose;  // none: every pose usable

  // A pose that fails fails the candidate (the selected plan).
  static AssemblyPlanCandidate fromJson(const platform::ordered_json& json);
  // A pose that fails leaves the candidate unusable (an alternative); its other members are read
  // as by fromJson, and fail the same way.
  static AssemblyPlanCandidate alternativeFromJson(const platform::ordered_json& json);
};

struct AssemblyProcessPlanResult {
  QString sessionId;
  QString partId;
  QString processId;
  std::optional<QString> cameraSource;
  QStringList sequence;
  AssemblyPoseInfo objectPose;
  AssemblyPoseInfo targetObjectPose;
  std::vector<AssemblyPlanCandidate> alternativePlans;
  std::optional<AssemblyPlanCandidate> selectedPlan;  // none: no executable candidate
  CountMap rejectSummary;
  std::optional<platform::ordered_json> framesForVisualization;
  AssemblyPartSpec part;
  AssemblyProcessSpec process;
  bool placePoseOverrideApplied = false;

  static AssemblyProcessPlanResult fromJson(const platform::ordered_json& json);
};

}  // namespace core
