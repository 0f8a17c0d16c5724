#include "core/services/discovery/product_providers.h"

#include "core/communication/io_errors.h"
#include "core/providers/arm_state_providers.h"
#include "platform/providers/providers.h"

namespace core {

using platform::Ref;

const platform::StateProvider<std::optional<QString>> connectedControllerIpProvider{
    [](Ref&) { return std::optional<QString>(); }};

const platform::StateProvider<std::optional<ProductProfile>> connectedProductProfileProvider{
    [](Ref&) { return std::optional<ProductProfile>(); }};

const platform::StateProvider<OrderedMap<QString, ProductProfile>> productProfileByArmIdProvider{
    [](Ref&) { return OrderedMap<QString, ProductProfile>(); }};

std::optional<ProductProfile> productProfileForArm(platform::ProviderContainer& container, const QString& armId) {
  if (std::optional<ProductProfile> own = container.read(productProfileByArmIdProvider).value(armId)) return own;
  return container.read(connectedProductProfileProvider);
}

const platform::Provider<ProductAppSpec> productAppSpecProvider{[](Ref&) -> ProductAppSpec {
  throw StateError(QStringLiteral("The product host must provide ProductAppSpec"));
}};

const platform::Provider<std::set<QString>> activeCameraCapabilitiesProvider{[](Ref& ref) {
  const auto selected = ref.watch(selectedRobotProvider);
  if (!selected.has_value()) return std::set<QString>();
  const auto armId = textMapValue(*selected, QStringLiteral("arm_id"));
  if (!armId.has_value() || armId->isEmpty()) return std::set<QString>();
  // The selected arm's own controller's profile, not that of the controller connected last. The
  // selection names the arm by its controller's arm id, which arms of two controllers may share:
  // the profile is found by the connected arm of the selected serial.
  const std::optional<QString> serial = textMapValue(*selected, QStringLiteral("serial"));
  std::optional<ProductProfile> profile;
  for (const auto& [key, connection] : ref.watch(connectedArmInstancesProvider)) {
    if (!serial || connection.serial != *serial || connection.controllerArmIdOrKey() != *armId) continue;
    profile = ref.watch(productProfileByArmIdProvider).value(key);
    break;
  }
  if (!profile) profile = ref.watch(productProfileByArmIdProvider).value(*armId);
  if (!profile) profile = ref.watch(connectedProductProfileProvider);
  if (!profile.has_value()) return std::set<QString>();
  return profile->cameraCapabilitiesForArm(*armId);
}};

}  // namespace core
