#pragma once

// The hand-eye calibration applied on an arm, as the controller reports it. The 3D arm view draws
// the calibrated camera from `gripperToCameraMatrix`, which maps gripper coordinates to camera
// coordinates in metres.

#include "platform/text/json_fwd.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace core {

struct CalibrationResult {
  QString resultId;
  std::optional<std::vector<std::vector<double>>> gripperToCameraMatrix;  // 4 rows of 4
  std::optional<double> reprojectionRmsPx;
  std::optional<double> consistencyErrorMm;
  std::optional<double> consistencyAngleDeg;
  std::int64_t sampleCount = 0;

  // Reads, in this order, "resultId" (required text: "result 缺少 resultId"), "sessionId"
  // (optional text, not kept), "gripperToCameraMatrix" (null or absent: none; else 4 rows of 4
  // numbers or numeric texts: "gripperToCameraMatrix 必须是 4x4" / "gripperToCameraMatrix 数值非法"),
  // the three reals (unreadable: none), "sampleCount" (an integer, a real cut toward zero or an
  // integer text; 0 when absent or unreadable) and "status" (optional text, not kept). Failures
  // are platform::FormatException.
  static CalibrationResult fromJson(const platform::ordered_json& json);

  bool operator==(const CalibrationResult&) const = default;
};

}  // namespace core
