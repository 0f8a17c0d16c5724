/*
 * Sets the start values of what the 3D arm view reads: camera frame hidden, right hand active, no
 * pose sent.
 */
#include "core/providers/arm_view_inputs_providers.h"

namespace core {

const platform::StateProvider<bool> showCalibrationCameraFrameProvider{[](platform::Ref&) { return false; }};

const platform::StateProvider<QString> vrActiveControllerProvider{[](platform::Ref&) { return QStringLiteral("right"); }};

// The hand's key does not affect the start value.
const platform::StateProviderFamily<std::optional<platform::ordered_json>, QString> vrLastSentPoseProvider{
    [](platform::Ref&, const QString&) { return std::optional<platform::ordered_json>(); }};

}  // namespace core
