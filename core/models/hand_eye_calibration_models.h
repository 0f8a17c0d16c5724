#pragma once

// What the hand-eye calibration runtime on the arm controller describes as JSON: its state, its
// cameras, camera profiles and boards, the sampling session, the samples, live preview metrics
// and the messages of its event channel. The computed result is CalibrationResult.
//
// Every reader takes one decoded JSON object and gives the record or fails with a
// platform::FormatException whose message is the first fault in the reading order: members read
// but not kept are still checked where they are required.

#include "core/models/calibration_result.h"
#include "platform/text/json_fwd.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace core {

struct CalibrationRuntimeStatus {
  QString status;
  bool ok = false;
  std::optional<QString> reason;
  std::optional<QString> serial;
  std::optional<QString> version;

  bool isReady() const { return ok && status == QLatin1String("ready"); }

  // "status" ("健康检查缺少 calibration status"), then "ok" a JSON boolean ("健康检查缺少 ok").
  static CalibrationRuntimeStatus fromHealthJson(const platform::ordered_json& json);
  // "status" ("控制消息缺少 calibration status"); `ok` unless the status is "rejected" or "error".
  static CalibrationRuntimeStatus fromControlJson(const platform::ordered_json& json);
  bool operator==(const CalibrationRuntimeStatus&) const = default;
};

struct CalibrationCameraInfo {
  QString cameraId;
  QString displayName;
  std::optional<QString> defaultProfileId;

  static CalibrationCameraInfo fromJson(const platform::ordered_json& json);
  bool operator==(const CalibrationCameraInfo&) const = default;
};

struct CalibrationProfile {
  QString profileId;
  QString cameraId;
  std::optional<QString> source;

  static CalibrationProfile fromJson(const platform::ordered_json& json);
  bool operator==(const CalibrationProfile&) const = default;
};

struct CalibrationBoardPreset {
  QString boardId;
  std::int64_t squaresX = 0;
  std::int64_t squaresY = 0;

  static CalibrationBoardPreset fromJson(const platform::ordered_json& json);
  bool operator==(const CalibrationBoardPreset&) const = default;
};

struct CalibrationSessionState {
  QString sessionId;
  QString status;
  std::int64_t acceptedSamples = 0;
  std::int64_t rejectedSamples = 0;
  std::optional<QDateTime> startedAt;

  static CalibrationSessionState fromJson(const platform::ordered_json& json);
  bool operator==(const CalibrationSessionState&) const = default;
};

struct CalibrationSampleSummary {
  QString sampleId;
  bool accepted = false;
  std::optional<double> score;
  QStringList reasons;  // why the runtime rejected or graded the sample

  static CalibrationSampleSummary fromJson(const platform::ordered_json& json);
  bool operator==(const CalibrationSampleSummary&) const = default;
};

struct CalibrationPreviewMetrics {
  std::optional<double> sharpness;
  std::optional<double> exposureScore;
  std::optional<bool> boardDetected;
  std::optional<std::int64_t> detectedCorners;
  std::optional<std::int64_t> poseFreshnessMs;  // age of the arm pose paired with the image
  std::optional<QString> message;

  // Never fails: every field is optional.
  static CalibrationPreviewMetrics fromJson(const platform::ordered_json& json);
  bool operator==(const CalibrationPreviewMetrics&) const = default;
};

struct CalibrationRuntimeEvent {
  QString type;
  std::optional<CalibrationPreviewMetrics> metrics;
  std::optional<CalibrationSampleSummary> sample;
  std::optional<QString> hint;
  std::optional<QString> error;
  // `error` came from "reason": a code of the runtime, not a text for the operator.
  bool errorIsCode = false;

  // "type" ("runtime event 缺少 type"); "metrics" an object, or the whole message for
  // "preview_metrics"; "sample" an object, or the whole message for "sample_accepted" and
  // "sample_rejected"; `hint` from "hint" else "message"; `error` from "errorMessage" else
  // "reason".
  static CalibrationRuntimeEvent fromJson(const platform::ordered_json& json);
  bool operator==(const CalibrationRuntimeEvent&) const = default;
};

}  // namespace core
