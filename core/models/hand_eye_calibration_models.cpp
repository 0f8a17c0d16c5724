/*
 * Turns the JSON messages of the calibration runtime into records, with one static reader per
 * message shape. Readers take members through shared parse helpers in a fixed order, and a throw
 * ends the read, so moving a line can change which fault is reported. Health and control statuses
 * share a tail reader but obtain their ok flag differently. The event reader reuses the metrics
 * and sample readers, handing them either a nested member or the whole message.
 */
#include "core/models/hand_eye_calibration_models.h"

#include "core/models/calibration_parse.h"
#include "platform/text/format_errors.h"
#include "platform/text/json.h"

namespace core {

using platform::ordered_json;

namespace {

// The rest of a runtime status after its "status": "reason", "serial", "version", then the
// optional "message" that is read but not kept.
void readStatusTail(const ordered_json& json, CalibrationRuntimeStatus& status) {
  // Both status readers call this last, so a fault in "status" or "ok" is reported first.
  status.reason = _optionalString(_member(json, "reason"));
  status.serial = _optionalString(_member(json, "serial"));
  status.version = _optionalString(_member(json, "version"));
  (void)_optionalString(_member(json, "message"));
}

}  // namespace

CalibrationRuntimeStatus CalibrationRuntimeStatus::fromHealthJson(const ordered_json& json) {
  CalibrationRuntimeStatus status;
  status.status = _requireString(_member(json, "status"), "status", QStringLiteral("健康检查缺少 calibration status"));
  const ordered_json* ok = _member(json, "ok");
  // A missing "ok" and one of another type, such as the string "true", fail alike; the get<bool>
  // below needs a real boolean.
  if (ok == nullptr || !ok->is_boolean()) throw platform::InvalidMemberException("ok", QStringLiteral("健康检查缺少 ok"));
  status.ok = ok->get<bool>();
  readStatusTail(json, status);
  return status;
}

CalibrationRuntimeStatus CalibrationRuntimeStatus::fromControlJson(const ordered_json& json) {
  CalibrationRuntimeStatus status;
  status.status = _requireString(_member(json, "status"), "status", QStringLiteral("控制消息缺少 calibration status"));
  // Derived from the status text alone; an "ok" member in a control message is not looked at. A
  // status unknown here counts as ok, but isReady still requires "ready".
  status.ok = status.status != QLatin1String("rejected") && status.status != QLatin1String("error");
  readStatusTail(json, status);
  return status;
}

CalibrationCameraInfo CalibrationCameraInfo::fromJson(const ordered_json& json) {
  CalibrationCameraInfo camera;
  camera.cameraId = _requireString(_member(json, "cameraId"), "cameraId", QStringLiteral("相机缺少 cameraId"));
  _requireString(_member(json, "backend"), "backend", QStringLiteral("相机缺少 backend"));
  camera.displayName = _requireString(_member(json, "displayName"), "displayName", QStringLiteral("相机缺少 displayName"));
  _requireString(_member(json, "status"), "status", QStringLiteral("相机缺少 status"));
  camera.defaultProfileId = _optionalString(_member(json, "defaultProfileId"));
  return camera;
}

CalibrationProfile CalibrationProfile::fromJson(const ordered_json& json) {
  CalibrationProfile profile;
  profile.profileId = _requireString(_member(json, "profileId"), "profileId", QStringLiteral("profile 缺少 profileId"));
  profile.cameraId = _requireString(_member(json, "cameraId"), "cameraId", QStringLiteral("profile 缺少 cameraId"));
  _requireInt(_member(json, "imageWidth"), "imageWidth", QStringLiteral("profile 缺少 imageWidth"));
  _requireInt(_member(json, "imageHeight"), "imageHeight", QStringLiteral("profile 缺少 imageHeight"));
  // The results of these two calls are discarded, so a caller cannot get the matrix or the
  // coefficients from the record.
  _parseMatrix3x3(_member(json, "cameraMatrix"));
  _parseDoubleList(_member(json, "distCoeffs"));
  profile.source = _optionalString(_member(json, "source"));
  return profile;
}

CalibrationBoardPreset CalibrationBoardPreset::fromJson(const ordered_json& json) {
  CalibrationBoardPreset board;
  board.boardId = _requireString(_member(json, "boardId"), "boardId", QStringLiteral("board 缺少 boardId"));
  _requireString(_member(json, "dictionary"), "dictionary", QStringLiteral("board 缺少 dictionary"));
  board.squaresX = _requireInt(_member(json, "squaresX"), "squaresX", QStringLiteral("board 缺少 squaresX"));
  board.squaresY = _requireInt(_member(json, "squaresY"), "squaresY", QStringLiteral("board 缺少 squaresY"));
  // Both lengths are required yet dropped: the record gives the board's square counts but not its
  // physical size.
  _requireDouble(_member(json, "squareLengthMm"), "squareLengthMm", QStringLiteral("board 缺少 squareLengthMm"));
  _requireDouble(_member(json, "markerLengthMm"), "markerLengthMm", QStringLiteral("board 缺少 markerLengthMm"));
  return board;
}

CalibrationSessionState CalibrationSessionState::fromJson(const ordered_json& json) {
  CalibrationSessionState session;
  session.sessionId = _requireString(_member(json, "sessionId"), "sessionId", QStringLiteral("session 缺少 sessionId"));
  session.status = _requireString(_member(json, "status"), "status", QStringLiteral("session 缺少 status"));
  // A missing count reads as 0 and does not fail the session, in contrast to the id and status
  // above.
  session.acceptedSamples = _intOrZero(_member(json, "acceptedSamples"));
  session.rejectedSamples = _intOrZero(_member(json, "rejectedSamples"));
  session.startedAt = _parseDateTime(_member(json, "startedAt"));
  return session;
}

CalibrationSampleSummary CalibrationSampleSummary::fromJson(const ordered_json& json) {
  CalibrationSampleSummary sample;
  sample.sampleId = _requireString(_member(json, "sampleId"), "sampleId", QStringLiteral("sample 缺少 sampleId"));
  // Comes from the "accepted" member even when the event reader passes a whole "sample_accepted"
  // message; the event type never fills it in.
  sample.accepted = _requireBool(_member(json, "accepted"));
  sample.score = _optionalDouble(_member(json, "score"));
  sample.reasons = _parseStringList(_member(json, "reasons"));
  return sample;
}

CalibrationPreviewMetrics CalibrationPreviewMetrics::fromJson(const ordered_json& json) {
  CalibrationPreviewMetrics metrics;
  metrics.sharpness = _optionalDouble(_member(json, "sharpness"));
  metrics.exposureScore = _optionalDouble(_member(json, "exposureScore"));
  // Anything but a JSON boolean leaves the field empty, which keeps "not reported" apart from a
  // reported false.
  if (const ordered_json* detected = _member(json, "boardDetected"); detected != nullptr && detected->is_boolean()) {
    metrics.boardDetected = detected->get<bool>();
  }
  metrics.detectedCorners = _optionalInt(_member(json, "detectedCorners"));
  metrics.poseFreshnessMs = _optionalInt(_member(json, "poseFreshnessMs"));
  metrics.message = _optionalString(_member(json, "message"));
  return metrics;
}

CalibrationRuntimeEvent CalibrationRuntimeEvent::fromJson(const ordered_json& json) {
  CalibrationRuntimeEvent event;
  // The type is not checked against a list: an unknown one is kept, along with whatever nested
  // members, hint or error the message has.
  event.type = _requireString(_member(json, "type"), "type", QStringLiteral("runtime event 缺少 type"));
  // A nested object is used whatever the event type; the type matters only when there is none.
  if (const ordered_json* metrics = _member(json, "metrics"); metrics != nullptr && metrics->is_object()) {
    event.metrics = CalibrationPreviewMetrics::fromJson(*metrics);
  } else if (event.type == QLatin1String("preview_metrics")) {
    // Here the metrics reader sees the top-level "message" too, so that text can end up both in
    // metrics.message and, when there is no "hint", in event.hint.
    event.metrics = CalibrationPreviewMetrics::fromJson(json);
  }
  if (const ordered_json* sample = _member(json, "sample"); sample != nullptr && sample->is_object()) {
    event.sample = CalibrationSampleSummary::fromJson(*sample);
  } else if (event.type == QLatin1String("sample_accepted") || event.type == QLatin1String("sample_rejected")) {
    // Unlike the metrics, this can fail the whole event: a flat "sample_rejected" message without
    // "sampleId" throws.
    event.sample = CalibrationSampleSummary::fromJson(json);
  }
  event.hint = _optionalString(_member(json, "hint"));
  if (!event.hint) event.hint = _optionalString(_member(json, "message"));
  event.error = _optionalString(_member(json, "errorMessage"));
  // "reason" is consulted only when "errorMessage" gave nothing. If both are present the reason is
  // dropped and errorIsCode stays false; if neither is, error stays empty and the flag is false as
  // well.
  if (!event.error) {
    event.error = _optionalString(_member(json, "reason"));
    event.errorIsCode = event.error.has_value();
  }
  return event;
}

}  // namespace core
