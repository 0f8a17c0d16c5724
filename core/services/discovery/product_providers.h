#pragma once

// The connected controller's address and product profile, the product profile of each connected
// arm's own controller, the product specification that the host program supplies at start-up,
// and the camera capabilities of the selected arm.

#include "core/models/product_profile.h"
#include "core/providers/ordered_map.h"
#include "platform/providers/provider.h"

#include <QString>

#include <optional>
#include <set>

namespace platform {
class ProviderContainer;
}  // namespace platform

namespace core {

// The controller of the arm connected last: written by the connect flow when it hands an arm
// over (a failed attempt leaves them alone), cleared by the shell's connection reset. With arms
// on two controllers they name only one of them: what acts on an arm reads its own controller's
// profile below.
extern const platform::StateProvider<std::optional<QString>> connectedControllerIpProvider;
extern const platform::StateProvider<std::optional<ProductProfile>> connectedProductProfileProvider;

// The product profile of each connected arm's controller, by arm id: written with the arm's
// hand-over, removed with the arm.
extern const platform::StateProvider<OrderedMap<QString, ProductProfile>> productProfileByArmIdProvider;

// The profile of the controller that `armId` belongs to: its own entry, else (an arm put into the
// providers without one) the connected controller's profile.
std::optional<ProductProfile> productProfileForArm(platform::ProviderContainer& container, const QString& armId);

// Must be overridden at the root scope by the host program; reading it otherwise fails with
// StateError "The product host must provide ProductAppSpec".
extern const platform::Provider<ProductAppSpec> productAppSpecProvider;

// Capabilities of the cameras attached to the selected arm ("arm_id" of the selected-robot map),
// from that arm's own controller's profile; empty without a known profile or a non-empty arm id.
extern const platform::Provider<std::set<QString>> activeCameraCapabilitiesProvider;

}  // namespace core
