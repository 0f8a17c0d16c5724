/*
 * Converts the JSON replies of the point-cloud service into typed records. Each reader walks its
 * reply member by member with shared helpers, and nested lists are handed to the reader of their
 * item type, so one broken item fails the whole reply. Reads whose result is dropped are checks
 * and must stay. The order of reads decides which member an error names when several are broken.
 */
#include "core/services/point_cloud_grasp/point_cloud_grasp_models.h"

#include "core/services/workstation/workstation_http.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"

namespace core {

using platform::ordered_json;

namespace {

// A number list or matrix that holds another kind of entry, or a member of the wrong kind, is
// a reply the system cannot read: the format error names the member.
template <typename F>
auto namingKey(const char* key, F&& read) {
  // Only TypeError is translated; other exceptions, including format errors that already name a
  // member, pass through. The plain auto return type drops references, so a reader that returns a
  // reference yields a copy here.
  try {
    return read();
  } catch (const platform::TypeError&) {
    throwMissingField(QString::fromLatin1(key));
  }
}

std::vector<double> numberList(const ordered_json& object, const char* key) {
  return namingKey(key, [&] { return _parseDoubleList(memberOf(object, key), NumberEntries::numbersOnly); });
}

}  // namespace

PointCloudGraspServiceHealth PointCloudGraspServiceHealth::fromJson(const ordered_json& json) {
  PointCloudGraspServiceHealth health;
  health.ok = readFlag(json, "ok");
  health.status = readText(json, "status", QStringLiteral("unknown"));
  // Stays empty when the service sends no boolean, which keeps "not reported" apart from "not
  // ready".
  health.open3dReady = readOptionalFlag(json, "open3dReady");
  health.message = readOptionalText(json, "message");
  // Read and not kept.
  readText(json, "workRoot");
  _optionalInt(memberOf(json, "sessionCount"));
  return health;
}

PointCloudScanCaptureInfo PointCloudScanCaptureInfo::fromJson(const ordered_json& json) {
  PointCloudScanCaptureInfo capture;
  // Read before frameId, so a capture that lacks both numbers is reported as lacking captureIndex.
  capture.captureIndex = readWholeNumber(json, "captureIndex");
  capture.frameId = readWholeNumber(json, "frameId");
  readText(json, "path");
  readText(json, "capturedAt");
  // The matrix is parsed only to reject a malformed one; no record field receives it.
  namingKey("baseToCameraMatrix",
            [&] { return _parseMatrix4(memberOf(json, "baseToCameraMatrix"), NumberEntries::numbersOnly); });
  return capture;
}

PointCloudScanResult PointCloudScanResult::fromJson(const ordered_json& json) {
  PointCloudScanResult scan;
  scan.sessionId = readText(json, "sessionId");
  // The service's own count, not compared with the list. A captureCount of 3 with two objects and
  // a stray number in "captures" gives 3 here and two entries below, so loops must use the list's
  // size.
  scan.captureCount = readWholeNumber(json, "captureCount");
  for (const ordered_json& item : _parseMapList(memberOf(json, "captures"))) {
    scan.captures.push_back(PointCloudScanCaptureInfo::fromJson(item));
  }
  readText(json, "sessionDir");
  readText(json, "captureDirectory");
  readText(json, "manifestPath");
  readObject(json, "runtimeHealth");
  return scan;
}

PointCloudReconstructionResult PointCloudReconstructionResult::fromJson(const ordered_json& json) {
  PointCloudReconstructionResult result;
  result.sessionId = readText(json, "sessionId");
  result.scenePath = readText(json, "scenePath");
  result.generatedAt = readText(json, "generatedAt");
  // Required, like the capture count after it: a reply without it fails instead of reporting a
  // cloud of 0 points.
  result.pointCount = readWholeNumber(json, "pointCount");
  result.captureCount = readWholeNumber(json, "captureCount");
  readObject(json, "preprocess");
  return result;
}

PointCloudClusterInfo PointCloudClusterInfo::fromJson(const ordered_json& json) {
  PointCloudClusterInfo cluster;
  cluster.rank = readWholeNumber(json, "rank");
  readWholeNumber(json, "clusterId");
  cluster.pointCount = readWholeNumber(json, "pointCount");
  // The number of entries is not checked in this reader, so code that indexes x, y and z must
  // check the size first.
  cluster.centroidXyz = numberList(json, "centroidXyz");
  cluster.extentXyz = numberList(json, "extentXyz");
  cluster.path = readText(json, "path");
  return cluster;
}

PointCloudSegmentationResult PointCloudSegmentationResult::fromJson(const ordered_json& json) {
  PointCloudSegmentationResult result;
  result.sessionId = readText(json, "sessionId");
  result.generatedAt = readText(json, "generatedAt");
  result.sceneSegmentedPath = readText(json, "sceneSegmentedPath");
  result.clusterCount = readWholeNumber(json, "clusterCount");
  // The clusters keep the order of the reply; they are not sorted by rank here.
  for (const ordered_json& item : _parseMapList(memberOf(json, "clusters"))) {
    result.clusters.push_back(PointCloudClusterInfo::fromJson(item));
  }
  readText(json, "manifestPath");
  readObject(json, "preprocess");
  return result;
}

PointCloudPoseFitResult PointCloudPoseFitResult::fromJson(const ordered_json& json) {
  PointCloudPoseFitResult result;
  result.sessionId = readText(json, "sessionId");
  result.targetClusterPath = readText(json, "targetClusterPath");
  result.finalFitness = readNumber(json, "finalFitness");
  result.finalInlierRmse = readNumber(json, "finalInlierRmse");
  // This value and the two texts after it are read for checking only.
  readWholeNumber(json, "clusterRank");
  readText(json, "resultPath");
  readText(json, "alignedModelPath");
  // Absent or null: an empty transform; anything but an object: unreadable.
  const ordered_json& transform = namingKey("finalTransform", [&]() -> const ordered_json& {
    return nestedObject(json, "finalTransform");
  });
  result.translationXyz = numberList(transform, "translationXyz");
  const ordered_json& matrix = memberOf(transform, "matrix");
  // A missing matrix, or one that is not a list, leaves the result empty without an error.
  if (matrix.is_array()) {
    for (const ordered_json& row : matrix) {
      // Rows that are not lists are skipped and the later ones move up: [[1,0],7,[0,1]] gives two
      // rows, with [0,1] at index 1. A bad entry inside a row does fail, naming "matrix".
      if (!row.is_array()) continue;
      result.matrix.push_back(
          namingKey("matrix", [&] { return _parseDoubleList(row, NumberEntries::numbersOnly); }));
    }
  }
  return result;
}

}  // namespace core
