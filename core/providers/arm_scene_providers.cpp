/*
 * Holds the shared highlighted joint, empty until a joint is written.
 */
#include "core/providers/arm_scene_providers.h"

namespace core {

const platform::StateProvider<std::optional<int>> currentHighlightedJointProvider{
    [](platform::Ref&) { return std::optional<int>(); }};

}  // namespace core
