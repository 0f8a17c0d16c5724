/*
 * Turns the service's JSON replies into models, field by field, and decides how strictly each pose
 * is read. Every pose goes through AssemblyPoseInfo::fromJson, but a pose the arm may be sent to
 * passes through motionTarget, which first checks the raw matrix and afterwards squares up the
 * parsed rotation. CandidatePoseReader wraps those reads for plan candidates, so the selected plan
 * fails as a whole while an alternative is only marked unusable. The catalog, estimate and plan
 * readers build on the part, process and candidate readers. The functions share no state; the
 * order of reads matters only for which failure is reported first.
 */
#include "core/services/workstation/assembly_service_models.h"

#include "core/services/workstation/workstation_http.h"
#include "core/utils/arm_geometry.h"
#include "platform/text/errors.h"

#include <cmath>

namespace core {

using platform::ordered_json;

// Makes no geometric check of its own, and does not compare the matrix's last column with
// translationXyz. Code that indexes the result of a plain read must allow for empty lists; only
// motionTarget and the readers built on it promise a usable matrix.
AssemblyPoseInfo AssemblyPoseInfo::fromJson(const ordered_json& json) {
  AssemblyPoseInfo pose;
  pose.matrix = _parseMatrix4(memberOf(json, "matrix"));
  pose.translationXyz = _parseDoubleList(memberOf(json, "translationXyz"));
  return pose;
}

AssemblyPoseInfo AssemblyPoseInfo::member(const ordered_json& object, const char* key) {
  return fromJson(nestedObject(object, key));
}

// Text, a number or an array under the key counts as none here, where member fails on it.
std::optional<AssemblyPoseInfo> AssemblyPoseInfo::optionalMember(const ordered_json& object, const char* key) {
  const ordered_json& value = memberOf(object, key);
  if (!value.is_object()) return std::nullopt;
  return fromJson(value);
}

namespace {

// Rows 0 to 2 and columns 0 to 3 of a pose matrix are what a move is built from; columns 0 to 2
// must be a rotation, or the quaternion sent would turn the tool to an orientation nobody planned.
void checkMotionMatrix(const ordered_json& matrix, const char* key) {
  // Failures carry the pose's own key, such as "liftPose", and not "matrix", so that the message
  // tells which of several poses was bad.
  const QString field = QString::fromLatin1(key);
  // Exactly four rows are required, though the content of the fourth is never looked at.
  if (!matrix.is_array() || matrix.size() != 4) throwMissingField(field);
  Eigen::Matrix3d rotation;
  for (std::size_t row = 0; row < 3; ++row) {
    const ordered_json& entries = matrix[row];
    // The length must be known before entries[column] below: indexing a const JSON array past its
    // end is undefined behaviour, not an exception. Entries beyond the fourth are ignored.
    if (!entries.is_array() || entries.size() < 4) throwMissingField(field);
    for (std::size_t column = 0; column < 4; ++column) {
      const double value = _requireDouble(entries[column], field);
      // For column 3, the translation, this is the last check made; those values do not enter the
      // rotation test below.
      if (!std::isfinite(value)) throwMissingField(field);
      if (column < 3) rotation(static_cast<int>(row), static_cast<int>(column)) = value;
    }
  }
  // Orthonormal columns are not enough: the mirror diag(1, 1, -1) has them, but its determinant is
  // -1, so it is no proper rotation and the pose is refused.
  if (!arm_geometry::isProperRotation(rotation)) throwMissingField(field);
}

// A rotation written to a few decimals is a rotation up to that rounding: every later step (the
// plan's check, the commands, the 3D frames) takes the proper rotation nearest to it. One that is
// a rotation to the last bits already stays as written.
void orthonormalise(PoseMatrix& matrix) {
  // The indexing below relies on three rows of at least three entries; a smaller matrix is left as
  // it is, without a failure.
  if (matrix.size() < 3) return;
  for (int row = 0; row < 3; ++row) {
    if (matrix[row].size() < 3) return;
  }
  Eigen::Matrix3d rotation;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) rotation(row, column) = matrix[row][column];
  }
  // The distance of RᵀR from the identity measures the rounding. A 45° turn about z written with
  // 0.707 gives 2 × 0.707² = 0.999698 on two diagonal entries, a norm of about 4.3e-4, so it is
  // replaced and its entries become about 0.70710678. The identity gives 0 and stays. A mirror
  // would also pass this test, which is why checkMotionMatrix has to run first.
  if ((rotation.transpose() * rotation - Eigen::Matrix3d::Identity()).norm() <= 1e-12) return;
  const Eigen::Matrix3d nearest = arm_geometry::nearestRotation(rotation);
  // Only the 3×3 part is overwritten; the translation column and the fourth row keep the values
  // sent.
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) matrix[row][column] = nearest(row, column);
  }
}

}  // namespace

AssemblyPoseInfo AssemblyPoseInfo::motionTarget(const ordered_json& object, const char* key) {
  const ordered_json& value = nestedObject(object, key);
  if (memberOf(object, key).is_null()) throwMissingField(QString::fromLatin1(key));
  // Checked on the JSON itself, before fromJson converts it, so that an entry that is no number is
  // judged as sent and not by what the list reader made of it.
  checkMotionMatrix(memberOf(value, "matrix"), key);
  AssemblyPoseInfo pose = fromJson(value);
  // Comes after the check: the correction is meant for rounding, and must not turn an arbitrary
  // matrix into a plausible orientation.
  orthonormalise(pose.matrix);
  return pose;
}

// Left out and broken are kept apart: null gives none, while an empty object {} is passed on and
// fails because it has no matrix.
std::optional<AssemblyPoseInfo> AssemblyPoseInfo::optionalMotionTarget(const ordered_json& object, const char* key) {
  if (!memberOf(object, key).is_object()) return std::nullopt;
  return motionTarget(object, key);
}

// motionTarget runs first, so by the time the translation is looked up the member is known to be
// an object. The translation is not compared with the matrix's last column.
AssemblyPoseInfo AssemblyPoseInfo::estimatedPose(const ordered_json& object, const char* key) {
  AssemblyPoseInfo pose = motionTarget(object, key);
  const QString field = QString::fromLatin1(key);
  const ordered_json& translation = memberOf(memberOf(object, key), "translationXyz");
  if (!translation.is_array() || translation.size() != 3) throwMissingField(field);
  for (const ordered_json& entry : translation) {
    // Tests the entries as sent; the list in `pose` was already filled by fromJson, which asks for
    // neither three entries nor finite ones.
    if (!std::isfinite(_requireDouble(entry, field))) throwMissingField(field);
  }
  return pose;
}

// Runs one pose read under the candidate's failure policy. Only format and type errors are
// absorbed; any other exception passes through even with keepUnusable_. The empty result is an
// empty pose or, for an optional read, none, so a broken optional pose looks just like one left
// out and only unusable() tells them apart.
template <typename F>
auto CandidatePoseReader::read(const char* key, F&& readPose) -> decltype(readPose()) {
  if (!keepUnusable_) return readPose();
  try {
    return readPose();
  } catch (const platform::FormatException&) {
  } catch (const platform::TypeError&) {
  }
  // Reached only after an absorbed failure. The first key wins: if pregraspPose and placePose both
  // fail, "pregraspPose" is kept.
  if (!unusable_) unusable_ = QString::fromLatin1(key);
  return {};
}

AssemblyPoseInfo CandidatePoseReader::motionTarget(const char* key) {
  return read(key, [&] { return AssemblyPoseInfo::motionTarget(json_, key); });
}

// A pose left out does not mark the candidate unusable; an object that fails the motion check
// does.
std::optional<AssemblyPoseInfo> CandidatePoseReader::optionalMotionTarget(const char* key) {
  return read(key, [&] { return AssemblyPoseInfo::optionalMotionTarget(json_, key); });
}

// Even a pose that is only drawn can mark the candidate unusable, when its member is of the wrong
// JSON kind; an absent one reads as empty and marks nothing.
AssemblyPoseInfo CandidatePoseReader::member(const char* key) {
  return read(key, [&] { return AssemblyPoseInfo::member(json_, key); });
}

AssemblyServiceHealth AssemblyServiceHealth::fromJson(const ordered_json& json) {
  AssemblyServiceHealth health;
  health.ok = readFlag(json, "ok");
  health.status = readText(json, "status", QStringLiteral("unknown"));
  health.workRoot = readOptionalText(json, "workRoot");
  health.assemblyAssetsRoot = readOptionalText(json, "assemblyAssetsRoot");
  health.assemblyTasksRoot = readOptionalText(json, "assemblyTasksRoot");
  health.assemblyPlannerReady = readFlag(json, "assemblyPlannerReady");
  health.foundationPoseReady = readFlag(json, "foundationPoseReady");
  health.megaPoseReady = readFlag(json, "megaPoseReady");
  health.megaPoseStatus = readOptionalText(json, "megaPoseStatus");
  health.supportedCameraSources = _parseStringList(memberOf(json, "supportedCameraSources"));
  health.partCount = readWholeNumber(json, "partCount");
  health.processCount = readWholeNumber(json, "processCount");
  health.open3dReady = readOptionalFlag(json, "open3dReady");
  health.message = readOptionalText(json, "message");
  health.megaPoseMessage = readOptionalText(json, "megaPoseMessage");
  return health;
}

AssemblyPartGraspFrame AssemblyPartGraspFrame::fromJson(const ordered_json& json) {
  AssemblyPartGraspFrame frame;
  frame.frameId = readOptionalText(json, "frameId");
  frame.label = readOptionalText(json, "label");
  frame.enabled = readFlagDefaultTrue(json, "enabled");
  // Read without the motion check, so this pose may be empty or hold a matrix that is no rotation.
  frame.eefPoseInObject = AssemblyPoseInfo::member(json, "eefPoseInObject");
  return frame;
}

AssemblyPartSpec AssemblyPartSpec::fromJson(const ordered_json& json) {
  AssemblyPartSpec part;
  // Read before the part's own members, so a bad grasp frame is reported ahead of any other fault
  // in the part.
  part.graspFrames = readModelList<AssemblyPartGraspFrame>(json, "graspFrames");
  part.partId = readText(json, "partId");
  part.displayName = readText(json, "displayName");
  part.modelMeshPath = readOptionalText(json, "modelMeshPath");
  part.modelCloudPath = readOptionalText(json, "modelCloudPath");
  part.partSpecPath = readOptionalText(json, "partSpecPath");
  part.preferredDetectionMode = readOptionalText(json, "preferredDetectionMode");
  part.cameraSources = _parseStringList(memberOf(json, "cameraSources"));
  part.symmetryRotationsDeg = _parseDoubleList(memberOf(json, "symmetryRotationsDeg"));
  part.graspPointOffsetInEef = _parseDoubleList(memberOf(json, "graspPointOffsetInEef"));
  part.preferredApproachAxisLocal = _parseDoubleList(memberOf(json, "preferredApproachAxisLocal"));
  part.allowedGripperWidthMm = _parseDoubleList(memberOf(json, "allowedGripperWidthMm"));
  part.collisionPaddingMm = readNumber(json, "collisionPaddingMm");
  part.templateNeedsReview = readFlag(json, "templateNeedsReview");
  part.ready = readFlag(json, "ready");
  return part;
}

AssemblyPartsCatalog AssemblyPartsCatalog::fromJson(const ordered_json& json) {
  AssemblyPartsCatalog catalog;
  catalog.parts = readModelList<AssemblyPartSpec>(json, "parts");
  // The service's own number, not checked against the length of `parts`; use the list's size for
  // indexing.
  catalog.partCount = readWholeNumber(json, "partCount");
  catalog.assetsRoot = readOptionalText(json, "assetsRoot");
  return catalog;
}

AssemblyProcessSpec AssemblyProcessSpec::fromJson(const ordered_json& json) {
  AssemblyProcessSpec process;
  process.processId = readText(json, "processId");
  process.displayName = readText(json, "displayName");
  process.partId = readOptionalText(json, "partId");
  process.processSpecPath = readOptionalText(json, "processSpecPath");
  process.cameraSource = readOptionalText(json, "cameraSource");
  process.fixtureFrameInBase = AssemblyPoseInfo::member(json, "fixtureFrameInBase");
  process.targetObjectPoseInFixture = AssemblyPoseInfo::member(json, "targetObjectPoseInFixture");
  // The distances stay in millimetres as sent, while pose matrices hold metres: 80 here is 0.08 in
  // a matrix.
  process.pregraspDistanceMm = readNumber(json, "pregraspDistanceMm");
  process.liftDistanceMm = readNumber(json, "liftDistanceMm");
  process.preplaceDistanceMm = readNumber(json, "preplaceDistanceMm");
  process.insertionDistanceMm = readNumber(json, "insertionDistanceMm");
  process.placeRetreatDistanceMm = readNumber(json, "placeRetreatDistanceMm");
  process.insertionAxisLocal = _parseDoubleList(memberOf(json, "insertionAxisLocal"));
  process.sequence = _parseStringList(memberOf(json, "sequence"));
  return process;
}

AssemblyProcessesCatalog AssemblyProcessesCatalog::fromJson(const ordered_json& json) {
  AssemblyProcessesCatalog catalog;
  catalog.processes = readModelList<AssemblyProcessSpec>(json, "processes");
  catalog.processCount = readWholeNumber(json, "processCount");
  catalog.tasksRoot = readOptionalText(json, "tasksRoot");
  return catalog;
}

AssemblyPoseEstimateResult AssemblyPoseEstimateResult::fromJson(const ordered_json& json) {
  AssemblyPoseEstimateResult result;
  result.sessionId = readText(json, "sessionId");
  result.partId = readOptionalText(json, "partId");
  result.cameraSource = readOptionalText(json, "cameraSource");
  // Without a requested rank the reply's own rank stands for it; a failure still names the
  // requested one.
  const ordered_json& requested = memberOf(json, "requestedClusterRank");
  result.requestedClusterRank = _requireInt(requested.is_null() ? memberOf(json, "clusterRank") : requested,
                                            QStringLiteral("requestedClusterRank"));
  // Read separately so that the two ranks can differ: a request for 0 that was answered from
  // cluster 2 gives requestedClusterRank 0 and clusterRank 2.
  result.clusterRank = readWholeNumber(json, "clusterRank");
  result.autoSelectedCluster = readFlag(json, "autoSelectedCluster");
  result.clusterCandidatesEvaluated = readOptionalWholeNumber(json, "clusterCandidatesEvaluated");
  result.requestedDetectionMode = readOptionalText(json, "requestedDetectionMode");
  result.poseSource = readText(json, "poseSource");
  result.coarsePoseProvider = readOptionalText(json, "coarsePoseProvider");
  result.coarsePoseProviderReady = readFlag(json, "coarsePoseProviderReady");
  result.poseFallback = readOptionalText(json, "poseFallback");
  result.providerDebug = readObject(json, "providerDebug");
  // The cluster the pre-grasp review re-estimates in is chosen by this pose's translation.
  result.objectPose = AssemblyPoseInfo::estimatedPose(json, "objectPose");
  result.confidence = readNumber(json, "confidence");
  result.fitness = readNumber(json, "fitness");
  result.rmse = readNumber(json, "rmse");
  result.modelCloudPath = readOptionalText(json, "modelCloudPath");
  result.modelMeshPath = readOptionalText(json, "modelMeshPath");
  result.alignedModelPath = readOptionalText(json, "alignedModelPath");
  result.targetClusterPath = readOptionalText(json, "targetClusterPath");
  result.resultPath = readOptionalText(json, "resultPath");
  result.part = AssemblyPartSpec::fromJson(nestedObject(json, "part"));
  return result;
}

namespace {

// Shared by both public readers, which differ only in `keepUnusable`. That flag covers the poses
// alone; the members read before the pose reader is made fail the candidate in either mode.
AssemblyPlanCandidate readAssemblyCandidate(const ordered_json& json, bool keepUnusable) {
  AssemblyPlanCandidate candidate;
  candidate.graspFrameId = readOptionalText(json, "graspFrameId");
  candidate.graspFrameLabel = readText(json, "graspFrameLabel");
  candidate.symmetryDeg = readNumber(json, "symmetryDeg");
  candidate.accepted = readFlag(json, "accepted");
  candidate.rejectReasons = _parseStringList(memberOf(json, "rejectReasons"));
  candidate.score = readNumber(json, "score");
  candidate.ikReachable = readOptionalFlag(json, "ikReachable");
  candidate.ikError = readOptionalNumber(json, "ikError");
  candidate.gripperWidthMm = readNumber(json, "gripperWidthMm");
  CandidatePoseReader poses(json, keepUnusable);
  // The order of these reads decides which key is reported when several poses fail, from the grasp
  // pose down to the retreat pose.
  candidate.graspPose = poses.motionTarget("graspPose");
  candidate.graspPointPose = poses.member("graspPointPose");
  candidate.pregraspPose = poses.motionTarget("pregraspPose");
  candidate.liftPose = poses.motionTarget("liftPose");
  candidate.preplacePose = poses.motionTarget("preplacePose");
  candidate.placePose = poses.motionTarget("placePose");
  candidate.insertionPose = poses.optionalMotionTarget("insertionPose");
  candidate.retreatPose = poses.motionTarget("retreatPose");
  // Has to follow the last pose read, or a failure in a later pose would go unrecorded.
  candidate.unusablePose = poses.unusable();
  return candidate;
}

}  // namespace

AssemblyPlanCandidate AssemblyPlanCandidate::fromJson(const ordered_json& json) { return readAssemblyCandidate(json, false); }

AssemblyPlanCandidate AssemblyPlanCandidate::alternativeFromJson(const ordered_json& json) {
  return readAssemblyCandidate(json, true);
}

AssemblyProcessPlanResult AssemblyProcessPlanResult::fromJson(const ordered_json& json) {
  AssemblyProcessPlanResult result;
  result.sessionId = readText(json, "sessionId");
  result.partId = readText(json, "partId");
  result.processId = readText(json, "processId");
  result.cameraSource = readOptionalText(json, "cameraSource");
  result.sequence = _parseStringList(memberOf(json, "sequence"));
  // The plan's object poses are read without the motion check, unlike the object pose of an
  // estimate, so they may be empty.
  result.objectPose = AssemblyPoseInfo::member(json, "objectPose");
  result.targetObjectPose = AssemblyPoseInfo::member(json, "targetObjectPose");
  for (const ordered_json* entry : objectEntries(json, "alternativePlans")) {
    // An unusable alternative keeps its place in the list; readers of the list have to look at
    // unusablePose before using its poses.
    result.alternativePlans.push_back(AssemblyPlanCandidate::alternativeFromJson(*entry));
  }
  const ordered_json& selected = memberOf(json, "selectedPlan");
  // Parsed from its own member, not looked up among the alternatives. A candidate with a broken
  // placePose is thus kept as an alternative with unusablePose "placePose", but fails the whole
  // reply when it is the selected plan.
  if (selected.is_object()) result.selectedPlan = AssemblyPlanCandidate::fromJson(selected);
  result.rejectSummary = _parseIntMap(memberOf(json, "rejectSummary"));
  result.framesForVisualization = readObject(json, "framesForVisualization");
  result.part = AssemblyPartSpec::fromJson(nestedObject(json, "part"));
  result.process = AssemblyProcessSpec::fromJson(nestedObject(json, "process"));
  result.placePoseOverrideApplied = readFlag(json, "placePoseOverrideApplied");
  return result;
}

}  // namespace core
