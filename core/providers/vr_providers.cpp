/*
 * Defines the starting values of the VR state, which other code then reads and writes through a
 * container. Nothing here computes or links one value with another. The header's `extern`
 * declarations give these const objects external linkage; without that include they would be local
 * to this file.
 */
#include "core/providers/vr_providers.h"

namespace core {

namespace {
using PoseMap = std::optional<platform::ordered_json>;
}

const platform::StateProvider<bool> vrGlobalEnabledProvider{[](platform::Ref&) { return false; }};
const platform::StateProvider<bool> vrClientConnectedProvider{[](platform::Ref&) { return false; }};
const platform::StateProvider<bool> vrServerRunningProvider{[](platform::Ref&) { return false; }};
const platform::StateProvider<bool> vrDualArmModeProvider{[](platform::Ref&) { return true; }};
const platform::StateProvider<OrderedMap<ArmSlot, bool>> vrDynamicModeActivatedBySlotProvider{
    [](platform::Ref&) { return OrderedMap<ArmSlot, bool>(); }};
const platform::StateProvider<std::optional<QDateTime>> vrLastReceivedTimeProvider{
    [](platform::Ref&) { return std::optional<QDateTime>(); }};

// The families ignore their key when they start, so both hands begin alike: not following, grip
// not held, no poses.
const platform::StateProviderFamily<bool, QString> vrIsFollowingProvider{[](platform::Ref&, const QString&) { return false; }};
const platform::StateProviderFamily<bool, QString> vrTriggerHoldProvider{[](platform::Ref&, const QString&) { return false; }};
const platform::StateProviderFamily<PoseMap, QString> vrZeroHandPoseProvider{[](platform::Ref&, const QString&) { return PoseMap(); }};
const platform::StateProviderFamily<PoseMap, QString> vrZeroEefPoseProvider{[](platform::Ref&, const QString&) { return PoseMap(); }};
const platform::StateProviderFamily<PoseMap, QString> vrCurrentHandPoseProvider{
    [](platform::Ref&, const QString&) { return PoseMap(); }};

// Holds a pointer, so writing `owner` in the record leaves the provider's own value unchanged.
const platform::Provider<std::shared_ptr<VrPageOwnership>> vrPageOwnershipProvider{
    [](platform::Ref&) { return std::make_shared<VrPageOwnership>(); }};

}  // namespace core
