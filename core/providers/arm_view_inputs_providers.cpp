#include "core/providers/arm_view_inputs_providers.h"

namespace core {

const platform::StateProvider<bool> showCalibrationCameraFrameProvider{[](platform::Ref&) { return false; }};

const platform::FutureProvider<std::optional<CalibrationResult>> activeHandEyeResultProvider{
    [](platform::Ref) -> QCoro::Task<std::optional<CalibrationResult>> { co_return std::nullopt; }};

const platform::StateProvider<QString> vrActiveControllerProvider{[](platform::Ref&) { return QStringLiteral("right"); }};

const platform::StateProviderFamily<std::optional<platform::ordered_json>, QString> vrLastSentPoseProvider{
    [](platform::Ref&, const QString&) { return std::optional<platform::ordered_json>(); }};

}  // namespace core
