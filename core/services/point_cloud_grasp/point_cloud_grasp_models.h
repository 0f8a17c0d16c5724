#pragma once

// The replies of the local point-cloud grasp service, as immutable records built only by their
// readers. A reader fails with a FormatException "缺少或非法字段: " + key when a required number
// is missing or cannot be read, and with the same error naming the key when a number list, a
// matrix or "finalTransform" holds a value of the wrong kind. Members the system does not keep
// are still read, so that a reply that breaks them fails the same way.

#include "platform/text/json_fwd.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace core {

struct PointCloudGraspServiceHealth {
  bool ok = false;                     // "ok" is the JSON value true
  QString status = QStringLiteral("unknown");
  std::optional<bool> open3dReady;     // "open3dReady" when it is a boolean
  std::optional<QString> message;

  static PointCloudGraspServiceHealth fromJson(const platform::ordered_json& json);
};

struct PointCloudScanCaptureInfo {
  std::int64_t captureIndex = 0;
  std::int64_t frameId = 0;

  static PointCloudScanCaptureInfo fromJson(const platform::ordered_json& json);
};

struct PointCloudScanResult {
  QString sessionId;
  std::int64_t captureCount = 0;
  std::vector<PointCloudScanCaptureInfo> captures;  // the object items of "captures", in order

  static PointCloudScanResult fromJson(const platform::ordered_json& json);
};

struct PointCloudReconstructionResult {
  QString sessionId;
  QString scenePath;  // the reconstructed cloud (PLY) on this machine
  QString generatedAt;
  std::int64_t pointCount = 0;
  std::int64_t captureCount = 0;

  static PointCloudReconstructionResult fromJson(const platform::ordered_json& json);
};

struct PointCloudClusterInfo {
  std::int64_t rank = 0;
  std::int64_t pointCount = 0;
  std::vector<double> centroidXyz;
  std::vector<double> extentXyz;
  QString path;  // the cluster's PLY

  static PointCloudClusterInfo fromJson(const platform::ordered_json& json);
};

struct PointCloudSegmentationResult {
  QString sessionId;
  QString generatedAt;
  QString sceneSegmentedPath;
  std::int64_t clusterCount = 0;
  std::vector<PointCloudClusterInfo> clusters;  // the object items of "clusters", in order

  static PointCloudSegmentationResult fromJson(const platform::ordered_json& json);
};

struct PointCloudPoseFitResult {
  QString sessionId;
  QString targetClusterPath;
  double finalFitness = 0;
  double finalInlierRmse = 0;
  std::vector<double> translationXyz;
  // The rows of "finalTransform"."matrix" that are lists; no shape is enforced here.
  std::vector<std::vector<double>> matrix;

  static PointCloudPoseFitResult fromJson(const platform::ordered_json& json);
};

}  // namespace core
