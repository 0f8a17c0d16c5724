/*
 * Builds a calibration result from one decoded JSON object by passing each member through a shared
 * parse helper. A helper that throws ends the read at once, so the statement order decides which
 * fault gets reported.
 */
#include "core/models/calibration_result.h"

#include "core/models/calibration_parse.h"
#include "platform/text/json.h"

namespace core {

using platform::ordered_json;

CalibrationResult CalibrationResult::fromJson(const ordered_json& json) {
  CalibrationResult out;
  out.resultId = _requireString(_member(json, "resultId"), "resultId", QStringLiteral("result 缺少 resultId"));
  (void)_optionalString(_member(json, "sessionId"));
  out.gripperToCameraMatrix = _optionalMatrix4x4(_member(json, "gripperToCameraMatrix"));
  out.reprojectionRmsPx = _optionalDouble(_member(json, "reprojectionRmsPx"));
  out.consistencyErrorMm = _optionalDouble(_member(json, "consistencyErrorMm"));
  out.consistencyAngleDeg = _optionalDouble(_member(json, "consistencyAngleDeg"));
  // A stored 0 can therefore also mean that no usable count was given.
  out.sampleCount = _intOrZero(_member(json, "sampleCount"));
  (void)_optionalString(_member(json, "status"));
  return out;
}

}  // namespace core
