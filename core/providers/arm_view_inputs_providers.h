#pragma once

// What the 3D arm view reads of the vision and VR pages: the calibrated camera frame switch with
// the applied hand-eye result, and the VR controller that drives the arm with its last sent pose.

#include "core/models/calibration_result.h"
#include "platform/providers/family.h"
#include "platform/providers/future_provider.h"
#include "platform/providers/provider.h"
#include "platform/text/json.h"

#include <QString>

#include <optional>

namespace core {

// Whether the 3D arm view draws the calibrated camera frame; false at start. Only the view's
// toggle writes it; nothing persists it.
extern const platform::StateProvider<bool> showCalibrationCameraFrameProvider;

// The hand-eye result applied on the selected arm, or none: asked of the arm's controller
// (ActiveHandEyeResultService) whenever the selected arm's map changes or the provider is
// invalidated (the calibration page does so after an apply or a rollback); only the latest run
// publishes. None at once without a selected arm or with a blank "ip" or "serial". Defined with
// its service in core/services/vision/active_hand_eye_result_service.cpp.
extern const platform::FutureProvider<std::optional<CalibrationResult>> activeHandEyeResultProvider;

// The hand controller ("left" or "right", "right" at start) whose target the 3D view draws.
extern const platform::StateProvider<QString> vrActiveControllerProvider;
// The last POSE target accepted for a hand: {"x", "y", "z", "qw", "qx", "qy", "qz"} in metres in
// the arm base frame, or none. The VR sender writes it.
extern const platform::StateProviderFamily<std::optional<platform::ordered_json>, QString> vrLastSentPoseProvider;

}  // namespace core
