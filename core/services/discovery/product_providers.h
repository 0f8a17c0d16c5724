#pragma once

// The connected controller's address and product profile, the product specification that the
// host program supplies at start-up, and the camera capabilities of the selected arm.

#include "core/models/product_profile.h"
#include "platform/providers/provider.h"

#include <QString>

#include <optional>
#include <set>

namespace core {

// Written by the connect flow, cleared by the shell's connection reset.
extern const platform::StateProvider<std::optional<QString>> connectedControllerIpProvider;
extern const platform::StateProvider<std::optional<ProductProfile>> connectedProductProfileProvider;

// Must be overridden at the root scope by the host program; reading it otherwise fails with
// StateError "The product host must provide ProductAppSpec".
extern const platform::Provider<ProductAppSpec> productAppSpecProvider;

// Capabilities of the cameras attached to the selected arm ("arm_id" of the selected-robot map);
// empty without a known profile or a non-empty arm id.
extern const platform::Provider<std::set<QString>> activeCameraCapabilitiesProvider;

}  // namespace core
