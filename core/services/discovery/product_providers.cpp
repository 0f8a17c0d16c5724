#include "core/services/discovery/product_providers.h"

#include "core/communication/io_errors.h"
#include "core/providers/arm_state_providers.h"

namespace core {

using platform::Ref;

const platform::StateProvider<std::optional<QString>> connectedControllerIpProvider{
    [](Ref&) { return std::optional<QString>(); }};

const platform::StateProvider<std::optional<ProductProfile>> connectedProductProfileProvider{
    [](Ref&) { return std::optional<ProductProfile>(); }};

const platform::Provider<ProductAppSpec> productAppSpecProvider{[](Ref&) -> ProductAppSpec {
  throw StateError(QStringLiteral("The product host must provide ProductAppSpec"));
}};

const platform::Provider<std::set<QString>> activeCameraCapabilitiesProvider{[](Ref& ref) {
  const auto profile = ref.watch(connectedProductProfileProvider);
  const auto selected = ref.watch(selectedRobotProvider);
  if (!profile.has_value() || !selected.has_value()) return std::set<QString>();
  const auto armId = textMapValue(*selected, QStringLiteral("arm_id"));
  if (!armId.has_value() || armId->isEmpty()) return std::set<QString>();
  return profile->cameraCapabilitiesForArm(*armId);
}};

}  // namespace core
