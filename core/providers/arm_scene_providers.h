#pragma once

// What the 3D arm view shares with the pages around it: the joint it highlights.

#include "platform/providers/provider.h"

#include <optional>

namespace core {

// The joint (1..6) that the 3D arm view highlights, or none; none at start. The joint page
// writes it when the operator focuses a joint.
extern const platform::StateProvider<std::optional<int>> currentHighlightedJointProvider;

}  // namespace core
